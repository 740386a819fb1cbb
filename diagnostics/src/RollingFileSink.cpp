/*
 * Appends lines to a log file, moving to a new one when the current file grows too large or too
 * old, and then deletes old files beyond the retained count or quota. write only gathers lines in
 * pending_; they reach the file at the end of a batch, on sync, before a roll, or when a chunk has
 * filled. The creation time lives in the file name, from which age and order are read back, so
 * fileName and creationTime must agree on the format. Nothing here locks, so calls must not
 * overlap. File errors are reported to stderr rather than thrown to the caller.
 */
#include "RollingFileSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diagnostics::detail {

namespace {

using Clock = std::chrono::system_clock;

// Lines are gathered and written in one call per batch, but never more than this at a time.
constexpr std::size_t writeChunk = 256 * 1024;

// "yyyy-MM-dd--HH-mm-ss-SSS"
constexpr std::size_t timeTextLength = 24;
constexpr std::string_view extension = ".log";

// The caller must ensure that `at + count` lies within the text; nothing is checked here. On
// false, `value` may hold a partial number.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

RollingFileSink::RollingFileSink(Settings settings) : settings_(std::move(settings)) {}

std::string RollingFileSink::fileName(std::string_view applicationIdentifier, Clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = sinceEpoch / 1000;
    std::int64_t millis = sinceEpoch % 1000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
    // ms, which becomes -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %04d-%02d-%02d--%02d-%02d-%02d-%03d.log", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return std::string(applicationIdentifier) + buffer;
}

std::optional<Clock::time_point> RollingFileSink::creationTime(std::string_view applicationIdentifier,
                                                               std::string_view name) {
    const std::size_t prefix = applicationIdentifier.size() + 1;
    // The exact length is tested first, which keeps every fixed index below within bounds. Names
    // that fail are not treated as log files, so they are neither resumed nor deleted.
    if (name.size() != prefix + timeTextLength + extension.size() || !name.starts_with(applicationIdentifier) ||
        name[applicationIdentifier.size()] != ' ' || !name.ends_with(extension))
        return std::nullopt;
    const std::string_view text = name.substr(prefix, timeTextLength);
    // Separators of yyyy-MM-dd--HH-mm-ss-SSS
    for (std::size_t at : {4u, 7u, 10u, 11u, 14u, 17u, 20u})
        if (text[at] != '-')
            return std::nullopt;
    int year, month, day, hour, minute, second, millis;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day) ||
        !readDigits(text, 12, 2, hour) || !readDigits(text, 15, 2, minute) || !readDigits(text, 18, 2, second) ||
        !readDigits(text, 21, 3, millis))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const std::time_t seconds = timegm(&utc);
    return Clock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

std::vector<RollingFileSink::LogFile> RollingFileSink::listLogFiles() const {
    std::vector<LogFile> files;
    DIR* directory = ::opendir(settings_.folder.c_str());
    if (!directory)
        return files;
    const int directoryFd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        const auto created = creationTime(settings_.applicationIdentifier, name);
        if (!created)
            continue;
        // Links are examined themselves, not their targets, so they end up with `regular` false
        // and are skipped by deletion.
        struct stat info{};
        if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        files.push_back({std::string(name), *created, static_cast<std::uint64_t>(info.st_size), S_ISREG(info.st_mode)});
    }
    ::closedir(directory);
    // Newest first; the zero-padded names sort like their times.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        if (a.created != b.created)
            return a.created > b.created;
        return a.name > b.name;
    });
    return files;
}

void RollingFileSink::write(std::string_view line) {
    const Clock::time_point now = settings_.clock();
    // The old file's lines must be written before it is closed, or they would go into its
    // successor.
    if (file_ && now - currentCreated_ >= settings_.rollingPeriod) {
        writePending();
        closeCurrent();
    }
    if (!file_) {
        openForWriting(now);
        if (!file_)
            return; // the error is reported; the next line tries again
    }
    pending_.append(line);
    pending_ += '\n';
    // Counts gathered bytes as well as written ones, newline included. The line that crosses the
    // limit stays in this file: with a limit of 100, a size of 90 and a 20-byte line, the file
    // closes at 111.
    currentSize_ += line.size() + 1;
    if (currentSize_ >= settings_.rotationSize) {
        writePending();
        closeCurrent();
    } else if (pending_.size() >= writeChunk) {
        writePending();
    }
}

void RollingFileSink::endBatch() { writePending(); }

void RollingFileSink::sync() {
    writePending();
    if (file_ && ::fdatasync(file_.get()) != 0)
        report("sync the log file", errno);
}

void RollingFileSink::openForWriting(Clock::time_point now) {
    // Resuming is tried once per sink, for its first line. The flag is set beforehand, so a failed
    // attempt is not repeated and later rolls go straight to a new file.
    if (!triedResume_) {
        triedResume_ = true;
        if (resumeNewest(now))
            return;
    }
    startNewFile(now);
}

bool RollingFileSink::resumeNewest(Clock::time_point now) {
    const std::vector<LogFile> files = listLogFiles();
    if (files.empty())
        return false;
    const LogFile& newest = files.front();
    // Only the newest entry is considered; if it is unsuitable, a new file is started rather than
    // an older one continued.
    if (!newest.regular || newest.size >= settings_.rotationSize || now - newest.created >= settings_.rollingPeriod)
        return false;
    try {
        base::UniqueFd fd = base::openAppendNoFollow(settings_.folder / newest.name);
        struct stat info{};
        // The size is read again from the opened file, since it may have changed after the
        // listing. currentSize_ starts from this value.
        if (::fstat(fd.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) >= settings_.rotationSize)
            return false;
        file_ = std::move(fd);
        currentName_ = newest.name;
        currentCreated_ = newest.created;
        currentSize_ = static_cast<std::uint64_t>(info.st_size);
        return true;
    } catch (const base::FileError& error) {
        report("reopen the newest log file", error.errorNumber());
        return false;
    }
}

void RollingFileSink::startNewFile(Clock::time_point now) {
    // Two files made within one millisecond would share a name; the later one takes the next free one.
    Clock::time_point created = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
    for (int attempt = 0; attempt < 1000; ++attempt, created += std::chrono::milliseconds(1)) {
        const std::string name = fileName(settings_.applicationIdentifier, created);
        const std::filesystem::path path = settings_.folder / name;
        int fd;
        do {
            // O_EXCL makes creation fail if the name exists, so an existing file is never taken
            // over; the loop then tries the next millisecond, up to 1000 names.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            report("create a log file", errno);
            return;
        }
        file_.reset(fd);
        currentName_ = name;
        currentCreated_ = created;
        currentSize_ = 0;
        reportedError_ = false;
        // Runs after currentName_ is set, because that name is what protects the new file from
        // deletion.
        deleteOldFiles();
        return;
    }
    report("create a log file", EEXIST);
}

void RollingFileSink::deleteOldFiles() {
    std::uint64_t total = 0;
    std::size_t position = 0;
    for (const LogFile& file : listLogFiles()) {
        if (!file.regular)
            continue;
        total += file.size;
        // The list runs from newest to oldest and `total` never shrinks, so once the quota is
        // passed all older files go too. With a quota of 100 and sizes 0, 60, 50 and 10, the
        // totals are 0, 60, 110 and 120, and the last two are deleted. The current file counts but
        // is spared.
        const bool beyond = position >= settings_.retainedFiles || total > settings_.quota;
        ++position;
        if (!beyond || file.name == currentName_)
            continue;
        if (::unlink((settings_.folder / file.name).c_str()) != 0 && errno != ENOENT)
            report("delete an old log file", errno);
    }
}

void RollingFileSink::writePending() {
    if (pending_.empty())
        return;
    if (file_) {
        try {
            base::writeAll(file_.get(), pending_);
            reportedError_ = false;
        } catch (const base::FileError& error) {
            report("write the log file", error.errorNumber());
        }
    }
    // Cleared even after a failed write: those lines are lost, but the buffer cannot grow without
    // bound while the disk refuses data.
    pending_.clear();
}

// Call writePending first: lines still pending would land in the next file without being counted
// in its size. currentCreated_ may stay stale, as it is read only while a file is open.
void RollingFileSink::closeCurrent() {
    file_.reset();
    currentName_.clear();
    currentSize_ = 0;
}

void RollingFileSink::report(const char* what, int errorNumber) {
    // Sink errors never reach the callers of record; say it once until writing works again.
    if (reportedError_)
        return;
    reportedError_ = true;
    std::fprintf(stderr, "diagnostics: could not %s: %s\n", what, std::strerror(errorNumber));
}

} // namespace diagnostics::detail
