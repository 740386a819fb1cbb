/*
 * Reads the system clock and turns it into a Date through fractional Unix seconds.
 */
#include "app/library/RecordValues.h"

#include <chrono>

namespace kivo::library {

Date Date::now() {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since1970).count());
}

} // namespace kivo::library
