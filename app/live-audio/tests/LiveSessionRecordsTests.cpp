/*
 * Checks how the replies behind a live audio session turn from JSON text into records. The tests
 * feed text to the shared KivoCoding decoder, and most session cases start from one valid reply
 * and alter a single member, so a refusal can be traced to that member. A session is accepted
 * whole or refused with KivoDecodingError, while a status may lack its error code.
 */
#include "app/live-audio/LiveSessionRecords.h"

#include <app/api/KivoCoding.h>

#include <gtest/gtest.h>

#include <string>

namespace kivo::live_audio {
namespace {

const char* const fullSession = R"({"id":"s-1","agora_app_id":"app","agora_token":"tok","channel_name":"ch",)"
                                R"("uid":42,"rtm_token":"rtok","rtm_user_id":"ru","rtm_channel":"rc"})";

MacLiveSession decodeSession(const std::string& text) {
    return api::KivoCoding::decoder().decode<MacLiveSession>(text);
}

Status decodeStatus(const std::string& text) { return api::KivoCoding::decoder().decode<Status>(text); }

// The reply with one member replaced (or removed when `value` is empty).
std::string sessionWith(const std::string& key, const std::string& value) {
    // `value` is JSON text, not a plain string, so a string member needs its own quotes: "\"42\""
    // gives a string, "null" gives null. The reply is parsed anew on each call, so no change leaks
    // into the next case.
    auto json = api::Json::parse(fullSession);
    if (value.empty())
        json.erase(key);
    else
        json[key] = api::Json::parse(value);
    return json.dump();
}

TEST(MacLiveSessionDecoding, ReadsEveryMemberFromSnakeCaseKeysAndDropsUnknownOnes) {
    auto json = api::Json::parse(fullSession);
    json["extra"] = {{"nested", true}};
    // 12884901888 is three times 2^32, so its low 32 bits are all zero and a uid cut to 32 bits
    // would read as 0.
    json["uid"] = 4294967296ull * 3;
    const MacLiveSession session = decodeSession(json.dump());
    EXPECT_EQ(session.id, "s-1");
    EXPECT_EQ(session.agoraAppId, "app");
    EXPECT_EQ(session.agoraToken, "tok");
    EXPECT_EQ(session.channelName, "ch");
    EXPECT_EQ(session.uid, 4294967296ull * 3); // wider than 32 bits
    EXPECT_EQ(session.rtmToken, "rtok");
    EXPECT_EQ(session.rtmUserId, "ru");
    EXPECT_EQ(session.rtmChannel, "rc");
}

TEST(MacLiveSessionDecoding, UidTakesTheWholeUnsignedRange) {
    EXPECT_EQ(decodeSession(sessionWith("uid", "18446744073709551615")).uid, 18446744073709551615ull);
    EXPECT_EQ(decodeSession(sessionWith("uid", "0")).uid, 0u);
    // A number written with a fraction part passes when its value is whole; 4.5 is refused in the
    // next test.
    EXPECT_EQ(decodeSession(sessionWith("uid", "7.0")).uid, 7u);
}

TEST(MacLiveSessionDecoding, RefusesAnyMissingNullOrMistypedMemberAsAWhole) {
    struct Case {
        const char* key;
        const char* value; // empty: the key is missing
    };
    // The uid rows cover wrong types, a negative, a fraction and 1e20, which lies above the 64-bit
    // maximum of about 1.8e19.
    const Case cases[] = {
        {"rtm_channel", ""},     {"id", ""},          {"uid", ""},          {"agora_token", "null"},
        {"uid", "\"42\""},       {"uid", "-1"},       {"uid", "4.5"},       {"uid", "true"},
        {"uid", "1e20"},         {"channel_name", "7"}, {"rtm_user_id", "[]"}, {"agora_app_id", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_THROW(decodeSession(sessionWith(c.key, c.value)), api::KivoDecodingError);
    }
    EXPECT_THROW(decodeSession("[]"), api::KivoDecodingError);
}

TEST(StatusDecoding, ErrorCodeIsOptionalAndStatusRequired) {
    // The parentheses around Status{...} keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(decodeStatus(R"({"status":"running"})"), (Status{"running", std::nullopt}));
    EXPECT_EQ(decodeStatus(R"({"status":"failed","error_code":null})"), (Status{"failed", std::nullopt}));
    EXPECT_EQ(decodeStatus(R"({"status":"failed","error_code":"kivo_quota_exhausted","x":1})"),
              (Status{"failed", std::string("kivo_quota_exhausted")}));
    EXPECT_THROW(decodeStatus(R"({"error_code":"x"})"), api::KivoDecodingError);
    EXPECT_THROW(decodeStatus(R"({"status":null})"), api::KivoDecodingError);
    EXPECT_THROW(decodeStatus(R"({"status":3})"), api::KivoDecodingError);
    EXPECT_THROW(decodeStatus(R"({"status":"failed","error_code":5})"), api::KivoDecodingError);
}

TEST(StatusDecoding, OnlyFailedCancelledAndCompletedAreTerminal) {
    for (const char* terminal : {"failed", "cancelled", "completed"})
        EXPECT_TRUE((Status{terminal, std::nullopt}).isTerminal()) << terminal;
    // Matching is exact, so "Completed" with a capital is not terminal, and neither is an empty or
    // unknown status.
    for (const char* running : {"running", "starting", "Completed", "", "something-new"})
        EXPECT_FALSE((Status{running, std::nullopt}).isTerminal()) << running;
}

} // namespace
} // namespace kivo::live_audio
