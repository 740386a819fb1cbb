#pragma once

// The canonical JSON writer: every JSON text the editor core writes comes from here, and the same value
// always gives the same bytes (command hashes rely on it).
//
// Compact (no whitespace), members in the order they are written (record writers write them in
// declaration order, every member every time, an absent optional as null), map keys and JsonValue object
// members in ascending byte order, strings with only the mandatory escapes, floats in their shortest
// round-trip form (fixed notation for powers of ten -5..15, ".0" on whole values, scientific outside),
// non-finite floats as null. Locale-free.

#include "editor_core/json/JsonValue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace editor_core::json {

// Appends a text as a JSON string: quote and backslash escaped, \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lowercase), everything else (solidus, 0x7F, all multi-byte UTF-8) unchanged.
void write_json_text(std::string& out, std::string_view text);
void write_json_unsigned(std::string& out, std::uint64_t value);
void write_json_signed(std::string& out, std::int64_t value);
// The shortest round-trip form; null when the value is not finite.
void write_json_double(std::string& out, double value);
// A JsonValue; object members come out in byte order of their names.
void write_json_value(std::string& out, const JsonValue& value);
std::string to_json_text(const JsonValue& value);

// Builds one compact JSON text. Containers track whether an element was written (the leading comma);
// `name` writes the separator, the quoted member name and the colon, after which exactly one value
// follows.
class JsonWriter {
public:
    JsonWriter() { out_.reserve(128); }
    // Writes into `buffer`, emptied first, so a caller that writes large texts again and again can keep
    // one allocation instead of regrowing a fresh one each time.
    explicit JsonWriter(std::string buffer) : out_(std::move(buffer)) {
        out_.clear();
        out_.reserve(128);
    }

    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void name(std::string_view member_name);

    void write(std::nullptr_t) { separate(); out_ += "null"; }
    void write(bool value) { separate(); out_ += value ? "true" : "false"; }
    void write(std::uint32_t value) { separate(); write_json_unsigned(out_, value); }
    void write(std::uint64_t value) { separate(); write_json_unsigned(out_, value); }
    void write(std::int64_t value) { separate(); write_json_signed(out_, value); }
    void write(double value) { separate(); write_json_double(out_, value); }
    void write(std::string_view value) { separate(); write_json_text(out_, value); }
    void write(const std::string& value) { write(std::string_view(value)); }
    void write(const char* value) { write(std::string_view(value)); }
    void write(const JsonValue& value) { separate(); write_json_value(out_, value); }
    template <class T>
    void write(const std::optional<T>& value) {
        if (value) {
            write(*value);
        } else {
            write(nullptr);
        }
    }
    // A list as an array in its order; a set of texts as an array in byte order.
    template <class T>
    void write(const std::vector<T>& values) {
        begin_array();
        for (const T& value : values) {
            write(value);
        }
        end_array();
    }
    template <class Compare>
    void write(const std::set<std::string, Compare>& texts) {
        begin_array();
        for (const std::string& text : texts) {
            write(text);
        }
        end_array();
    }

    // One member: the separator, the name, the colon and the value in its kind's form.
    template <class T>
    void member(std::string_view member_name, const T& value) {
        name(member_name);
        write(value);
    }
    // A kind-tagged record: opens the object and writes "kind" first.
    void begin_tagged(std::string_view kind) {
        begin_object();
        member("kind", kind);
    }

private:
    void separate() {
        if (after_name_) {
            after_name_ = false;
            return;
        }
        if (!written_.empty()) {
            if (written_.back()) {
                out_ += ',';
            }
            written_.back() = true;
        }
    }
    void open(char bracket) {
        separate();
        out_ += bracket;
        written_.push_back(false);
    }
    void close(char bracket) {
        out_ += bracket;
        written_.pop_back();
    }

    std::string out_;
    std::vector<bool> written_;
    bool after_name_ = false;
};

// A member holding a map keyed by text: an object with the keys in byte order, each value written by
// `write_entry(writer, value)` (std::map<std::string, ...> iterates in that order already).
template <class Map, class WriteEntry>
void write_map_member(JsonWriter& writer, std::string_view member_name, const Map& map, WriteEntry&& write_entry) {
    writer.name(member_name);
    writer.begin_object();
    for (const auto& [key, value] : map) {
        writer.name(key);
        write_entry(writer, value);
    }
    writer.end_object();
}

} // namespace editor_core::json
