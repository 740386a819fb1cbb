/*
 * Runs VideoTranslationStream against a scripted fake server, with a fake clock in place of real
 * waiting. A test sets the script, starts a run, and steps the clock through the acknowledgement
 * wait until audio flows or the run ends. It then compares four views of the same attempt: the
 * run's outcome, what the server received, the events handed to the caller, and the diagnostics
 * lines. The script must be in place before the run starts, because the server answers from it as
 * messages come in.
 */
#include "app/live-video/VideoTranslationStream.h"

#include "CloudTestEnvironment.h"
#include "LiveTestSupport.h"

#include "app/async/FakeClock.h"

#include <app/session/LumoraNetworkSession.h>
#include <kivo/test/FakeTaskStream.h>
#include <kivo/test/MediaFixtures.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QJsonDocument>

#include <algorithm>
#include <string>

namespace kivo::live {
namespace {

using namespace std::chrono_literals;
using async::testing::observe;
using async::testing::Outcome;
using async::testing::spinUntil;
using test::FakeTaskStream;
using Action = FakeTaskStream::Action;

// Turns a run's error into a short text to compare. Null is handled first, since rethrowing a null
// exception pointer is undefined. Cancelled is caught ahead of Error, so it keeps its own name
// even if it is a kind of Error too.
std::string codeOf(const std::exception_ptr& error) {
    if (!error)
        return "none";
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return "cancelled";
    } catch (const base::Error& typed) {
        return typed.code();
    } catch (...) {
    }
    return "other";
}

// One diagnostics line of the stream.
struct Logged {
    std::string event;
    nlohmann::json line;
};

struct StreamTest : ::testing::Test {
    // The server and the clock stand before the stream, so they are destroyed after it. The stream
    // holds a pointer to this clock.
    FakeTaskStream server;
    async::FakeClock clock;
    std::unique_ptr<VideoTranslationStream> stream;
    std::vector<VideoStreamEvent> events;
    // The log belongs to an environment shared by the whole test program and keeps growing. Lines
    // before this index come from earlier tests or cases and are left out by logged().
    std::size_t logStart = 0;
    const QString token = "tok-live-7f3a9c21";

    void SetUp() override {
        auto& environment = api::testing::CloudTestEnvironment::instance();
        environment.start();
        // Neither the token nor the stream's address may reach a log line.
        environment.addSecrets({token.toUtf8(), server.url().toString().toUtf8(), server.url().toEncoded()});
        logStart = environment.logLines().size();
        session::LumoraSessionConfiguration configuration;
        // The client takes its TLS settings from the fake server, so that the handshake between
        // the two can succeed.
        configuration.tls = server.clientConfiguration();
        stream = std::make_unique<VideoTranslationStream>(
            VideoTranslationStream::Parts{session::LumoraHttpSession::make(configuration), &clock});
    }

    // A valid request for two seconds from the start of the video. Tests change a field or the
    // duration as needed; a duration beyond the five seconds of the tone is filled up with silence
    // by the sender.
    VideoStreamRequest request(std::int64_t durationMs = 2000) {
        VideoStreamRequest r;
        r.url = server.url();
        r.token = token;
        r.source = kivo::test::fixture("tone_5s_16k_wav");
        r.clientID = "kivo-macos";
        r.sessionID = "s-1";
        r.mediaID = base::Uuid::random();
        r.sourceLanguage = "en";
        r.targetLanguage = QString("de");
        r.durationMs = durationMs;
        r.positionMs = 0;
        r.attemptReason = "initial";
        return r;
    }

    // The index the connection of the run started last will have.
    int nextConnection = 0;

    // Starts a run without moving the clock. The connection count is read before the run begins:
    // with one connection made so far, the new one gets index 1. The player position is copied
    // into the callback, so the player stands still for the whole run. The handler stores each
    // event and returns at once, so it never holds the stream back.
    std::shared_ptr<Outcome<void>> start(VideoStreamRequest r, double player = 0) {
        nextConnection = server.connectionCount();
        VideoTranslationStream::EventHandler handler = [this](VideoStreamEvent event) -> QCoro::Task<void> {
            events.push_back(std::move(event));
            co_return;
        };
        return observe(stream->run(std::move(r), [player] { return player; }, std::move(handler)));
    }

    // Moves the fake clock on in acknowledgement polls until the attempt `connection` (0-based) sends audio
    // or the run ends; then lets the run go on by itself.
    void driveAck(const std::shared_ptr<Outcome<void>>& run, int connection) {
        // The count is compared first, because the connection may not exist yet and indexing the
        // list would then go out of range.
        auto sending = [&] {
            return server.connectionCount() > connection && !server.connections()[connection]->binaries.empty();
        };
        // The limit of 400 steps of 100 ms allows 40 s of fake time, so a run that neither sends
        // nor ends cannot loop here forever.
        for (int step = 0; step < 400 && !run->done && !sending(); ++step) {
            // Time moves on only once a timer is pending; an earlier step would be spent before
            // the stream had begun to wait. A failed ASSERT leaves this helper, not the test that
            // called it.
            ASSERT_TRUE(spinUntil([&] { return run->done || sending() || clock.pendingTimers() > 0; }));
            // The wait above also ends when audio starts or the run is over. In both cases the
            // clock must stay where it is, so that the caller controls any later step.
            if (!run->done && !sending())
                clock.advance(100ms);
        }
    }
    // Takes a run to its end. The clock stands still once audio flows, so a run that the sender
    // holds back for the player ends here only if something else ends it, such as a task-finished
    // from the server. The 60 seconds are real time.
    void drive(const std::shared_ptr<Outcome<void>>& run) {
        driveAck(run, nextConnection);
        ASSERT_TRUE(spinUntil([&] { return run->done; }, std::chrono::seconds(60)));
    }

    std::vector<Logged> logged() {
        std::vector<Logged> result;
        const auto lines = api::testing::CloudTestEnvironment::instance().logLines();
        for (std::size_t i = logStart; i < lines.size(); ++i) {
            // With exceptions switched off, text that is not JSON gives a discarded value. That is
            // no object, so the next check skips it.
            auto line = nlohmann::json::parse(lines[i], nullptr, false);
            if (!line.is_object())
                continue;
            const std::string event = line.value("event", "");
            // Matches the prefix at position 0 only, so lines of other parts of the program in the
            // same log are dropped.
            if (event.rfind("stream.", 0) == 0)
                result.push_back({event, line});
        }
        return result;
    }
    std::vector<std::string> loggedEvents() {
        std::vector<std::string> names;
        for (const auto& entry : logged())
            names.push_back(entry.event);
        return names;
    }
    std::vector<VideoStreamEvent::Kind> kinds() const {
        std::vector<VideoStreamEvent::Kind> result;
        for (const auto& event : events)
            result.push_back(event.kind);
        return result;
    }
};

using Kind = VideoStreamEvent::Kind;

TEST_F(StreamTest, AFullAttemptSendsTheTaskTheAudioAndTheFinishAndEndsOnTaskFinished) {
    // The first list answers the run-task and the third the finish-task. Empty lists leave the
    // server silent.
    server.setScript({{Action::text(FakeTaskStream::started())}, {},
                      {Action::text(FakeTaskStream::result("Hi", 100, 900, QString("s1"))),
                       Action::text(FakeTaskStream::finished())},
                      {}});
    auto run = start(request(2000));
    drive(run);
    ASSERT_TRUE(run->succeeded()) << codeOf(run->error);

    ASSERT_EQ(server.connectionCount(), 1);
    const auto& connection = *server.last();
    // The handshake carries the bearer token and no header of the API client's.
    EXPECT_EQ(connection.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
    for (const char* absent : {"X-Client-ID", "X-Request-ID", "X-Platform"})
        EXPECT_FALSE(connection.header(absent).has_value()) << absent;
    EXPECT_EQ(connection.path, "/v1/stream");

    const auto messages = connection.messages();
    // Exactly two text messages: the run-task before the audio and the finish-task after it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["header"].toObject()["action"], "run-task");
    EXPECT_EQ(messages[0]["payload"].toObject()["input"].toObject()["attempt_id"], connection.taskID);
    // Compares the whole object, so an extra field in the finish-task would fail the test as well.
    EXPECT_EQ(messages[1], QJsonDocument::fromJson(R"({"header":{"task_id":")" + connection.taskID.toUtf8() +
                                                   R"(","action":"finish-task"}})").object());
    std::vector<std::size_t> packets;
    for (const QByteArray& binary : connection.binaries)
        packets.push_back(testing::framedPackets(binary).size());
    // Two seconds make two windows of 50 packets, and the flush adds one.
    EXPECT_EQ(packets, (std::vector<std::size_t>{50, 50, 1}));
    // The run can be over before the server has seen the socket close, so the close code is read
    // after this wait. 1000 is the normal WebSocket close.
    ASSERT_TRUE(spinUntil([&] { return connection.disconnected; }));
    EXPECT_EQ(connection.closeCode, 1000);

    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::started, Kind::captions, Kind::finished}));
    ASSERT_EQ(events[1].captions.size(), 1u);
    EXPECT_EQ(events[1].captions[0], (VideoCaptionUpdate{"s1", 100, 900, "Hi", std::nullopt}));

    EXPECT_EQ(loggedEvents(), (std::vector<std::string>{"stream.connecting", "stream.started", "stream.first_caption",
                                                        "stream.closed"}));
    const auto closed = logged().back().line;
    // The count is logged as text. One result message with one caption gives "1".
    EXPECT_EQ(closed["fields"].value("caption_updates", ""), "1") << closed.dump();
}

TEST_F(StreamTest, FailuresBeforeTheAcknowledgementEndTheAttemptWithTheirCodes) {
    // The code is what the caller gets, the reason is what the log line carries. A code sent by
    // the server reaches the caller unchanged, while the log has its own word for it:
    // INSUFFICIENT_POINTS is logged as quota_exhausted. A failure without a code ends just like a
    // missing acknowledgement.
    struct Case {
        const char* name;
        std::vector<Action> onRunTask;
        std::string code;
        std::string reason;
    };
    const Case cases[] = {
        {"no acknowledgement", {}, "request_failed", "stream_failed"},
        {"quota", {Action::text(FakeTaskStream::failed(QByteArray("INSUFFICIENT_POINTS")))}, "INSUFFICIENT_POINTS",
         "quota_exhausted"},
        {"no code", {Action::text(FakeTaskStream::failed(std::nullopt))}, "request_failed", "stream_failed"},
    };
    for (const Case& c : cases) {
        events.clear();
        // Moves the log start for each case, since the exact list of three lines below would
        // otherwise include those of the case before.
        logStart = api::testing::CloudTestEnvironment::instance().logLines().size();
        server.setScript({c.onRunTask, {}, {}, {}});
        auto run = start(request());
        drive(run);
        EXPECT_EQ(codeOf(run->error), c.code) << c.name;
        EXPECT_TRUE(events.empty()) << c.name;
        ASSERT_TRUE(spinUntil([&] { return server.last()->disconnected; })) << c.name;
        // 1001 marks an attempt that was given up, as opposed to the 1000 of a finished one.
        EXPECT_EQ(server.last()->closeCode, 1001) << c.name;
        // Audio must not leave before the server has acknowledged the task.
        EXPECT_TRUE(server.last()->binaries.empty()) << c.name;
        EXPECT_EQ(loggedEvents(), (std::vector<std::string>{"stream.connecting", "stream.failed", "stream.closed"}))
            << c.name;
        const auto entries = logged();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1].line["fields"].value("reason", ""), c.reason) << entries[1].line.dump();
    }
}

TEST_F(StreamTest, TheAcknowledgementWaitIsShownWhileItLastsAndEndsWithIt) {
    std::vector<std::optional<double>> shown;
    // The signal is taken without a value, so the getter is read at each change. This records the
    // wait as a caller would see it.
    QObject::connect(stream.get(), &VideoTranslationStream::acknowledgementWaitChanged, stream.get(),
                     [&] { shown.push_back(stream->acknowledgementWait()); });
    server.setScript({{}, {}, {}, {}});
    auto run = start(request());
    drive(run);
    EXPECT_EQ(codeOf(run->error), "request_failed");
    // At least the opening zero, one value on the way and the empty value at the end.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown.front(), 0.0);
    EXPECT_FALSE(shown.back()) << "the wait is over with the attempt";
    // The last entry is the empty one, so the one before it holds the furthest progress. It comes
    // close to 1 without reaching it.
    const std::optional<double> last = shown[shown.size() - 2];
    ASSERT_TRUE(last);
    EXPECT_GT(*last, 0.95);
    EXPECT_LT(*last, 1.0);
    // Stops short of the empty last entry, which must not be dereferenced. With five entries, i
    // runs from 1 to 3 and the value has to rise at each step.
    for (std::size_t i = 1; i + 1 < shown.size(); ++i)
        EXPECT_GT(*shown[i], *shown[i - 1]);

    // An acknowledged attempt ends its short wait as soon as the server answers.
    shown.clear();
    server.setScript({{Action::text(FakeTaskStream::started())}, {}, {Action::text(FakeTaskStream::finished())}, {}});
    auto answered = start(request(1000));
    drive(answered);
    ASSERT_TRUE(answered->succeeded()) << codeOf(answered->error);
    // The answer may come before any progress was shown, so an empty list is fine; if something
    // was shown, the last entry must have cleared it.
    EXPECT_TRUE(shown.empty() || !shown.back());
    EXPECT_FALSE(stream->acknowledgementWait());
}

TEST_F(StreamTest, APingOfAnotherTaskIsAnsweredAndItsResultIgnored) {
    // The ping and the result carry another task's ID and arrive ahead of the task-started, so
    // both are handled while the stream still waits for its acknowledgement.
    server.setScript({{Action::text(FakeTaskStream::ping("OTHER")),
                       Action::text(FakeTaskStream::result("ignored", 0, 100, std::nullopt, "OTHER")),
                       Action::text(FakeTaskStream::started())},
                      {},
                      {Action::text(FakeTaskStream::finished())},
                      {}});
    auto run = start(request(1000));
    drive(run);
    ASSERT_TRUE(run->succeeded()) << codeOf(run->error);
    const auto messages = server.last()->messages();
    // The pong comes second, straight after the run-task, so it was sent without waiting for the
    // acknowledgement.
    ASSERT_GE(messages.size(), 2u);
    const QJsonObject pong = messages[1]["header"].toObject();
    EXPECT_EQ(pong["event"], "pong");
    EXPECT_EQ(pong["attributes"].toObject()["echo_ts"], 1234);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::started, Kind::finished}));
    const auto names = loggedEvents();
    // The ignored result must not count as the first caption in the log either.
    EXPECT_EQ(std::count(names.begin(), names.end(), "stream.first_caption"), 0);
}

TEST_F(StreamTest, TaskFinishedWhileAudioIsSentEndsTheAttemptNormally) {
    FakeTaskStream::Script script{{Action::text(FakeTaskStream::started())}, {}, {}, {}};
    // Ties the task-finished to an audio message. The list for the finish-task stays empty, so
    // nothing else can end this task normally.
    script.onBinary[1] = {Action::text(FakeTaskStream::finished())};
    server.setScript(script);
    // A standing player holds the sender after 61 windows of 70, so the finish always lands mid-send.
    auto run = start(request(70'000));
    drive(run);
    ASSERT_TRUE(run->succeeded()) << codeOf(run->error);
    const auto& connection = *server.last();
    ASSERT_TRUE(spinUntil([&] { return connection.disconnected; }));
    EXPECT_EQ(connection.closeCode, 1000);
    // An upper bound and not an exact count, because more windows may leave before the stream has
    // read the task-finished.
    EXPECT_LE(connection.binaries.size(), 61u);
    EXPECT_EQ(connection.messages().size(), 1u); // no finish-task
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::started, Kind::finished}));
    EXPECT_EQ(loggedEvents(), (std::vector<std::string>{"stream.connecting", "stream.started", "stream.closed"}));
}

TEST_F(StreamTest, ASecondRunPreemptsTheFirstWhoseLateEndLeavesItAlone) {
    // Both connections get the same script, but the first attempt never sends a finish-task: its
    // sender is held back for the player, so it is still open when the second run starts.
    server.setScript({{Action::text(FakeTaskStream::started())}, {}, {Action::text(FakeTaskStream::finished())}, {}});
    // The first attempt sends 61 s ahead of a standing player, then waits.
    auto first = start(request(70'000));
    driveAck(first, 0);
    ASSERT_TRUE(spinUntil([&] { return server.last() && server.last()->binaries.size() >= 61 && clock.pendingTimers() > 0; },
                          std::chrono::seconds(60)));
    // Drops the started event of the first run. What is compared at the end then belongs to the
    // second, and a late event of the first would show up as an extra entry.
    events.clear();
    auto second = start(request(1000));
    driveAck(second, 1);
    ASSERT_TRUE(spinUntil([&] { return second->done; }, std::chrono::seconds(60)));
    // By the time the newer run is over the older one must have ended too, with an error.
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->succeeded());
    ASSERT_TRUE(second->succeeded()) << codeOf(second->error);

    ASSERT_EQ(server.connectionCount(), 2);
    const auto& older = *server.connections()[0];
    const auto& newer = *server.connections()[1];
    ASSERT_TRUE(spinUntil([&] { return older.disconnected && newer.disconnected; }));
    // The preempted connection closes as given up with 1001, and the newer one keeps its own
    // normal close.
    EXPECT_EQ(older.closeCode, 1001);
    EXPECT_EQ(newer.closeCode, 1000);
    EXPECT_EQ(newer.messages().size(), 2u); // run-task and finish-task: the newer attempt ran to its end
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::started, Kind::finished}));
}

TEST_F(StreamTest, TheFinishWaitEndsWithTheServersAnswerOrTheConnectionNotWithATimeLimit) {
    struct Case {
        const char* name;
        std::vector<Action> answer; // sent long after the finish-task
        bool succeeds;
        std::vector<Kind> kinds;
    };
    const std::vector<Case> cases = {
        {"late last caption and task-finished",
         {Action::text(FakeTaskStream::result("Last", 100, 900, QString("s9"))), Action::text(FakeTaskStream::finished())},
         true,
         {Kind::started, Kind::captions, Kind::finished}},
        {"connection closed by the server", {Action::close(1011)}, false, {Kind::started}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The finish-task gets no scripted answer. The test sends one by hand further down, once
        // the long wait has passed.
        server.setScript({{Action::text(FakeTaskStream::started())}, {}, {}, {}});
        auto run = start(request(1000));
        driveAck(run, nextConnection);
        // The second text message is the finish-task, so from here on the stream waits for the
        // server alone.
        ASSERT_TRUE(spinUntil([&] { return run->done || server.last()->messages().size() == 2; }));
        // The player may trail the sender by a minute and the server answers after the last audio it heard.
        clock.advance(10min);
        // Lets a time limit, if there were one, take effect before the run is checked to be still
        // open.
        async::testing::spinRounds(20);
        ASSERT_FALSE(run->done) << codeOf(run->error);
        for (const auto& action : c.answer)
            server.send(action);
        ASSERT_TRUE(spinUntil([&] { return run->done; }));
        if (c.succeeds) {
            EXPECT_TRUE(run->succeeded()) << codeOf(run->error);
        } else {
            // Which code a 1011 close leads to is left open. It must be an error, and must not
            // look like a cancel by the caller.
            EXPECT_NE(codeOf(run->error), "none");
            EXPECT_NE(codeOf(run->error), "cancelled");
        }
        EXPECT_EQ(kinds(), c.kinds);
        EXPECT_EQ(loggedEvents().back(), "stream.closed");
    }
}

TEST_F(StreamTest, ServerMessagesThatAreNotObjects) {
    struct Case {
        const char* name;
        QByteArray text;
        std::string outcome;
    };
    // The array is skipped and the attempt goes on. The other three texts, among them a bare
    // string that spells a valid event name, end it with an error.
    const Case cases[] = {
        {"array", "[1,2,3]", "none"},
        {"not JSON", "hello", "cannot_parse"},
        {"bare number", "42", "cannot_parse"},
        {"bare string", "\"task-started\"", "cannot_parse"},
    };
    for (const Case& c : cases) {
        // A good task-started follows the odd text, so an attempt that skips the text can still
        // run to its end.
        server.setScript({{Action::text(c.text), Action::text(FakeTaskStream::started())},
                          {},
                          {Action::text(FakeTaskStream::finished())},
                          {}});
        auto run = start(request(1000));
        drive(run);
        const std::string code = codeOf(run->error);
        if (c.outcome == "none") {
            EXPECT_EQ(code, "none") << c.name;
        } else {
            EXPECT_NE(code, "none") << c.name;
        }
        EXPECT_NE(code, "cancelled") << c.name;
    }
}

TEST_F(StreamTest, AnOversizeMessageIsRefused) {
    // Well-formed JSON with 5 MiB of padding, which leaves its size as the reason to refuse it.
    QByteArray huge = R"({"header":{"event":"x"},"payload":{"pad":")" + QByteArray(5 * 1024 * 1024, 'a') + R"("}})";
    server.setScript({{Action::text(huge), Action::text(FakeTaskStream::started())},
                      {},
                      {Action::text(FakeTaskStream::finished())},
                      {}});
    auto run = start(request(1000));
    drive(run);
    ASSERT_TRUE(run->error);
    EXPECT_NE(codeOf(run->error), "cancelled");
    // The task-started sent after the huge message must not get through, so not even a started
    // event is seen.
    EXPECT_TRUE(events.empty());
}

TEST_F(StreamTest, StopWhileWaitingForTheAcknowledgementCancels) {
    server.setScript({});
    auto run = start(request());
    // The run-task has arrived and a timer is pending, so the stop falls inside the
    // acknowledgement wait. The clock is never moved, which means the stop itself has to end that
    // wait.
    ASSERT_TRUE(spinUntil([&] { return server.last() && !server.last()->texts.empty() && clock.pendingTimers() > 0; }));
    stream->stop();
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    EXPECT_EQ(codeOf(run->error), "cancelled");
    ASSERT_TRUE(spinUntil([&] { return server.last()->disconnected; }));
    EXPECT_EQ(server.last()->closeCode, 1001);
    // A cancelled attempt is logged like a failed one, with stream.failed ahead of stream.closed.
    EXPECT_EQ(loggedEvents(), (std::vector<std::string>{"stream.connecting", "stream.failed", "stream.closed"}));
}

TEST_F(StreamTest, AStreamDestroyedMidAttemptEndsItAsCancelled) {
    server.setScript({{Action::text(FakeTaskStream::started())}, {}, {}, {}});
    auto waiting = start(request(70'000));
    driveAck(waiting, 0);
    // Sending 61 s ahead of a standing player, then waiting on the clock.
    ASSERT_TRUE(spinUntil([&] { return server.last()->binaries.size() >= 61 && clock.pendingTimers() > 0; },
                          std::chrono::seconds(60)));
    // The outcome is held by the test and outlives the stream, so the end of the run can still be
    // seen. As in the stop test, no clock step helps the waiting run along.
    stream.reset();
    ASSERT_TRUE(spinUntil([&] { return waiting->done; }));
    EXPECT_EQ(codeOf(waiting->error), "cancelled");
    ASSERT_TRUE(spinUntil([&] { return server.last()->disconnected; }));
    EXPECT_EQ(server.last()->closeCode, 1001);
}

TEST_F(StreamTest, AnInvalidRequestMakesNoSocketAndLogsNothing) {
    // Each change breaks one rule of an otherwise valid request. A position equal to the duration
    // is refused here, although the sender on its own ends such a run quietly and with success.
    std::vector<std::function<void(VideoStreamRequest&)>> breaks = {
        [](VideoStreamRequest& r) { r.url.setScheme("ws"); },
        [](VideoStreamRequest& r) { r.token.clear(); },
        [](VideoStreamRequest& r) { r.durationMs = 0; },
        [](VideoStreamRequest& r) { r.positionMs = r.durationMs; },
        [](VideoStreamRequest& r) { r.positionMs = -5; },
    };
    for (const auto& change : breaks) {
        VideoStreamRequest r = request();
        change(r);
        auto run = start(std::move(r));
        // No clock step is needed: the refusal comes before any waiting begins.
        ASSERT_TRUE(spinUntil([&] { return run->done; }));
        EXPECT_EQ(codeOf(run->error), "invalid_video_configuration");
    }
    // Gives a socket that was opened by mistake time to reach the server before the connections
    // are counted.
    async::testing::spinRounds(20);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(loggedEvents().empty());
}

} // namespace
} // namespace kivo::live
