#pragma once

namespace kivo::shell {
class MainWindow;
}

namespace kivo::app {

// With KIVO_DUMP_STATE set, end-to-end tests read the window's state from standard output: one line each
// time it changes, and "tick" lines that let a reader measure how long it has watched; standard input takes
// "click", "type" and "read" lines that press a button, fill a field or read a label as a user would.
// Unset: nothing.
void startStateDumpIfAsked(shell::MainWindow& window);

} // namespace kivo::app
