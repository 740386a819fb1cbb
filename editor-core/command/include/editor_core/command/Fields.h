#pragma once

// Member lists of the command records. Each record declares its members once, in declaration order, in a
// static constexpr fields() function; the decoders, the writers, the member-name lists of messages and
// the array-form phrases are all derived from that one list, so a record cannot be read and written with
// different members.
//
//     struct SetText {
//         std::string id;
//         std::string text;
//         static constexpr std::string_view kind = "setText";
//         static constexpr auto fields() { return std::tuple{Field{"id", &SetText::id}, Field{"text", &SetText::text}}; }
//     };

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace editor_core::command {

template <class Owner, class T>
struct Field {
    std::string_view name;
    T Owner::*member;

    using Type = T;
};
template <class Owner, class T>
Field(std::string_view, T Owner::*) -> Field<Owner, T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Record::fields())>;

// The member names in declaration order.
template <class Record>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record::fields()).name...};
}(std::make_index_sequence<field_count<Record>>{});

// Bit i set when member i may be absent (it is optional; null and absent both mean none).
template <class Record>
inline constexpr std::uint64_t optional_field_mask = []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint64_t mask = 0;
    ((mask |= IsOptional<typename std::tuple_element_t<I, decltype(Record::fields())>::Type>::value
                  ? std::uint64_t{1} << I
                  : 0),
     ...);
    return mask;
}(std::make_index_sequence<field_count<Record>>{});

// Calls visit(field) with the field at `index`.
template <class Record, class Visit>
void visit_field(std::size_t index, Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        constexpr auto fields = Record::fields();
        ((I == index ? (visit(std::get<I>(fields)), 0) : 0), ...);
    }(std::make_index_sequence<field_count<Record>>{});
}

// Calls visit(field) for every field in declaration order.
template <class Record, class Visit>
void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, Record::fields());
}

// The kind names of a tagged union (a std::variant of kind records) in declaration order: the kind's
// number is its position.
template <class Union>
struct KindNames;
template <class... Kinds>
struct KindNames<std::variant<Kinds...>> {
    static constexpr std::array<std::string_view, sizeof...(Kinds)> value{Kinds::kind...};
};
template <class Union>
inline constexpr auto kind_names = KindNames<Union>::value;

// The kind name of a tagged union's value.
template <class Union>
std::string_view kind_name(const Union& value) {
    return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kind; }, value);
}

// The union's own name in messages ("Edit" in "internally tagged enum Edit"); specialised by each union.
template <class Union>
struct UnionName;

} // namespace editor_core::command
