/*
 * Takes one live translation model through complete runs against fakes of the session server, the
 * realtime service and the audio capture, then checks what reached each of them. A start checks
 * the balance, prepares the capture, creates the server session, joins the voice channel, logs in
 * and subscribes; a stop undoes this and cancels the session. Tests usually bring the model to a
 * known point, inject one event and let the bench move its clock until the model settles. State
 * such as call lists and counters builds up in a bench, so tables of cases make a new bench for
 * each case.
 */
#include "LiveAudioTestSupport.h"

#include "app/live-audio/UnavailableRealtime.h"
#include "app/platform/FakeCaptureBackend.h"

#include <QSignalSpy>

#include <algorithm>

namespace kivo::live_audio {
namespace {

using namespace testing;
using test::LoopbackRealtime;

// Both texts are compared whole with the model's error, so a change of wording in the model has to
// be repeated here.
const QString requestFailed = QStringLiteral("The request could not be completed. Please try again.");
const QString accessUnavailable = QStringLiteral("Translation is temporarily unavailable. Please try again later.");

// The order of the members matters: the bench takes the capture when it is built, and the model is
// a reference to what the bench made. GoogleTest builds a new fixture for each test, so no run
// carries over from one test to the next.
struct SessionTest : ::testing::Test {
    std::shared_ptr<platform::FakeCaptureBackend> capture = std::make_shared<platform::FakeCaptureBackend>();
    LiveAudioBench bench{capture};
    KivoSystemTranslation& model = bench.make();

    // Brings the model to a running session. The wait accepts either outcome, so a failed start
    // ends it at once and the second assertion prints the error. An ASSERT here returns only from
    // this helper; the calling test goes on to its next line.
    void startAndRun() {
        model.start();
        ASSERT_TRUE(bench.settle([&] { return model.active() || !model.connecting(); }));
        ASSERT_TRUE(model.active()) << (model.error() ? model.error()->toStdString() : "no error");
    }

    // This and the two helpers below read the newest session, so after a second start they
    // describe the second one. The create must have reached the server first, because back() on an
    // empty list is undefined.
    std::string sessionID() const { return bench.sessions.sessions().back().record["id"]; }
    std::string rtmChannel() const { return bench.sessions.sessions().back().record["rtm_channel"]; }
    std::string voiceChannel() const { return bench.sessions.sessions().back().record["channel_name"]; }

    int requestsTo(const std::string& route) const {
        return static_cast<int>(bench.cloud.requestsTo(QString::fromStdString(route)).size());
    }

    // Calls of the loopback after the first call equal to `from`.
    std::vector<std::string> callsFrom(const std::string& from) const {
        // The calls are copied once so that both iterators belong to the same vector. If the call
        // never happened the result is empty, and a comparison with an expected list fails.
        const auto calls = bench.realtime->calls();
        const auto at = std::find(calls.begin(), calls.end(), from);
        return {at, calls.end()};
    }
};

TEST_F(SessionTest, AStartJoinsPublishesAndRunsInTheSpecifiedOrder) {
    // The spy has to exist before the start, or the first signals would go uncounted.
    QSignalSpy changes(&model, &KivoSystemTranslation::changed);
    startAndRun();
    EXPECT_FALSE(model.connecting());
    EXPECT_FALSE(model.error());
    // The braces hold one element, the value 1, not a size: exactly one check was made, and it
    // asked for 1.
    EXPECT_EQ(bench.balanceChecks, std::vector<std::int64_t>{1});
    EXPECT_GT(changes.count(), 0);

    const auto sessions = bench.sessions.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].owner, "user-live-a");
    // The generation of the start doubles as the key sent to the server, which ties the session to
    // this one start.
    EXPECT_EQ(sessions[0].idempotencyKey, model.generation().toString());
    EXPECT_EQ(sessions[0].sourceLanguage, "auto");
    EXPECT_EQ(sessions[0].targetLanguage, "fr");
    EXPECT_EQ(sessions[0].starts, 1);
    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->id, sessionID());
    EXPECT_TRUE(model.joined() && model.loggedIn() && model.subscribed());

    const auto& record = sessions[0].record;
    const std::string app = record["agora_app_id"];
    const std::string user = record["rtm_user_id"];
    // The whole list is compared, so an extra, absent or moved call fails. The custom track is
    // created before the join because the join names it (track=3), with microphone and camera off.
    // The messaging client follows only after the join call.
    const std::vector<std::string> expected{
        "sharedEngine " + app,
        "enableAudio",
        "disableVideo",
        "enableLocalAudio 0",
        "setChannelProfile 1",
        "setClientRole 1",
        "createCustomAudioTrack 0 playback=0",
        "joinChannel " + record["agora_token"].get<std::string>() + " " + voiceChannel() + " " +
            std::to_string(record["uid"].get<std::uint64_t>()) +
            " role=1 mic=0 camera=0 subVideo=0 subAudio=0 custom=1 track=3",
        "makeClient " + app + " " + user,
        "login " + user + " " + record["rtm_token"].get<std::string>(),
        "subscribe " + rtmChannel(),
    };
    EXPECT_EQ(bench.realtime->calls(), expected);
    EXPECT_EQ(capture->record().started, 1);

    // Captured sound goes out in 20 ms frames on the custom track.
    const std::vector<std::int16_t> samples(500, 1200); // 1000 bytes
    // A frame of 20 ms at 16000 Hz is 320 samples, or 640 bytes. The first push fills one frame
    // and leaves 360 bytes over; the 280 bytes of the second push complete the next one. The rest
    // of one push must therefore be kept for the next.
    ASSERT_TRUE(capture->push({platform::CaptureFormat::Sample::int16, 16000, 1}, samples.data(), 1000));
    ASSERT_TRUE(capture->push({platform::CaptureFormat::Sample::int16, 16000, 1}, samples.data(), 280));
    ASSERT_TRUE(spinUntil([&] { return bench.realtime->frames().size() == 2; }));
    const auto frames = bench.realtime->frames();
    EXPECT_EQ(frames[0].track, 3);
    // The distance is exactly one frame although the two pushes came at arbitrary moments, so the
    // timestamps count sound sent, not time of arrival.
    EXPECT_EQ(frames[1].timestampMs - frames[0].timestampMs, 20.0);
}

TEST_F(SessionTest, StopTearsDownInOrderCancelsOnceAndRefreshesTheBalance) {
    startAndRun();
    const std::string id = sessionID();
    auto stop = async::testing::observe(model.stop());
    // The flag is already set when the call returns, before any event is processed, so a start
    // made right after a stop can see it.
    EXPECT_TRUE(model.stopping());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    EXPECT_FALSE(model.stopping() || model.active() || model.connecting());
    EXPECT_FALSE(model.session());
    EXPECT_EQ(model.track(), -1);
    EXPECT_FALSE(model.error());

    // Sound is muted before the channel is left, the track goes before the engine that owns it,
    // and the messaging logout comes last.
    EXPECT_EQ(callsFrom("muteLocalAudioStream 1"),
              (std::vector<std::string>{"muteLocalAudioStream 1", "leaveChannel", "destroyCustomAudioTrack 3", "destroy",
                                        "logout"}));
    EXPECT_EQ(capture->record().closed, 1);
    EXPECT_EQ(bench.sessions.session(id)->cancels, 1);
    // One refresh, made with the argument false; again the braces hold a value and not a size.
    EXPECT_EQ(bench.benefitRefreshes, std::vector<bool>{false});

    // The audio path is gone: nothing more is pushed.
    const std::vector<std::int16_t> samples(320, 5);
    // These 640 bytes are exactly one full frame, so a path still alive would show up as a frame.
    // A shorter push could stay in the buffer and prove nothing.
    capture->push({platform::CaptureFormat::Sample::int16, 16000, 1}, samples.data(), 640);
    spinRounds();
    EXPECT_TRUE(bench.realtime->frames().empty());
}

TEST_F(SessionTest, StartIsRefusedWhileBusyOrNotAllowedWithoutAnyMessage) {
    // The hook is asked before anything else happens, so a refusal leaves no balance check and no
    // connecting state behind.
    model.canBeginWork = [] { return false; };
    model.start();
    EXPECT_FALSE(model.connecting());
    spinRounds();
    EXPECT_TRUE(bench.balanceChecks.empty());
    model.canBeginWork = [] { return true; };

    // Holding the reply to the create keeps the model connecting for as long as the test needs.
    // One request in flight shows that the start has reached that point.
    bench.sessions.holdNextCreate();
    model.start();
    const base::Uuid first = model.generation();
    ASSERT_TRUE(spinUntil([&] { return bench.cloud.inFlight() == 1; }));
    model.start(); // connecting
    // A start that was accepted would take a new generation, so an unchanged one shows that the
    // call was ignored.
    EXPECT_EQ(model.generation(), first);
    bench.cloud.releaseHeld();
    ASSERT_TRUE(bench.settle([&] { return model.active(); }));
    model.start(); // active
    EXPECT_EQ(model.generation(), first);

    auto stop = async::testing::observe(model.stop());
    model.start(); // stopping
    EXPECT_FALSE(model.connecting());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    // Of the four starts made after the hook allowed work, only the first counted: those while
    // connecting, active and stopping added neither a session nor a balance check.
    EXPECT_EQ(bench.sessions.sessions().size(), 1u);
    EXPECT_EQ(bench.balanceChecks.size(), 1u);
    EXPECT_FALSE(model.error());
}

TEST_F(SessionTest, WithoutTranslationTimeTheStartFailsBeforeTheServer) {
    bench.hasBalance = false;
    model.start();
    // Unlike a refused start, this one is under way first and fails only when the balance answer
    // arrives.
    EXPECT_TRUE(model.connecting());
    ASSERT_TRUE(bench.stopped());
    EXPECT_EQ(model.error(), accessUnavailable);
    EXPECT_TRUE(bench.sessions.sessions().empty());
    // The balance comes before the capture, so a user without time left never has the system audio
    // opened.
    EXPECT_EQ(capture->record().opened, 0);

    // Nobody signed in is refused the same way.
    bench.hasBalance = true;
    bench.currentUser.reset();
    model.start();
    ASSERT_TRUE(bench.stopped());
    EXPECT_EQ(model.error(), accessUnavailable);
    EXPECT_TRUE(bench.sessions.sessions().empty());
}

TEST_F(SessionTest, AStopDuringTheCreateLeavesTheLateSessionToTheStartWhichCancelsItSilently) {
    bench.sessions.holdNextCreate();
    model.start();
    ASSERT_TRUE(spinUntil([&] { return bench.cloud.inFlight() == 1; }));
    // The stop completes while the create is still held: it does not wait for the server's reply.
    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(spinUntil([&] { return stop->done; }));
    EXPECT_FALSE(model.stopping() || model.connecting());
    EXPECT_EQ(bench.sessions.cancelAttempts(), 0); // no session was known to the stop

    // The reply now reaches a start that was already stopped. That start alone knows the new
    // session, so it has to cancel it, or the session would stay open on the server.
    bench.cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return bench.sessions.cancelAttempts() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return bench.benefitRefreshes.size() == 1; }));
    EXPECT_EQ(bench.sessions.session(sessionID())->cancels, 1);
    EXPECT_EQ(bench.sessions.session(sessionID())->starts, 0);
    EXPECT_FALSE(model.session());
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.active() || model.connecting());
    // No engine was made; releasing the shared one is harmless.
    EXPECT_EQ(bench.realtime->calls(), std::vector<std::string>{"destroy"});
}

TEST_F(SessionTest, AStartAbandonedDuringItsBalanceCheckLeavesTheNextStartItsCapture) {
    // Start, Cancel, Start: the first balance reply comes while the second start is under way.
    bench.holdNextBalance = true;
    model.start();
    ASSERT_TRUE(spinUntil([&] { return bench.heldBalance.has_value(); }));
    auto cancel = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return cancel->done; }));

    // Holding this create keeps the second start unfinished while the first one's reply is
    // delivered.
    bench.sessions.holdNextCreate();
    model.start();
    ASSERT_TRUE(spinUntil([&] { return bench.cloud.inFlight() == 1; }));
    // The reply is positive, so nothing but the outdated start itself can prevent the first start
    // from going on. The rounds that follow let it run to its end before the second start is
    // released.
    bench.heldBalance->addResult(true);
    bench.heldBalance->finish();
    spinRounds(20);
    bench.cloud.releaseHeld();
    ASSERT_TRUE(bench.settle([&] { return model.active() || !model.connecting(); }));
    ASSERT_TRUE(model.active());
    // Both starts asked for the balance; only the second went on from there.
    EXPECT_EQ(bench.balanceChecks.size(), 2u);
    EXPECT_EQ(capture->record().opened, 1); // the abandoned start opened no capture of its own

    // The running session's capture is the one that pushes.
    const std::vector<std::int16_t> samples(320, 7);
    ASSERT_TRUE(capture->push({platform::CaptureFormat::Sample::int16, 16000, 1}, samples.data(), 640));
    ASSERT_TRUE(spinUntil([&] { return bench.realtime->frames().size() == 1; }));

    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    EXPECT_EQ(capture->record().closed, 1);
    EXPECT_FALSE(model.error());
}

TEST_F(SessionTest, AJoinNeverConfirmedFailsAfter150WaitsAndReleasesEverything) {
    auto script = bench.realtime->script();
    // The join call succeeds but its confirmation never comes, so the start has to give up by
    // itself.
    script.confirmJoin = false;
    bench.realtime->setScript(script);
    model.start();
    ASSERT_TRUE(bench.stopped());
    EXPECT_EQ(model.error(), requestFailed);
    // The cancel test further down needs 10 advances for two pauses of 500 ms, which is 100 ms
    // each. At that step 150 advances are 15 seconds.
    EXPECT_EQ(bench.advances, 150);
    EXPECT_EQ(bench.sessions.session(sessionID())->cancels, 1);
    EXPECT_EQ(bench.sessions.session(sessionID())->starts, 0);
    // All five teardown calls are made, the logout included, because the messaging login had
    // completed although the join had not.
    EXPECT_EQ(callsFrom("muteLocalAudioStream 1").size(), 5u);
    EXPECT_EQ(capture->record().closed, 1);
}

TEST_F(SessionTest, ALoginCompletionOfAnAbandonedStartChangesNothing) {
    auto script = bench.realtime->script();
    // The loopback keeps the login's completion until completeHeld is called, which lets it arrive
    // long after its start was abandoned.
    script.completeLogin = false;
    bench.realtime->setScript(script);
    model.start();
    ASSERT_TRUE(bench.settle([&] { return bench.advances == 2; }));
    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    EXPECT_EQ(bench.sessions.sessions().at(0).cancels, 1);

    // The next start is still waiting for its join when the old login's failure arrives: it must not end it.
    script.completeLogin = true;
    script.confirmJoin = false;
    bench.realtime->setScript(script);
    model.start();
    const int before = bench.advances;
    ASSERT_TRUE(bench.settle([&] { return bench.advances == before + 2; }));
    ASSERT_TRUE(model.loggedIn());
    // This fails the login of the first start. Taken for the second one's, it would end the
    // connecting state and the wait below would finish without an active run. Draining and
    // spinning make sure it has been handled before the join is confirmed.
    bench.realtime->completeHeld(platform::RealtimeErrorInfo{9, "late"});
    bench.realtime->drain();
    spinRounds();
    bench.realtime->fireJoined(voiceChannel());
    ASSERT_TRUE(bench.settle([&] { return model.active() || !model.connecting(); }));
    EXPECT_TRUE(model.active());
    EXPECT_FALSE(model.error());
}

// Each case breaks one step and lists the teardown that fits how far the start had come. Without a
// track there is none to destroy. With no track or a refused join the messaging client was never
// made, so there is no logout. Muting and leaving are called in every case.
TEST_F(SessionTest, RealtimeFailuresDuringTheStartEndItWithTheRequestFailedMessage) {
    struct Case {
        const char* name;
        LoopbackRealtime::Script script;
        std::vector<std::string> teardown;
    };
    LoopbackRealtime::Script loginError;
    loginError.loginError = platform::RealtimeErrorInfo{9, "token expired"};
    LoopbackRealtime::Script subscribeError;
    subscribeError.subscribeError = platform::RealtimeErrorInfo{10, "denied"};
    LoopbackRealtime::Script noTrack;
    noTrack.trackId = -1;
    LoopbackRealtime::Script refusedJoin;
    refusedJoin.joinResult = -17;
    const std::vector<std::string> full{"muteLocalAudioStream 1", "leaveChannel", "destroyCustomAudioTrack 3", "destroy",
                                        "logout"};
    const Case cases[] = {
        {"login error", loginError, full},
        {"subscription error", subscribeError, full},
        {"track -1", noTrack, {"muteLocalAudioStream 1", "leaveChannel", "destroy"}},
        {"refused join", refusedJoin, {"muteLocalAudioStream 1", "leaveChannel", "destroyCustomAudioTrack 3", "destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench gives each case empty call and session lists, so the counts below belong to
        // this case alone.
        LiveAudioBench local(std::make_shared<platform::FakeCaptureBackend>());
        local.realtime->setScript(c.script);
        KivoSystemTranslation& m = local.make();
        m.start();
        ASSERT_TRUE(local.stopped());
        EXPECT_EQ(m.error(), requestFailed);
        const auto calls = local.realtime->calls();
        // The same search as callsFrom, which reads the fixture's bench and so cannot be used for
        // the local one.
        const auto at = std::find(calls.begin(), calls.end(), "muteLocalAudioStream 1");
        EXPECT_EQ(std::vector<std::string>(at, calls.end()), c.teardown);
        const auto sessions = local.sessions.sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].cancels, 1);
        // The server is told to start only once the realtime setup has succeeded, so a failed
        // setup leaves a session that was created and cancelled but never started.
        EXPECT_EQ(sessions[0].starts, 0);
    }
}

TEST_F(SessionTest, WithoutARealtimeServiceAStartSaysSoAndOpensNothing) {
    LiveAudioBench local(std::make_shared<platform::FakeCaptureBackend>());
    auto parts = local.parts();
    // One object fills both roles, voice and messaging.
    auto unavailable = std::make_shared<UnavailableRealtime>();
    parts.voice = unavailable;
    parts.messaging = unavailable;
    local.model = std::make_unique<KivoSystemTranslation>(std::move(parts));
    // The refusal is complete when start returns, with no wait for events. The second pass shows
    // that the first left the model able to answer in the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        local.model->start();
        EXPECT_FALSE(local.model->connecting());
        EXPECT_FALSE(local.model->active());
        EXPECT_EQ(local.model->error(), QStringLiteral("This version of Kivo has no live translation of system audio."));
    }
    spinRounds(20);
    EXPECT_TRUE(local.sessions.sessions().empty()) << "no server session is opened";
    // Checked on the requests as well as on the sessions, since a rejected request would leave no
    // session either.
    EXPECT_TRUE(local.cloud.requestsTo(QStringLiteral("kivo/live-translation-sessions")).empty());
}

TEST_F(SessionTest, ACaptureThatCannotPrepareEndsTheStartWithItsMessage) {
    // The backend fails with one exception type, while the message expected below is that of
    // SystemAudioCaptureError, so the failure is translated on its way to the model.
    capture->openError = std::make_exception_ptr(platform::CaptureUnavailable{});
    model.start();
    ASSERT_TRUE(bench.stopped());
    EXPECT_EQ(model.error(), platform::SystemAudioCaptureError().localizedDescription());
    // The capture is prepared before the session is created, so this failure leaves nothing on the
    // server to cancel.
    EXPECT_TRUE(bench.sessions.sessions().empty());
}

TEST_F(SessionTest, TheUserChangingMidStartEndsItSilentlyUntilTheResetCancelsTheSession) {
    auto script = bench.realtime->script();
    // Without the confirmation the start keeps waiting, which leaves time to change the user in
    // the middle of it.
    script.confirmJoin = false;
    bench.realtime->setScript(script);
    model.start();
    ASSERT_TRUE(bench.settle([&] { return bench.advances == 3; }));
    bench.signInAs("user-live-b");
    // The connecting state stays set here, so it cannot show that the start has ended. No pending
    // timer and no request in flight show it instead.
    ASSERT_TRUE(bench.settle([&] { return bench.clock.pendingTimers() == 0 && bench.cloud.inFlight() == 0; }, 100ms, 5));
    spinRounds();
    EXPECT_TRUE(model.connecting()); // left for the account switch
    EXPECT_FALSE(model.error());
    EXPECT_EQ(bench.sessions.sessions().at(0).cancels, 0);

    auto reset = async::testing::observe(model.reset());
    ASSERT_TRUE(bench.settle([&] { return reset->done; }));
    EXPECT_FALSE(model.connecting() || model.stopping());
    EXPECT_FALSE(model.error());
    // The cancel goes out with the credentials now stored, which the cloud refuses for another user's
    // session: three tries, then silence, and no balance refresh.
    const std::string cancelRoute = "kivo/live-translation-sessions/" + sessionID() + "/cancel";
    EXPECT_EQ(requestsTo(cancelRoute), 3);
    EXPECT_EQ(bench.sessions.sessions().at(0).cancels, 0);
    EXPECT_TRUE(bench.benefitRefreshes.empty());
    EXPECT_FALSE(model.error());
}

// Each read of the status takes the next scripted entry. A status the model does not know, such as
// paused-new, must leave the run alone, and an ending without an error code must show no message.
TEST_F(SessionTest, TheWatchdogStopsOnlyOnTerminalStatuses) {
    struct Case {
        const char* name;
        std::vector<nlohmann::json> statuses; // the last one ends the run
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"completed without a code", {{{"status", "running"}}, {{"status", "paused-new"}}, {{"status", "completed"}}},
         std::nullopt},
        {"failed with a code", {{{"status", "failed"}, {"error_code", "kivo_quota_exhausted"}}},
         QStringLiteral("There is not enough translation time for this video.")},
        {"cancelled with an unknown code", {{{"status", "cancelled"}, {"error_code", "mystery"}}}, requestFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveAudioBench local(std::make_shared<platform::FakeCaptureBackend>());
        for (const auto& status : c.statuses)
            local.sessions.scriptStatus(status);
        KivoSystemTranslation& m = local.make();
        m.start();
        ASSERT_TRUE(local.settle([&] { return m.active(); }));
        // Runs for every status but the last. With three statuses it handles the first two; with
        // one it is skipped.
        for (std::size_t i = 0; i + 1 < c.statuses.size(); ++i) {
            // The clock may be moved only once the watchdog is waiting on its timer, or the ten
            // seconds would pass with nothing to wake. Waiting for the timer again after the read
            // shows that the status was handled and the run goes on.
            ASSERT_TRUE(local.watchdogWaiting());
            local.clock.advance(10s);
            ASSERT_TRUE(spinUntil([&] { return local.sessions.sessions()[0].statusReads == static_cast<int>(i + 1); }));
            ASSERT_TRUE(local.watchdogWaiting());
            EXPECT_TRUE(m.active());
        }
        ASSERT_TRUE(local.watchdogWaiting());
        local.clock.advance(10s);
        ASSERT_TRUE(local.stopped());
        EXPECT_EQ(m.error(), c.error);
        // As many reads as scripted statuses means that none followed the terminal one.
        EXPECT_EQ(local.sessions.sessions()[0].statusReads, static_cast<int>(c.statuses.size()));
        // The stop sends its cancel even when the server has already reported the end.
        EXPECT_EQ(local.sessions.sessions()[0].cancels, 1);
    }
}

TEST_F(SessionTest, AFailedStatusReadShowsItsMessageAndStops) {
    startAndRun();
    // The route holds the session's id, so the answer can be scripted only after the start. Its
    // error code must lead to the text about access, not to the general one.
    bench.cloud.script("GET", QString::fromStdString("kivo/live-translation-sessions/" + sessionID()),
                       test::FakeCloud::Answer::json(503, R"({"error_code":"kivo_access_unavailable"})"));
    ASSERT_TRUE(bench.watchdogWaiting());
    bench.clock.advance(10s);
    ASSERT_TRUE(bench.stopped());
    EXPECT_EQ(model.error(), accessUnavailable);
    EXPECT_EQ(bench.sessions.session(sessionID())->cancels, 1);
}

TEST_F(SessionTest, CancelIsTriedThreeTimesHalfASecondApartThenGivenUpSilently) {
    struct Case {
        int failures;
        int cancels;
        std::vector<bool> refreshes;
    };
    // With three failures every try is used up, so the session stays uncancelled and the balance
    // is not refreshed. With two, the third try succeeds and one refresh follows.
    for (const Case& c : {Case{3, 0, {}}, Case{2, 1, {false}}}) {
        SCOPED_TRACE(c.failures);
        LiveAudioBench local(std::make_shared<platform::FakeCaptureBackend>());
        KivoSystemTranslation& m = local.make();
        m.start();
        ASSERT_TRUE(local.settle([&] { return m.active(); }));
        local.sessions.failCancels(c.failures);
        // The start may have moved the clock too, so only the advances made from here on are
        // counted.
        const int before = local.advances;
        auto stop = async::testing::observe(m.stop());
        ASSERT_TRUE(local.settle([&] { return stop->done; }));
        EXPECT_EQ(local.sessions.cancelAttempts(), 3);
        EXPECT_EQ(local.sessions.sessions()[0].cancels, c.cancels);
        // 1000 ms in steps of 100 ms make 10 advances; a further pause after the third try would
        // raise the count.
        EXPECT_EQ(local.advances - before, 10); // two pauses of 500 ms
        EXPECT_EQ(local.benefitRefreshes, c.refreshes);
        EXPECT_FALSE(m.error());
        EXPECT_FALSE(m.stopping());
    }
}

TEST_F(SessionTest, StopRunsToItsEndWhenItsCallerIsCancelled) {
    startAndRun();
    // One failed cancel forces a pause before the retry, so the stop is still in progress when its
    // caller goes away.
    bench.sessions.failCancels(1);
    {
        auto caller = async::TaskHandle<void>::start([this]() -> QCoro::Task<void> { co_await model.stop(); });
        ASSERT_TRUE(spinUntil([&] { return model.stopping(); }));
        caller.cancel();
    } // the handle is gone too
    // With the handle gone, the model's own flag is the only thing left to wait for.
    ASSERT_TRUE(bench.settle([&] { return !model.stopping(); }));
    EXPECT_EQ(bench.sessions.session(sessionID())->cancels, 1);
}

// Of the six messages only the first and the last count: the others have a foreign client, a
// foreign channel, no readable text or invalid JSON. Both accepted ones carry id 1, so the later
// one replaces the text of the first and one cue remains.
TEST_F(SessionTest, ResultsBecomeCuesOnlyFromTheCurrentClientAndChannel) {
    startAndRun();
    const std::uint64_t client = bench.realtime->clientSerial();
    bench.realtime->publish(rtmChannel(), resultMessage(1, "hello", "bonjour"));
    bench.realtime->publish(rtmChannel(), resultMessage(2, "other", "autre"), client + 1000); // another client
    bench.realtime->publish("another-channel", resultMessage(3, "x", "y"));
    bench.realtime->publishRaw(rtmChannel());
    bench.realtime->publish(rtmChannel(), "not json");
    bench.realtime->publish(rtmChannel(), resultMessage(1, "hello there", "bonjour toi"));
    bench.realtime->drain();
    spinRounds();
    ASSERT_EQ(model.cues().size(), 1);
    EXPECT_EQ(model.cues().at(0).original, "hello there");
    EXPECT_EQ(model.cues().at(0).translation, "bonjour toi");
    EXPECT_TRUE(model.active());
    api::testing::CloudTestEnvironment::instance().addSecrets({"bonjour toi", "hello there"});

    // Late messages of a stopped run change nothing; its cues stay.
    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    // The stopped run's client is named explicitly, so the message looks exactly like one that
    // would have been accepted before the stop.
    bench.realtime->publish(rtmChannel(), resultMessage(4, "late", "tard"), client);
    bench.realtime->drain();
    spinRounds();
    EXPECT_EQ(model.cues().size(), 1);

    // A new start clears them.
    startAndRun();
    EXPECT_EQ(model.cues().size(), 0);
}

TEST_F(SessionTest, EndingEventsStopTheRunWithTheirMessages) {
    struct Case {
        const char* name;
        // The channel is passed in because it is known only once the case's session exists.
        std::function<void(LoopbackRealtime&, const std::string& rtmChannel)> fire;
        std::optional<QString> error;
    };
    // The numbers are the raw states handed to the model. Connection states 1 and 5 and link
    // states 4 and 5 end a run, while the next test shows that connection states 2 and 4 and link
    // state 3 do not.
    const Case cases[] = {
        {"engine error", [](LoopbackRealtime& r, const std::string&) { r.fireEngineError(17); }, requestFailed},
        {"connection failed", [](LoopbackRealtime& r, const std::string&) { r.fireConnectionChanged(5); }, requestFailed},
        {"connection lost", [](LoopbackRealtime& r, const std::string&) { r.fireConnectionChanged(1); }, requestFailed},
        {"link suspended", [](LoopbackRealtime& r, const std::string&) { r.fireLinkState(4); }, requestFailed},
        {"link failed", [](LoopbackRealtime& r, const std::string&) { r.fireLinkState(5); }, requestFailed},
        {"task failed with a code",
         [](LoopbackRealtime& r, const std::string& ch) {
             r.publish(ch, R"({"header":{"event":"task-failed","error_code":"kivo_quota_exhausted"}})");
         },
         QStringLiteral("There is not enough translation time for this video.")},
        {"task failed with a numeric code",
         [](LoopbackRealtime& r, const std::string& ch) {
             // The code is a number here, not a string, so no specific text can be chosen and the
             // general message appears.
             r.publish(ch, R"({"header":{"event":"task-failed","error_code":42}})");
         },
         requestFailed},
        {"task finished",
         [](LoopbackRealtime& r, const std::string& ch) { r.publish(ch, R"({"header":{"event":"task-finished"}})"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveAudioBench local(std::make_shared<platform::FakeCaptureBackend>());
        KivoSystemTranslation& m = local.make();
        m.start();
        ASSERT_TRUE(local.settle([&] { return m.active(); }));
        // Published before the ending event, so that there is a cue whose survival can be checked
        // after the stop.
        local.realtime->publish(local.sessions.sessions()[0].record["rtm_channel"], resultMessage(1, "a", "b"));
        c.fire(*local.realtime, local.sessions.sessions()[0].record["rtm_channel"]);
        ASSERT_TRUE(local.stopped());
        EXPECT_EQ(m.error(), c.error);
        EXPECT_EQ(m.cues().size(), 1); // the run's cues survive
        EXPECT_EQ(local.sessions.sessions()[0].cancels, 1);
    }
}

TEST_F(SessionTest, HarmlessStatesAndOtherEnginesLeaveTheRunRunning) {
    startAndRun();
    const std::uint64_t engine = bench.realtime->engineSerial();
    bench.realtime->fireConnectionChanged(2);
    bench.realtime->fireConnectionChanged(4);
    bench.realtime->fireLinkState(3);
    // These events would end the run if they were its own; the serials 1000 higher mark them as
    // coming from another engine or client, so they are dropped.
    bench.realtime->fireEngineError(3, engine + 1000);
    bench.realtime->fireConnectionChanged(5, engine + 1000);
    bench.realtime->fireLinkState(5, bench.realtime->clientSerial() + 1000);
    bench.realtime->drain();
    spinRounds();
    EXPECT_TRUE(model.active());
    EXPECT_FALSE(model.error());

    // After a restart, the previous engine's callbacks are ignored.
    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    startAndRun();
    // A new run gets an engine with a new serial, which is what lets the model tell late callbacks
    // of the old one apart.
    EXPECT_NE(bench.realtime->engineSerial(), engine);
    bench.realtime->fireEngineError(1, engine);
    bench.realtime->drain();
    spinRounds();
    EXPECT_TRUE(model.active());
}

TEST_F(SessionTest, ACaptureFailureAfterTheStartShowsItsTextAndStops) {
    startAndRun();
    ASSERT_TRUE(capture->failStream(std::make_exception_ptr(platform::CaptureStreamError("device gone"))));
    ASSERT_TRUE(bench.stopped());
    // The text of the thrown error, "device gone", does not reach the user; the model shows its
    // general capture message.
    EXPECT_EQ(model.error(), QStringLiteral("System audio capture failed."));
    EXPECT_EQ(bench.sessions.session(sessionID())->cancels, 1);
}

TEST_F(SessionTest, EachStartHasItsOwnUpperCaseIdempotencyKey) {
    startAndRun();
    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    const base::Uuid stopped = model.generation();
    startAndRun();
    EXPECT_NE(model.generation(), stopped);
    const auto sessions = bench.sessions.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0].idempotencyKey, sessions[1].idempotencyKey);
    EXPECT_EQ(sessions[1].idempotencyKey, model.generation().toString());
    // Equal to its own upper-case form means that the key has no lower-case letter; digits and
    // dashes are not affected.
    EXPECT_EQ(QString::fromStdString(sessions[1].idempotencyKey), QString::fromStdString(sessions[1].idempotencyKey).toUpper());
}

TEST_F(SessionTest, ResetRestoresTheDefaultsWhateverTheState) {
    startAndRun();
    model.setSource(QStringLiteral("de"));
    model.setTarget(QStringLiteral("ja"));
    // The message carries ja, the target chosen just above.
    bench.realtime->publish(rtmChannel(), resultMessage(1, "a", "b", "ja"));
    ASSERT_TRUE(spinUntil([&] { return model.cues().size() == 1; }));
    auto reset = async::testing::observe(model.reset());
    ASSERT_TRUE(bench.settle([&] { return reset->done; }));
    // These are the same values that a first start sends to the server: auto as source and fr as
    // target.
    EXPECT_EQ(model.source(), QStringLiteral("auto"));
    EXPECT_EQ(model.target(), QStringLiteral("fr"));
    EXPECT_EQ(model.cues().size(), 0);
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.active() || model.connecting() || model.stopping());
}

TEST_F(SessionTest, TheFloatingWindowFollowsTheLastCueAndNeverOutlivesTheRun) {
    startAndRun();
    bench.realtime->publish(rtmChannel(), resultMessage(1, "a", "b"));
    ASSERT_TRUE(spinUntil([&] { return model.cues().size() == 1; }));
    model.toggleFloatingSubtitles();
    ASSERT_EQ(bench.panels.size(), 1u);
    auto panel = bench.panels[0];
    EXPECT_TRUE(model.isFloatingPresented());
    // The window is told the id of a cue as text, not the cue itself, and it gets the last one as
    // soon as it opens.
    EXPECT_EQ(panel->cues.front(), std::optional<std::string>("1"));
    EXPECT_EQ(panel->keptOnScreen, 1);
    EXPECT_EQ(panel->presented, 1);
    bench.realtime->publish(rtmChannel(), resultMessage(2, "c", "d"));
    ASSERT_TRUE(spinUntil([&] { return panel->cues.back() == std::optional<std::string>("2"); }));

    // Closed by the user: the model lets go of it.
    FakePanel::closeByUser(panel);
    EXPECT_FALSE(model.isFloatingPresented());
    EXPECT_TRUE(panel->destroyed);
    EXPECT_EQ(panel->closed, 0); // it closed itself
    FakePanel::closeByUser(panel); // onClose ran once only
    model.toggleFloatingSubtitles();
    model.toggleFloatingSubtitles(); // open, then close again
    ASSERT_EQ(bench.panels.size(), 2u);
    EXPECT_FALSE(model.isFloatingPresented());
    EXPECT_EQ(bench.panels[1]->closed, 1);
    EXPECT_FALSE(bench.panels[1]->onClose); // closed by the model: no report back

    // A stop closes it; toggling while stopping does nothing.
    model.toggleFloatingSubtitles();
    auto stop = async::testing::observe(model.stop());
    // The window is gone as soon as stop is called, not when the stop has finished.
    EXPECT_FALSE(model.isFloatingPresented());
    EXPECT_EQ(bench.panels[2]->closed, 1);
    model.toggleFloatingSubtitles();
    // Still three windows: the toggle during the stop created no fourth.
    EXPECT_EQ(bench.panels.size(), 3u);
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));

    // After the stop it opens on the kept last cue; a new start shows "Listening…" (no cue).
    model.toggleFloatingSubtitles();
    EXPECT_EQ(bench.panels[3]->cues.back(), std::optional<std::string>("2"));
    model.toggleFloatingSubtitles();
}

} // namespace
} // namespace kivo::live_audio
