/*
 * Derives drawing values from a stored style, compares styles, and converts them to and from JSON.
 * The fields keep the numbers they were given: limits apply only when x(), y(), size(), outline()
 * or outlineRGB() is read, so a round trip preserves an out-of-range value. A number that is not
 * finite is replaced by a default when drawing, but makes toJson() throw. Both JSON flavours
 * decode through one template, which the nlohmann hooks reach by way of fromJson().
 */
#include "media/subtitles/SubtitleStyle.h"

#include "JsonReader.h"
#include "Text.h"

#include <base/Hex.h>

#include <algorithm>
#include <cmath>

namespace media {

namespace {

// The finite test has to come first, because std::clamp passes NaN through. An infinity also takes
// the fallback, not the nearer limit: size() turns -inf into 52 but 5 into 18.
double limited(double value, double fallback, double low, double high) {
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

// JSON has no infinite or NaN numbers; writing null in their place would make the style unreadable.
double encodable(double value, const char* key) {
    if (!std::isfinite(value))
        throw SubtitleJsonError(std::string("style.") + key + " is not a finite number");
    return value;
}

// An absent value differs from a present empty string. Once the presence flags match, testing a
// alone is enough to dereference both.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || text::equal(*a, *b);
}

} // namespace

double SubtitleStyle::x() const {
    return limited(positionX.value_or(0.5), 0.5, 0.05, 0.95);
}

// An explicit position wins over the margin. A bottomMargin of 0.99 gives about 0.01, which is
// raised to 0.08.
double SubtitleStyle::y() const {
    return limited(positionY.value_or(1 - bottomMargin), 0.9, 0.08, 0.97);
}

double SubtitleStyle::size() const {
    return limited(fontSize, 52, 18, 120);
}

double SubtitleStyle::outline() const {
    return limited(outlineWidth.value_or(2), 2, 0, 6);
}

// Zero stands for black as well as for an absent or malformed colour, so callers cannot tell them
// apart.
std::uint32_t SubtitleStyle::outlineRGB() const {
    if (!outlineColor)
        return 0;
    std::string_view digits = *outlineColor;
    while (!digits.empty() && digits.front() == '#')
        digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == '#')
        digits.remove_suffix(1);
    // The length is checked before a sign is removed, so "+ABCDE" passes as six characters and
    // yields 0xABCDE from five digits.
    if (digits.size() != 6)
        return 0;
    // A leading "+" is allowed; a leading "-" can only ever give zero, which is also the failure value.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    else if (digits.front() == '-')
        return 0;
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int digit = base::hexValue(c);
        if (digit < 0)
            return 0;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Numbers compare exactly, so a style holding NaN is unequal even to its own copy.
bool operator==(const SubtitleStyle& a, const SubtitleStyle& b) {
    return a.fontSize == b.fontSize && a.bottomMargin == b.bottomMargin && a.bilingual == b.bilingual &&
           a.darkBackground == b.darkBackground && optionalTextEqual(a.textColor, b.textColor) &&
           a.outlineWidth == b.outlineWidth && optionalTextEqual(a.outlineColor, b.outlineColor) &&
           a.positionX == b.positionX && a.positionY == b.positionY &&
           optionalTextEqual(a.fontFamily, b.fontFamily) && a.bold == b.bold;
}

nlohmann::ordered_json SubtitleStyle::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["fontSize"] = encodable(fontSize, "fontSize");
    out["bottomMargin"] = encodable(bottomMargin, "bottomMargin");
    out["bilingual"] = bilingual;
    out["darkBackground"] = darkBackground;
    // Absent optionals are left out, not written as null. The order of these assignments is the
    // key order of the output.
    if (textColor)
        out["textColor"] = *textColor;
    if (outlineWidth)
        out["outlineWidth"] = encodable(*outlineWidth, "outlineWidth");
    if (outlineColor)
        out["outlineColor"] = *outlineColor;
    if (positionX)
        out["positionX"] = encodable(*positionX, "positionX");
    if (positionY)
        out["positionY"] = encodable(*positionY, "positionY");
    if (fontFamily)
        out["fontFamily"] = *fontFamily;
    if (bold)
        out["bold"] = *bold;
    return out;
}

namespace {

template <typename Json>
SubtitleStyle decodeStyle(const Json& value) {
    const json::ObjectReader<Json> reader(value, "style");
    SubtitleStyle style;
    style.fontSize = reader.number("fontSize");
    style.bottomMargin = reader.number("bottomMargin");
    style.bilingual = reader.boolean("bilingual");
    style.darkBackground = reader.boolean("darkBackground");
    style.textColor = reader.optionalString("textColor");
    style.outlineWidth = reader.optionalNumber("outlineWidth");
    style.outlineColor = reader.optionalString("outlineColor");
    style.positionX = reader.optionalNumber("positionX");
    style.positionY = reader.optionalNumber("positionY");
    style.fontFamily = reader.optionalString("fontFamily");
    style.bold = reader.optionalBoolean("bold");
    return style;
}

} // namespace

SubtitleStyle SubtitleStyle::fromJson(const nlohmann::json& json) { return decodeStyle(json); }
SubtitleStyle SubtitleStyle::fromJson(const nlohmann::ordered_json& json) { return decodeStyle(json); }

// Plain nlohmann::json sorts its keys, so the field order of toJson() survives only in the ordered
// overload.
void to_json(nlohmann::json& json, const SubtitleStyle& style) { json = style.toJson(); }
void to_json(nlohmann::ordered_json& json, const SubtitleStyle& style) { json = style.toJson(); }
void from_json(const nlohmann::json& json, SubtitleStyle& style) { style = SubtitleStyle::fromJson(json); }
void from_json(const nlohmann::ordered_json& json, SubtitleStyle& style) { style = SubtitleStyle::fromJson(json); }

} // namespace media
