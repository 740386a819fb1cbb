#pragma once

#include "base/Error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The one way a finished file reaches its name: sync the file, rename it (never replacing when
// `replace` is false: "file_exists"), then sync the folder(s) the rename changed. `from` is a temporary
// file the caller wrote completely. Once the rename is done the file is in place: a folder sync that fails
// after it goes to the late-failure handler instead of being thrown.
void publishFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// Receives a failure that came after the file was already in place (a folder sync after the rename): only
// the write's durability across a crash is in doubt, so the writer's caller is not told it failed.
using LateFileFailureHandler = void (*)(const FileError& error) noexcept;
// Installs `handler` (nullptr: such failures are dropped) and returns the previous one.
LateFileFailureHandler setLateFileFailureHandler(LateFileFailureHandler handler) noexcept;

// A file written under a temporary name in its destination's folder and put in place by `commit`
// through publishFile. Until then nothing exists under the final name; destroyed uncommitted, the
// temporary file is removed. The temporary name starts with "." and ends with temporarySuffix, so
// that one left by a killed process can be recognised and removed at the next start; it is at most
// temporaryNameLimit bytes whatever the destination's name, so any name the folder admits can be written.
class SafeFileWriter {
public:
    explicit SafeFileWriter(std::filesystem::path destination, mode_t mode = 0600);
    ~SafeFileWriter();
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& temporaryPath() const noexcept { return temporary_; }
    const std::filesystem::path& destination() const noexcept { return destination_; }

    void write(std::string_view data);
    // Syncs, closes and moves the file into place; with `replace` false an existing file is kept and
    // "file_exists" is thrown.
    void commit(bool replace);
    // Closes and moves the file into place without waiting for the disk: for a copy of other data whose every
    // later reader checks its bytes first, so that one a crash left torn under its name is written again.
    void commitUnsynced(bool replace);

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    UniqueFd fd_;
    bool committed_ = false;
};

inline constexpr std::string_view temporarySuffix = ".kivo-tmp";
inline constexpr std::size_t temporaryNameLimit = 59;

// True for a name SafeFileWriter gives its temporary files.
bool isTemporaryFileName(std::string_view name);
// True for a temporary file SafeFileWriter made for a destination named `destinationName` (a file name,
// not a path), in this version's naming or in the earlier one that carried the whole name.
bool isTemporaryFileFor(std::string_view name, std::string_view destinationName);

// The longest file name, in bytes, that `folder`'s file system admits (255 when it does not say).
std::size_t fileNameLimit(const std::filesystem::path& folder);
// `name` shortened to at most `limit` bytes: the part before the extension is cut on a UTF-8 character
// boundary and the extension kept. Unchanged when it fits.
std::string fitFileName(std::string_view name, std::size_t limit);

// Writes `data` through a SafeFileWriter. With `replace` false an existing file is never replaced
// ("file_exists").
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, bool replace,
                         mode_t mode = 0600);

// The seam of the safe-write path: every step of SafeFileWriter and publishFile is reported, in order,
// to the observer installed here (none by default). Steps are reported once done.
struct SafeWriteStep {
    enum class Kind { write, syncFile, rename, syncFolder };
    Kind kind;
    std::filesystem::path path; // the file written or synced, the rename's destination, the folder synced
    std::filesystem::path from; // the rename's source; empty for the other kinds
};

class SafeWriteObserver {
public:
    virtual ~SafeWriteObserver() = default;
    virtual void step(const SafeWriteStep& step) = 0;
};

// Installs `observer` (nullptr removes it) and returns the previous one. The observer is called on the
// writing thread.
SafeWriteObserver* setSafeWriteObserver(SafeWriteObserver* observer) noexcept;

// What is wrong with a recorded sequence of steps: for each rename, its file must have been synced after
// its last write and before the rename, and the destination's folder synced after it. Empty when sound.
std::vector<std::string> unsafeWrites(const std::vector<SafeWriteStep>& steps);

// Creates the folder and any missing parents with `mode` (folders that exist keep theirs).
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

} // namespace base
