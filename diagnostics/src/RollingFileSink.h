#pragma once

#include <base/SafeFile.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics::detail {

// Writes lines into the files of one folder: "<application> <UTC creation time>.log". A file is closed
// once it reaches the roll size or the rolling period; when a new file starts, only the newest files
// within the count and the quota are kept. The first line after start continues the newest file when
// that file is still open for writing by these rules. Used from the writer thread only.
class RollingFileSink {
public:
    struct Settings {
        std::filesystem::path folder;
        std::string applicationIdentifier;
        std::uint64_t rotationSize;
        unsigned retainedFiles;
        std::uint64_t quota;
        std::chrono::milliseconds rollingPeriod;
        std::function<std::chrono::system_clock::time_point()> clock;
    };

    explicit RollingFileSink(Settings settings);

    // Queues one line (a newline is added); it reaches the file no later than the next endBatch.
    void write(std::string_view line);
    // Writes what was queued.
    void endBatch();
    // Writes what was queued and syncs the current file to disk.
    void sync();

    // The name a file created at `time` gets.
    static std::string fileName(std::string_view applicationIdentifier, std::chrono::system_clock::time_point time);
    // The creation time in a file name of this application, or none for any other name.
    static std::optional<std::chrono::system_clock::time_point> creationTime(std::string_view applicationIdentifier,
                                                                            std::string_view fileName);

private:
    struct LogFile {
        std::string name;
        std::chrono::system_clock::time_point created;
        std::uint64_t size;
        bool regular;
    };

    std::vector<LogFile> listLogFiles() const;
    void openForWriting(std::chrono::system_clock::time_point now);
    bool resumeNewest(std::chrono::system_clock::time_point now);
    void startNewFile(std::chrono::system_clock::time_point now);
    void deleteOldFiles();
    void writePending();
    void closeCurrent();
    void report(const char* what, int errorNumber);

    Settings settings_;
    base::UniqueFd file_;
    std::string currentName_;
    std::chrono::system_clock::time_point currentCreated_{};
    std::uint64_t currentSize_ = 0;
    bool triedResume_ = false;
    std::string pending_;
    bool reportedError_ = false;
};

} // namespace diagnostics::detail
