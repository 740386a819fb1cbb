/*
 * Builds a complete ASS script from cues, a default style and per-cue style overrides. The ass
 * function first turns cues into entries, either one per cue or, when cues overlap and layers are
 * not independent, one per time span and style. It then writes the header and one or two Dialogue
 * lines per entry, with position, font and colours given as override tags. Style values are
 * limited to fixed ranges on the way, and cue text is escaped so that it cannot act as markup.
 * Cues are not validated here, and entries point at the caller's styles instead of copying them.
 */
#include "media/subtitles/SubtitleScript.h"

#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include "SubtitleScriptText.h"
#include "Text.h"

#include <base/Hex.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>

namespace media {

namespace script_text {

// Keeps cue text on one Dialogue line and free of tags. A raw newline would end the line, so it
// becomes \N. A word joiner, which is invisible, follows each backslash, so a typed "\N" is shown
// as such and not taken as a break. Being a single pass, it does not escape the backslashes it
// adds.
std::string escapedDialogue(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 4);
    for (const char c : text) {
        switch (c) {
        case '\\': out.append("\\\u2060"); break;
        case '{': out.append("\\{"); break;
        case '}': out.append("\\}"); break;
        case '\r':
        case '\0': break;
        case '\n': out.append("\\N"); break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Removes what would end a style field or an override tag: commas, backslashes, braces and control
// characters. The result may be empty.
std::string safeFontName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Unsigned, because bytes of non-ASCII letters can be negative as char and would then fall
        // below 0x20 and be lost.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ',' || c == '\\' || c == '{' || c == '}' || byte < 0x20 || byte == 0x7F)
            continue;
        out.push_back(c);
    }
    return out;
}

namespace {

// printf's "%02lld": zero padding fills the width after the sign, so only 0 ... 9 gain a digit.
void appendTwoDigits(std::string& out, std::int64_t value) {
    if (value >= 0 && value < 10)
        out.push_back('0');
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

// ASS times have unpadded hours and hundredths of a second. 3,725,049 ms gives 1 hour, 2 minutes,
// 5 seconds and 372504 - 372500 = 4 hundredths: "1:02:05.04". The last 9 ms are cut off, not
// rounded.
std::string time(std::int64_t ms) {
    const std::int64_t hours = ms / 3'600'000;
    const std::int64_t minutes = ms / 60'000 - hours * 60;
    const std::int64_t seconds = ms / 1'000 - (ms / 60'000) * 60;
    const std::int64_t centiseconds = ms / 10 - (ms / 1'000) * 100;
    std::string out;
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, hours).ptr);
    out.push_back(':');
    appendTwoDigits(out, minutes);
    out.push_back(':');
    appendTwoDigits(out, seconds);
    out.push_back('.');
    appendTwoDigits(out, centiseconds);
    return out;
}

} // namespace script_text

namespace SubtitleScript {

namespace {

// The script's coordinate width is fixed and only its height follows the aspect ratio, so font
// sizes, outlines and side margins keep the same proportion to the frame's width.
constexpr int scriptWidth = 1080;

// Kept apart from the styles because the resolution lines, which depend on the aspect ratio, go in
// between.
constexpr std::string_view header =
    "[Script Info]\n"
    "ScriptType: v4.00+\n";
// Values in each Style line must follow the order of the Format line above them, and the Dialogue
// lines must follow the last Format line. Default draws outlined text; Box uses border style 3, an
// opaque box behind the text, with a fully transparent fill.
constexpr std::string_view styles =
    "ScaledBorderAndShadow: yes\n"
    "WrapStyle: 0\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,HelveticaNeue,52,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,2,0,2,54,"
    "54,0,1\n"
    "Style: Box,HelveticaNeue,52,&HFFFFFFFF,&HFFFFFFFF,&H80000000,&H80000000,-1,0,0,0,100,100,0,0,3,9,0,2,54,54,"
    "0,1\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// "%.2f" without the locale.
void appendTwoDecimals(std::string& out, double value) {
    // Large enough for any finite double: up to 309 digits before the point, plus sign, point and
    // two decimals.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    out.append(buffer, result.ptr);
}

// "&H" then blue, green, red as upper-case hexadecimal pairs.
void appendBGR(std::string& out, std::uint32_t rgb) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Lowest byte first turns RGB into BGR: 0xFFDF59 comes out as "59DFFF". The leading "&H" and
    // any alpha pair are written by the callers.
    for (const int shift : {0, 8, 16}) {
        const auto byte = (rgb >> shift) & 0xFF;
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
}

// An aspect ratio of 0.5625 gives 1080 / 0.5625 = 1920. The limits keep the height between 135 and
// 8640, and zero or a negative ratio ends up at the lower limit, so there is no division by zero.
int scriptHeight(double aspectRatio) {
    double a = aspectRatio;
    if (!std::isfinite(a))
        a = 16.0 / 9.0;
    else
        a = std::clamp(a, 0.125, 8.0);
    return static_cast<int>(std::round(scriptWidth / a));
}

// Horizontal anchor as a share of the width, held between 5 and 95 percent: 0.25 gives 270. A
// missing or non-finite value gives the centre, 540.
int positionX(const SubtitleStyle& style) {
    const double value = style.positionX.value_or(0.5);
    if (!std::isfinite(value))
        return 540;
    if (value < 0.05)
        return 54;
    return static_cast<int>(std::min(value, 0.95) * scriptWidth);
}

int positionY(const SubtitleStyle& style, int height) {
    // Measured from the top. Without an explicit position the bottom margin decides: a margin of
    // 0.25 at height 1920 gives 0.75 * 1920 = 1440.
    double value = style.positionY.value_or(1 - style.bottomMargin);
    if (!std::isfinite(value))
        value = 0.9;
    else if (value < 0.08)
        value = 0.08;
    else
        value = std::min(value, 0.97);
    return static_cast<int>(value * height);
}

// Only these three family names are known. Any other value falls back to the default font and is
// not passed on as a font name.
std::string_view fontName(const SubtitleStyle& style) {
    if (style.fontFamily) {
        if (*style.fontFamily == "serif")
            return "Georgia";
        if (*style.fontFamily == "rounded")
            return "Avenir Next";
        if (*style.fontFamily == "mono")
            return "Menlo";
    }
    return "HelveticaNeue";
}

int fontSize(const SubtitleStyle& style) {
    const double value = style.fontSize;
    // Tested before the cast below, since converting NaN to int is undefined. Finite sizes are
    // held to 18 ... 120 and lose their fraction, so 47.9 becomes 47.
    if (!std::isfinite(value))
        return 52;
    if (value < 18)
        return 18;
    return static_cast<int>(std::min(value, 120.0));
}

double outlineWidth(const SubtitleStyle& style) {
    // Zero is allowed and means no outline; the upper limit is 6.
    const double value = style.outlineWidth.value_or(2);
    if (!std::isfinite(value))
        return 2;
    return std::max(0.0, std::min(value, 6.0));
}

// Six bytes of hexadecimal after trimming "#"s, read like an unsigned integer parser would: a leading "+"
// is allowed, a leading "-" only when the value is zero.
std::optional<std::uint32_t> hexColour(std::string_view text) {
    while (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '#')
        text.remove_suffix(1);
    // A sign counts towards the six characters, so "+12345" leaves five digits and reads as
    // 0x012345. The three-digit short form is rejected.
    if (text.size() != 6)
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = base::hexValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

// Tries the known names first, then hexadecimal, and uses white for anything unreadable, so a bad
// colour never fails the script. The pair after "&H" is alpha, where 00 is opaque.
void appendPrimaryColour(std::string& out, const std::optional<std::string>& textColor) {
    if (!textColor) {
        out.append("&H00FFFFFF&");
        return;
    }
    const std::string& name = *textColor;
    if (name == "yellow") {
        out.append("&H0059DFFF&");
    } else if (name == "cyan") {
        out.append("&H00F4DE59&");
    } else if (name == "black") {
        out.append("&H00121212&");
    } else if (const auto rgb = hexColour(name)) {
        out.append("&H00");
        appendBGR(out, *rgb);
        out.push_back('&');
    } else {
        out.append("&H00FFFFFF&");
    }
}

struct Entry {
    SubtitleCue cue;
    // Points at the default style or into the overrides map given to ass, so an entry must not
    // outlive either.
    const SubtitleStyle* style;
};

// Applied once per cue when entries are merged and again to each entry when lines are written.
std::string displayText(const SubtitleCue& cue, const SubtitleStyle& style) {
    if (style.bilingual)
        return cue.bilingual();
    return cue.translation.empty() ? cue.original : cue.translation;
}

// Finds the style for a cue id. It keeps references and pointers to the caller's styles, which
// must stay alive and unchanged while it is used.
class StyleLookup {
public:
    StyleLookup(const SubtitleStyle& fallback, const std::unordered_map<std::string, SubtitleStyle>& overrides)
        : fallback_(fallback), overrides_(overrides) {
        // Ids are text: an override keyed by another spelling of the same id still applies.
        for (const auto& [id, style] : overrides)
            canonical_.emplace(text::canonicalKey(id), &style);
    }

    // Looks for the exact id, then for its canonical form, then takes the default. An exact match
    // therefore wins over another spelling, and the returned reference is never to a temporary.
    const SubtitleStyle& operator()(const std::string& id) const {
        if (const auto found = overrides_.find(id); found != overrides_.end())
            return found->second;
        // Saves computing a canonical key per cue when there are no overrides.
        if (!canonical_.empty()) {
            if (const auto found = canonical_.find(text::canonicalKey(id)); found != canonical_.end())
                return *found->second;
        }
        return fallback_;
    }

private:
    const SubtitleStyle& fallback_;
    const std::unordered_map<std::string, SubtitleStyle>& overrides_;
    std::unordered_map<std::string, const SubtitleStyle*> canonical_;
};

// In order of start, a cue overlaps if it begins before the furthest end so far. 0-1000 and
// 1000-2000 only touch and give false; 0-1500 and 1000-2000 give true.
bool overlapping(const std::vector<SubtitleCue>& cues) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    spans.reserve(cues.size());
    for (const auto& cue : cues)
        spans.emplace_back(cue.startMs, cue.endMs);
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t furthestEnd = 0;
    for (const auto& [start, end] : spans) {
        if (start < furthestEnd)
            return true;
        furthestEnd = std::max(furthestEnd, end);
    }
    return false;
}

std::vector<Entry> oneEntryPerCue(const std::vector<SubtitleCue>& cues, const StyleLookup& styleOf) {
    std::vector<Entry> entries;
    entries.reserve(cues.size());
    for (const auto& cue : cues)
        entries.push_back(Entry{cue, &styleOf(cue.id)});
    return entries;
}

// One entry per elementary time span and distinct style, holding the texts of that style's active cues.
std::optional<std::vector<Entry>> mergedEntries(const std::vector<SubtitleCue>& cues, const StyleLookup& styleOf) {
    // Optional so that it can be built inside the try and still be used after it. If the index
    // refuses the cues, ass falls back to one entry per cue.
    std::optional<SubtitleIntervalIndex> index;
    try {
        index.emplace(cues);
    } catch (const MediaOperationError&) {
        return std::nullopt;
    }
    // The set sorts the boundaries and removes duplicates, so every span below has a positive
    // length.
    std::set<std::int64_t> timeSet;
    for (const auto& cue : cues) {
        timeSet.insert(cue.startMs);
        timeSet.insert(cue.endMs);
    }
    const std::vector<std::int64_t> times(timeSet.begin(), timeSet.end());

    std::vector<Entry> entries;
    for (std::size_t k = 0; k + 1 < times.size(); ++k) {
        // The search below starts here, so text is only joined to entries of the same span and
        // never to an earlier one.
        const std::size_t spanBegin = entries.size();
        for (const std::size_t position : index->active(times[k])) {
            const SubtitleCue& cue = cues[position];
            const SubtitleStyle& style = styleOf(cue.id);
            std::string text = displayText(cue, style);
            // Styles are compared by value, so cues whose overrides are separate but equal still
            // share an entry. Cues A 0-2000 and B 1000-3000 in one style give three entries, the
            // middle one holding both texts; in two styles the middle span has two entries.
            auto same = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(spanBegin), entries.end(),
                                     [&](const Entry& entry) { return *entry.style == style; });
            if (same != entries.end()) {
                same->cue.original.append(1, '\n').append(text);
            } else {
                // The chosen text goes into the original and the translation stays empty, so a
                // later displayText without bilingual returns the merged text as it is.
                entries.push_back(Entry{SubtitleCue{cue.id, times[k], times[k + 1], std::move(text), ""}, &style});
            }
        }
    }
    return entries;
}

// Writes the event fields in the order of the Format line, with empty name and effect, and leaves
// an override block open. The caller must add the tags and the closing brace before the text.
void appendLine(std::string& out, std::string_view style, std::int64_t layer, const std::string& start,
                const std::string& end) {
    out.append("Dialogue: ");
    appendInteger(out, layer);
    out.push_back(',');
    out.append(start);
    out.push_back(',');
    out.append(end);
    out.push_back(',');
    out.append(style);
    out.append(",,54,54,0,,{");
}

} // namespace

std::string ass(const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                const std::unordered_map<std::string, SubtitleStyle>& overrides, double aspectRatio,
                bool independentLayers) {
    const int height = scriptHeight(aspectRatio);
    const StyleLookup styleOf(style, overrides);

    std::vector<Entry> entries;
    // With independent layers each cue keeps its own lines even when it overlaps others. Otherwise
    // overlapping cues are merged, so that texts of one style are stacked in a single event and
    // not drawn over each other at the same position.
    if (!independentLayers && overlapping(cues)) {
        if (auto merged = mergedEntries(cues, styleOf))
            entries = std::move(*merged);
        else
            entries = oneEntryPerCue(cues, styleOf);
    } else {
        entries = oneEntryPerCue(cues, styleOf);
    }

    std::string out;
    // Only an estimate to save reallocations; longer texts still fit.
    out.reserve(styles.size() + 128 + entries.size() * 320);
    out.append(header);
    const std::pair<std::string_view, int> resolution[] = {
        {"PlayResX: ", scriptWidth}, {"PlayResY: ", height}, {"LayoutResX: ", scriptWidth}, {"LayoutResY: ", height}};
    for (const auto& [name, value] : resolution) {
        out.append(name);
        appendInteger(out, value);
        out.push_back('\n');
    }
    out.append(styles);

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const SubtitleStyle& entryStyle = *entry.style;
        // Two layers per entry, the lower for the box and the upper for the text. Entry 3 gets 6
        // and 7, above everything from entries 0 to 2. Without independent layers the pair is 0
        // and 1 throughout.
        const std::int64_t layer = independentLayers ? static_cast<std::int64_t>(2 * i) : 0;
        const std::string start = script_text::time(entry.cue.startMs);
        const std::string end = script_text::time(entry.cue.endMs);

        // The same tags open the box line and the text line, so both are laid out alike and the
        // box fits its text. \an2 makes the position the bottom centre of the text, which
        // therefore grows upwards as lines are added.
        std::string prefix = "\\an2\\pos(";
        appendInteger(prefix, positionX(entryStyle));
        prefix.push_back(',');
        appendInteger(prefix, positionY(entryStyle, height));
        prefix.append(")\\fn");
        prefix.append(script_text::safeFontName(fontName(entryStyle)));
        prefix.append("\\fs");
        appendInteger(prefix, fontSize(entryStyle));
        prefix.append("\\b");
        // Bold unless the style says otherwise.
        prefix.push_back(entryStyle.bold.value_or(true) ? '1' : '0');
        prefix.append("\\shad0");

        const std::string text = script_text::escapedDialogue(displayText(entry.cue, entryStyle));

        if (entryStyle.darkBackground) {
            appendLine(out, "Box", layer, start, end);
            out.append(prefix);
            // Hides the fill and leaves a half-transparent black box, widened by the border of 9.
            // The text is needed here only to give the box its size.
            out.append("\\1a&HFF&\\3c&H000000&\\3a&H80&\\bord9}");
            out.append(text);
            out.push_back('\n');
        }
        // Written with or without a box, one layer higher, so the readable text lies on top.
        appendLine(out, "Default", layer + 1, start, end);
        out.append(prefix);
        out.append("\\1c");
        appendPrimaryColour(out, entryStyle.textColor);
        out.append("\\3c&H");
        appendBGR(out, entryStyle.outlineRGB());
        out.append("&\\bord");
        appendTwoDecimals(out, outlineWidth(entryStyle));
        out.push_back('}');
        out.append(text);
        out.push_back('\n');
    }
    return out;
}

} // namespace SubtitleScript

} // namespace media
