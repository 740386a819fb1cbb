// A user's afternoon with the real application: `kivo` installed into a private prefix, in a real X11 window
// (Xvfb, openbox, the xcb platform), against the local cloud on 127.0.0.1, with a private D-Bus and
// gnome-keyring and a private PulseAudio. Keyboard input and file dialogs go through the X server; buttons
// are pressed through the program's state channel (KIVO_DUMP_STATE). The stages run in order and share
// one program run where a user would; each writes a screenshot of the whole screen to
// build/screenshots/road/.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kivo::road;

Road* road = nullptr;

class TheRoad : public RoadSuite<TheRoad, road> {
public:
    static Road* makeRoad() { return new Road(); }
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
    auto& reader = *road->reader;
    ASSERT_TRUE(reader.click("library.import"));
    ASSERT_TRUE(road->chooseInDialog(road->videos / "Harbour walk.mp4")) << "last state: " << road->state();
    road->firstProject = "Harbour walk";
    // An imported video opens as its project.
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=projectView "); }, 120s))
        << "last state: " << road->state();
    road->shot("03-imported-through-the-dialog");

    // A second launch hands its file to the window that is open and ends.
    kivo::test::BackgroundProcess second(road->options({(road->videos / "Market morning.mp4").string()}));
    EXPECT_EQ(second.wait(), 0);
    road->secondProject = "Market morning";
    ASSERT_TRUE(road->waitFor([&] {
        const auto title = reader.read("titleLabel");
        return title && *title == road->secondProject;
    }, 120s)) << "last state: " << road->state();

    // Both are in the library.
    ASSERT_TRUE(reader.click("backButton"));
    const bool listed = road->waitFor([] {
        const auto& rows = road->reader->latest.rows;
        return std::count(rows.begin(), rows.end(), road->firstProject) == 1 &&
               std::count(rows.begin(), rows.end(), road->secondProject) == 1;
    });
    EXPECT_TRUE(listed) << "last state: " << road->state();
    road->shot("04-library-with-both-videos");
}

TEST_F(TheRoad, Stage3CreatesSubtitlesFromEnglishToGerman) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(road->openProject(road->firstProject)) << "last state: " << road->state();
    road->shot("05-project-opened");

    ASSERT_TRUE(road->createSubtitles("en", "de"));
    road->shot("06-job-started");

    // Upload, job and download: the cues reach the clip list and the timeline.
    std::optional<int> rows;
    const bool arrived = road->waitFor([&] {
        rows = reader.rows("editor.clips", 2s);
        return rows && *rows >= road->expectedCues;
    }, 180s);
    ASSERT_TRUE(arrived) << "clip rows: " << rows.value_or(-1) << "; last state: " << road->state();
    EXPECT_EQ(*rows, road->expectedCues);
    const auto jobs = road->cloud.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].sourceLanguage, "en");
    EXPECT_EQ(jobs[0].targetLanguage, std::optional<std::string>("de"));
    EXPECT_EQ(jobs[0].status, "completed");
    EXPECT_EQ(road->cloud.resultDownloads(jobs[0].id), 1);
    for (int row = 0; row < road->expectedCues; ++row) {
        const auto text = reader.item("editor.clips", row);
        ASSERT_TRUE(text) << row;
        EXPECT_NE(text->find(kivo::test::LocalCloud::placeholderLine("en", row + 1)), std::string::npos) << *text;
    }
    road->shot("07-project-with-job-cues");

    // Played, the cue shows over the video.
    ASSERT_TRUE(reader.click("playPauseButton"));
    road->waitTicks(15);
    road->shot("08-cues-over-the-playing-video");
    ASSERT_TRUE(reader.click("playPauseButton"));
}

TEST_F(TheRoad, Stage3bAResultThatCannotBeAppliedLeavesTheProjectUsable) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(reader.click("backButton"));
    ASSERT_TRUE(road->openProject(road->secondProject)) << "last state: " << road->state();
    road->cloud.failNextResultApply();
    ASSERT_TRUE(road->createSubtitles("en", "de"));

    // One failure, shown with a sentence of ours.
    std::string job;
    const bool failed = road->waitFor([&] {
        const auto jobs = road->cloud.jobs();
        if (jobs.size() < 2 || road->cloud.resultDownloads(jobs.back().id) < 1)
            return false;
        job = jobs.back().id;
        return reader.status("subtitles.task.retry").has_value();
    }, 180s);
    ASSERT_TRUE(failed) << "last state: " << road->state();
    const auto title = reader.read("subtitles.task.title");
    ASSERT_TRUE(title);
    EXPECT_TRUE(kivo::road::isUserSentence(*title)) << *title;
    road->shot("09-a-result-that-cannot-be-applied");

    // Not downloaded again while the user has not retried (the controller polls every 5 s).
    road->waitTicks(110);
    EXPECT_EQ(road->cloud.resultDownloads(job), 1);
    EXPECT_EQ(reader.rows("editor.clips", 2s).value_or(0), 0);
    // The project stays usable: creating subtitles again and retrying are offered (with no cues there is
    // nothing to export yet).
    EXPECT_EQ(reader.status("createSubtitlesButton").value_or(""), "enabled=1 checked=0");
    EXPECT_EQ(reader.status("subtitles.task.retry").value_or(""), "enabled=1 checked=0");
    ASSERT_TRUE(reader.click("backButton"));
}

TEST_F(TheRoad, Stage4EditsUndoesRedoesStylesAndKeepsThemAfterARestart) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(road->openProject(road->firstProject)) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) == road->expectedCues; }));
    const std::string edited = "Harbour lights at dusk";
    auto firstRowHas = [&](const std::string& text) {
        return road->waitFor([&] {
            const auto shown = reader.item("editor.clips", 0);
            return shown && *shown == text;
        }, 30s);
    };

    // The list shows the track the editor has selected; its first clip is edited.
    const auto before = reader.item("editor.clips", 0);
    ASSERT_TRUE(before);
    const std::string original = *before;
    road->editedOriginal = original;
    ASSERT_TRUE(road->pointAndClick("editor.clips", 0));
    ASSERT_TRUE(reader.type("editor.clip.text", edited));
    ASSERT_TRUE(reader.click("editor.clip.save"));
    ASSERT_TRUE(firstRowHas(edited)) << "last state: " << road->state();
    road->shot("10-cue-edited");
    // Save records the text, then the clip's times (unchanged here): two steps back, two forward.
    ASSERT_TRUE(reader.click("editor.undo"));
    ASSERT_TRUE(reader.click("editor.undo"));
    EXPECT_TRUE(firstRowHas(original)) << "first row: " << reader.item("editor.clips", 0).value_or("none");
    ASSERT_TRUE(reader.click("editor.redo"));
    ASSERT_TRUE(reader.click("editor.redo"));
    EXPECT_TRUE(firstRowHas(edited)) << "first row: " << reader.item("editor.clips", 0).value_or("none");

    ASSERT_TRUE(reader.click("editor.tab.style"));
    ASSERT_TRUE(road->pointAndClick("editor.style.bold"));
    EXPECT_TRUE(road->waitFor([&] { return reader.status("editor.style.bold").value_or("") == "enabled=1 checked=1"; }));
    road->shot("11-style-bold");

    // Quit and start again: the edit, the style and the history are kept.
    EXPECT_EQ(road->quit(), 0);
    road->start();
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << "last state: " << road->state();
    ASSERT_TRUE(road->openProject(road->firstProject)) << "last state: " << road->state();
    auto& again = *road->reader;
    EXPECT_TRUE(road->waitFor([&] {
        const auto shown = again.item("editor.clips", 0);
        return shown && shown->find(edited) != std::string::npos;
    }));
    ASSERT_TRUE(again.click("editor.tab.style"));
    EXPECT_EQ(again.status("editor.style.bold").value_or(""), "enabled=1 checked=1");
    road->shot("12-after-restart");
    // The history is kept too: the style, the times and the text are undone, and redone.
    ASSERT_TRUE(again.click("editor.tab.subtitles"));
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(again.click("editor.undo"));
    EXPECT_TRUE(road->waitFor([&] {
        const auto shown = again.item("editor.clips", 0);
        return shown && *shown == original;
    })) << "first row: " << again.item("editor.clips", 0).value_or("none");
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(again.click("editor.redo"));
    EXPECT_TRUE(road->waitFor([&] {
        const auto shown = again.item("editor.clips", 0);
        return shown && *shown == edited;
    })) << "first row: " << again.item("editor.clips", 0).value_or("none");
    ASSERT_TRUE(again.click("editor.tab.style"));
    EXPECT_EQ(again.status("editor.style.bold").value_or(""), "enabled=1 checked=1");
    ASSERT_TRUE(again.click("editor.tab.subtitles"));
}

TEST_F(TheRoad, Stage5ExportsEveryKindThroughTheSaveDialog) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(road->openProject(road->firstProject)) << "last state: " << road->state();
    const fs::path out = road->dir.path() / "Exports";
    fs::create_directories(out);
    struct Kind {
        const char* raw;
        const char* file;
    };
    for (const Kind& kind : {Kind{"srt", "harbour.srt"}, Kind{"vtt", "harbour.vtt"}, Kind{"soft", "harbour-soft.mp4"},
                             Kind{"hard", "harbour-burned.mp4"}}) {
        SCOPED_TRACE(kind.raw);
        ASSERT_TRUE(reader.trigger(std::string("exportAction.") + kind.raw)) << "last state: " << road->state();
        ASSERT_TRUE(road->waitFor([&] { return reader.status("exportSaveButton").value_or("") == "enabled=1 checked=0"; },
                                  300s))
            << "last state: " << road->state();
        ASSERT_TRUE(reader.click("exportSaveButton"));
        ASSERT_TRUE(road->chooseInDialog(out / kind.file));
        ASSERT_TRUE(road->waitFor([&] { return fs::exists(out / kind.file); }, 60s));
        // The saved notice, dismissed with the keyboard.
        EXPECT_TRUE(road->waitFor([&] { return reader.status("exportSavedNotice").has_value(); }, 30s));
        road->shot(std::string("13-export-saved-") + kind.raw);
        road->desktop.key("Return");
    }

    // The text files hold the project's cues: the edited first clip and the translation of the others.
    for (const char* file : {"harbour.srt", "harbour.vtt"}) {
        const std::string text = readFile(out / file);
        EXPECT_NE(text.find("Harbour lights at dusk"), std::string::npos) << file;
        EXPECT_EQ(text.find(road->editedOriginal), std::string::npos) << file;
        for (int line = 2; line <= road->expectedCues; ++line)
            EXPECT_NE(text.find(kivo::test::LocalCloud::placeholderLine("de", line)), std::string::npos) << file << line;
        EXPECT_EQ(kivo::road::countCues(text), road->expectedCues) << file;
    }
    EXPECT_EQ(readFile(out / "harbour.vtt").rfind("WEBVTT", 0), 0u);

    // The videos: streams and duration, and the switchable track's cues.
    const auto soft = kivo::road::probe(out / "harbour-soft.mp4");
    EXPECT_EQ(soft.video, 1);
    EXPECT_EQ(soft.audio, 1);
    EXPECT_GE(soft.subtitles, 1);
    EXPECT_NEAR(soft.seconds, 12.0, 0.3);
    const std::string track = kivo::road::subtitleTrackAsSrt(out / "harbour-soft.mp4");
    EXPECT_EQ(kivo::road::countCues(track), road->expectedCues);
    EXPECT_NE(track.find("Harbour lights at dusk"), std::string::npos);
    const auto hard = kivo::road::probe(out / "harbour-burned.mp4");
    EXPECT_EQ(hard.video, 1);
    EXPECT_EQ(hard.audio, 1);
    EXPECT_EQ(hard.subtitles, 0);
    EXPECT_NEAR(hard.seconds, 12.0, 0.3);
    ASSERT_TRUE(reader.click("backButton"));
}

TEST_F(TheRoad, Stage6TranslatesLiveWhileThePlayingVideoAndARetryContinues) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    // A new video, handed to the open window by a second launch, translated live from its first second.
    kivo::test::BackgroundProcess second(road->options({(road->videos / "Quay at noon.mp4").string()}));
    EXPECT_EQ(second.wait(), 0);
    ASSERT_TRUE(road->waitFor([&] {
        const auto title = reader.read("titleLabel");
        return title && *title == "Quay at noon";
    }, 120s)) << "last state: " << road->state();
    ASSERT_TRUE(road->chooseLanguage("sourcePicker", "en"));
    ASSERT_TRUE(road->chooseLanguage("targetPicker", "de"));
    road->shot("14-live-before-the-start");
    const int rowsBefore = reader.rows("editor.clips", 5s).value_or(0);
    // The first stream is cut after its first caption.
    road->cloud.dropNextStream(1);
    ASSERT_TRUE(reader.click("translationButton"));
    ASSERT_TRUE(road->waitFor([] {
        const auto sessions = road->cloud.liveSessions();
        return !sessions.empty() && sessions.front().dropped;
    }, 120s)) << "last state: " << road->state();
    road->shot("14-live-caption-before-the-drop");
    // Once the controller has let the cut stream go, Translate live continues where it was.
    ASSERT_TRUE(road->waitFor([&] { return reader.status("translationButton").value_or("").rfind("enabled=1", 0) == 0; },
                              60s));
    road->waitTicks(20);
    if (road->cloud.liveSessions().front().streamConnections < 2) {
        ASSERT_TRUE(reader.click("translationButton"));
    }
    // The captions land in the project's editor store and show in its clip list.
    const auto stem = [](const std::string& language) {
        const std::string one = kivo::test::LocalCloud::placeholderCaption(language, 1);
        return one.substr(0, one.rfind(' '));
    };
    const std::string english = stem("en");
    const std::string german = stem("de");
    int captionRows = 0;
    const bool captioned = road->waitFor([&] {
        captionRows = 0;
        const int rows = reader.rows("editor.clips", 2s).value_or(0);
        for (int row = 0; row < rows; ++row)
        {
            const std::string text = reader.item("editor.clips", row).value_or("");
            captionRows += text.find(english) != std::string::npos || text.find(german) != std::string::npos ? 1 : 0;
        }
        return captionRows >= 2;
    }, 120s);
    EXPECT_TRUE(captioned) << "caption rows: " << captionRows << "; before: " << rowsBefore
                           << "; last state: " << road->state();
    const auto sessions = road->cloud.liveSessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_GE(sessions.front().streamConnections, 2);
    EXPECT_GE(sessions.front().captionsSent, 2);
    road->shot("14-live-captions-in-the-project");
    ASSERT_TRUE(reader.click("backButton"));
}

TEST_F(TheRoad, Stage7DeletesTheProjectWithItsJobsAndFolder) {
    ASSERT_TRUE(road->reader);
    auto& reader = *road->reader;
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << "last state: " << road->state();
    const fs::path projects = road->home.data / "Kivo" / "EditorProjects";
    const auto foldersBefore = kivo::road::projectFolders(projects);
    const auto row = road->libraryRowOf(road->firstProject);
    ASSERT_TRUE(row) << "no row of " << road->firstProject;
    ASSERT_TRUE(road->pointAndClick("library.list", *row, 3)); // the row's menu
    ASSERT_TRUE(reader.trigger("library.rowMenu.delete"));
    ASSERT_TRUE(reader.click("library.deleteConfirm.delete"));
    ASSERT_TRUE(road->waitFor([] {
        const auto& rows = road->reader->latest.rows;
        return std::count(rows.begin(), rows.end(), road->firstProject) == 0;
    })) << "last state: " << road->state();
    road->shot("15-project-deleted");

    // Its jobs are deleted at the cloud and its folder is gone.
    EXPECT_TRUE(road->waitFor([] {
        const auto jobs = road->cloud.jobs();
        return !jobs.empty() && jobs.front().deleted;
    })) << "the first project's job was not deleted at the cloud";
    EXPECT_TRUE(road->waitFor([&] { return kivo::road::projectFolders(projects).size() + 1 == foldersBefore.size(); }));
}

TEST_F(TheRoad, Stage8NothingTheCloudIssuedIsWrittenOutsideTheSecretStore) {
    ASSERT_TRUE(road->reader);
    EXPECT_EQ(road->quit(), 0);
    std::vector<QByteArray> secrets;
    for (const QByteArray& secret : road->cloud.secrets())
        if (secret.size() >= 8) // short values (a mistyped password) match by chance
            secrets.push_back(secret);
    ASSERT_FALSE(secrets.empty());
    std::vector<fs::path> files;
    for (const fs::path& folder : {road->home.root / "home", road->home.data, road->home.root / "cache",
                                   road->home.root / "config", road->home.root / "run"})
        for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    files.push_back(road->home.root / "kivo-stderr.log");
    ASSERT_GT(files.size(), 3u);
    bool diagnostics = false;
    for (const fs::path& file : files) {
        diagnostics = diagnostics || file.string().find("Diagnostics") != std::string::npos;
        const std::string content = readFile(file);
        for (const QByteArray& secret : secrets)
            EXPECT_EQ(content.find(secret.toStdString()), std::string::npos)
                << "a secret the cloud issued is in " << file.filename();
    }
    EXPECT_TRUE(diagnostics) << "no diagnostics file was written";
}

TEST_F(TheRoad, Stage9TheSameWindowInTheDarkAppearance) {
    // The appearance the account page stores, chosen before this start.
    const fs::path settings = road->home.root / "config" / "Kivo" / "Kivo.conf";
    fs::create_directories(settings.parent_path());
    {
        std::ofstream out(settings, std::ios::app);
        out << "\n[General]\nkivo.appearance=dark\n";
    }
    road->start();
    auto& reader = *road->reader;
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" detail=library:"); })) << "last state: " << road->state();
    road->waitTicks(5);
    road->shot("16-library-dark");
    ASSERT_TRUE(road->openProject("Quay at noon")) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([&] { return reader.rows("editor.clips", 2s).value_or(0) > 0; }));
    road->shot("17-project-dark");
    ASSERT_TRUE(reader.click("backButton"));
    EXPECT_EQ(road->quit(), 0);
}

} // namespace
