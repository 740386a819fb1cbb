/*
 * Checks the JSON side of the live stream without opening a connection: the start and finish
 * messages, request validation, replies to pings, the reading of captions and the mapping of
 * failure codes. Outgoing messages are compared as JSON objects, while incoming ones are written
 * as text and go through parse. Most tests run a table of cases and print the case on failure.
 * They share no state; request() builds a new valid request on every call, which the cases then
 * alter.
 */
#include "app/live-video/VideoStreamProtocol.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <limits>

namespace kivo::live {
namespace {

// Malformed text, or text whose top level is not an object, comes out as an empty object without
// an error, so a typo in a literal shows up only as a failed comparison later.
QJsonObject parse(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// The valid baseline. Its position of 12345 ms lies inside the 90000 ms duration; without a target
// the stream only transcribes.
VideoStreamRequest request(std::optional<QString> target) {
    VideoStreamRequest r;
    r.url = QUrl("wss://stream.example.test/v1/live");
    r.token = "secret-token";
    r.source = "/tmp/video.mp4";
    r.clientID = "kivo-macos";
    r.sessionID = "s-1";
    // Written in lower case here, while the start message is expected to carry it in upper case.
    r.mediaID = *base::Uuid::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    r.sourceLanguage = "de";
    r.targetLanguage = std::move(target);
    r.durationMs = 90'000;
    r.positionMs = 12'345;
    r.attemptReason = "initial";
    return r;
}

TEST(RunTask, CarriesExactlyTheMembersOfTheTaskWithAndWithoutTarget) {
    struct Case {
        std::optional<QString> target;
        bool translated;
        QJsonArray targets;
    };
    // Without a target the language list is still sent, but empty, and translation is switched
    // off.
    for (const Case& c : {Case{std::nullopt, false, QJsonArray()}, Case{QString("en"), true, QJsonArray{"en"}}}) {
        // The message goes through its wire text, as the server reads it.
        const QJsonObject m = QJsonDocument::fromJson(encodeControlMessage(request(c.target).startMessage("ATTEMPT-1"))).object();
        const QJsonObject header = m["header"].toObject();
        // Comparing whole objects also fails on an extra member, which checks of single fields
        // would let through.
        EXPECT_EQ(header, (QJsonObject{{"task_id", "ATTEMPT-1"}, {"action", "run-task"}, {"streaming", "duplex"}}));
        const QJsonObject payload = m["payload"].toObject();
        // QJsonObject returns its keys sorted, hence the alphabetical list.
        EXPECT_EQ(payload.keys(), (QStringList{"input", "model", "parameters", "task"}));
        EXPECT_EQ(payload["task"], "video_translation");
        EXPECT_EQ(payload["model"], "gummy-realtime-v1");
        const QJsonObject parameters = payload["parameters"].toObject();
        EXPECT_EQ(parameters, (QJsonObject{{"format", "opus"},
                                           {"sample_rate", 16000},
                                           {"source_language", "de"},
                                           {"transcription_enabled", true},
                                           {"translation_enabled", c.translated},
                                           {"translation_target_languages", c.targets}}));
        const QJsonObject input = payload["input"].toObject();
        // The eight members are the ones checked one by one below, so together with the count
        // nothing else can slip in.
        EXPECT_EQ(input.size(), 8);
        EXPECT_EQ(input["client_id"], "kivo-macos");
        EXPECT_EQ(input["media_id"], "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
        EXPECT_EQ(input["usage_session_id"], "s-1");
        EXPECT_EQ(input["attempt_id"], "ATTEMPT-1");
        EXPECT_EQ(input["attempt_reason"], "initial");
        EXPECT_EQ(input["platform"], "linux");
        // Integers on the wire, not strings and not fractions.
        EXPECT_EQ(input["position"].toVariant().typeId(), QMetaType::LongLong);
        EXPECT_EQ(input["position"].toInteger(), 12345);
        EXPECT_EQ(input["video_duration_ms"].toInteger(), 90000);
        EXPECT_TRUE(encodeControlMessage(request(c.target).startMessage("A")).contains("\"video_duration_ms\":90000"));
    }
}

// The comparison covers the whole message, so adding even an empty payload would fail here.
TEST(RunTask, FinishTaskHasOnlyTheHeader) {
    EXPECT_EQ(finishMessage("A-1"), parse(R"({"header":{"task_id":"A-1","action":"finish-task"}})"));
}

TEST(RequestValidation, RefusesWhatTheStreamCannotRun) {
    struct Case {
        const char* name;
        std::function<void(VideoStreamRequest&)> change;
        bool valid;
    };
    // The first case is the control: it shows the baseline passes, so a refusal below comes from
    // that case's change. The position must stay below the duration: 89999 of 90000 is accepted,
    // 90000 is not.
    const Case cases[] = {
        {"as made", [](VideoStreamRequest&) {}, true},
        {"ws scheme", [](VideoStreamRequest& r) { r.url = QUrl("ws://stream.example.test/"); }, false},
        {"https scheme", [](VideoStreamRequest& r) { r.url = QUrl("https://stream.example.test/"); }, false},
        {"empty token", [](VideoStreamRequest& r) { r.token.clear(); }, false},
        {"zero duration", [](VideoStreamRequest& r) { r.durationMs = 0; r.positionMs = 0; }, false},
        {"position at the end", [](VideoStreamRequest& r) { r.positionMs = r.durationMs; }, false},
        {"negative position", [](VideoStreamRequest& r) { r.positionMs = -1; }, false},
        {"last millisecond", [](VideoStreamRequest& r) { r.positionMs = r.durationMs - 1; }, true},
    };
    for (const Case& c : cases) {
        // Built anew for each case so that changes do not pile up.
        VideoStreamRequest r = request(std::nullopt);
        c.change(r);
        EXPECT_EQ(r.isValid(), c.valid) << c.name;
    }
}

TEST(Pong, AnswersPingsOnlyAndCopiesTheEchoAsItCame) {
    // The 900 microseconds at the end show that the time is cut to milliseconds: ts must be
    // 1700000000123, where rounding would give 124.
    const auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'900));
    struct Case {
        const char* header;
        std::optional<const char*> attributes; // none: no pong
    };
    // The ts of the ping comes back with whatever JSON type it had, null included. If ts is absent
    // or the attributes are not an object, the pong goes out without echo_ts. The event must be
    // exactly the string "ping", so "PING" and 7 get no answer.
    const Case cases[] = {
        {R"({"event":"ping","attributes":{"ts":42}})", R"({"ts":1700000000123,"echo_ts":42})"},
        {R"({"event":"ping","attributes":{"ts":"t-9"}})", R"({"ts":1700000000123,"echo_ts":"t-9"})"},
        {R"({"event":"ping","attributes":{"ts":{"a":[1]}}})", R"({"ts":1700000000123,"echo_ts":{"a":[1]}})"},
        {R"({"event":"ping","attributes":{"ts":null}})", R"({"ts":1700000000123,"echo_ts":null})"},
        {R"({"event":"ping"})", R"({"ts":1700000000123})"},
        {R"({"event":"ping","attributes":[1]})", R"({"ts":1700000000123})"},
        {R"({"event":"PING"})", std::nullopt},
        {R"({"task_id":"x"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"event":7})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto pong = heartbeatResponse(parse(c.header), now);
        // Must be an ASSERT: past this point both optionals are dereferenced on the strength of
        // checking just one.
        ASSERT_EQ(pong.has_value(), c.attributes.has_value()) << c.header;
        if (!pong)
            continue;
        const QJsonObject expected{{"header", QJsonObject{{"event", "pong"}, {"attributes", parse(*c.attributes)}}},
                                   {"payload", QJsonObject()}};
        EXPECT_EQ(*pong, expected) << c.header;
        EXPECT_FALSE(pong->value("header").toObject().contains("task_id"));
    }
}

TEST(CaptionUpdates, ReadTheEntriesInOrderWithTheirIdsAndTimes) {
    // The %SEG% mark lets one message serve both with and without a segment id. The entries cover
    // sentence_end being absent, true and a string, and all of them are kept.
    const char* message = R"({"header":{"attributes":{%SEG%"checkpoint":3}},"payload":{"output":{
        "transcription":{"text":"Hi","begin_time":1000,"end_time":2500},
        "translation":{"text":"Hallo","begin_time":1000,"end_time":2500,"sentence_end":true},
        "translations":[{"text":"Salut","begin_time":1000,"end_time":2500},
                        {"text":"Ciao","begin_time":1000,"end_time":2500,"sentence_end":"no"}]}}})";
    std::string withSegment = message;
    // 5 is the length of the mark. The inserted text brings its own comma because another member
    // follows.
    withSegment.replace(withSegment.find("%SEG%"), 5, R"("kivo_segment_id":"s7",)");
    std::string without = message;
    without.replace(without.find("%SEG%"), 5, "");

    // The offset of 60000 ms is added to both times, so 1000 to 2500 becomes 61000 to 62500. The
    // order is transcription, translation, then the translations list.
    const auto updates = captionUpdates(parse(withSegment.c_str()), 60'000);
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0], (VideoCaptionUpdate{"s7", 61000, 62500, "Hi", std::nullopt}));
    EXPECT_EQ(updates[1], (VideoCaptionUpdate{"s7", 61000, 62500, std::nullopt, "Hallo"}));
    EXPECT_EQ(updates[2], (VideoCaptionUpdate{"s7", 61000, 62500, std::nullopt, "Salut"}));
    EXPECT_EQ(updates[3].translation, std::optional<std::string>("Ciao"));

    const auto generated = captionUpdates(parse(without.c_str()), 60'000);
    ASSERT_EQ(generated.size(), 4u);
    // Without a segment id, the id is made from the times after the offset was added, not from
    // those in the message.
    EXPECT_EQ(generated[0].id, "live-61000-62500");

    // A negative offset yields nothing, even though 1000 - 1 would still be a valid time.
    EXPECT_TRUE(captionUpdates(parse(withSegment.c_str()), -1).empty());
}

TEST(CaptionUpdates, SkipOnlyTheEntriesThatCannotBeCaptions) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* entry;
        std::int64_t offset;
        bool kept;
    };
    // Only a literal false in sentence_end drops an entry. Times must be whole numbers, not
    // negative, with the end after the begin. In the last two cases max - 10 plus 10 is exactly
    // max and fits, while 11 goes one past it.
    const Case cases[] = {
        {R"({"text":"a","begin_time":0,"end_time":1})", 0, true},
        {R"({"text":" ","begin_time":0,"end_time":1})", 0, true}, // whitespace is text here
        {R"({"text":"a","begin_time":0,"end_time":1,"sentence_end":false})", 0, false},
        {R"({"text":"","begin_time":0,"end_time":1})", 0, false},
        {R"({"text":7,"begin_time":0,"end_time":1})", 0, false},
        {R"({"text":"a","begin_time":0})", 0, false},
        {R"({"text":"a","begin_time":-1,"end_time":1})", 0, false},
        {R"({"text":"a","begin_time":5,"end_time":5})", 0, false},
        {R"({"text":"a","begin_time":0.5,"end_time":1})", 0, false},
        {R"({"text":"a","begin_time":"0","end_time":1})", 0, false},
        {R"({"text":"a","begin_time":0,"end_time":1e30})", 0, false},
        {R"({"text":"a","begin_time":0,"end_time":10})", max - 10, true},
        {R"({"text":"a","begin_time":0,"end_time":11})", max - 10, false}, // end + offset would overflow
    };
    for (const Case& c : cases) {
        // The tested entry is the transcription, followed by a good translation, so each case also
        // shows that a bad entry does not take its neighbour with it.
        const std::string text = std::string(R"({"payload":{"output":{"transcription":)") + c.entry +
                                 R"(,"translation":{"text":"ok","begin_time":1,"end_time":2}}}})";
        const auto updates = captionUpdates(parse(text.c_str()), c.offset);
        // The sibling entry is always kept when the offset leaves it room.
        const std::size_t sibling = c.offset <= max - 2 ? 1 : 0;
        EXPECT_EQ(updates.size(), (c.kept ? 1u : 0u) + sibling) << c.entry;
        if (c.kept && !updates.empty()) {
            // The sibling is a translation, so an original in first place proves that the tested
            // entry itself was kept.
            EXPECT_TRUE(updates[0].original.has_value()) << c.entry;
        }
    }
    // Containers of the wrong shape, such as a list where an object belongs or the reverse, are
    // passed over without throwing.
    EXPECT_TRUE(captionUpdates(parse(R"({"payload":{"output":{"transcription":[1],"translations":{"text":"a"}}}})"), 0).empty());
    EXPECT_TRUE(captionUpdates(parse(R"({"payload":[],"header":"x"})"), 0).empty());
}

TEST(StreamFailure, NormalisesTheDiagnosticCodeButKeepsTheRawOne) {
    // Two different quota codes end up as one. Matching minds the case, so PRO_REQUIRED is not
    // pro_required, and codes without a mapping become stream_failed.
    const std::pair<const char*, const char*> cases[] = {
        {"invalid_video_configuration", "invalid_video_configuration"},
        {"INSUFFICIENT_POINTS", "quota_exhausted"},
        {"kivo_quota_exhausted", "quota_exhausted"},
        {"pro_required", "pro_required"},
        {"PRO_REQUIRED", "stream_failed"},
        {"request_failed", "stream_failed"},
        {"server_exploded", "stream_failed"},
    };
    for (const auto& [raw, normalised] : cases) {
        const VideoStreamFailure failure(raw);
        // The raw code must survive unchanged even where the diagnostic one is replaced.
        EXPECT_EQ(failure.code(), raw);
        EXPECT_EQ(failure.diagnosticCode().view(), normalised) << raw;
    }
}

} // namespace
} // namespace kivo::live
