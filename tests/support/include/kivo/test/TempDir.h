/*
 * Gives a test its own folder under the system's temporary directory for as long as the object
 * lives, with helpers to build paths in it and list its contents.
 */
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kivo::test {

// A private folder (mode 0700, from mkdtemp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(std::string_view label = "test") {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_
        // is taken from that string afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("kivo-" + std::string(label) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // A destructor must not throw, so a failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

    // The names of the folder's entries, sorted.
    std::vector<std::string> names() const {
        // directory_iterator gives the entries in no fixed order and does not descend into
        // subfolders.
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            all.push_back(entry.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    std::filesystem::path path_;
};

} // namespace kivo::test
