// The road as a screen-reader and keyboard user walks it: the installed program in a real X11 window with
// the accessibility bus beside the private D-Bus, its tree read over AT-SPI as a screen reader reads it.
// The first stage checks, screen by screen, that every showing control has a name and the painted ones
// their role and state; the second walks from sign-in to an SRT file with the keyboard alone (keys through
// the X server; the state channel is only read, never used to press anything). Pictures of focused controls
// go to build/screenshots/focus/.
#include "AccessibilityBus.h"
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include "kivo/test/Process.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kivo::road;

Road* road = nullptr;
AccessibilityBus* bus = nullptr;

class TheAccessibleRoad : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        try {
            road = new Road("focus");
            bus = new AccessibilityBus(road->secrets.busAddress());
        } catch (const std::exception& error) {
            setUpError() = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete road;
        road = nullptr;
        delete bus;
        bus = nullptr;
    }
    static std::string& setUpError() {
        static std::string error;
        return error;
    }

protected:
    void SetUp() override {
        ASSERT_NE(road, nullptr) << "the road's services did not start: " << setUpError();
        ASSERT_NE(bus, nullptr) << "the accessibility bus did not start: " << setUpError();
    }

    // The program with its accessibility on, in the stored appearance `look`.
    static void startIn(const std::string& look) {
        const fs::path settings = road->home.root / "config" / "Kivo" / "Kivo.conf";
        fs::create_directories(settings.parent_path());
        std::ofstream(settings, std::ios::trunc) << "[General]\nkivo.appearance=" << look << "\n";
        auto made = road->options();
        made.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        road->app = std::make_unique<kivo::test::BackgroundProcess>(made);
        road->reader = std::make_unique<StateReader>(*road->app);
    }

    static int pid() { return road->app->pid(); }

    // The showing elements once the program has settled: two reads a few ticks apart that agree (a page
    // just switched to is still being laid out).
    static std::vector<AccessibleElement> elements() {
        std::vector<AccessibleElement> last;
        for (int read = 0; read < 10; ++read) {
            road->waitTicks(3);
            auto now = bus->tree(pid());
            const bool same = !last.empty() && now.size() == last.size() &&
                              std::equal(now.begin(), now.end(), last.begin(), [](const auto& a, const auto& b) {
                                  return a.trail == b.trail;
                              });
            if (same)
                return now;
            last = std::move(now);
        }
        return last;
    }

    // Every showing control of `screen` has a name, and no picture is read as a bare image. Prints the
    // count of named controls, the figure a screen reader's user meets.
    static void expectEveryControlNamed(const std::string& screen, const std::vector<AccessibleElement>& shown) {
        int controls = 0;
        int named = 0;
        std::string unnamed;
        for (const auto& element : shown) {
            if (element.unnamedImage())
                unnamed += "\n  " + element.trail;
            if (!element.interactive())
                continue;
            ++controls;
            if (!element.name.empty())
                ++named;
            else
                unnamed += "\n  " + element.trail;
        }
        if (std::getenv("KIVO_A11Y_DUMP"))
            for (const auto& element : shown)
                std::cout << "  " << element.trail << (element.focusable ? " [focusable]" : "") << "\n";
        std::cout << "[accessibility] " << screen << ": " << named << " of " << controls << " controls named"
                  << std::endl;
        EXPECT_GT(controls, 0) << screen << ": the program's tree was not read";
        EXPECT_TRUE(unnamed.empty()) << screen << ": elements a screen reader reads without a name:" << unnamed;
    }

    static const AccessibleElement* find(const std::vector<AccessibleElement>& shown, const std::string& role,
                                         const std::string& name) {
        const auto at = std::find_if(shown.begin(), shown.end(), [&](const AccessibleElement& element) {
            return element.role == role && element.name == name;
        });
        return at == shown.end() ? nullptr : &*at;
    }

    // Types `text` at the keyboard, into whatever has the focus.
    static bool typeKeys(const std::string& text) {
        return kivo::test::runProgram({"/usr/bin/env", "DISPLAY=" + road->desktop.display(), "xdotool", "type",
                                       "--delay", "15", text})
                   .exitCode == 0;
    }

    // Whether the focused element has `name` (and the role `role`, unless that is empty).
    static bool focusIs(const std::string& role, const std::string& name) {
        const auto focused = bus->focused(pid());
        return focused && focused->name == name && (role.empty() || focused->role == role);
    }

    // Presses Tab until the element named `name` has the focus; false when it never comes.
    static bool tabTo(const std::string& role, const std::string& name, int presses = 40) {
        for (int i = 0; i <= presses; ++i) {
            road->waitTicks(2);
            if (focusIs(role, name))
                return true;
            if (i < presses && !road->desktop.key("Tab"))
                return false;
        }
        return false;
    }

    // Waits until the element named `name` has the focus.
    static bool focusLandsOn(const std::string& role, const std::string& name) {
        return road->waitFor([&] { return focusIs(role, name); }, 30s);
    }

    static std::string focusedNow() {
        const auto focused = bus->focused(pid());
        return "focused: " + (focused ? focused->trail : std::string("nothing"));
    }

    // The sidebar's entry `name` is a page tab, selected exactly when `selected`.
    static void expectSidebarEntry(const std::vector<AccessibleElement>& shown, const std::string& name, bool selected) {
        const auto* entry = find(shown, "page tab", name);
        ASSERT_NE(entry, nullptr) << "no page tab \"" << name << "\"";
        EXPECT_EQ(entry->selected, selected) << entry->trail;
    }
};

TEST_F(TheAccessibleRoad, Stage1EveryScreenNamesItsControls) {
    startIn("light");
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); })) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([] { return bus->registered(pid()); }, 30s)) << "the program never joined the bus";
    expectEveryControlNamed("sign-in", elements());
    ASSERT_TRUE(focusLandsOn("", "Email")) << focusedNow();
    road->shot("text-field-light");

    // Filled in, then Sign in reached with Tab and pressed with Return.
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(road->reader->type("signIn.email", demo.email));
    ASSERT_TRUE(road->reader->type("signIn.password", demo.password));
    ASSERT_TRUE(tabTo("push button", "Sign in")) << focusedNow();
    road->shot("primary-button-light");
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << "last state: " << road->state();
    {
        const auto shown = elements();
        expectEveryControlNamed("library", shown);
        expectSidebarEntry(shown, "Home", true);
        expectSidebarEntry(shown, "Account", false);
    }

    // A project whose job stays in the queue: its progress bar.
    auto& reader = *road->reader;
    ASSERT_TRUE(reader.click("library.import"));
    ASSERT_TRUE(road->chooseInDialog(road->videos / "Market morning.mp4"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=projectView "); }, 120s)) << road->state();
    road->cloud.setStepDelay(std::chrono::hours(1));
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("subtitles.task.bar").has_value(); }, 60s)) << road->state();
    {
        const auto shown = elements();
        expectEveryControlNamed("project with its job", shown);
        const auto* bar = find(shown, "progress bar", "In progress");
        EXPECT_NE(bar, nullptr) << "no progress bar named \"In progress\"";
        if (bar) {
            EXPECT_TRUE(bar->busy || bar->value) << bar->trail;
        }
    }
    road->cloud.setStepDelay(std::chrono::milliseconds(0));

    // A project with its cues, its clip editor and its export row.
    ASSERT_TRUE(reader.click("backButton"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << road->state();
    ASSERT_TRUE(reader.click("library.import"));
    ASSERT_TRUE(road->chooseInDialog(road->videos / "Harbour walk.mp4"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=projectView "); }, 120s)) << road->state();
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) >= road->expectedCues; }, 180s))
        << road->state();
    expectEveryControlNamed("project with cues", elements());
    ASSERT_TRUE(road->pointAndClick("editor.clips", 0));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("editor.clip.text").has_value(); }, 30s)) << road->state();
    road->waitTicks(2);
    road->shot("clip-row-light"); // the clicked row has the focus
    expectEveryControlNamed("clip editor", elements());
    ASSERT_TRUE(reader.trigger("exportAction.srt")) << road->state();
    ASSERT_TRUE(road->waitFor([&] { return reader.status("exportSaveButton").value_or("") == "enabled=1 checked=0"; },
                              120s))
        << road->state();
    expectEveryControlNamed("export row", elements());

    // The account page and the feedback sheet.
    ASSERT_TRUE(reader.click("sidebar.account"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=page.account "); })) << road->state();
    {
        const auto shown = elements();
        expectEveryControlNamed("account", shown);
        expectSidebarEntry(shown, "Account", true);
        expectSidebarEntry(shown, "Home", false);
    }
    ASSERT_TRUE(reader.click("account.feedback"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("feedback.sheet").has_value(); }, 30s)) << road->state();
    road->waitTicks(10); // its list of earlier messages, loaded from the cloud
    expectEveryControlNamed("feedback", elements());
    ASSERT_TRUE(reader.click("feedback.done"));

    // Signed out, so that the keyboard's walk starts at the sign-in page.
    ASSERT_TRUE(reader.click("sidebar.account"));
    ASSERT_TRUE(reader.click("account.management"));
    ASSERT_TRUE(reader.click("account.signOut"));
    ASSERT_TRUE(reader.click("account.signOutDialog.confirm"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); })) << road->state();
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(TheAccessibleRoad, Stage2FromSignInToAnSrtFileWithTheKeyboardAlone) {
    startIn("dark");
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); })) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([] { return bus->registered(pid()); }, 30s)) << "the program never joined the bus";
    auto& reader = *road->reader;

    // Sign-in: the keyboard starts in the e-mail field; Tab to the password; Tab to Sign in; Return.
    ASSERT_TRUE(focusLandsOn("", "Email")) << focusedNow();
    road->shot("text-field-dark");
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(typeKeys(demo.email));
    ASSERT_TRUE(road->desktop.key("Tab"));
    ASSERT_TRUE(focusLandsOn("", "Password")) << focusedNow();
    ASSERT_TRUE(typeKeys(demo.password));
    ASSERT_TRUE(tabTo("push button", "Sign in")) << focusedNow();
    road->shot("primary-button-dark");
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << "last state: " << road->state();

    // Import: the library's first control; the file dialog takes the typed path.
    ASSERT_TRUE(focusLandsOn("push button", "Import video")) << focusedNow();
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("fileNameEdit").has_value(); }, 30s)) << road->state();
    road->waitTicks(3);
    ASSERT_TRUE(road->desktop.key("ctrl+a"));
    ASSERT_TRUE(typeKeys((road->videos / "Quay at noon.mp4").string()));
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=projectView "); }, 120s)) << road->state();

    // Create subtitles: where the project page puts the keyboard.
    ASSERT_TRUE(focusLandsOn("push button", "Create subtitles")) << focusedNow();
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) >= road->expectedCues; }, 180s))
        << road->state();

    // A clip opened from the list with Return; its text replaced and saved.
    ASSERT_TRUE(tabTo("list", "Subtitles")) << focusedNow();
    road->waitTicks(2);
    road->shot("clip-row-dark");
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(focusLandsOn("", "Text")) << focusedNow();
    const std::string edited = "Quay lights at noon";
    ASSERT_TRUE(typeKeys(edited));
    ASSERT_TRUE(tabTo("push button", "Save")) << focusedNow();
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return reader.item("editor.clips", 0).value_or("") == edited; }, 30s))
        << "first row: " << reader.item("editor.clips", 0).value_or("none");

    // Export to SRT: the export menu from its button, SRT chosen, then Save as… and the dialog.
    ASSERT_TRUE(tabTo("", "Export")) << focusedNow();
    ASSERT_TRUE(road->desktop.key("space"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("exportMenu").has_value(); }, 30s)) << road->state();
    // Qt 6.4 does not tell AT-SPI which menu entry is highlighted: the menu's order decides (video,
    // switchable video, SRT, WebVTT), and the saved file shows which kind it was.
    for (int entry = 0; entry < 3; ++entry) {
        ASSERT_TRUE(road->desktop.key("Down"));
    }
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("exportSaveButton").value_or("") == "enabled=1 checked=0"; },
                              120s))
        << road->state();
    ASSERT_TRUE(tabTo("push button", "Save as…")) << focusedNow();
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return reader.status("fileNameEdit").has_value(); }, 30s)) << road->state();
    road->waitTicks(3);
    const fs::path out = road->dir.path() / "Exports" / "quay.srt";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(road->desktop.key("ctrl+a"));
    ASSERT_TRUE(typeKeys(out.string()));
    ASSERT_TRUE(road->desktop.key("Return"));
    ASSERT_TRUE(road->waitFor([&] { return fs::exists(out); }, 60s));
    EXPECT_TRUE(road->waitFor([&] { return reader.status("exportSavedNotice").has_value(); }, 30s));
    ASSERT_TRUE(road->desktop.key("Return"));

    // The file holds the project's cues: every row of the list, the edited one first.
    const std::string text = readFile(out);
    EXPECT_EQ(text.find("WEBVTT"), std::string::npos) << "a WebVTT file, not SRT:\n" << text;
    EXPECT_EQ(kivo::road::countCues(text), road->expectedCues) << text;
    for (int row = 0; row < road->expectedCues; ++row) {
        const auto shown = reader.item("editor.clips", row);
        ASSERT_TRUE(shown) << row;
        EXPECT_NE(text.find(*shown), std::string::npos) << "row " << row << " \"" << *shown << "\" is not in\n" << text;
    }
    EXPECT_NE(text.find(edited), std::string::npos) << text;
    EXPECT_EQ(road->quit(), 0);
}

} // namespace
