/*
 * Turns one captured event into a single line of JSON whose keys stand in byte order. formatLine
 * selects and cuts the fields, renders their values through appendValueText and quotes strings
 * through appendJsonString, appending everything to one buffer the caller owns. Labels and keys
 * are cut before they are escaped, so a cut cannot split an escape sequence. No state is kept
 * between calls.
 */
#include "LineFormat.h"

#include <base/Unicode.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace diagnostics::detail {

namespace {

// True when the first `characters` bytes are each one user-perceived character: ASCII without a carriage
// return (which forms one character with a following line feed), and the next byte cannot extend them.
bool isSimplePrefix(std::string_view text, std::size_t characters) {
    // The byte at index `characters` is looked at too: when "ab" is followed by a combining accent
    // and cut to 2, index 2 holds a byte of 0x80 or more, so the cut must go by graphemes. A
    // carriage return there is fine, as it begins the next character.
    for (std::size_t i = 0; i <= characters && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || (c == '\r' && i < characters))
            return false;
    }
    return true;
}

void appendInteger(std::string& out, std::int64_t value) {
    // The longest result, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room. No terminator is written; `ptr` marks the end.
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void appendUnsigned(std::string& out, std::uint64_t value) {
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

bool hasNonAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

struct CutField {
    std::string_view key;
    std::string value;
};

} // namespace

std::string_view cutToCharacters(std::string_view text, std::size_t characters) {
    // A character takes at least one byte, so a text with no more bytes than the limit cannot
    // exceed it.
    if (text.size() <= characters)
        return text;
    if (isSimplePrefix(text, characters))
        return text.substr(0, characters);
    return base::unicode::prefixGraphemes(text, characters);
}

void appendValueText(std::string& out, const DiagnosticValue& value) {
    switch (value.kind()) {
    case DiagnosticValue::Kind::number:
        appendInteger(out, value.asNumber());
        return;
    case DiagnosticValue::Kind::flag:
        out += value.asFlag() ? "true" : "false";
        return;
    case DiagnosticValue::Kind::label:
        out += cutToCharacters(value.asLabel().view(), maximumLabelCharacters);
        return;
    case DiagnosticValue::Kind::id:
        out += value.asId().toString();
        return;
    }
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Plain bytes are passed over here and copied later as one run. For a/b, the slash at
        // index 1 flushes a, moves plainStart to 2 and appends its escape; the append after the
        // loop adds b. Bytes from 0x80 up pass unchanged, so malformed UTF-8 is left for
        // formatLine to catch.
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue;
        out.append(text.data() + plainStart, i - plainStart);
        plainStart = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text.data() + plainStart, text.size() - plainStart);
    out += '"';
}

bool formatLine(std::string& out, const CapturedEvent& event, DiagnosticProcess process, std::string_view launchId) {
    // Sort by the full keys, keep the first sixteen, then cut; keys that become equal keep the later value.
    std::array<const DiagnosticField*, maximumFields> kept{};
    std::size_t keptCount = 0;
    {
        const std::size_t count = event.fields.size();
        std::array<const DiagnosticField*, 64> inlineOrder;
        std::vector<const DiagnosticField*> heapOrder;
        const DiagnosticField** order = inlineOrder.data();
        if (count > inlineOrder.size()) {
            heapOrder.resize(count);
            order = heapOrder.data();
        }
        std::size_t n = 0;
        for (const DiagnosticField& field : event.fields)
            order[n++] = &field;
        std::stable_sort(order, order + n,
                         [](const DiagnosticField* a, const DiagnosticField* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < n && keptCount < maximumFields; ++i) {
            // A repeated key (only possible through append) counts once, with its last value.
            if (keptCount > 0 && kept[keptCount - 1]->key == order[i]->key)
                kept[keptCount - 1] = order[i];
            else
                kept[keptCount++] = order[i];
        }
    }

    std::array<CutField, maximumFields> fields;
    std::size_t fieldCount = 0;
    for (std::size_t i = 0; i < keptCount; ++i) {
        const std::string_view key = cutToCharacters(kept[i]->key, maximumKeyCharacters);
        // Keys that differ only beyond the 48th character meet here. They share one entry, so the
        // value of the larger full key wins and fieldCount cannot pass keptCount.
        CutField* target = nullptr;
        for (std::size_t j = 0; j < fieldCount; ++j)
            if (fields[j].key == key)
                target = &fields[j];
        if (!target) {
            target = &fields[fieldCount++];
            target->key = key;
        }
        target->value.clear();
        appendValueText(target->value, kept[i]->value);
    }
    // Grapheme cuts can end at different byte lengths and so disturb the order: a key whose last
    // kept character carries a combining mark may now sort after one that followed it. Keys are
    // unique by now, so the sort need not be stable.
    std::sort(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(fieldCount),
              [](const CutField& a, const CutField& b) { return a.key < b.key; });

    out.clear();
    out += "{\"category\":";
    appendJsonString(out, rawValue(event.category));
    out += ",\"event\":";
    appendJsonString(out, event.event.view());
    out += ",\"fields\":{";
    bool mayNeedCheck = false;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, fields[i].key);
        out += ':';
        // Field values become JSON strings whatever their kind, so the number 5 is written in
        // quotes, unlike `line` and `timestamp` below.
        appendJsonString(out, fields[i].value);
        mayNeedCheck = mayNeedCheck || hasNonAscii(fields[i].key) || hasNonAscii(fields[i].value);
    }
    out += "},\"launch_id\":";
    appendJsonString(out, launchId);
    out += ",\"level\":";
    appendJsonString(out, name(event.level));
    out += ",\"line\":";
    appendUnsigned(out, event.line);
    out += ",\"process\":";
    appendJsonString(out, rawValue(process));
    out += ",\"source\":";
    appendJsonString(out, event.source.view());
    out += ",\"timestamp\":";
    appendInteger(out, event.timestampMs);
    out += '}';

    mayNeedCheck = mayNeedCheck || hasNonAscii(event.event.view()) || hasNonAscii(event.source.view());
    // Pure ASCII is valid UTF-8, so the scan of the whole line is spared unless a field, the event
    // name or the source had a higher byte. On false, `out` still holds the rejected line.
    return !mayNeedCheck || base::unicode::isValidUtf8(out);
}

} // namespace diagnostics::detail
