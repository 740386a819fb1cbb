#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace media {

// The location of a media source. Only file URLs can be opened; other URLs are kept so the refusal can name
// their scheme.
class MediaURL {
public:
    // A file URL for a local path, made absolute.
    MediaURL(const std::filesystem::path& path); // NOLINT: a path is the common way to name a local file
    MediaURL(const char* path) : MediaURL(std::filesystem::path(path)) {}
    MediaURL(const std::string& path) : MediaURL(std::filesystem::path(path)) {}

    // Reads URL text ("file:///a%20b.mp4", "https://host/x"). Text without a scheme is no URL at all.
    static MediaURL parse(const std::string& text);

    bool isFileURL() const noexcept { return isFile_; }
    // The scheme, lower-cased; none for text without one.
    const std::optional<std::string>& scheme() const noexcept { return scheme_; }
    // The file-system path of a file URL; empty otherwise.
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const MediaURL& a, const MediaURL& b) {
        return a.isFile_ == b.isFile_ && (a.isFile_ ? a.path_ == b.path_ : a.text_ == b.text_);
    }

private:
    MediaURL() = default;

    bool isFile_ = false;
    std::optional<std::string> scheme_;
    std::filesystem::path path_;
    std::string text_;
};

} // namespace media
