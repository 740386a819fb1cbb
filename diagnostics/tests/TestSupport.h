/*
 * These helpers give tests a private folder, a controllable clock and plain file access, so that
 * results depend neither on real time nor on files left by other runs.
 */
#pragma once

#include "diagnostics/Diagnostics.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace diagnostics::testing {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // string holds the real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "diagnostics-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports failures without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A wall clock the test moves by hand.
class FakeClock {
public:
    explicit FakeClock(std::int64_t startMs = 1'714'571'107'123) : nowMs_(std::make_shared<std::atomic<std::int64_t>>(startMs)) {}

    std::function<std::chrono::system_clock::time_point()> function() const {
        // The lambda holds its own reference to the counter, so it sees later advances and stays
        // valid even after the FakeClock is gone.
        auto now = nowMs_;
        return [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); };
    }
    void advance(std::chrono::milliseconds by) { nowMs_->fetch_add(by.count()); }
    std::int64_t nowMs() const { return nowMs_->load(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> nowMs_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Names in a folder, sorted.
inline std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. Zero-padded times in log names make this sort
    // chronological for one identifier.
    std::sort(names.begin(), names.end());
    return names;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and empty text gives no
// lines.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return lines;
}

} // namespace diagnostics::testing
