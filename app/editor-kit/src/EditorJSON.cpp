/*
 * Maps a JSON tree to a variant value and back, for data whose shape is not fixed in advance.
 * Reading picks the variant by JSON type and recurses into arrays and objects. Writing visits the
 * held variant and mirrors that recursion.
 */
#include "app/editor-kit/EditorJSON.h"

namespace kivo::editor {

bool operator==(const EditorJSON& a, const EditorJSON& b) { return a.value_ == b.value_; }

} // namespace kivo::editor

namespace kivo::records {

using editor::EditorJSON;

void Coder<EditorJSON>::read(const Json& j, EditorJSON& out) {
    // The first form that fits wins: null, bool, Int64, UInt64, Double, String, array, object. So a number
    // never reads as a bool, and any integral number in the signed range (52.0 too) reads as an int.
    switch (j.type()) {
    case Json::value_t::null:
        out = EditorJSON::null();
        return;
    case Json::value_t::boolean:
        out = EditorJSON::boolean(j.get<bool>());
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        // An attempt fails by throwing, and the empty catch lets the next one run:
        // 9223372036854775808 is one past Int64 and lands in UInt64, while 0.5 fits neither and
        // stays a double.
        try {
            std::int64_t n = 0;
            Coder<std::int64_t>::read(j, n);
            out = EditorJSON::integer(n);
            return;
        } catch (const DecodingError&) {
        }
        try {
            std::uint64_t n = 0;
            Coder<std::uint64_t>::read(j, n);
            out = EditorJSON::uinteger(n);
            return;
        } catch (const DecodingError&) {
        }
        out = EditorJSON::number(j.get<double>());
        return;
    }
    case Json::value_t::string:
        out = EditorJSON::string(j.get<std::string>());
        return;
    case Json::value_t::array: {
        EditorJSON::Array items;
        items.reserve(j.size());
        for (const auto& element : j) {
            EditorJSON item;
            // Recurses once per nesting level, so call depth follows the depth of the input.
            read(element, item);
            items.push_back(std::move(item));
        }
        out = EditorJSON::array(std::move(items));
        return;
    }
    case Json::value_t::object: {
        EditorJSON::Object members;
        for (auto it = j.begin(); it != j.end(); ++it) {
            EditorJSON item;
            read(it.value(), item);
            members.emplace(it.key(), std::move(item));
        }
        out = EditorJSON::object(std::move(members));
        return;
    }
    // Binary values and the library's discarded marker have no counterpart in the variant.
    default:
        throw DecodingError("type_mismatch", "Expected a JSON value but found binary data.");
    }
}

OrderedJson Coder<EditorJSON>::write(const EditorJSON& value) {
    return std::visit(
        [](const auto& payload) -> OrderedJson {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, EditorJSON::Null>) {
                return OrderedJson(nullptr);
            } else if constexpr (std::is_same_v<T, EditorJSON::Array>) {
                // Starting from an explicit array makes an empty list write as [] and not as null;
                // the object branch does the same for {}.
                OrderedJson array = OrderedJson::array();
                for (const auto& item : payload)
                    array.push_back(write(item));
                return array;
            } else if constexpr (std::is_same_v<T, EditorJSON::Object>) {
                OrderedJson object = OrderedJson::object();
                for (const auto& [key, item] : payload)
                    object[key] = write(item);
                return object;
            } else {
                // Scalars go to the coder of their own type, so its rules for numbers and strings
                // hold inside a tree too.
                return Coder<T>::write(payload);
            }
        },
        value.raw());
}

} // namespace kivo::records
