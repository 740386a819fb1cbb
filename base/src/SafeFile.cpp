#include "base/SafeFile.h"

#include "base/Uuid.h"

#include <atomic>
#include <cerrno>
#include <optional>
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

namespace {

std::atomic<SafeWriteObserver*> observer{nullptr};

void report(SafeWriteStep::Kind kind, const fs::path& path, const fs::path& from = {}) {
    if (SafeWriteObserver* current = observer.load(std::memory_order_acquire))
        current->step(SafeWriteStep{kind, path, from});
}

fs::path folderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

} // namespace

SafeWriteObserver* setSafeWriteObserver(SafeWriteObserver* next) noexcept {
    return observer.exchange(next, std::memory_order_acq_rel);
}

void fsyncFile(int fd, const fs::path& pathForErrors) {
    if (::fsync(fd) != 0)
        throw FileError("sync_failed", errno, pathForErrors);
    report(SafeWriteStep::Kind::syncFile, pathForErrors);
}

void fsyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileError("sync_failed", errno, directory);
    UniqueFd owned(fd);
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw FileError("sync_failed", errno, directory);
    report(SafeWriteStep::Kind::syncFolder, directory);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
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

void publishFile(const fs::path& from, const fs::path& to, bool replace) {
    {
        // A descriptor opened for reading syncs the same data as the writer's.
        const UniqueFd file = openReadNoFollow(from);
        fsyncFile(file.get(), from);
    }
    renameInto(from, to, replace);
    const fs::path target = folderOf(to);
    fsyncDirectory(target);
    if (const fs::path source = folderOf(from); source != target)
        fsyncDirectory(source);
}

bool isTemporaryFileName(std::string_view name) {
    return name.size() > temporarySuffix.size() + 1 && name.front() == '.' && name.ends_with(temporarySuffix);
}

SafeFileWriter::SafeFileWriter(fs::path destination, mode_t mode) : destination_(std::move(destination)) {
    temporary_ = folderOf(destination_) /
                 ("." + destination_.filename().string() + "." + Uuid::random().toString() + std::string(temporarySuffix));
    int fd;
    do {
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw FileError("open_failed", errno, temporary_);
    fd_.reset(fd);
}

SafeFileWriter::~SafeFileWriter() {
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
    publishFile(temporary_, destination_, replace);
    committed_ = true;
}

void SafeFileWriter::commitUnsynced(bool replace) {
    if (::close(fd_.release()) != 0)
        throw FileError("write_failed", errno, temporary_);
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
        for (std::size_t j = i; j-- > 0;) {
            if ((steps[j].kind == Kind::write || steps[j].kind == Kind::syncFile) && steps[j].path == rename.from) {
                last = steps[j].kind;
                break;
            }
        }
        if (last != Kind::syncFile)
            problems.push_back("not synced before its rename: " + rename.from.string());
        bool folderSynced = false;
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
