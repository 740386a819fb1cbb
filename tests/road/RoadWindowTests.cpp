// The real window, looked at: every page and sheet of the installed program in a real X11 window, in the
// light and the dark appearance, at the default size and at the minimum size, and once at a device pixel
// ratio of 2. Each picture is cropped to the window with its frame and lands in build/screenshots/window/
// as <view>-<appearance>-<width>x<height>[@2x].png, for a person to look at. The appearance is the one
// the account page stores, chosen before each start.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kivo::road;

Road* road = nullptr;

// Room for the window at twice the pixel ratio, frame included.
constexpr int roomyScreenWidth = 2400;
constexpr int roomyScreenHeight = 1640;

struct Size {
    int width;
    int height;
};
constexpr Size defaultSize{1120, 760};
constexpr Size minimumSize{880, 640};

class TheWindow : public RoadSuite<TheWindow, road> {
public:
    static Road* makeRoad() { return new Road("window", roomyScreenWidth, roomyScreenHeight); }

protected:

    std::string appearance = "light";
    int ratio = 1;

    // Starts the program in `look` ("light" or "dark") at device pixel ratio `pixelRatio`.
    void startIn(const std::string& look, int pixelRatio = 1) {
        const fs::path settings = road->home.root / "config" / "Kivo" / "Kivo.conf";
        fs::create_directories(settings.parent_path());
        // The stored choice replaced, whatever else the program keeps there.
        std::istringstream old(readFile(settings));
        std::string kept;
        bool general = false;
        for (std::string line; std::getline(old, line);) {
            if (line.rfind("kivo.appearance=", 0) == 0)
                continue;
            kept += line + "\n";
            if (line == "[General]") {
                kept += "kivo.appearance=" + look + "\n";
                general = true;
            }
        }
        if (!general)
            kept += "\n[General]\nkivo.appearance=" + look + "\n";
        std::ofstream(settings, std::ios::trunc) << kept;

        auto made = road->options();
        if (pixelRatio != 1)
            made.environment["QT_SCALE_FACTOR"] = std::to_string(pixelRatio);
        road->app = std::make_unique<kivo::test::BackgroundProcess>(made);
        road->reader = std::make_unique<StateReader>(*road->app);
        appearance = look;
        ratio = pixelRatio;
    }

    // Pictures of the window showing `view` at each of `sizes`. `open` shows the view again after a resize
    // (a menu closes when its window changes) and `close` ends it.
    void capture(const std::string& view, const std::vector<Size>& sizes = {defaultSize, minimumSize},
                 const std::function<bool()>& open = {}, const std::function<void()>& close = {}) {
        for (const Size size : sizes) {
            const std::string name = view + "-" + appearance + "-" + std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + (ratio == 1 ? "" : "@" + std::to_string(ratio) + "x");
            SCOPED_TRACE(name);
            const auto before = road->desktop.largestWindowOf(road->app->pid());
            ASSERT_TRUE(before) << "no window shown; last state: " << road->state();
            ASSERT_TRUE(road->desktop.resizeWindow(before->id, size.width * ratio, size.height * ratio));
            if (open) {
                ASSERT_TRUE(open()) << "last state: " << road->state();
            }
            road->waitTicks(3); // laid out and painted at the new size
            const auto window = road->desktop.largestWindowOf(road->app->pid());
            ASSERT_TRUE(window);
            EXPECT_TRUE(road->desktop.screenshot(road->shots / (name + ".png"), window->framed));
            if (close)
                close();
        }
    }

    // Whether the widget named `name` is shown now (one question, no waiting for it to appear).
    bool shows(const std::string& name) {
        const auto answer = road->reader->ask("status " + name, "", 10s);
        return answer && answer->rfind("status " + name + " ", 0) == 0;
    }
    bool waitUntilShown(const std::string& name) {
        return road->waitFor([&] { return shows(name); }, 30s);
    }
    bool waitUntilGone(const std::string& name) {
        return road->waitFor([&] { return !shows(name); }, 30s);
    }

    // The sign-in page's three forms, then a sign-in with the demo account.
    void signInPagesThenSignIn() {
        auto& reader = *road->reader;
        ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); }))
            << "last state: " << road->state();
        capture("sign-in-login");
        ASSERT_TRUE(reader.click("signIn.mode"));
        capture("sign-in-register");
        ASSERT_TRUE(reader.click("signIn.mode"));
        ASSERT_TRUE(reader.click("signIn.forgot"));
        capture("sign-in-reset");
        ASSERT_TRUE(reader.click("signIn.mode"));
        const auto demo = road->cloud.demoAccount();
        ASSERT_TRUE(reader.type("signIn.email", demo.email));
        ASSERT_TRUE(reader.type("signIn.password", demo.password));
        ASSERT_TRUE(reader.click("signIn.submit"));
        ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); }))
            << "last state: " << road->state();
    }

    // A video handed to the open window by a second launch; it opens as its project.
    void handOver(const std::string& name) {
        kivo::test::BackgroundProcess second(road->options({(road->videos / (name + ".mp4")).string()}));
        EXPECT_EQ(second.wait(), 0);
        ASSERT_TRUE(road->waitFor([&] {
            const auto title = road->reader->read("titleLabel");
            return title && *title == name;
        }, 120s)) << "last state: " << road->state();
    }

    bool backToHome() {
        return road->reader->click("sidebar.home") &&
               road->waitFor([] { return road->reader->shows(" detail=library:home "); });
    }

    // Every page and sheet of a signed-in user, in the appearance in force.
    void everyPageAndSheet(const std::string& exportName) {
        auto& reader = *road->reader;
        ASSERT_TRUE(backToHome());
        road->waitTicks(3);
        capture("home");

        // The project with its cues, its editor's three tabs, the export menu and a saved export.
        ASSERT_TRUE(road->openProject("Harbour walk")) << "last state: " << road->state();
        ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) == road->expectedCues; }));
        capture("project-cues");
        ASSERT_TRUE(reader.click("editor.tab.style"));
        capture("project-style");
        ASSERT_TRUE(reader.click("editor.tab.tracks"));
        capture("project-tracks");
        ASSERT_TRUE(reader.click("editor.tab.subtitles"));
        capture(
            "project-export-menu", {defaultSize, minimumSize},
            [&] { return road->pointAndClick("exportButton") && waitUntilShown("exportMenu"); },
            [&] {
                road->desktop.key("Escape");
                EXPECT_TRUE(waitUntilGone("exportMenu"));
            });
        ASSERT_TRUE(reader.trigger("exportAction.srt")) << "last state: " << road->state();
        ASSERT_TRUE(road->waitFor([&] { return reader.status("exportSaveButton").value_or("") == "enabled=1 checked=0"; },
                                  120s));
        ASSERT_TRUE(reader.click("exportSaveButton"));
        const fs::path saved = road->dir.path() / "Exports" / exportName;
        fs::create_directories(saved.parent_path());
        ASSERT_TRUE(road->chooseInDialog(saved));
        ASSERT_TRUE(waitUntilShown("exportSavedNotice")) << "last state: " << road->state();
        capture("project-export-saved");
        road->desktop.key("Return"); // its default answer, OK
        EXPECT_TRUE(waitUntilGone("exportSavedNotice"));
        EXPECT_TRUE(fs::exists(saved));

        // The language sheet, from the project's settings.
        ASSERT_TRUE(reader.click("settingsButton"));
        ASSERT_TRUE(waitUntilShown("sourcePicker"));
        capture(
            "language-sheet", {defaultSize, minimumSize},
            [&] { return reader.click("sourcePicker") && waitUntilShown("languages.sheet"); },
            [&] {
                road->desktop.key("Escape");
                EXPECT_TRUE(waitUntilGone("languages.sheet"));
            });
        ASSERT_TRUE(reader.click("settingsButton"));

        // The project whose job waits in the queue: its card.
        ASSERT_TRUE(road->openProject("Market morning")) << "last state: " << road->state();
        ASSERT_TRUE(waitUntilShown("subtitles.task.title"));
        capture("project-job-card");

        // The account page, its devices sheet and the feedback sheet.
        ASSERT_TRUE(reader.click("sidebar.account"));
        ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=page.account "); }))
            << "last state: " << road->state();
        road->waitTicks(3);
        capture("account");
        ASSERT_TRUE(reader.click("account.devices"));
        ASSERT_TRUE(waitUntilShown("account.devicesSheet"));
        road->waitTicks(10); // its list, loaded from the cloud
        capture("devices-sheet");
        ASSERT_TRUE(reader.click("account.devicesSheet.done"));
        ASSERT_TRUE(waitUntilGone("account.devicesSheet"));
        ASSERT_TRUE(reader.click("account.feedback"));
        ASSERT_TRUE(waitUntilShown("feedback.sheet"));
        road->waitTicks(5);
        capture("feedback-compose");
        ASSERT_TRUE(reader.click("feedback.done"));
        ASSERT_TRUE(waitUntilGone("feedback.sheet"));
        // The sign-out question, its title bar whole; cancelled.
        ASSERT_TRUE(reader.click("account.management"));
        ASSERT_TRUE(reader.click("account.signOut"));
        ASSERT_TRUE(waitUntilShown("account.signOutDialog"));
        capture("sign-out-question", {defaultSize});
        ASSERT_TRUE(reader.click("account.signOutDialog.cancel"));
        ASSERT_TRUE(waitUntilGone("account.signOutDialog"));

        // Live translation of the system's sound.
        ASSERT_TRUE(backToHome());
        ASSERT_TRUE(reader.click("library.entry.live"));
        ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=live.page "); }))
            << "last state: " << road->state();
        road->waitTicks(3);
        capture("live");

        // The confirmation before a project is deleted, from the row's menu at the keyboard; then cancelled.
        ASSERT_TRUE(backToHome());
        const auto row = road->libraryRowOf("Harbour walk");
        ASSERT_TRUE(row);
        ASSERT_TRUE(road->pointAndClick("library.list", *row, 3));
        ASSERT_TRUE(road->desktop.key("Up") && road->desktop.key("Return")); // the menu's last entry: Delete
        ASSERT_TRUE(waitUntilShown("library.deleteConfirm")) << "last state: " << road->state();
        capture("confirm-delete");
        ASSERT_TRUE(reader.click("library.deleteConfirm.cancel"));
        EXPECT_TRUE(waitUntilGone("library.deleteConfirm"));
        EXPECT_TRUE(road->libraryRowOf("Harbour walk").has_value());
    }
};

TEST_F(TheWindow, EveryPageAndSheetInTheLightAppearance) {
    startIn("light");
    signInPagesThenSignIn();
    ASSERT_FALSE(HasFatalFailure());
    auto& reader = *road->reader;

    // One project with its cues; another whose job stays in the queue, so its card shows.
    handOver("Harbour walk");
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) >= road->expectedCues; }, 180s))
        << "last state: " << road->state();
    road->cloud.setStepDelay(std::chrono::hours(1));
    handOver("Market morning");
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    ASSERT_TRUE(waitUntilShown("subtitles.task.title"));

    everyPageAndSheet("harbour-light.srt");
    ASSERT_FALSE(HasFatalFailure());

    // The account page switched to the dark appearance while it is shown, as a user does it: its menu
    // opened with the pointer, the entry below Light chosen at the keyboard.
    ASSERT_TRUE(reader.click("sidebar.account"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=page.account "); }))
        << "last state: " << road->state();
    ASSERT_TRUE(road->pointAndClick("account.appearance"));
    road->waitTicks(3);
    ASSERT_TRUE(road->desktop.key("Down") && road->desktop.key("Return"));
    const fs::path settings = road->home.root / "config" / "Kivo" / "Kivo.conf";
    ASSERT_TRUE(road->waitFor([&] { return readFile(settings).find("kivo.appearance=dark") != std::string::npos; }))
        << readFile(settings);
    road->waitTicks(3);
    appearance = "switched-to-dark";
    capture("account", {defaultSize});

    // Signed out, so the next start shows the sign-in page again.
    ASSERT_TRUE(reader.click("sidebar.account"));
    ASSERT_TRUE(reader.click("account.management"));
    ASSERT_TRUE(reader.click("account.signOut"));
    ASSERT_TRUE(reader.click("account.signOutDialog.confirm"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); }))
        << "last state: " << road->state();
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(TheWindow, EveryPageAndSheetInTheDarkAppearance) {
    startIn("dark");
    signInPagesThenSignIn();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(road->waitFor([] { return road->reader->latest.rows.size() >= 2; })) << "last state: " << road->state();
    everyPageAndSheet("harbour-dark.srt");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(TheWindow, TheMainPagesAtTwiceThePixelRatio) {
    startIn("light", 2);
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:home "); }))
        << "last state: " << road->state();
    road->waitTicks(3);
    capture("home", {defaultSize});
    // The program names points in its own pixels; the pointer moves in the screen's, twice as many.
    const auto row = road->libraryRowOf("Harbour walk");
    ASSERT_TRUE(row);
    const auto at = road->reader->where("library.list", *row);
    ASSERT_TRUE(at);
    ASSERT_TRUE(road->desktop.click(at->first * 2, at->second * 2));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=projectView "); })) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([] { return road->reader->rows("editor.clips", 2s).value_or(0) == road->expectedCues; }));
    capture("project-cues", {defaultSize});
    ASSERT_TRUE(road->reader->click("sidebar.account"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=page.account "); }));
    road->waitTicks(3);
    capture("account", {defaultSize});
    EXPECT_EQ(road->quit(), 0);
}

} // namespace
