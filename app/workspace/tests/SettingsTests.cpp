// Settings changes, restoring archived subtitle versions, and starting subtitle jobs and live translation.

#include "WorkspaceFixture.h"

#include "app/api/KivoFailure.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/SubtitleArchives.h"
#include "base/SafeFile.h"
#include "media/subtitles/SubtitleDocument.h"

#include <nlohmann/json.hpp>

#include <QSignalSpy>

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace kivo::workspace::testing {
namespace {

using ::testing::ElementsAre;

// Starts each test on an opened project that is also the model's current page. configuringSeen
// records each change of the configuring state, so a test can tell a change that ran (true, false)
// from one that was refused (empty).
struct SettingsTest : WorkspaceFixture {
    // Source "de", target "en" (from the library's initial record), audio track 1.
    library::LocalProject created = create("Interview");
    std::unique_ptr<ProjectController> controller = openController(created);
    std::vector<bool> configuringSeen;

    void SetUp() override {
        // Jobs are started only for the page the model has open, so the tests for subtitle jobs
        // and live translation depend on this.
        model().setOpened(created.id);
        player().clearCalls();
        // The connection has no context object and lasts as long as the controller, which TearDown
        // destroys while configuringSeen still exists.
        QObject::connect(controller.get(), &ProjectController::configuringChanged,
                         [this](bool value) { configuringSeen.push_back(value); });
    }

    void TearDown() override {
        controller.reset();
        WorkspaceFixture::TearDown();
    }

    void apply(const std::string& source, const std::string& target, std::optional<int> track) {
        run(controller->applySettings(source, target, track));
        // Holds after success, failure and refusal alike, so each test that goes through apply
        // checks it.
        EXPECT_FALSE(controller->configuring());
    }

    // Pending edits must be flushed before a test archives the subtitles, since archiving is given
    // the library and not the editor.
    void flushEditor() { ASSERT_TRUE(run(controller->editor()->flush())); }
};

TEST_F(SettingsTest, NothingChangedWritesNothingAndMakesNoSession) {
    library::LocalProject before = record(created.id);
    const auto session = controller->editor();
    // Counted as well as compared by pointer: a session that was made and thrown away would leave
    // the pointer the same.
    const int sessions = sessionsMade;
    // Set beforehand so that the test can see an accepted change clear the earlier message.
    controller->setError(QStringLiteral("old"));

    // Same source, same target, and the same track as stored: the player is prepared on it again.
    player().report(3.5);
    apply(before.sourceLanguage, before.targetLanguage, 1);
    EXPECT_THAT(player().calls, ElementsAre("prepare 3.500 track 1"));
    EXPECT_EQ(record(created.id), before);
    EXPECT_EQ(controller->editor(), session);
    EXPECT_EQ(sessionsMade, sessions);
    EXPECT_FALSE(controller->error().has_value());
    EXPECT_THAT(configuringSeen, ElementsAre(true, false));
}

TEST_F(SettingsTest, TranscriptionOnlyIsStoredOnceAndThenCountsAsNoChange) {
    apply("de", "original", 1);
    const auto changed = record(created.id);
    // "original" is not stored as a language: the target stays "en" and only the transcriptionOnly
    // flag is raised.
    EXPECT_EQ(changed.targetLanguage, "en");
    EXPECT_EQ(changed.transcriptionOnly, true);
    EXPECT_EQ(changed.phase, "ready");

    const int sessions = sessionsMade;
    // The comparison has to include the flag; against the stored "en" alone, "original" would look
    // like a new change each time.
    apply("de", "original", 1);
    EXPECT_EQ(record(created.id), changed);
    EXPECT_EQ(sessionsMade, sessions);
}

TEST_F(SettingsTest, AChangeArchivesExistingSubtitlesThenResetsTheJobState) {
    struct Case {
        const char* name;
        bool hasSubtitles;
    };
    for (const Case entry : {Case{"with subtitles", true}, Case{"without subtitles", false}}) {
        // Fills in the state of an earlier job and live session, so the checks below can see it
        // being emptied.
        auto project = create(entry.name, [&](library::LocalProject& record) {
            record.subtitleDocumentCreated = entry.hasSubtitles;
            record.liveSessionID = "live-1";
            record.liveCheckpoint = 4;
            record.resultRunGeneration = 2;
            record.audioSha256 = std::string(64, 'b');
        });
        auto page = openController(project);
        model().setOpened(project.id);
        const auto audio = library->audioURL(record(project.id));
        std::filesystem::create_directories(audio.parent_path());
        // The audio path depends on the stream index, so the old file is placed where track 2 will
        // look for it. The lambda edits only a copy of the record, and the temporary stream closes
        // at the end of the statement, before the settings change.
        std::ofstream(library->audioURL([&] {
            auto next = record(project.id);
            next.audioStreamIndex = 2;
            return next;
        }())) << "old audio";
        const auto before = record(project.id);
        const auto sessionBefore = page->editor();

        run(page->applySettings("fr", "ja", 2));

        const auto after = record(project.id);
        EXPECT_FALSE(page->error().has_value()) << entry.name;
        EXPECT_EQ(after.sourceLanguage, "fr");
        EXPECT_EQ(after.targetLanguage, "ja");
        EXPECT_EQ(after.transcriptionOnly, false);
        EXPECT_EQ(after.audioStreamIndex, 2);
        // These three IDs must be renewed, whereas the session, checkpoint, job, generation and
        // hash below must be empty.
        EXPECT_NE(after.liveMediaID, before.liveMediaID);
        EXPECT_NE(after.liveRequestID, before.liveRequestID);
        EXPECT_NE(after.jobRequestID, before.jobRequestID);
        EXPECT_FALSE(after.liveSessionID || after.liveCheckpoint || after.job || after.resultRunGeneration ||
                     after.audioSha256);
        EXPECT_EQ(after.phase, "ready");
        // The archive list may be absent altogether, which counts as zero versions; only the round
        // with subtitles gains one.
        EXPECT_EQ(after.subtitleArchives.value_or(std::vector<std::string>{}).size(), entry.hasSubtitles ? 1u : 0u)
            << entry.name;
        // The new record names track 2, so this is the path of the "old audio" file, which must be
        // gone and not be taken for the new track.
        EXPECT_FALSE(std::filesystem::exists(library->audioURL(after))) << entry.name;
        EXPECT_NE(page->editor(), sessionBefore);
        // Only the last call is compared, because opening this page left its own calls in the
        // list. The position is 0.000 as nothing was played.
        EXPECT_EQ(player().calls.back(), "prepare 0.000 track 2") << ::testing::PrintToString(player().calls) << page->error().value_or("").toStdString();
        EXPECT_FALSE(page->configuring());
        page->close();
    }
}

TEST_F(SettingsTest, RefusedWhileAJobIsPendingLiveRunsOrBeforeOpen) {
    // A refused change returns before it touches the error, so this message must survive all three
    // attempts.
    controller->setError(QStringLiteral("kept"));
    const auto before = record(created.id);

    run(library->update(created.id, [](library::LocalProject& record) { record.phase = "queued"; }));
    apply("fr", "ja", 1);
    // Each obstacle is lifted before the next is set up, so each refusal has a single cause: first
    // the queued phase, then the live run, then the page that was not opened.
    run(library->update(created.id, [](library::LocalProject& record) { record.phase = "ready"; }));
    liveActive = true;
    apply("fr", "ja", 1);
    liveActive = false;
    auto unopened = makeController(created.id);
    run(unopened->applySettings("fr", "ja", 1));

    EXPECT_EQ(record(created.id).sourceLanguage, before.sourceLanguage);
    EXPECT_EQ(controller->error(), QStringLiteral("kept"));
    // The signal is connected to the fixture's controller only, so this covers the first two
    // refusals.
    EXPECT_TRUE(configuringSeen.empty());
}

TEST_F(SettingsTest, AFailureShowsItsMessageAndEndsConfiguring) {
    // The settings applied below equal the stored ones, but the player is prepared in that case
    // too, so the failure is still met.
    player().failures["prepare"] = std::make_exception_ptr(api::KivoFailure("invalid_media", 0));
    apply("de", "en", 1);
    EXPECT_EQ(controller->error(), api::KivoFailure("invalid_media", 0).userMessage());
    EXPECT_THAT(configuringSeen, ElementsAre(true, false));
}

TEST_F(SettingsTest, ACloseDuringTheChangeEndsItSilently) {
    // Makes the new editor session wait at the gate, which leaves the change half done while the
    // page closes.
    holdSession = true;
    // observe starts the change and returns, where run would block until its end and leave no
    // moment for the close.
    auto applying = library::testing::observe(controller->applySettings("fr", "ja", 2));
    ASSERT_TRUE(spinUntil([&] { return gate.pendingTimers() > 0; }));
    controller->close();
    releaseGate();
    ASSERT_TRUE(spinUntil([&] { return applying->done; }));
    EXPECT_FALSE(controller->error().has_value());
    EXPECT_FALSE(controller->configuring());
    EXPECT_EQ(player().count("prepare"), 0) << "no track switch after the close";
}

// --- Restoring versions

struct RestoreTest : SettingsTest {
    // Name of the version with one clip, made in SetUp while the editor goes on to two clips.
    std::string archived;

    void SetUp() override {
        SettingsTest::SetUp();
        // The order sets up the difference the tests measure: one clip is flushed and archived,
        // then a second is added at 5 seconds. The clip count therefore tells whether the editor
        // shows the restored version or the current one.
        controller->editor()->addClip(1'000);
        flushEditor();
        run(library::archiveSubtitles(*library, created.id));
        archived = record(created.id).subtitleArchives->back();
        controller->editor()->addClip(5'000);
        flushEditor();
        ASSERT_EQ(controller->editor()->document().clips.size(), 2u);
    }

    std::filesystem::path folder() { return library->projectDirectory(record(created.id)); }

    // Lists `name` among the project's versions.
    void list(const std::string& name) {
        // Only the record is changed. A test that wants the version to be readable has to put the
        // file in place itself.
        run(library->update(created.id, [name](library::LocalProject& record) {
            auto names = record.subtitleArchives.value_or(std::vector<std::string>{});
            names.push_back(name);
            record.subtitleArchives = names;
        }));
    }

    // Has the shape of a real version name, but being random it is neither listed nor on disk
    // until a test sees to it.
    std::string newArchiveName() { return "subtitle-project-" + base::Uuid::random().toString() + ".json"; }
};

TEST_F(RestoreTest, AGoodVersionIsArchivedFirstThenReplacesTheSubtitles) {
    run(controller->restoreVersion(archived));
    // The restored document is read only after the editor has finished its own work.
    ASSERT_TRUE(spinUntil([&] { return !controller->editor()->isBusy(); }));
    EXPECT_FALSE(controller->error().has_value());
    EXPECT_EQ(controller->editor()->document().clips.size(), 1u);
    const auto names = *record(created.id).subtitleArchives;
    // The version from SetUp plus the one made just before the restore.
    ASSERT_EQ(names.size(), 2u);
    // The version made before the restore holds the two clips it replaced.
    const auto kept = library::subtitleArchiveFile(folder(), names.back());
    ASSERT_TRUE(kept.has_value());
    std::ifstream in(*kept);
    const auto json = nlohmann::json::parse(in);
    EXPECT_EQ(json["clips"].size(), 2u);
}

TEST_F(RestoreTest, NamesOutsideTheListForeignShapesAndLinksAreRefused) {
    const std::string linked = newArchiveName();
    // The link points to a good version and gets a proper, listed name, so the link itself is the
    // only ground for refusal.
    std::filesystem::create_symlink(folder() / archived, folder() / linked);
    list(linked);
    const std::string foreign = "notes.json";
    std::filesystem::copy_file(folder() / archived, folder() / foreign);
    list(foreign);
    list("../" + archived);

    // One name is not listed, one is listed with a foreign shape and one is listed with a path in
    // it. All three are ignored without a message, while the link passes the name check and fails
    // only on reading.
    for (const std::string& name : {newArchiveName(), foreign, std::string("../") + archived}) {
        run(controller->restoreVersion(name));
        EXPECT_FALSE(controller->error().has_value()) << name;
    }
    run(controller->restoreVersion(linked));
    EXPECT_TRUE(controller->error().has_value()) << "a link is not read";

    EXPECT_EQ(controller->editor()->document().clips.size(), 2u);
    // One version from SetUp and the three names listed above make 4; a restore that had gone
    // ahead would have made it 5.
    EXPECT_EQ(record(created.id).subtitleArchives->size(), 4u) << "nothing was archived";
}

TEST_F(RestoreTest, AVersionPastTheVideosEndShowsTheValidationFailure) {
    std::ifstream in(folder() / archived);
    auto json = nlohmann::json::parse(in);
    // The project lasts 60,000 ms, so the clip ends 30,000 ms too late while the rest of the
    // document stays as archived.
    json["clips"][0]["endMs"] = 90'000;
    const std::string name = newArchiveName();
    base::writeFileAtomically(folder() / name, json.dump(), false);
    list(name);

    run(controller->restoreVersion(name));
    ASSERT_TRUE(controller->error().has_value());
    // The expected text comes from the validator itself, so the test does not depend on its
    // wording. Should the validator accept the document, the text stays empty and the check below
    // fails.
    std::string expected;
    try {
        media::SubtitleDocument::fromJson(json).validated(created.durationMs);
    } catch (const std::exception& failure) {
        expected = failure.what();
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(controller->error()->toStdString(), expected);
    EXPECT_EQ(controller->editor()->document().clips.size(), 2u);
    // The version from SetUp and the one listed here: validation comes before archiving, so a
    // rejected restore leaves no extra version.
    EXPECT_EQ(record(created.id).subtitleArchives->size(), 2u);
}

// --- Subtitle jobs and live translation

TEST_F(SettingsTest, CreateSubtitlesChecksTheBalanceForTheVideoThenStartsTheJob) {
    // Both playback and live translation run at first, so the test can see the job stop them.
    player().play();
    liveActive = true;
    run(controller->createSubtitles());
    // The balance is asked for the whole video, 60 seconds in milliseconds.
    EXPECT_THAT(balanceAsks, ElementsAre(60'000));
    EXPECT_THAT(subtitleStarts, ElementsAre(created.id));
    EXPECT_FALSE(player().isPlaying());
    EXPECT_FALSE(liveActive);

    // A refused balance ends the call quietly: the list keeps the one start from before and no
    // error is set.
    balanceAnswer = false;
    run(controller->createSubtitles());
    EXPECT_EQ(subtitleStarts.size(), 1u);
    EXPECT_FALSE(controller->error().has_value());
}

// Holds both starts at the balance check, changes one condition and then lets them go on. Each
// must look at the page, account and app state again after the wait, not rely on what held before
// it.
TEST_F(SettingsTest, StartsAreDroppedWhenThePageMovedOnDuringTheBalanceCheck) {
    enum class Change { close, otherPage, account, systemConnecting, systemActive, updating };
    for (const Change change : {Change::close, Change::otherPage, Change::account, Change::systemConnecting,
                                Change::systemActive, Change::updating}) {
        auto page = openController(create());
        model().setOpened(page->id());
        holdBalance = true;
        auto creating = library::testing::observe(page->createSubtitles());
        auto starting = library::testing::observe(page->startLiveTranslation());
        // Two timers mean that both calls have reached the gate; a change made earlier could stop
        // one before its balance check.
        ASSERT_TRUE(spinUntil([&] { return gate.pendingTimers() >= 2; }));
        switch (change) {
        case Change::close: page->close(); break;
        case Change::otherPage: model().setOpened(base::Uuid::random()); break;
        // The same owner is loaded again, so the starts must be dropped for the reload itself and
        // not because the user differs.
        case Change::account: loadOwner(owner); break;
        case Change::systemConnecting: app.factory.system->connectingFlag = true; break;
        case Change::systemActive: app.factory.system->activeFlag = true; break;
        case Change::updating: app.factory.updates->setInstalling(true); break;
        }
        releaseGate();
        ASSERT_TRUE(spinUntil([&] { return creating->done && starting->done; }));
        // System translation blocks only live translation, so in these two rounds the subtitle job
        // still starts once.
        const bool systemOnly = change == Change::systemConnecting || change == Change::systemActive;
        EXPECT_EQ(subtitleStarts.size(), systemOnly ? 1u : 0u) << static_cast<int>(change);
        EXPECT_EQ(liveStarts(), 0) << static_cast<int>(change);
        // The fixture is shared by all six rounds, so the lists and flags are put back before the
        // next page opens.
        subtitleStarts.clear();
        app.factory.system->connectingFlag = app.factory.system->activeFlag = false;
        app.factory.updates->setInstalling(false);
        holdBalance = false;
    }
}

TEST_F(SettingsTest, StartLiveTranslationPlaysAndStartsWithThePositionClock) {
    run(controller->startLiveTranslation());
    // Live translation asks with the amount 1 and not with the length of the video, as
    // createSubtitles does.
    EXPECT_THAT(balanceAsks, ElementsAre(1));
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(liveStarts(), 1);
}

} // namespace
} // namespace kivo::workspace::testing
