#pragma once

// One JSON value of the editor client: the document's metadata values and the bodies of edits and actions.

#include "app/editor-kit/EditorCoding.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::editor {

class EditorJSON {
public:
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    using Array = std::vector<EditorJSON>;
    using Object = std::map<std::string, EditorJSON>;
    // Order of the cases: string, int, uint, double, bool, array, object, null.
    using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Array, Object, Null>;

    EditorJSON() : value_(Null{}) {}
    EditorJSON(Value value) : value_(std::move(value)) {}

    static EditorJSON string(std::string text) { return EditorJSON(std::in_place_index<0>, std::move(text)); }
    static EditorJSON integer(std::int64_t n) { return EditorJSON(std::in_place_index<1>, n); }
    static EditorJSON uinteger(std::uint64_t n) { return EditorJSON(std::in_place_index<2>, n); }
    static EditorJSON number(double d) { return EditorJSON(std::in_place_index<3>, d); }
    static EditorJSON boolean(bool b) { return EditorJSON(std::in_place_index<4>, b); }
    static EditorJSON array(Array items) { return EditorJSON(std::in_place_index<5>, std::move(items)); }
    static EditorJSON object(Object members) { return EditorJSON(std::in_place_index<6>, std::move(members)); }
    static EditorJSON null() { return EditorJSON(); }

    // Converts anything the coder can write by writing it and reading it back, so integral numbers come
    // back as `int` whatever they were. Throws the coder's errors unchanged.
    template <typename T>
    static EditorJSON value(const T& any) {
        return decode<EditorJSON>(encode(any));
    }

    const Value& raw() const { return value_; }
    Value& raw() { return value_; }

    bool isNull() const { return std::holds_alternative<Null>(value_); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&value_); }
    template <typename T>
    T* get() { return std::get_if<T>(&value_); }

    // Same case and equal payloads: int 1, uint 1 and double 1.0 are three different values.
    friend bool operator==(const EditorJSON& a, const EditorJSON& b);

private:
    // Builds the case in place: moving a whole temporary variant in costs a move and trips GCC 12's
    // uninitialized-use analysis.
    template <std::size_t I, typename Payload>
    EditorJSON(std::in_place_index_t<I> index, Payload&& payload) : value_(index, std::forward<Payload>(payload)) {}

    Value value_;
};

} // namespace kivo::editor

template <>
struct kivo::records::Coder<kivo::editor::EditorJSON> {
    static void read(const Json& j, editor::EditorJSON& out);
    static OrderedJson write(const editor::EditorJSON& value);
};
