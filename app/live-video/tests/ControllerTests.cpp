/*
 * Drives the live translation controller against a fake cloud and a fake stream server, with a
 * real library in a temporary folder. The fixture signs a user in, loads the library and hands the
 * controller a stream session that trusts the fake server. Tests script the answers, start the
 * controller, spin the event loop until it is inactive, and then look at the requests sent, the
 * project and the log. Others call the merge, position and event functions directly, without any
 * connection.
 */
#include "app/live-video/LiveVideoTranslation.h"

#include "CloudTestEnvironment.h"
#include "FakeCloudClient.h"
#include "LiveTestSupport.h"


#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/api/KivoKeychain.h>
#include <app/library/LibraryDiskStore.h>
#include <app/library/MediaLibrary.h>
#include <app/library/SubtitleSourceApply.h>
#include <app/library/VideoLibraryState.h>
#include <app/library/VideoThumbnailStore.h>
#include <app/session/InMemorySecretBackend.h>
#include <app/session/LumoraNetworkSession.h>
#include <kivo/test/FakeCloud.h>
#include <kivo/test/FakeTaskStream.h>
#include <kivo/test/MediaFixtures.h>
#include <kivo/test/TempDir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::live {
namespace {

using namespace std::chrono_literals;
using async::testing::observe;
using async::testing::spinRounds;
using async::testing::spinUntil;
using library::LocalProject;
using media::SubtitleCue;
using test::FakeCloud;
using test::FakeTaskStream;
using Action = FakeTaskStream::Action;

constexpr const char* user = "user-live-1";

// Makes a coroutine usable from plain test code: it spins the event loop until the task is done,
// then throws the task's error or hands out its value. A task that takes over 30 seconds is
// recorded as a failed check.
template <typename T>
T run(QCoro::Task<T>&& task) {
    auto outcome = observe(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(30)));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Members are destroyed in reverse order, so the controller and the library would go before the
// fakes they talk to, even without TearDown().
struct ControllerTest : ::testing::Test {
    QTemporaryDir data;
    kivo::test::TempDir folder{"live-video"};
    FakeCloud cloud;
    FakeTaskStream stream;
    std::shared_ptr<api::KivoAPI> api;
    std::unique_ptr<library::MediaLibrary> library;
    std::unique_ptr<LiveVideoTranslation> live;
    // Counts calls of the refreshBenefits callback, which tests use to see that a finished
    // translation refreshes exactly once.
    int benefitRefreshes = 0;
    // The player's position in seconds, read through a callback, so a test sets it before the
    // start.
    double player = 0;
    const std::string streamToken = "conn-tok-5b1e77d2";

    void SetUp() override {
        auto& environment = api::testing::CloudTestEnvironment::instance();
        environment.start();
        environment.addSecrets({QByteArray::fromStdString(streamToken), stream.url().toString().toUtf8()});

        auto backend = std::make_shared<session::InMemorySecretBackend>();
        auto keychain = std::make_shared<api::KivoKeychain>(
            api::KivoKeychain::Parts{backend, std::filesystem::path(data.path().toStdString())});
        api = api::KivoAPI::make(api::testing::fakeCloudParts(cloud, keychain));
        // The credentials go into the same keychain the API was built with, so its requests are
        // made as the signed-in user.
        const auto tokens = cloud.signIn(user);
        keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(FakeCloud::credentialsJson(tokens)));

        const auto root = folder.path() / "EditorProjects";
        library = std::make_unique<library::MediaLibrary>(
            root, library::MediaLibrary::Services{
                      std::make_shared<library::LibraryDiskStore>(root),
                      std::make_shared<library::VideoLibraryState>(std::make_shared<library::VideoThumbnailStore>()),
                      library::applySubtitleSource});
        // Projects are created for this user, so the library must have loaded the account before a
        // test calls create().
        run(library->load(std::string(user)));

        session::LumoraSessionConfiguration streamConfiguration;
        // A stream request is valid only with a wss address, so the client needs the TLS settings
        // that match the fake server.
        streamConfiguration.tls = stream.clientConfiguration();
        LiveVideoTranslation::Parts liveParts;
        // A plain pointer: the library has to outlive the controller, which TearDown() takes care
        // of.
        liveParts.library = library.get();
        liveParts.api = api;
        liveParts.refreshBenefits = [this]() -> QCoro::Task<void> {
            ++benefitRefreshes;
            co_return;
        };
        // The stream's polls run on real time here: its started handler awaits real requests, and the fake
        // clock cannot know when they are answered. The stream's own tests drive those polls on a fake clock.
        liveParts.stream = {session::LumoraHttpSession::make(streamConfiguration), nullptr};
        live = std::make_unique<LiveVideoTranslation>(std::move(liveParts));
    }

    void TearDown() override {
        api::testing::CloudTestEnvironment::instance().addSecrets(cloud.secrets());
        // The controller goes first, as it holds a plain pointer to the library and may still have
        // an attempt running.
        live.reset();
        // A store left to its destructor closes later on its own worker, maybe after the folder is gone.
        run(library->load(std::nullopt));
        library.reset();
        api.reset();
    }

    // A project of the signed-in user whose video is a 5 s tone, said to last `durationMs`.
    base::Uuid create(std::int64_t durationMs = 2000, std::function<void(LocalProject&)> change = {}) {
        LocalProject record = LocalProject::initial("de");
        record.owner = user;
        record.name = "clip";
        record.videoFilename = "original.wav";
        record.fingerprint = std::string(64, 'a');
        record.durationMs = durationMs;
        record.sourceLanguage = "en";
        // Applied before the store is created, so a test's changes are part of the project from
        // the start.
        if (change)
            change(record);
        run(library->createStore(record));
        // The copy needs the project to exist, because the library derives the target path from
        // it. The duration is independent of the file: at 2000 ms just the first two of its five
        // seconds are used.
        std::filesystem::copy_file(kivo::test::fixture("tone_5s_16k_wav"), library->videoURL(*library->project(record.id)));
        return record.id;
    }

    // Leaving out the address or the token gives a session that cannot be streamed, which some
    // tests want.
    std::string sessionJson(const std::string& id, bool withURL = true, bool withToken = true) const {
        nlohmann::json session{{"id", id}, {"run_generation", 0}};
        if (withURL)
            session["stream_url"] = stream.url().toString().toStdString();
        if (withToken)
            session["connection_token"] = streamToken;
        return session.dump();
    }

    // One caption and then the end. Its times count from the attempt's start, so with the player
    // at 0.5 s it lands at 600 to 1400 ms.
    void scriptCompleteStream() {
        stream.setScript({{Action::text(FakeTaskStream::started())},
                          {},
                          {Action::text(FakeTaskStream::result("Hello", 100, 900, QString("seg-1"))),
                           Action::text(FakeTaskStream::finished())},
                          {}});
    }

    // Starts and lets the attempt run to its end.
    void startAndFinish(const base::Uuid& id) {
        live->start(id, [this] { return player; });
        // The controller has to be active as soon as start() returns; otherwise the wait below
        // would be over before anything happened.
        EXPECT_TRUE(live->active());
        // A failed ASSERT leaves just this helper, and the test goes on with its own checks.
        ASSERT_TRUE(spinUntil([&] { return !live->active(); }, std::chrono::seconds(60)));
    }

    // The failure records of the controller, for messages of failed checks.
    std::string failureLines() {
        std::string text;
        for (const auto& line : api::testing::CloudTestEnvironment::instance().logLines()) {
            if (line.find("live.session_failed") != std::string::npos || line.find("stream.failed") != std::string::npos)
                text += line + "\n";
        }
        return text;
    }

    // Names of the controller's own events, in the order logged. The log belongs to a shared
    // environment, so it can hold records of earlier tests too.
    std::vector<std::string> loggedLiveEvents() {
        std::vector<std::string> names;
        for (const auto& text : api::testing::CloudTestEnvironment::instance().logLines()) {
            // With exceptions off, a line that is not JSON becomes a discarded value, which is no
            // object and so is skipped.
            const auto line = nlohmann::json::parse(text, nullptr, false);
            if (line.is_object() && line.value("event", "").rfind("live.", 0) == 0)
                names.push_back(line.value("event", ""));
        }
        return names;
    }
};

// The session's ID is stored with the project, so the first start must post and the second must
// fetch by that ID.
TEST_F(ControllerTest, TheFirstStartCreatesTheSessionAndTheSecondLoadsIt) {
    const base::Uuid id = create();
    // Taken before the start, so the request is compared with the project's IDs as they were
    // created, not as the run left them.
    const LocalProject before = *library->project(id);
    cloud.script("POST", "kivo/video-translation-sessions", FakeCloud::Answer::envelope(sessionJson("sess-1")));
    cloud.script("GET", "kivo/video-translation-sessions/sess-1", FakeCloud::Answer::envelope(sessionJson("sess-1")), 10);
    scriptCompleteStream();
    player = 0.5;

    startAndFinish(id);
    EXPECT_EQ(live->error(), std::nullopt) << failureLines();
    EXPECT_EQ(library->project(id)->liveSessionID, std::optional<std::string>("sess-1"));

    const auto posts = cloud.requestsTo("kivo/video-translation-sessions");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    const auto body = nlohmann::json::parse(posts[0].body.toStdString());
    EXPECT_EQ(body, (nlohmann::json{{"idempotency_key", before.liveRequestID.toString()},
                                    {"media_id", before.liveMediaID.toString()},
                                    {"source_language", "en"},
                                    {"target_language", "de"},
                                    {"duration_ms", 2000}}));

    // The attempt started from the player's position; its caption went into the project.
    const QJsonObject input = stream.last()->messages()[0]["payload"].toObject()["input"].toObject();
    EXPECT_EQ(input["attempt_reason"], "initial");
    EXPECT_EQ(input["usage_session_id"], "sess-1");
    // The player's 0.5 s must arrive as 500 ms.
    EXPECT_EQ(input["position"].toInteger(), 500);
    ASSERT_EQ(library->project(id)->cues.size(), 1u);
    // The scripted 100 to 900 ms is moved by the start position of 500 ms.
    EXPECT_EQ(library->project(id)->cues[0], (SubtitleCue{"seg-1", 600, 1400, "Hello", ""}));
    EXPECT_EQ(benefitRefreshes, 1);

    // The finished event of the first run reloads the session as well, so the count is compared
    // before and after instead of with a fixed number.
    const std::size_t getsBefore = cloud.requestsTo("kivo/video-translation-sessions/sess-1").size();
    startAndFinish(id);
    EXPECT_EQ(cloud.requestsTo("kivo/video-translation-sessions").size(), 1u); // no second creation
    EXPECT_GT(cloud.requestsTo("kivo/video-translation-sessions/sess-1").size(), getsBefore);
    // A stored session makes the next start a retry, and the server is told so.
    EXPECT_EQ(stream.last()->messages()[0]["payload"].toObject()["input"].toObject()["attempt_reason"], "manual_retry");
    EXPECT_EQ(benefitRefreshes, 2);
}

// A failed creation must be repeatable without making two sessions, so both attempts have to send
// the same idempotency key.
TEST_F(ControllerTest, CreationAttemptsShareTheKeyAndTranscriptionOnlySendsNull) {
    const base::Uuid id = create(2000, [](LocalProject& r) { r.transcriptionOnly = true; });
    cloud.script("POST", "kivo/video-translation-sessions", FakeCloud::Answer::json(500, R"({"error_code":"boom"})"), 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        live->start(id, [] { return 0.0; });
        ASSERT_TRUE(spinUntil([&] { return !live->active(); }));
        EXPECT_TRUE(live->error().has_value());
    }
    const auto posts = cloud.requestsTo("kivo/video-translation-sessions");
    ASSERT_EQ(posts.size(), 2u);
    const auto first = nlohmann::json::parse(posts[0].body.toStdString());
    const auto second = nlohmann::json::parse(posts[1].body.toStdString());
    EXPECT_EQ(first["idempotency_key"], second["idempotency_key"]);
    // The key must be there with a null value; leaving it out would be a different request.
    EXPECT_TRUE(first.contains("target_language") && first["target_language"].is_null());
    // Neither answer was a success, so no session ID may be kept.
    EXPECT_EQ(library->project(id)->liveSessionID, std::nullopt);
}

TEST_F(ControllerTest, AStoredSessionIdIsOnePathSegmentAndDotIsRefusedUnsent) {
    // A slash inside an ID must be escaped as %2F, or it would split the path and address another
    // resource.
    const base::Uuid slash = create(2000, [](LocalProject& r) { r.liveSessionID = "a/b"; });
    // The session comes without a stream address, so the start ends after the fetch and no stream
    // is needed.
    cloud.script("GET", "kivo/video-translation-sessions/a%2Fb", FakeCloud::Answer::envelope(sessionJson("a/b", false)));
    live->start(slash, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return !live->active(); }));
    EXPECT_EQ(cloud.requestsTo("kivo/video-translation-sessions/a%2Fb").size(), 1u);

    const base::Uuid dot = create(2000, [](LocalProject& r) { r.liveSessionID = "."; });
    // Remembered to show that nothing at all was sent: "." as a path segment means the current
    // level, so the ID has to be refused before the request.
    const std::size_t sent = cloud.requests().size();
    live->start(dot, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return !live->active(); }));
    EXPECT_TRUE(live->error().has_value());
    EXPECT_EQ(cloud.requests().size(), sent);
}

// Either missing part alone must be enough to end the start, with the same message and without a
// connection.
TEST_F(ControllerTest, ASessionWithoutStreamAddressOrTokenIsUnavailable) {
    for (const auto& [withURL, withToken] : {std::pair{false, true}, std::pair{true, false}}) {
        const base::Uuid id = create();
        cloud.script("POST", "kivo/video-translation-sessions",
                     FakeCloud::Answer::envelope(sessionJson("sess-u", withURL, withToken)));
        live->start(id, [] { return 0.0; });
        ASSERT_TRUE(spinUntil([&] { return !live->active(); }));
        EXPECT_EQ(live->error(), api::KivoFailure("kivo_access_unavailable").userMessage());
    }
    EXPECT_EQ(stream.connectionCount(), 0);
    const auto events = loggedLiveEvents();
    // At least two and not exactly two, since the shared log may hold failures of other tests.
    EXPECT_GE(std::count(events.begin(), events.end(), "live.session_failed"), 2);
}

// The message follows the raw code, not the diagnostic one: INSUFFICIENT_POINTS is logged as an
// exhausted quota but shown as a general failed request.
TEST_F(ControllerTest, StreamFailuresShowTheMessageOfTheirRawCode) {
    struct Case {
        QByteArray code;
        std::string shownAs;
    };
    for (const Case& c : {Case{"INSUFFICIENT_POINTS", "request_failed"}, Case{"kivo_quota_exhausted", "kivo_quota_exhausted"},
                          Case{"pro_required", "pro_required"}}) {
        // A fresh project for each case, so that no stored session ID turns the next start into a
        // fetch.
        const base::Uuid id = create();
        cloud.script("POST", "kivo/video-translation-sessions", FakeCloud::Answer::envelope(sessionJson("sess-f")));
        stream.setScript({{Action::text(FakeTaskStream::failed(c.code))}, {}, {}, {}});
        live->start(id, [] { return 0.0; });
        ASSERT_TRUE(spinUntil([&] { return !live->active(); }, std::chrono::seconds(60)));
        EXPECT_EQ(live->error(), api::KivoFailure(c.shownAs).userMessage()) << c.code.toStdString();
    }
}

// Fractions of a millisecond are cut, not rounded: 12.3456 s gives 12345. For a video of 60000 ms,
// 59998 is the last position kept, and 59999 already goes back to 0.
TEST(StartPosition, IsThePlayersPositionInsideTheVideoAndTheBeginningAtItsEnd) {
    struct Case {
        double seconds;
        std::int64_t durationMs;
        std::int64_t expected;
    };
    const Case cases[] = {
        {12.3456, 60'000, 12'345}, {-3, 60'000, 0}, {std::nan(""), 60'000, 0},
        {std::numeric_limits<double>::infinity(), 60'000, 0}, {0, 60'000, 0}, {59.9985, 60'000, 59'998},
        // At the end (its last millisecond or past it) the translation starts over, as playback does.
        {59.999, 60'000, 0}, {60, 60'000, 0}, {75, 60'000, 0},
        {1, 0, -1}, // no valid position: the stream refuses the request
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiveVideoTranslation::startPosition(c.seconds, c.durationMs), c.expected) << c.seconds;
}

// The answer is held back, so the stop is certain to come while the request is under way.
TEST_F(ControllerTest, AStopWhileTheSessionIsPendingStaysSilent) {
    const base::Uuid id = create();
    auto answer = FakeCloud::Answer::envelope(sessionJson("sess-late"));
    answer.delivery = FakeCloud::Delivery::held;
    cloud.script("POST", "kivo/video-translation-sessions", answer);
    const auto eventsBefore = loggedLiveEvents().size();
    live->start(id, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    live->stop();
    EXPECT_FALSE(live->active());
    // The late answer is let through on purpose: it must not store an ID, open a stream or show an
    // error.
    cloud.releaseHeld();
    // There is no event to wait for when nothing should happen, so the loop gets a number of
    // rounds in which a wrong reaction could show.
    spinRounds(200);
    EXPECT_EQ(live->error(), std::nullopt);
    EXPECT_EQ(library->project(id)->liveSessionID, std::nullopt);
    EXPECT_EQ(stream.connectionCount(), 0);
    const auto events = loggedLiveEvents();
    // Only the records added since the start are compared. A stop must leave the start's record
    // alone, with no failure after it.
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end()),
              (std::vector<std::string>{"live.session_start"}));
}

// The second start follows at once, before the event loop has run, so A is replaced without having
// sent its request.
TEST_F(ControllerTest, StartingAThenBRunsOnlyB) {
    const base::Uuid a = create();
    const base::Uuid b = create();
    cloud.script("POST", "kivo/video-translation-sessions", FakeCloud::Answer::envelope(sessionJson("sess-b")), 2);
    cloud.script("GET", "kivo/video-translation-sessions/sess-b", FakeCloud::Answer::envelope(sessionJson("sess-b")), 10);
    scriptCompleteStream();
    live->start(a, [] { return 0.0; });
    startAndFinish(b);
    EXPECT_EQ(live->error(), std::nullopt);
    const auto posts = cloud.requestsTo("kivo/video-translation-sessions");
    ASSERT_EQ(posts.size(), 1u);
    // The media ID proves that the single request was made for B.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body.toStdString())["media_id"], library->project(b)->liveMediaID.toString());
    EXPECT_EQ(library->project(a)->liveSessionID, std::nullopt);
    EXPECT_EQ(stream.connectionCount(), 1);
}

// An unknown ID stands for a project deleted before the start: the controller becomes active,
// finds nothing and ends without error or request.
TEST_F(ControllerTest, AProjectThatIsGoneEndsTheStartSilently) {
    live->start(base::Uuid::random(), [] { return 0.0; });
    EXPECT_TRUE(live->active());
    ASSERT_TRUE(spinUntil([&] { return !live->active(); }));
    EXPECT_EQ(live->error(), std::nullopt);
    EXPECT_TRUE(cloud.requestsTo("kivo/video-translation-sessions").empty());
}

// Here the library changes its account while the answer is held, without a stop. The controller
// must notice the changed context by itself and drop the answer.
TEST_F(ControllerTest, AnAccountSwitchWhileLoadingStaysSilent) {
    const base::Uuid id = create();
    auto answer = FakeCloud::Answer::envelope(sessionJson("sess-x"));
    answer.delivery = FakeCloud::Delivery::held;
    cloud.script("POST", "kivo/video-translation-sessions", answer);
    live->start(id, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    run(library->load(std::string("someone-else")));
    cloud.releaseHeld();
    spinRounds(200);
    EXPECT_EQ(live->error(), std::nullopt);
    EXPECT_EQ(stream.connectionCount(), 0);
    live->stop(); // the account switch's own stop
    EXPECT_FALSE(live->active());
}

// --- Captions into the project

VideoCaptionUpdate update(std::string id, std::int64_t start, std::int64_t end, std::optional<std::string> original,
                          std::optional<std::string> translation) {
    return VideoCaptionUpdate{std::move(id), start, end, std::move(original), std::move(translation)};
}

// The original and the translation of s7 arrive separately and share a cue. The second update's
// 1100 to 2100 is ignored, as the cue keeps 1000 to 2000 from the first.
TEST(CaptionMerge, UpdatesOfOneSegmentMeetInOneCueWhoseTimesTheFirstFixes) {
    const std::vector<SubtitleCue> start{{"a", 0, 500, "A", "Ä"}};
    auto merged = LiveVideoTranslation::mergeUpdates(start,
                                                     {update("s7", 1000, 2000, "Hi", std::nullopt),
                                                      update("s7", 1100, 2100, std::nullopt, "Hallo")},
                                                     60'000);
    EXPECT_EQ(merged, (std::vector<SubtitleCue>{{"a", 0, 500, "A", "Ä"}, {"s7", 1000, 2000, "Hi", "Hallo"}}));
    // A later translation replaces the text, but neither the times nor the original, even when its
    // own times are far off.
    merged = LiveVideoTranslation::mergeUpdates(merged, {update("s7", 5000, 6000, std::nullopt, "Servus")}, 60'000);
    EXPECT_EQ(merged[1], (SubtitleCue{"s7", 1000, 2000, "Hi", "Servus"}));
}

// The video lasts 2000 ms: "late" is cut to end there, "past" begins there and is dropped, and
// "blank" holds nothing but white space. The result keeps the order of arrival, not of time.
TEST(CaptionMerge, WhatCannotBeACueIsLeftOutInsteadOfFailingTheBatch) {
    const auto merged = LiveVideoTranslation::mergeUpdates(
        {},
        {update("late", 1500, 5000, "cut", std::nullopt), update("past", 2000, 2500, "gone", std::nullopt),
         update("blank", 100, 200, "  \n", std::nullopt), update("ok", 0, 100, std::nullopt, "fine")},
        2000);
    EXPECT_EQ(merged, (std::vector<SubtitleCue>{{"late", 1500, 2000, "cut", ""}, {"ok", 0, 100, "", "fine"}}));
}

// Unlike mergeUpdates(), a segment with a known ID replaces the whole cue, times included, in its
// old place. New ones follow in the order given, so s9 stays before s8; s10 lies past the end, s11
// is cut to 2000 and s12 is blank.
TEST(SegmentMerge, ReplacesWholeCuesAndAppendsNewOnesInOrder) {
    const std::vector<SubtitleCue> cues{{"s1", 0, 100, "a", "b"}, {"s7", 200, 300, "c", "d"}};
    const auto merged = LiveVideoTranslation::mergeSegments(
        cues,
        {{"s9", 900, 1000, "n", "o"}, {"s7", 250, 350, "C", "D"}, {"s8", 800, 900, "p", "q"},
         {"s10", 5000, 6000, "past", ""}, {"s11", 1500, 2500, "long", ""}, {"s12", 10, 20, " ", ""}},
        2000);
    EXPECT_EQ(merged, (std::vector<SubtitleCue>{{"s1", 0, 100, "a", "b"},
                                                 {"s7", 250, 350, "C", "D"},
                                                 {"s9", 900, 1000, "n", "o"},
                                                 {"s8", 800, 900, "p", "q"},
                                                 {"s11", 1500, 2000, "long", ""}}));
}

// With 25 stored, a session at 40 moves the checkpoint and replaces the coverage, while one at 20
// changes neither. When both are missing, the checkpoint becomes 0 and the coverage is taken.
TEST_F(ControllerTest, SessionsMoveTheCheckpointForwardOnly) {
    struct Case {
        std::optional<std::int64_t> stored;
        std::optional<std::int64_t> session;
        std::optional<std::int64_t> expected;
        bool coverageReplaced;
    };
    const std::vector<api::MediaRange> coverage{{0, 60'000}};
    for (const Case& c : {Case{25, 40, 40, true}, Case{25, 20, 25, false}, Case{std::nullopt, std::nullopt, 0, true}}) {
        const base::Uuid id = create(60'000, [&](LocalProject& r) {
            r.liveCheckpoint = c.stored;
            // A cue that the session does not mention, to show that applying a session leaves
            // existing captions alone.
            r.cues = {SubtitleCue{"keep", 0, 100, "k", ""}};
        });
        const LocalProject before = *library->project(id);
        api::LiveSession session;
        session.id = "s";
        session.checkpoint = c.session;
        session.coverageRanges = coverage;
        run(live->applySession(session, id, before.liveMediaID));
        const LocalProject& after = *library->project(id);
        EXPECT_EQ(after.liveCheckpoint, c.expected);
        EXPECT_EQ(after.liveCoverageRanges.has_value(), c.coverageReplaced);
        EXPECT_EQ(after.cues, before.cues);

        // A session of another media changes nothing at all.
        api::LiveSession foreign = session;
        // High enough to be accepted in each of the cases, so only the foreign media ID can be
        // what keeps it out.
        foreign.checkpoint = 1000;
        run(live->applySession(foreign, id, base::Uuid::random()));
        EXPECT_EQ(library->project(id)->liveCheckpoint, c.expected);
    }
}

TEST_F(ControllerTest, CaptionEventsGoIntoTheProjectAndOldCheckpointsAreDropped) {
    const base::Uuid id = create(2000, [](LocalProject& r) { r.liveCheckpoint = 12; });
    // The state a start captures for its handler: generation, library context, project and ID. The
    // handler compares against it to notice that it is outdated.
    LiveVideoTranslation::EventContext captured{live->currentGeneration(), library->contextID(), *library->project(id), id};
    const QPointer<LiveVideoTranslation> controller(live.get());

    // Checkpoint 10 is behind the stored 12, so the whole event is dropped, captions included.
    run(LiveVideoTranslation::handleEvent(controller, captured,
                                          VideoStreamEvent::captionsEvent({update("s7", 100, 900, "Hi", std::nullopt)}, 10)));
    EXPECT_TRUE(library->project(id)->cues.empty()); // older than the stored checkpoint

    // Without a checkpoint there is nothing to compare, so the captions are merged; s8 is cut from
    // 9000 to the video's end at 2000.
    run(LiveVideoTranslation::handleEvent(
        controller, captured,
        VideoStreamEvent::captionsEvent({update("s7", 100, 900, "Hi", std::nullopt), update("s8", 1500, 9000, "end", std::nullopt)},
                                        std::nullopt)));
    EXPECT_EQ(library->project(id)->cues,
              (std::vector<SubtitleCue>{{"s7", 100, 900, "Hi", ""}, {"s8", 1500, 2000, "end", ""}}));

    // After a stop the handler of the old start gives up.
    live->stop();
    // A finished event would normally refresh the benefits, so the count of 0 below shows that the
    // stale handler stopped before that.
    auto stale = observe(LiveVideoTranslation::handleEvent(controller, captured, VideoStreamEvent::finished()));
    ASSERT_TRUE(spinUntil([&] { return stale->done; }));
    EXPECT_TRUE(stale->cancelled());
    EXPECT_EQ(benefitRefreshes, 0);
}

// The reload brings the server's final state into the project: the checkpoint, unset before, must
// be the session's 40 afterwards.
TEST_F(ControllerTest, AFinishedEventReloadsTheSessionThenRefreshesBenefitsOnce) {
    const base::Uuid id = create(60'000, [](LocalProject& r) { r.liveSessionID = "sess-9"; });
    nlohmann::json session = nlohmann::json::parse(sessionJson("sess-9"));
    session["checkpoint"] = 40;
    cloud.script("GET", "kivo/video-translation-sessions/sess-9", FakeCloud::Answer::envelope(session.dump()));
    LiveVideoTranslation::EventContext captured{live->currentGeneration(), library->contextID(), *library->project(id), id};
    // Called directly with a current context, so the effect of the event is seen without a stream
    // behind it.
    run(LiveVideoTranslation::handleEvent(QPointer<LiveVideoTranslation>(live.get()), captured, VideoStreamEvent::finished()));
    EXPECT_EQ(library->project(id)->liveCheckpoint, std::optional<std::int64_t>(40));
    EXPECT_EQ(benefitRefreshes, 1);
}

} // namespace
} // namespace kivo::live
