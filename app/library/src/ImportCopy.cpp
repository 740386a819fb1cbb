/*
 * Copies a file in chunks and hashes the same bytes it writes, so the returned SHA-256 describes
 * the copy even if the source changes meanwhile. copyIntoFile creates the destination, hands its
 * descriptor to copyWithFingerprint and then syncs the result to disk. fileSHA256 uses the same
 * opening and reading helpers to hash a file without copying it.
 */
#include "app/library/ImportCopy.h"

#include "base/Digest.h"
#include "base/SafeFile.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::library {

namespace {

// Opens a source for reading. A name that turns out not to be a regular file (a FIFO, a device, a
// folder) is refused before anything is read, so a copy can neither block nor run forever.
base::UniqueFd openSource(const std::filesystem::path& path, off_t& size, SourceLinks links = SourceLinks::follow) {
    const int noFollow = links == SourceLinks::refuse ? O_NOFOLLOW : 0;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // is reached. O_NOFOLLOW refuses a link only in the last part of the path.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
    if (!fd)
        throw base::FileError("open_failed", errno, path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw base::FileError("read_failed", errno, path);
    if (!S_ISREG(info.st_mode))
        throw base::FileError("open_failed", S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
    // The flag was needed only for the open. A failure to clear it is ignored, since it has no
    // effect on reads of regular files.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    size = info.st_size;
    return fd;
}

// Reads up to `buffer.size()` bytes; 0 at the end of the file.
std::size_t readChunk(int fd, std::vector<char>& buffer, const std::filesystem::path& path) {
    // A read may return fewer bytes than asked for before the end of the file, so the loop goes on
    // until the buffer is full or a read gives 0.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw base::FileError("read_failed", errno, path);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// The least time between two progress reports inside the copy loop; the first chunk and the end of
// the copy report regardless.
constexpr auto reportInterval = std::chrono::milliseconds(120);

} // namespace

std::string copyWithFingerprint(const std::filesystem::path& source, int writerFd, const CopyProgress& progress,
                                const base::CancellationToken& cancellation, const async::Clock& clock,
                                SourceLinks links) {
    off_t size = 0;
    const base::UniqueFd input = openSource(source, size, links); // closed on every path out
    // The size is the one seen at opening. An empty file uses 1 to avoid dividing by zero, and a
    // source that grows during the copy is held at 1.0 by the min below.
    const double total = size > 0 ? static_cast<double>(size) : 1.0;

    base::Digest digest(base::Digest::Algorithm::sha256);
    std::vector<char> buffer(copyChunkBytes);
    std::size_t length = readChunk(input.get(), buffer, source);
    std::uint64_t copied = 0;
    std::optional<async::Clock::TimePoint> lastReport;
    while (length > 0) {
        cancellation.throwIfCancelled();
        base::writeAll(writerFd, std::string_view(buffer.data(), length));
        digest.update(buffer.data(), length);
        copied += length;
        const auto now = clock.now();
        if (!lastReport || now - *lastReport >= reportInterval) {
            if (progress)
                progress(std::min(1.0, static_cast<double>(copied) / total));
            lastReport = now;
        }
        length = readChunk(input.get(), buffer, source);
    }
    // Catches a cancellation that came during the last chunk, and is the one check an empty source
    // gets, as the loop never runs for it.
    cancellation.throwIfCancelled();
    if (progress)
        progress(1.0);
    return digest.finalHex();
}

std::string copyIntoFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const CopyProgress& progress, const base::CancellationToken& cancellation,
                         const async::Clock& clock, SourceLinks links) {
    // An existing file is emptied, a link at the destination is refused, and a new file is
    // readable and writable by its owner only. If the copy fails part-way, the partial file stays
    // for the caller to remove.
    const base::UniqueFd output(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!output)
        throw base::FileError("open_failed", errno, destination);
    std::string fingerprint = copyWithFingerprint(source, output.get(), progress, cancellation, clock, links);
    // The contents are synced before the folder entry, so the name is not made durable ahead of
    // the data it stands for.
    base::fsyncFile(output.get(), destination);
    base::fsyncDirectory(destination.parent_path());
    return fingerprint;
}

std::string fileSHA256(const std::filesystem::path& path) {
    off_t size = 0;
    const base::UniqueFd input = openSource(path, size);
    base::Digest digest(base::Digest::Algorithm::sha256);
    std::vector<char> buffer(hashChunkBytes);
    while (const std::size_t length = readChunk(input.get(), buffer, path))
        digest.update(buffer.data(), length);
    return digest.finalHex();
}

} // namespace kivo::library
