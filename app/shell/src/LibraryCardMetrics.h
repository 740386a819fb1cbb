#pragma once

// The height of a video card and the gap below it: the delegate paints by them and the list sizes itself by
// them.

namespace kivo::shell {

constexpr int cardHeight = 102; // 70-point thumbnail and 16 points of padding above and below
constexpr int rowGap = 12;

} // namespace kivo::shell
