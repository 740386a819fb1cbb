#pragma once

// The timeline paints its rows itself, so assistive tools get one element per track row, named after the
// track, from an accessible interface of our own.


namespace kivo::editor {

// Installs the factory once per process; safe to call repeatedly.
void installTimelineAccessibility();

} // namespace kivo::editor
