// One private afternoon for the real program: `kivo` installed into a temporary prefix, a real X11 window
// (Xvfb, openbox, the xcb platform), the local cloud on 127.0.0.1, a private D-Bus with gnome-keyring and a
// private PulseAudio, each started here and stopped by its pid. Suites of the road each make one and share
// it across their ordered cases; screenshots go to build/screenshots/<shots>/.
#pragma once

#include "KivoProcess.h"
#include "PrivateDesktop.h"
#include "PrivatePulse.h"

#include "kivo/test/LocalCloud.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kivo::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::e2e::StateReader;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 860;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A 12 s 640x360 video with a tone, made once per build tree.
inline fs::path roadVideo(const fs::path& folder, const std::string& name, int seconds) {
    fs::create_directories(folder);
    const fs::path file = folder / name;
    if (fs::exists(file))
        return file;
    // Suites running side by side may each make it: every maker writes its own partial file.
    const fs::path partial = folder / (name + "." + std::to_string(::getpid()) + ".partial.mp4");
    const auto made = kivo::test::runProgram(
        {kivo::test::ffmpegProgram().string(), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=640x360:rate=25:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
         "sine=frequency=330:sample_rate=48000:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
         "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", partial.string()});
    if (made.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make the road video");
    fs::rename(partial, file);
    return file;
}

// Everything one afternoon needs, started once for all stages and stopped by pid at the end.
struct Road {
    kivo::platform::pcm::PrivatePulse pulse; // first: it points HOME and XDG_RUNTIME_DIR at its own folder
    kivo::test::PrivateSecretService& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::road::PrivateDesktop desktop{screenWidth, screenHeight};
    kivo::test::LocalCloud cloud;
    kivo::test::TempDir dir{"road"};
    kivo::e2e::Home home{dir.path() / "user"};
    fs::path prefix = dir.path() / "prefix";
    fs::path program = prefix / "bin" / "kivo";
    fs::path videos = dir.path() / "Videos";
    fs::path shots;
    std::unique_ptr<kivo::test::BackgroundProcess> app;
    std::unique_ptr<StateReader> reader;
    std::string trustFile;
    // What the stages learn and later stages use.
    std::string firstProject;  // the name of the project the job runs for
    std::string secondProject; // the project handed over by a second launch
    std::string editedOriginal; // the first clip's text before the edit

    // `width` x `height`: the size of the private screen.
    explicit Road(const std::string& shotsFolder = "road", int width = screenWidth, int height = screenHeight)
        : desktop(width, height), shots(fs::path(KIVO_SCREENSHOT_DIR) / shotsFolder) {
        // Installed as a user gets it: the program, its services module and libraries, the session texts.
        const auto installed = kivo::test::runProgram({KIVO_CMAKE_COMMAND, "--install", KIVO_BUILD_DIR, "--prefix",
                                                       prefix.string()});
        if (installed.exitCode != 0 || !fs::exists(program))
            throw std::runtime_error("cmake --install did not lay out the program");
        fs::create_directories(prefix / "share" / "kivo");
        std::ofstream(prefix / "share" / "kivo" / "info.ini")
            << "KivoAPIURL=" << cloud.baseURL().toString().toStdString() << "\n";
        trustFile = (dir.path() / "cloud-ca.pem").string();
        std::ofstream(trustFile, std::ios::binary) << cloud.certificate().certificatePem.toStdString();
        fs::create_directories(videos);
        for (const char* name : {"Harbour walk.mp4", "Market morning.mp4", "Quay at noon.mp4"})
            fs::copy_file(roadVideo(fs::path(KIVO_BUILD_DIR) / "road-fixtures", "road-12s.mp4", 12), videos / name);
    }

    ~Road() { stop(); }

    kivo::test::BackgroundProcess::Options options(std::vector<std::string> arguments = {}) const {
        auto made = kivo::e2e::kivoOptions(home, program, secrets.busAddress());
        made.arguments.insert(made.arguments.end(), arguments.begin(), arguments.end());
        made.environment["QT_QPA_PLATFORM"] = "xcb";
        made.environment["DISPLAY"] = desktop.display();
        made.environment["SSL_CERT_FILE"] = trustFile;
        made.environment["PULSE_SERVER"] = pulse.server();
        made.environment["LANG"] = "en_US.UTF-8";
        made.environment["LANGUAGE"] = "en";
        made.keepInputOpen = true;
        made.standardInput = "";
        return made;
    }

    void start() {
        auto made = options();
        app = std::make_unique<kivo::test::BackgroundProcess>(made);
        reader = std::make_unique<StateReader>(*app);
    }

    // Closes the window as a user does, and waits for the program to end.
    int quit() {
        if (!app)
            return -1;
        reader->trigger("action.quit");
        int status = -1;
        for (int i = 0; i < 1500 && !(status = app->exitStatus().value_or(-2), status != -2); ++i)
            std::this_thread::sleep_for(20ms);
        if (status == -2) {
            app->stop();
            status = -3; // did not end by itself
        }
        if (status != 0) {
            const std::string log = readFile(home.root / "kivo-stderr.log");
            ADD_FAILURE() << "the program ended with " << status << "; the end of its standard error:\n"
                          << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
        }
        reader.reset();
        app.reset();
        return status;
    }

    void stop() {
        reader.reset();
        app.reset();
    }

    void shot(const std::string& name) { EXPECT_TRUE(desktop.screenshot(shots / (name + ".png"))) << name; }

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        return reader->readUntil(done, limit);
    }

    // Clicks with the pointer at the middle of a widget or of one of its rows.
    bool pointAndClick(const std::string& name, std::optional<int> row = std::nullopt, int button = 1) {
        const auto at = reader->where(name, row);
        return at && desktop.click(at->first, at->second, button);
    }

    // The row of the library's list that shows the project named `name`.
    std::optional<int> libraryRowOf(const std::string& name) {
        for (int row = 0;; ++row) {
            const auto text = reader->item("library.list", row);
            if (!text)
                return std::nullopt;
            if (text->find(name) != std::string::npos)
                return row;
        }
    }

    // Chooses `language` in the sheet of the picker named `picker`; the sheet closes before the next control.
    bool chooseLanguage(const std::string& picker, const std::string& language) {
        return reader->click(picker) && reader->click("languages.row." + language) &&
               waitFor([this] { return !reader->status("languages.sheet").has_value(); }, 30s);
    }

    // Chooses `file` in the open file dialog: its name typed into the dialog's field, then Return at the
    // keyboard, which reaches the dialog only when it has the focus.
    bool chooseInDialog(const fs::path& file) {
        return reader->type("fileNameEdit", file.string()) && desktop.key("Return");
    }

    // Cues of the placeholder result for the 12 s video: one every 3 s.
    int expectedCues = 4;

    // Waits for `count` of the program's 100 ms ticks.
    void waitTicks(int count) {
        const int until = reader->ticks + count;
        reader->readUntil([&] { return reader->ticks >= until; }, std::chrono::seconds(count));
    }

    // Chooses the languages in their sheets and presses Create subtitles.
    bool createSubtitles(const std::string& source, const std::string& target) {
        return chooseLanguage("sourcePicker", source) && chooseLanguage("targetPicker", target) &&
               reader->click("createSubtitlesButton");
    }

    // Opens the project named `name` from the library's list with the pointer.
    bool openProject(const std::string& name) {
        if (reader->shows(" detail=projectView ")) {
            const auto title = reader->read("titleLabel");
            if (title && *title == name)
                return true;
            if (!reader->click("backButton") || !waitFor([this] { return reader->shows(" detail=library:"); }))
                return false;
        }
        const auto row = libraryRowOf(name);
        return row && pointAndClick("library.list", *row) &&
               waitFor([this] { return reader->shows(" detail=projectView "); });
    }

    std::string state() const { return reader ? reader->latest.state : std::string("no program"); }
};

// The fixture of a suite whose ordered cases share one Road, kept in `shared`: `Suite::makeRoad()` makes it
// before the first case, and it is gone after the last. A road that could not start fails each case with
// its reason.
template <class Suite, Road*& shared>
class RoadSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        try {
            shared = Suite::makeRoad();
        } catch (const std::exception& error) {
            setUpError() = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

protected:
    void SetUp() override { ASSERT_NE(shared, nullptr) << "the road's services did not start: " << setUpError(); }

private:
    static std::string& setUpError() {
        static std::string error;
        return error;
    }
};

} // namespace kivo::road
