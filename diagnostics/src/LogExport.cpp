#include "LogExport.h"

#include "diagnostics/DiagnosticProcess.h"

#include <base/SafeFile.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace diagnostics::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t filesPerProcess = 3;

bool hasLogExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "log";
}

// The entry names of `folder` (hidden ones included), or none when nothing exists at that path.
std::optional<std::vector<std::string>> listFolder(const fs::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        if (errno == ENOENT)
            return std::nullopt;
        throw base::FileError("list_failed", errno, folder);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0)
        throw base::FileError("list_failed", readError, folder);
    return names;
}

// Opens a log file for reading without following a link and checks what was opened. None when the entry
// vanished or is not a regular file by now (skipped like a link); other failures throw.
base::UniqueFd openLogFile(const fs::path& path) {
    int fd;
    // Non-blocking, so a FIFO put in place of the file cannot stall the export.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return {};
        throw base::FileError("open_failed", errno, path);
    }
    base::UniqueFd owned(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        throw base::FileError("open_failed", errno, path);
    if (!S_ISREG(info.st_mode))
        return {};
    return owned;
}

// Appends the whole lines among the first `limit` bytes of the file.
void appendWholeLines(std::string& result, int fd, std::size_t limit, const fs::path& path) {
    const std::size_t start = result.size();
    result.resize(start + limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, result.data() + start + got, limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            result.resize(start);
            throw base::FileError("read_failed", error, path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view read(result.data() + start, got);
    const std::size_t lastNewline = read.rfind('\n');
    result.resize(lastNewline == std::string_view::npos ? start : start + lastNewline + 1);
}

} // namespace

std::string exportNewestLogs(const fs::path& root, std::int64_t limit) {
    std::string result;
    for (DiagnosticProcess process : allDiagnosticProcesses) {
        const fs::path folder = root / std::string(rawValue(process));
        auto names = listFolder(folder);
        if (!names)
            continue;
        std::erase_if(*names, [](const std::string& name) { return !hasLogExtension(name); });
        // Newest first: the names carry zero-padded creation times.
        std::stable_sort(names->begin(), names->end(), std::greater<>());
        if (names->size() > filesPerProcess)
            names->resize(filesPerProcess);

        for (const std::string& name : *names) {
            const fs::path path = folder / name;
            struct stat info{};
            if (::lstat(path.c_str(), &info) != 0) {
                if (errno == ENOENT)
                    continue;
                throw base::FileError("stat_failed", errno, path);
            }
            if (!S_ISREG(info.st_mode))
                continue; // links and anything else that is not a plain file
            base::UniqueFd file = openLogFile(path);
            if (!file)
                continue;
            const std::int64_t remaining = limit - static_cast<std::int64_t>(result.size());
            if (remaining <= 0)
                break;
            appendWholeLines(result, file.get(),
                             std::min<std::size_t>(static_cast<std::size_t>(remaining), exportFileReadLimit), path);
        }
    }
    return result;
}

} // namespace diagnostics::detail
