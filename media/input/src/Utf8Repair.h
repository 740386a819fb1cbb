#pragma once

#include <string>
#include <string_view>

namespace media::detail {

// The bytes before the first NUL, as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

} // namespace media::detail
