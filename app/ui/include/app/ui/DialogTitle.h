#pragma once

class QMessageBox;

namespace kivo::shell {

// Widens `box` to the title bar the window manager draws for it. The platform puts the program's name in
// every dialog's title, and a short question with two buttons makes a box narrower than that name, which
// the window manager then cuts. Call when the box is built (its text, icon and buttons set) and again after
// a change that lays it out anew (a first informative text), before it is shown.
void fitWindowTitle(QMessageBox& box);

} // namespace kivo::shell
