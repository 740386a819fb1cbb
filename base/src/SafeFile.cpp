/*
 * Writes files so that their final name appears only with the rename of a finished temporary file.
 * SafeFileWriter creates that file in the destination's folder, write fills it, and commit passes
 * it to publishFile, which syncs it, renames it and syncs the folder, in that order. Failures up
 * to the rename are thrown as FileError; later ones go to a separate handler. The observer and
 * that handler are process-wide atomic pointers. The steps reported to the observer are what
 * unsafeWrites checks.
 */
#include "base/SafeFile.h"

#include "base/Digest.h"
#include "base/Uuid.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace fs = std::filesystem;

FileError::FileError(std::string code, int errorNumber, fs::path path)
    : Error(std::move(code), std::string("File operation failed: ") + std::strerror(errorNumber))
    , errorNumber_(errorNumber)
    , path_(std::move(path)) {}

void UniqueFd::reset(int fd) noexcept {
    // A close error is dropped here, which is why the commit methods close the descriptor
    // themselves and check the result.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

// Shared by the read and append openers; the mode matters only when the flags include O_CREAT.
UniqueFd openChecked(const fs::path& path, int flags, mode_t mode, const char* code) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw FileError(code, errno, path);
    // Owned before the checks below, so a throw from either of them closes the descriptor.
    UniqueFd owned(fd);
    struct stat info{};
    // Asks about the opened descriptor, not the path, so the answer holds even if the name is
    // pointed at another file meanwhile.
    if (::fstat(fd, &info) != 0)
        throw FileError(code, errno, path);
    if (!S_ISREG(info.st_mode))
        throw FileError(code, EINVAL, path);
    return owned;
}

} // namespace

UniqueFd openReadNoFollow(const fs::path& path) { return openChecked(path, O_RDONLY, 0, "open_failed"); }

UniqueFd openAppendNoFollow(const fs::path& path, mode_t mode) {
    return openChecked(path, O_WRONLY | O_APPEND | O_CREAT, mode, "open_failed");
}

void writeAll(int fd, std::string_view data, const fs::path& pathForErrors) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileError("write_failed", errno, pathForErrors);
        // After a short write of 5 bytes out of 8, the next round writes the remaining 3. A
        // failure can leave the first part in the file.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

std::atomic<SafeWriteObserver*> observer{nullptr};

void report(SafeWriteStep::Kind kind, const fs::path& path, const fs::path& from = {}) {
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // swaps the observer in between.
    if (SafeWriteObserver* current = observer.load(std::memory_order_acquire))
        current->step(SafeWriteStep{kind, path, from});
}

// A bare name such as "clip.srt" has an empty parent path, which open cannot use, so it becomes
// ".".
fs::path folderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

} // namespace

SafeWriteObserver* setSafeWriteObserver(SafeWriteObserver* next) noexcept {
    // The exchange does not wait for a step being reported on another thread, so the previous
    // observer must outlive writes still under way.
    return observer.exchange(next, std::memory_order_acq_rel);
}

void fsyncFile(int fd, const fs::path& pathForErrors) {
    if (::fsync(fd) != 0)
        throw FileError("sync_failed", errno, pathForErrors);
    // The path doubles as the step's identity: unsafeWrites matches it against the rename's
    // source, so it must be spelled the same way there.
    report(SafeWriteStep::Kind::syncFile, pathForErrors);
}

void fsyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileError("sync_failed", errno, directory);
    UniqueFd owned(fd);
    // EINVAL means the file system cannot sync a folder; that is accepted and still reported as a
    // done step.
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw FileError("sync_failed", errno, directory);
    report(SafeWriteStep::Kind::syncFolder, directory);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one call, so no other process can create the target in
    // between. A file system without this flag fails with "rename_failed"; there is no fallback to
    // a plain rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        throw FileError(error == EEXIST ? "file_exists" : "rename_failed", error, to);
    }
}

namespace {

// The rename that puts a finished file under its name, reported as such.
void renameInto(const fs::path& from, const fs::path& to, bool replace) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            throw FileError("rename_failed", errno, to);
    } else {
        renameNoReplace(from, to);
    }
    report(SafeWriteStep::Kind::rename, to, from);
}

} // namespace

namespace {

std::atomic<LateFileFailureHandler> lateFailureHandler{nullptr};

// The folder sync after a rename: the file is already in place, so a failure here is not the write's.
void syncFolderAfterRename(const fs::path& folder) noexcept {
    // A FileError stops here, so publishFile returns normally once the rename is done and commit
    // can mark the file as committed.
    try {
        fsyncDirectory(folder);
    } catch (const FileError& error) {
        if (LateFileFailureHandler handler = lateFailureHandler.load(std::memory_order_acquire))
            handler(error);
    }
}

} // namespace

LateFileFailureHandler setLateFileFailureHandler(LateFileFailureHandler handler) noexcept {
    return lateFailureHandler.exchange(handler, std::memory_order_acq_rel);
}

void publishFile(const fs::path& from, const fs::path& to, bool replace) {
    {
        // A descriptor opened for reading syncs the same data as the writer's.
        const UniqueFd file = openReadNoFollow(from);
        fsyncFile(file.get(), from);
    }
    // Must come after the file sync: otherwise a crash could keep the new name but lose the
    // contents.
    renameInto(from, to, replace);
    const fs::path target = folderOf(to);
    syncFolderAfterRename(target);
    // A move between folders changes both, so the source is synced too. For SafeFileWriter the two
    // are the same and one sync is enough.
    if (const fs::path source = folderOf(from); source != target)
        syncFolderAfterRename(source);
}

namespace {

// A temporary name carries all of a short destination name; of a longer one its first bytes and a digest
// of the whole, so that it stays short and still tells destinations apart (the journal's sweep needs that).
constexpr std::size_t wholeNameBytes = 32;
// 23 kept bytes, the "~" and 8 digest digits make 32, so a shortened tag is never longer than the
// longest whole name.
constexpr std::size_t keptNameBytes = 23;
constexpr std::size_t digestDigits = 8;
constexpr std::size_t randomBytes = 8;

// The longest prefix of `text` of at most `bytes` bytes that ends on a UTF-8 character boundary.
std::size_t characterBoundary(std::string_view text, std::size_t bytes) {
    if (bytes >= text.size())
        return text.size();
    // Looks at the first byte to be cut off and steps back while it is a UTF-8 continuation byte.
    // For "aé" (61 C3 A9) and a limit of 2, A9 is one and C3 is not, so the result is 1.
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    return bytes;
}

std::string temporaryTag(std::string_view name) {
    if (name.size() <= wholeNameBytes)
        return std::string(name);
    return std::string(name.substr(0, characterBoundary(name, keptNameBytes))) + "~" +
           sha256Hex(name).substr(0, digestDigits);
}

// The longest result is 1 + 32 + 1 + 16 + 9 = 59 bytes: dot, tag, dot, 8 random bytes in hex,
// suffix. That is temporaryNameLimit, so a change to any part must keep the sum.
std::string temporaryName(std::string_view destinationName) {
    std::array<unsigned char, randomBytes> random{};
    secureRandomBytes(random.data(), random.size());
    return "." + temporaryTag(destinationName) + "." + toLowerHex(random.data(), random.size()) +
           std::string(temporarySuffix);
}

} // namespace

bool isTemporaryFileName(std::string_view name) {
    // The length check rejects the bare suffix, which itself starts with a dot.
    return name.size() > temporarySuffix.size() + 1 && name.front() == '.' && name.ends_with(temporarySuffix);
}

bool isTemporaryFileFor(std::string_view name, std::string_view destinationName) {
    if (!isTemporaryFileName(name))
        return false;
    // The closing dot keeps destination "ab" from matching a temporary file of "abc". Up to 32
    // bytes both prefixes are equal.
    const std::string tagged = "." + temporaryTag(destinationName) + ".";
    const std::string whole = "." + std::string(destinationName) + ".";
    return name.starts_with(tagged) || name.starts_with(whole);
}

std::size_t fileNameLimit(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on failure and when there is no fixed limit; either way NAME_MAX is
    // used.
    return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

std::string fitFileName(std::string_view name, std::size_t limit) {
    if (name.size() <= limit)
        return std::string(name);
    // The extension stays when it is a short one after some name; otherwise the whole name is cut.
    const std::size_t dot = name.rfind('.');
    std::string_view extension;
    // A leading dot does not start an extension, and the last test leaves room for the stem and
    // keeps the subtraction below from wrapping. With limit 10, "holiday.mp4" keeps ".mp4" and 6
    // stem bytes: "holida.mp4".
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16 && name.size() - dot < limit)
        extension = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    return std::string(stem.substr(0, characterBoundary(stem, limit - extension.size()))) + std::string(extension);
}

SafeFileWriter::SafeFileWriter(fs::path destination, mode_t mode) : destination_(std::move(destination)) {
    const std::string name = destination_.filename().string();
    int fd = -1;
    // The random part makes a clash unlikely; O_EXCL makes one harmless.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary_ = folderOf(destination_) / temporaryName(name);
        do {
            fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        } while (fd < 0 && errno == EINTR);
        // Only a name clash is worth another random name; other errors would come back.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // Throwing from the constructor skips the destructor, so a file that already had the clashing
    // name is not removed.
    if (fd < 0)
        throw FileError("open_failed", errno, temporary_);
    fd_.reset(fd);
}

SafeFileWriter::~SafeFileWriter() {
    // Also reached when a commit throws before the rename, so a failed write leaves no temporary
    // file behind.
    if (!committed_)
        ::unlink(temporary_.c_str());
}

void SafeFileWriter::write(std::string_view data) {
    writeAll(fd_.get(), data, temporary_);
    report(SafeWriteStep::Kind::write, temporary_);
}

void SafeFileWriter::commit(bool replace) {
    // A failed close can report a lost write; publishFile then syncs the file through its own descriptor.
    if (::close(fd_.release()) != 0)
        throw FileError("write_failed", errno, temporary_);
    // The descriptor was released before closing, so the destructor cannot close it again; write
    // must not be called after this.
    publishFile(temporary_, destination_, replace);
    committed_ = true;
}

void SafeFileWriter::commitUnsynced(bool replace) {
    if (::close(fd_.release()) != 0)
        throw FileError("write_failed", errno, temporary_);
    // Goes straight to the rename, so a write followed by this shows up in unsafeWrites as not
    // synced.
    renameInto(temporary_, destination_, replace);
    committed_ = true;
}

void writeFileAtomically(const fs::path& path, std::string_view data, bool replace, mode_t mode) {
    SafeFileWriter writer(path, mode);
    writer.write(data);
    writer.commit(replace);
}

std::vector<std::string> unsafeWrites(const std::vector<SafeWriteStep>& steps) {
    using Kind = SafeWriteStep::Kind;
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].kind != Kind::rename)
            continue;
        const SafeWriteStep& rename = steps[i];
        // The last thing done to the renamed file before the rename must be a sync.
        std::optional<Kind> last;
        // Searches backwards for the latest write or sync of the file: write, sync, write, rename
        // is reported because the second write is found first. A file with neither step is
        // reported too.
        for (std::size_t j = i; j-- > 0;) {
            if ((steps[j].kind == Kind::write || steps[j].kind == Kind::syncFile) && steps[j].path == rename.from) {
                last = steps[j].kind;
                break;
            }
        }
        if (last != Kind::syncFile)
            problems.push_back("not synced before its rename: " + rename.from.string());
        bool folderSynced = false;
        // Any later sync of that folder counts, so one sync can cover several renames into it.
        for (std::size_t j = i + 1; j < steps.size() && !folderSynced; ++j)
            folderSynced = steps[j].kind == Kind::syncFolder && steps[j].path == folderOf(rename.path);
        if (!folderSynced)
            problems.push_back("folder not synced after the rename: " + rename.path.string());
    }
    return problems;
}

void createDirectories(const fs::path& directory, mode_t mode) {
    if (directory.empty())
        return;
    fs::path current;
    for (const auto& part : directory) {
        current /= part;
        // Creating first and accepting EEXIST tolerates another process making the same folder at
        // the same time. For "/a/b" it tries "/", "/a" and "/a/b"; mode is applied only to new
        // ones, less the umask.
        if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) {
            continue;
        }
        throw FileError("create_directory_failed", errno, current);
    }
    struct stat info{};
    // EEXIST is also what mkdir gives for a plain file, so the final path is checked here; a link
    // to a folder passes.
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw FileError("create_directory_failed", ENOTDIR, directory);
}

} // namespace base
