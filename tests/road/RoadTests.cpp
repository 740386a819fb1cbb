// A user's afternoon with the real application: `kivo` installed into a private prefix, in a real X11 window
// (Xvfb, openbox, the xcb platform), against the local cloud on 127.0.0.1, with a private D-Bus and
// gnome-keyring and a private PulseAudio. Keyboard input and file dialogs go through the X server; buttons
// are pressed through the program's state channel (KIVO_DUMP_STATE). The stages run in order and share
// one program run where a user would; each writes a screenshot of the whole screen to
// build/screenshots/road/.
#include "KivoProcess.h"
#include "PrivateDesktop.h"
#include "PrivatePulse.h"

#include "kivo/test/LocalCloud.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"


#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::e2e::StateReader;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 860;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A 12 s 640x360 video with a tone, made once per build tree.
fs::path roadVideo(const fs::path& folder, const std::string& name, int seconds) {
    fs::create_directories(folder);
    const fs::path file = folder / name;
    if (fs::exists(file))
        return file;
    const fs::path partial = folder / (name + ".partial.mp4");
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
    fs::path shots = fs::path(KIVO_SCREENSHOT_DIR) / "road";
    std::unique_ptr<kivo::test::BackgroundProcess> app;
    std::unique_ptr<StateReader> reader;
    std::string trustFile;
    // What the stages learn and later stages use.
    std::string firstProject;  // the name of the project the job runs for
    std::string secondProject; // the project handed over by a second launch
    std::vector<std::string> cueTexts;

    Road() {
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
        for (const char* name : {"Harbour walk.mp4", "Market morning.mp4"})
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
        app = std::make_unique<kivo::test::BackgroundProcess>(options());
        reader = std::make_unique<StateReader>(*app);
    }

    // Closes the window as a user does, and waits for the program to end.
    int quit() {
        if (!app)
            return -1;
        desktop.key("alt+F4");
        int status = -1;
        for (int i = 0; i < 1500 && !(status = app->exitStatus().value_or(-2), status != -2); ++i)
            std::this_thread::sleep_for(20ms);
        if (status == -2) {
            app->stop();
            status = -1;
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
    bool pointAndClick(const std::string& name, std::optional<int> row = std::nullopt, bool twice = false) {
        const auto at = reader->where(name, row);
        if (!at)
            return false;
        return kivo::test::runProgram({"/usr/bin/env", "DISPLAY=" + desktop.display(), "xdotool", "mousemove",
                                       std::to_string(at->first), std::to_string(at->second), "click", "--repeat",
                                       twice ? "2" : "1", "1"})
                   .exitCode == 0;
    }

    // Chooses `file` in the open file dialog: its name typed into the dialog's field, then Return at the
    // keyboard, which reaches the dialog only when it has the focus.
    bool chooseInDialog(const fs::path& file) {
        return reader->type("fileNameEdit", file.string()) && desktop.key("Return");
    }

    // Opens the project named `name` from the library's list with the pointer.
    bool openProject(const std::string& name) {
        if (reader->shows(" detail=projectView "))
            return true;
        for (int row = 0;; ++row) {
            const auto text = reader->item("library.list", row);
            if (!text)
                return false;
            if (text->find(name) != std::string::npos)
                return pointAndClick("library.list", row) &&
                       waitFor([this] { return reader->shows(" detail=projectView "); });
        }
    }

    std::string state() const { return reader ? reader->latest.state : std::string("no program"); }
};

Road* road = nullptr;

class TheRoad : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        try {
            road = new Road();
        } catch (const std::exception& error) {
            setUpError() = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete road;
        road = nullptr;
    }
    static std::string& setUpError() {
        static std::string error;
        return error;
    }

protected:
    void SetUp() override { ASSERT_NE(road, nullptr) << "the road's services did not start: " << setUpError(); }
};

TEST_F(TheRoad, Stage1SignsInWithEmailAndPassword) {
    road->start();
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); }))
        << "last state: " << road->state();
    road->shot("01-sign-in");
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(road->reader->type("signIn.email", demo.email));
    ASSERT_TRUE(road->reader->type("signIn.password", demo.password));
    ASSERT_TRUE(road->reader->click("signIn.submit"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=split ") && road->reader->shows(" detail=library:"); }))
        << "last state: " << road->state();
    road->shot("02-signed-in-library");
}

TEST_F(TheRoad, Stage2ImportsThroughTheDialogAndFromASecondLaunch) {
    ASSERT_TRUE(road->reader);
    ASSERT_TRUE(road->reader->click("library.import"));
    ASSERT_TRUE(road->chooseInDialog(road->videos / "Harbour walk.mp4")) << "last state: " << road->state();
    road->firstProject = "Harbour walk";
    road->shot("03-importing");

    // A second launch hands its file to the window that is open and ends.
    kivo::test::BackgroundProcess second(road->options({(road->videos / "Market morning.mp4").string()}));
    EXPECT_EQ(second.wait(), 0);
    road->secondProject = "Market morning";

    // Both projects are listed.
    const bool listed = road->waitFor([] {
        if (road->reader->shows(" detail=projectView ")) // an import may open its project: back to the list
            return false;
        const auto& rows = road->reader->latest.rows;
        return std::count(rows.begin(), rows.end(), road->firstProject) == 1 &&
               std::count(rows.begin(), rows.end(), road->secondProject) == 1;
    }, 120s);
    EXPECT_TRUE(listed) << "last state: " << road->state();
    road->shot("04-imported");
}

TEST_F(TheRoad, Stage3CreatesSubtitlesFromEnglishToGerman) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(road->openProject(road->firstProject)) << "last state: " << road->state();
    road->shot("05-project-opened");

    // The languages, each chosen in its sheet.
    ASSERT_TRUE(reader.click("sourcePicker"));
    ASSERT_TRUE(reader.click("languages.row.en")) << "last state: " << road->state();
    ASSERT_TRUE(reader.click("targetPicker"));
    ASSERT_TRUE(reader.click("languages.row.de")) << "last state: " << road->state();
    ASSERT_TRUE(reader.click("createSubtitlesButton"));
    road->shot("06-job-started");

    // Upload, job and download: the cues reach the clip list.
    const int expected = static_cast<int>((12'000 + kivo::test::LocalCloud::cueSpacingMs - 1) /
                                          kivo::test::LocalCloud::cueSpacingMs);
    std::optional<int> rows;
    const bool arrived = road->waitFor([&] {
        rows = reader.rows("editor.clips", 2s);
        return rows && *rows >= expected;
    }, 180s);
    ASSERT_TRUE(arrived) << "clip rows: " << rows.value_or(-1) << "; last state: " << road->state();
    const auto jobs = road->cloud.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].sourceLanguage, "en");
    EXPECT_EQ(jobs[0].targetLanguage, std::optional<std::string>("de"));
    EXPECT_EQ(jobs[0].status, "completed");
    EXPECT_EQ(road->cloud.resultDownloads(jobs[0].id), 1);
    const auto first = reader.item("editor.clips", 0);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(kivo::test::LocalCloud::placeholderLine("de", 1)), std::string::npos) << *first;
    road->shot("07-project-with-job-cues");

    // Played, the cue shows over the video.
    ASSERT_TRUE(reader.click("playPauseButton"));
    const int until = reader.ticks + 15;
    road->waitFor([&] { return reader.ticks >= until; });
    road->shot("08-cues-over-the-playing-video");
    ASSERT_TRUE(reader.click("playPauseButton"));
}

} // namespace
