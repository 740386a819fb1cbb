/*
 * Starts a throwaway X server with a window manager for a test, then drives and inspects the
 * windows on it through command-line tools. The constructor works in a fixed order: pick a display
 * number, start the server, wait until it answers, and only then start the window manager, which
 * needs that server. From then on display_ ties everything together, since runX hands it to each
 * tool that sends input, queries a window or grabs the screen. Results come back as exit codes
 * and, for window queries, as text that is parsed here.
 */
#include "PrivateDesktop.h"

#include "kivo/test/Process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo::road {

namespace {

namespace fs = std::filesystem;

// Polls `ready` every 20 ms until it holds or `limit` has passed.
template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check, so a condition that came true during the final sleep still counts, and a
    // limit of zero still tests once.
    return ready();
}

// A display number whose socket is free. Numbers from 140 up stay clear of desktops and of xvfb-run.
int freeDisplay() {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(140, 900);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = pick(seed);
        const fs::path socket = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
        const fs::path lock = fs::path("/tmp") / (".X" + std::to_string(number) + "-lock");
        // Either file marks the number as taken, so both must be absent.
        if (!fs::exists(socket) && !fs::exists(lock))
            return number;
    }
    throw std::runtime_error("no free X display number");
}

} // namespace

PrivateDesktop::PrivateDesktop(int width, int height) : width_(width), height_(height) {
    const int number = freeDisplay();
    display_ = ":" + std::to_string(number);
    test::BackgroundProcess::Options server;
    // A 1280 by 800 desktop gives "1280x800x24", 24 being the colour depth. With -noreset the
    // server keeps its state when its last client leaves, which matters because the tools run here
    // connect only briefly.
    server.arguments = {"Xvfb", display_, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                        "-nolisten", "tcp", "-noreset"};
    server_ = std::make_unique<test::BackgroundProcess>(server);
    const fs::path socket = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
    // The socket can exist before the server answers, so a real xprop query must succeed too.
    if (!waitFor([&] { return fs::exists(socket) && runX({"xprop", "-root", "-len", "0"}); }, std::chrono::seconds(20)))
        throw std::runtime_error("the X server did not come up");

    test::BackgroundProcess::Options manager;
    manager.arguments = {"openbox", "--sm-disable"};
    manager.environment = {{"DISPLAY", display_}};
    windowManager_ = std::make_unique<test::BackgroundProcess>(manager);
    // A window manager announces itself on the root window.
    const bool managed = waitFor(
        [&] {
            // Success needs the property's text as well as a zero exit code.
            std::string output;
            return runX({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &output) &&
                   output.find("window id") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!managed)
        throw std::runtime_error("the window manager did not come up");
}

PrivateDesktop::~PrivateDesktop() {
    // The window manager is a client of the server, so it goes first.
    windowManager_.reset();
    server_.reset();
}

bool PrivateDesktop::runX(std::vector<std::string> arguments, std::string* output) const {
    // Setting DISPLAY through env affects the child alone: on ":215", {"xdotool", "key"} runs as
    // /usr/bin/env DISPLAY=:215 xdotool key.
    arguments.insert(arguments.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
    const auto result = test::runProgram(arguments);
    // Filled even when the tool fails, so callers must check the return value first.
    if (output)
        *output = result.output;
    return result.exitCode == 0;
}

bool PrivateDesktop::key(const std::string& keys) const {
    return runX({"xdotool", "key", "--clearmodifiers", keys});
}

bool PrivateDesktop::click(int x, int y, int button) const {
    return runX({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

bool PrivateDesktop::screenshot(const fs::path& file) const {
    fs::create_directories(file.parent_path());
    return runX({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                 std::to_string(width_) + "x" + std::to_string(height_), "-i", display_, "-frames:v", "1",
                 file.string()});
}

namespace {

// The value after "<key>" in xwininfo's report, such as "  Width: 1120".
std::optional<int> reported(const std::string& report, const std::string& key) {
    const auto at = report.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    try {
        // stoi skips leading blanks and stops at the first non-digit, so the rest of the report
        // after the number does no harm.
        return std::stoi(report.substr(at + key.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<PrivateDesktop::Window> PrivateDesktop::largestWindowOf(int pid) const {
    std::string ids;
    if (!runX({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, &ids))
        return std::nullopt;
    std::optional<Window> largest;
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
        if (id.empty())
            continue;
        std::string report;
        // A window may close or be hidden after the search; it is skipped and the others still
        // count.
        if (!runX({"xwininfo", "-id", id}, &report) || report.find("IsViewable") == std::string::npos)
            continue;
        const auto x = reported(report, "Absolute upper-left X:");
        const auto y = reported(report, "Absolute upper-left Y:");
        const auto width = reported(report, "Width:");
        const auto height = reported(report, "Height:");
        if (!x || !y || !width || !height)
            continue;
        // Until frame widths are read, the framed area equals the inner one.
        Window window{id, {*x, *y, *width, *height}, {*x, *y, *width, *height}};
        // The frame's left, right, top and bottom widths, as the window manager announces them.
        std::string extents;
        int left = 0, right = 0, top = 0, bottom = 0;
        if (runX({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, &extents)) {
            const auto equals = extents.find('=');
            // Extents "1, 1, 22, 5" turn an inner area of 800x600 at (100, 80) into 802x627 at
            // (99, 58).
            if (equals != std::string::npos &&
                std::sscanf(extents.c_str() + equals + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) == 4)
                window.framed = {*x - left, *y - top, *width + left + right, *height + top + bottom};
        }
        // Inner areas are compared, and on a tie the window listed first stays.
        if (!largest || window.inner.width * window.inner.height > largest->inner.width * largest->inner.height)
            largest = window;
    }
    return largest;
}

bool PrivateDesktop::resizeWindow(const std::string& id, int width, int height) const {
    if (!runX({"xdotool", "windowsize", id, std::to_string(width), std::to_string(height)}))
        return false;
    // A successful xdotool call does not prove the new size took effect, so the window is measured
    // until it matches. A missing measurement never equals the wanted number and just leads to
    // another try.
    return waitFor(
        [&] {
            std::string report;
            return runX({"xwininfo", "-id", id}, &report) && reported(report, "Width:") == width &&
                   reported(report, "Height:") == height;
        },
        std::chrono::seconds(10));
}

bool PrivateDesktop::screenshot(const fs::path& file, Area area) const {
    // The origin is fixed before the size, which depends on it: on a 1280x800 screen, 200x200 at
    // (1200, 700) becomes 80x100.
    area.x = std::clamp(area.x, 0, width_ - 1);
    area.y = std::clamp(area.y, 0, height_ - 1);
    area.width = std::min(area.width, width_ - area.x);
    area.height = std::min(area.height, height_ - area.y);
    fs::create_directories(file.parent_path());
    return runX({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                 std::to_string(area.width) + "x" + std::to_string(area.height), "-i",
                 display_ + "+" + std::to_string(area.x) + "," + std::to_string(area.y), "-frames:v", "1",
                 file.string()});
}

} // namespace kivo::road
