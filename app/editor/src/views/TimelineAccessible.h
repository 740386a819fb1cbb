#pragma once

// The timeline paints its rows and clip blocks itself, so assistive tools get one element per track row,
// named after the track, holding a button per clip block shown, from accessible interfaces of our own.


namespace kivo::editor {

// Installs the factory once per process; safe to call repeatedly.
void installTimelineAccessibility();

} // namespace kivo::editor
