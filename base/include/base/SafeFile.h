#pragma once

#include "base/Error.h"

#include <filesystem>
#include <string_view>

namespace base {

// A file operation that failed; keeps errno and the path aside so messages never carry the path.
class FileError : public Error {
public:
    FileError(std::string code, int errorNumber, std::filesystem::path path);

    int errorNumber() const noexcept { return errorNumber_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int errorNumber_;
    std::filesystem::path path_;
};

// Owns a POSIX file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Opens a regular file for reading; a symbolic link in the last component is refused (ELOOP),
// and so is anything that is not a regular file once opened.
UniqueFd openReadNoFollow(const std::filesystem::path& path);

// Opens for appending, creating with `mode` when missing; never follows a final symbolic link.
UniqueFd openAppendNoFollow(const std::filesystem::path& path, mode_t mode = 0600);

// Writes all of `data`, retrying short writes and EINTR.
void writeAll(int fd, std::string_view data, const std::filesystem::path& pathForErrors = {});

void fsyncFile(int fd, const std::filesystem::path& pathForErrors = {});
void fsyncDirectory(const std::filesystem::path& directory);

// Renames `from` to `to` in one step, failing with code "file_exists" when `to` exists.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `data` to a temporary file beside `path`, syncs it and moves it into place, then syncs the
// folder. With `replace` false an existing file is never replaced ("file_exists").
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, bool replace,
                         mode_t mode = 0600);

// Creates the folder and any missing parents with `mode` (folders that exist keep theirs).
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

} // namespace base
