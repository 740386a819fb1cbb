#include "base/SafeFile.h"

#include "base/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace fs = std::filesystem;

FileError::FileError(std::string code, int errorNumber, fs::path path)
    : Error(std::move(code), std::string("File operation failed: ") + std::strerror(errorNumber))
    , errorNumber_(errorNumber)
    , path_(std::move(path)) {}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

UniqueFd openChecked(const fs::path& path, int flags, mode_t mode, const char* code) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw FileError(code, errno, path);
    UniqueFd owned(fd);
    struct stat info{};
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
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fsyncFile(int fd, const fs::path& pathForErrors) {
    if (::fsync(fd) != 0)
        throw FileError("sync_failed", errno, pathForErrors);
}

void fsyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileError("sync_failed", errno, directory);
    UniqueFd owned(fd);
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw FileError("sync_failed", errno, directory);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        throw FileError(error == EEXIST ? "file_exists" : "rename_failed", error, to);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view data, bool replace, mode_t mode) {
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temporary = directory / ("." + path.filename().string() + "." + Uuid::random().toString() + ".tmp");
    try {
        {
            int fd;
            do {
                fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0)
                throw FileError("open_failed", errno, temporary);
            UniqueFd owned(fd);
            writeAll(fd, data, temporary);
            fsyncFile(fd, temporary);
        }
        if (replace) {
            if (::rename(temporary.c_str(), path.c_str()) != 0)
                throw FileError("rename_failed", errno, path);
        } else {
            renameNoReplace(temporary, path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    fsyncDirectory(directory);
}

void createDirectories(const fs::path& directory, mode_t mode) {
    if (directory.empty())
        return;
    fs::path current;
    for (const auto& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) {
            continue;
        }
        throw FileError("create_directory_failed", errno, current);
    }
    struct stat info{};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw FileError("create_directory_failed", ENOTDIR, directory);
}

} // namespace base
