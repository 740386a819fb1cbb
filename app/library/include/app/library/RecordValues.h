#pragma once

// The library's own values in its stored records, for the application's record coder: dates as seconds
// since 2001-01-01 00:00:00 UTC, and shared values, which are absent like an empty optional.

#include "app/library/SharedValue.h"

#include "app/records/RecordCoding.h"

#include <compare>
#include <optional>
#include <utility>

namespace kivo::library {

// A point in time as the seconds since 2001-01-01 00:00:00 UTC (fractions allowed). Kept as the number
// itself, so a decode followed by an encode gives the number back unchanged.
struct Date {
    double secondsSinceReference = 0;

    // 2001-01-01 00:00:00 UTC in seconds since 1970.
    static constexpr double referenceUnixSeconds = 978307200.0;

    static Date now();
    static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceUnixSeconds}; }
    double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

} // namespace kivo::library

namespace kivo::records {

template <>
struct Coder<library::Date> {
    static void read(const Json& j, library::Date& out) {
        double seconds = 0;
        Coder<double>::read(j, seconds);
        out = library::Date{seconds};
    }
    static OrderedJson write(const library::Date& value) { return Coder<double>::write(value.secondsSinceReference); }
};

template <class T>
struct Absence<library::SharedValue<T>> : std::true_type {
    using Value = T;
    static bool present(const library::SharedValue<T>& value) { return value.has_value(); }
    static const T& held(const library::SharedValue<T>& value) { return *value; }
    static void assign(library::SharedValue<T>& out, std::optional<T> value) {
        out = library::SharedValue<T>(std::move(value));
    }
};

} // namespace kivo::records
