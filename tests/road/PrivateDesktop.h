#pragma once

// A private X11 desktop for tests of the real window: an Xvfb server on a display of its own, openbox as
// its window manager, keyboard and pointer input through xdotool and screenshots through FFmpeg's X11 grabber. Both
// servers are ended by their pids when the desktop goes.

#include "kivo/test/BackgroundProcess.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::road {

class PrivateDesktop {
public:
    PrivateDesktop(int width, int height); // throws std::runtime_error when either server does not come up
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    // ":<n>", for DISPLAY.
    const std::string& display() const { return display_; }

    // Presses one key or chord in xdotool's names ("Return", "ctrl+z").
    bool key(const std::string& keys) const;
    // Moves the pointer to the screen point (x, y) and clicks `button` there (1 left, 3 right).
    bool click(int x, int y, int button = 1) const;
    // Writes the whole screen to `file` (PNG), making its folder.
    bool screenshot(const std::filesystem::path& file) const;

    // A rectangle of the screen, in its pixels.
    struct Area {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // The largest shown top-level window of the program with process id `pid`: its id, and its area with the
    // window manager's frame around it.
    struct Window {
        std::string id;
        Area inner;
        Area framed;
    };
    std::optional<Window> largestWindowOf(int pid) const;
    // Asks the window manager for an inner size of `width` x `height` pixels for window `id`, and waits until
    // the window has it; false when it never does.
    bool resizeWindow(const std::string& id, int width, int height) const;
    // Writes `area` of the screen (clipped to it) to `file` (PNG), making its folder.
    bool screenshot(const std::filesystem::path& file, Area area) const;

private:
    bool runX(std::vector<std::string> arguments, std::string* output = nullptr) const;

    int width_;
    int height_;
    std::string display_;
    std::unique_ptr<test::BackgroundProcess> server_;
    std::unique_ptr<test::BackgroundProcess> windowManager_;
};

} // namespace kivo::road
