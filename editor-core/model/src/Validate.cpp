/*
 * Checks the limits that decoding leaves open: identifiers, texts, paths, time ranges and styles.
 * The checks go through require, which turns the first broken rule into an invalid_project error
 * naming what failed, so their order decides which detail is reported. Blankness and the text
 * count are plain queries that never throw.
 */
#include "editor_core/model/Validate.h"

#include "editor_core/model/Error.h"

#include <cmath>

namespace editor_core::model {
namespace {

bool hasNul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Six digits without a leading #, in either case: ff00Aa passes.
bool isRgbColor(std::string_view text) noexcept {
    if (text.size() != 6)
        return false;
    for (char c : text)
        if (!isHexDigit(c))
            return false;
    return true;
}

// NaN fails every comparison, so it fails the range too.
bool inRange(double value, double low, double high) noexcept {
    return std::isfinite(value) && value >= low && value <= high;
}

// Decodes the code point starting at `i`; bytes that are not well-formed UTF-8 yield U+FFFD, which is not
// white space, so such a text is never blank.
char32_t decodeAt(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text is caught here, before its missing bytes would be
    // read.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and ends as 0x3000,
    // the ideographic space.
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

} // namespace

void require(bool condition, std::string_view detail) {
    if (!condition)
        throw Error::invalid_project(std::string(detail));
}

void validate_identifier(std::string_view text) {
    require(!text.empty() && text.size() <= max_identifier_bytes && !hasNul(text), "identifier");
}

// The limit counts bytes, not characters. Unlike an identifier, a text may be empty.
void validate_text(std::string_view text, std::size_t maxBytes) {
    require(text.size() <= maxBytes && !hasNul(text), "text");
}

void safe_relative_path(std::string_view path) {
    bool ok = !path.empty() && path.size() <= max_relative_path_bytes;
    // The length is given because the set contains a NUL, at which a plain literal would end.
    if (ok && path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
        ok = false;
    if (ok) {
        std::size_t start = 0;
        // Goes round once more after the last slash, so "a/" fails on its empty final segment, as
        // "/a" and "a//b" do on theirs.
        while (true) {
            const std::size_t slash = path.find('/', start);
            const std::string_view segment =
                path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (segment.empty() || segment == "." || segment == "..") {
                ok = false;
                break;
            }
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
    }
    require(ok, "media relative path");
}

// These are the code points with the Unicode White_Space property; the zero width space U+200B is
// not one of them.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// An empty text counts as blank.
bool is_blank(std::string_view text) noexcept {
    // Trimming both ends leaves nothing exactly when every character is white space.
    std::size_t i = 0;
    while (i < text.size())
        if (!is_white_space(decodeAt(text, i)))
            return false;
    return true;
}

// The end is exclusive of nothing beyond the duration: with 1000 ms, 0 to 1000 passes, while 5 to
// 5 fails as empty.
void TimeRange::validate(std::int64_t durationMs) const {
    require(startMs >= 0 && startMs < endMs && endMs <= durationMs, "time range");
}

void Style::validate() const {
    require(inRange(fontSize, 18.0, 120.0), "font size");
    require(inRange(positionX, 0.0, 1.0), "position");
    require(inRange(positionY, 0.0, 1.0), "position");
    require(inRange(outlineWidth, 0.0, 6.0), "outline width");
    require(isRgbColor(textColor), "RGB color");
    require(isRgbColor(outlineColor), "RGB color");
    if (fontFamily)
        validate_text(*fontFamily, max_font_family_bytes);
}

// Counts one for each text of a cue, so a cue with two texts adds two.
std::size_t count_source_texts(const SourcesMap& sources) noexcept {
    std::size_t count = 0;
    for (const auto& [runId, run] : sources)
        for (const auto& [cueId, cue] : run.cues)
            count += cue.texts.size();
    return count;
}

} // namespace editor_core::model
