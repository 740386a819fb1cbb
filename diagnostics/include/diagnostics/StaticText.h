#pragma once

#include <cstddef>
#include <string_view>

namespace diagnostics {

// Text fixed in the program: event names, source identifiers, labels and diagnostic codes.
// The converting constructor only accepts string literals (it runs at compile time), so text built at run
// time, such as user content or file names, cannot reach a log line through it.
class StaticText {
public:
    template <std::size_t N>
    consteval StaticText(const char (&literal)[N]) noexcept : text_(literal, N - 1) {}

    // For text with static storage that is not a literal (for example a library's own name tables).
    // The caller vouches that the characters live for the whole run and carry no user content.
    static constexpr StaticText fromStaticStorage(const char* text) noexcept { return StaticText(std::string_view(text)); }

    constexpr std::string_view view() const noexcept { return text_; }
    constexpr const char* data() const noexcept { return text_.data(); }
    constexpr std::size_t size() const noexcept { return text_.size(); }

    friend constexpr bool operator==(StaticText a, StaticText b) noexcept { return a.text_ == b.text_; }

private:
    constexpr explicit StaticText(std::string_view text) noexcept : text_(text) {}

    std::string_view text_;
};

} // namespace diagnostics
