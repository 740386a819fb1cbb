#include "PrivateDesktop.h"

#include "kivo/test/Process.h"

#include <chrono>
#include <random>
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
    server.arguments = {"Xvfb", display_, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                        "-nolisten", "tcp", "-noreset"};
    server_ = std::make_unique<test::BackgroundProcess>(server);
    const fs::path socket = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
    if (!waitFor([&] { return fs::exists(socket) && runX({"xprop", "-root", "-len", "0"}); }, std::chrono::seconds(20)))
        throw std::runtime_error("the X server did not come up");

    test::BackgroundProcess::Options manager;
    manager.arguments = {"openbox", "--sm-disable"};
    manager.environment = {{"DISPLAY", display_}};
    windowManager_ = std::make_unique<test::BackgroundProcess>(manager);
    // A window manager announces itself on the root window.
    const bool managed = waitFor(
        [&] {
            std::string output;
            return runX({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &output) &&
                   output.find("window id") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!managed)
        throw std::runtime_error("the window manager did not come up");
}

PrivateDesktop::~PrivateDesktop() {
    windowManager_.reset();
    server_.reset();
}

bool PrivateDesktop::runX(std::vector<std::string> arguments, std::string* output) const {
    arguments.insert(arguments.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
    const auto result = test::runProgram(arguments);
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

} // namespace kivo::road
