#pragma once

// The accessibility bus of a private desktop, as a screen reader meets it: the launcher a desktop session
// runs (which starts the bus and names it on the session bus, where Qt looks for it) and the registry of
// accessible programs, both ended by their pids. A program on that session bus with accessibility on
// registers there; `tree(pid)` then reads its showing elements over AT-SPI (libatspi), as a screen
// reader would. No Qt here: glib's headers and Qt's
// keywords do not meet in one file.

#include "kivo/test/BackgroundProcess.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::road {

// One element as AT-SPI reports it.
struct AccessibleElement {
    std::string role; // AT-SPI's role name: "push button", "page tab", "progress bar"...
    std::string name;
    std::string trail; // the roles and names from the window down, for messages
    bool focusable = false;
    bool focused = false;
    bool selected = false;
    bool checked = false;
    bool editable = false;
    bool busy = false;
    std::optional<double> value;

    // What a user can act on: controls by their role, and whatever takes the keyboard focus.
    bool interactive() const;
    // A picture with no name, which a screen reader reads as a bare "image".
    bool unnamedImage() const;
};

class AccessibilityBus {
public:
    // Starts both beside the session bus `sessionBus`, the bus's socket in a folder of its own (removed at
    // the end); throws std::runtime_error when either does not come up. Also points this process's own
    // AT-SPI client at the bus.
    explicit AccessibilityBus(const std::string& sessionBus);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;


    // Whether the program with process id `pid` has registered.
    bool registered(int pid) const;
    // The showing elements of that program's windows, depth first; empty when it has not registered.
    std::vector<AccessibleElement> tree(int pid) const;
    // The element that has the keyboard focus, if any shows.
    std::optional<AccessibleElement> focused(int pid) const;

private:
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<test::BackgroundProcess> launcher_;
    std::unique_ptr<test::BackgroundProcess> registry_;
};

} // namespace kivo::road
