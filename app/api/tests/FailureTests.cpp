/*
 * Checks how a failure code turns into the text a user sees and the code a log gets, and how cloud
 * replies decode into envelopes. A table runs one check over the known codes and some near misses.
 * The envelope tests then cover which parts may be absent, which decoding error a malformed reply
 * gives, and the payload type that accepts whatever it is given.
 */
#include "app/api/KivoCoding.h"
#include "app/api/KivoEnvelope.h"
#include "app/api/KivoFailure.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::api {
namespace {

// One row: the code a failure is made with, the text shown to the user, and the code allowed into
// logs.
struct MessageCase {
    std::string code;
    std::string message;
    std::string logged;
};

class FailureMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(FailureMessages, CodeGivesItsMessageAndDiagnosticCode) {
    const MessageCase& c = GetParam();
    // The status 418 leaves the message to the code. With 429 an unknown code would get the rate
    // limit text instead of the default one.
    const KivoFailure failure(c.code, 418);
    EXPECT_EQ(failure.code(), c.code);
    EXPECT_EQ(failure.status(), 418);
    EXPECT_EQ(failure.userMessage().toStdString(), c.message);
    // what() carries the user's text, not the code, so code that needs to branch has to use
    // code().
    EXPECT_EQ(std::string(failure.what()), c.message);
    EXPECT_EQ(failure.diagnosticCode().view(), c.logged);
}

const std::string fallback = "The request could not be completed. Please try again.";

// The message and the logged code are chosen separately. "rate_limited" has a message of its own
// but is logged as "request_failed", while "pro_required" is logged as itself. A new code
// therefore needs a decision on both columns.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMessages,
    testing::Values(
        MessageCase{"invalid_subtitles", "Add subtitles before exporting.", "request_failed"},
        MessageCase{"pro_required", "This needs a Pro membership. Upgrade your account to continue.", "pro_required"},
        MessageCase{"rate_limited", "Too many requests right now. Please wait a moment and try again.",
                    "request_failed"},
        MessageCase{"job_not_found", "The cloud no longer has this subtitle task. You can create subtitles again.",
                    "request_failed"},
        MessageCase{"kivo_access_unavailable", "Translation is temporarily unavailable. Please try again later.",
                    "request_failed"},
        MessageCase{"kivo_quota_exhausted", "There is not enough translation time for this video.",
                    "kivo_quota_exhausted"},
        MessageCase{"sign_in_required", "Please sign in again.", "sign_in_required"},
        MessageCase{"account_changed", "Please sign in again.", "account_changed"},
        MessageCase{"upload_expired", "The upload expired. Please try again.", "upload_expired"},
        MessageCase{"result_expired", "The cloud result has expired. You can generate subtitles again.",
                    "request_failed"},
        MessageCase{"job_cancelled", "The task was cancelled. Any completed subtitles remain available.",
                    "request_failed"},
        MessageCase{"invalid_media", "This video could not be read.", "invalid_media"},
        MessageCase{"captions_unavailable", "This page has no readable subtitles. Try audio translation instead.",
                    "request_failed"},
        MessageCase{"browser_start_timeout", "Translation did not start. Please try again.", "request_failed"},
        MessageCase{"browser_session_active", "A browser translation is already active on your account.",
                    "request_failed"},
        MessageCase{"configuration_missing", "This service is not configured yet.", "configuration_missing"},
        MessageCase{"subtitle_edit_conflict", "Subtitles changed elsewhere. Reopen the editor to continue.",
                    "request_failed"},
        MessageCase{"storage_failed", "Your changes could not be saved.", "storage_failed"},
        // Codes compare exactly: case variants and near misses share the default message.
        MessageCase{"SIGN_IN_REQUIRED", fallback, "request_failed"},
        MessageCase{"Sign_In_Required", fallback, "request_failed"},
        MessageCase{"storage_failed ", fallback, "request_failed"},
        MessageCase{"request_failed", fallback, "request_failed"},
        MessageCase{"", fallback, "request_failed"},
        MessageCase{"SESSION_REVOKED", fallback, "request_failed"}));

// An odd code is kept as given by code(), even though the message and the logged code fall back to
// defaults for codes they do not know.
TEST(KivoFailure, KeepsTheCodeAsGivenAndComparesCodeAndStatus) {
    const KivoFailure odd("Not A snake_case Code!", 0);
    EXPECT_EQ(odd.code(), "Not A snake_case Code!");
    EXPECT_EQ(KivoFailure("sign_in_required", 401), KivoFailure("sign_in_required", 401));
    EXPECT_FALSE(KivoFailure("sign_in_required", 401) == KivoFailure("sign_in_required", 0));
    EXPECT_FALSE(KivoFailure("sign_in_required", 401) == KivoFailure("account_changed", 401));
    // The status plays no part in the message, except that too many requests read as such.
    EXPECT_EQ(KivoFailure("upload_expired", 0).userMessage(), KivoFailure("upload_expired", 503).userMessage());
    // "slow_down" has no text of its own; the status 429 gives it the text of "rate_limited", in
    // userMessage() and in what() alike.
    EXPECT_EQ(KivoFailure("slow_down", 429).userMessage(), KivoFailure("rate_limited", 0).userMessage());
    EXPECT_EQ(std::string(KivoFailure("slow_down", 429).what()), KivoFailure("rate_limited", 0).what());
}

// Handlers for either base must see the code, one for logging and one for general errors.
// "invalid_media" is a code that is logged as itself, so both give the same text.
TEST(KivoFailure, IsThrownAsBaseErrorAndDiagnosticError) {
    try {
        throw KivoFailure("invalid_media", 0);
    } catch (const diagnostics::DiagnosticError& error) {
        EXPECT_EQ(error.diagnosticCode().view(), "invalid_media");
    }
    try {
        throw KivoFailure("invalid_media", 0);
    } catch (const base::Error& error) {
        EXPECT_EQ(error.code(), "invalid_media");
    }
}

// Envelope decoding through the cloud decoder.
struct Payload {
    std::string name;
    std::int64_t count = 0;
    // The coder works from this list of JSON keys and member pointers. A field left out of it
    // would be neither read nor written. Both members here are required: a payload without "count"
    // is refused further down.
    static constexpr auto members() {
        return std::tuple{Member{"name", &Payload::name}, Member{"count", &Payload::count}};
    }
};

TEST(KivoEnvelope, DecodesCodeMessageAndOptionalPayload) {
    const auto decoder = KivoCoding::decoder();

    // The unknown member "trace" must not make decoding fail, so the cloud can add members.
    auto full = decoder.decode<KivoEnvelope<Payload>>(
        R"({"code":0,"msg":"ok","data":{"name":"a","count":3},"trace":"ignored"})");
    EXPECT_EQ(full.code, 0);
    EXPECT_EQ(full.msg, "ok");
    ASSERT_TRUE(full.data);
    EXPECT_EQ(full.data->name, "a");
    EXPECT_EQ(full.data->count, 3);

    // A null payload and an absent one both leave `data` empty; the empty message is still a valid
    // text.
    for (const char* text : {R"({"code":0,"msg":"","data":null})", R"({"code":0,"msg":""})"}) {
        const auto empty = decoder.decode<KivoEnvelope<Payload>>(std::string_view(text));
        EXPECT_EQ(empty.msg, "");
        EXPECT_FALSE(empty.data) << text;
    }

    // A non-zero code is no decoding error. The envelope only carries it, and turning it into a
    // failure is left to the caller.
    const auto failed = decoder.decode<KivoEnvelope<Payload>>(R"({"code":1,"msg":"pro_required"})");
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.msg, "pro_required");
}

// The error code tells the kinds of damage apart: an absent member is key_not_found, a null one
// value_not_found, and a wrong JSON type type_mismatch. 0.5 has the right type, a number, but does
// not fit an integer, so it is data_corrupted, like text that is not JSON.
TEST(KivoEnvelope, RefusesMalformedEnvelopes) {
    const auto decoder = KivoCoding::decoder();
    struct Case {
        const char* json;
        const char* code;
    };
    for (const Case& c : {
             Case{R"({"code":0,"data":{"name":"a","count":1}})", "key_not_found"},  // no msg
             Case{R"({"msg":"ok"})", "key_not_found"},                               // no code
             Case{R"({"code":"0","msg":"ok"})", "type_mismatch"},                    // code as text
             Case{R"({"code":0.5,"msg":"ok"})", "data_corrupted"},                   // code with a fraction
             Case{R"({"code":0,"msg":7})", "type_mismatch"},                         // msg as number
             Case{R"({"code":0,"msg":null})", "value_not_found"},                    // msg null
             Case{R"({"code":0,"msg":"ok","data":{"name":"a"}})", "key_not_found"},  // payload incomplete
             Case{R"({"code":0,"msg":"ok","data":[1]})", "type_mismatch"},           // payload not an object
             Case{R"([{"code":0,"msg":"ok"}])", "type_mismatch"},                    // not an object
             Case{R"({"code":0,"msg":"ok")", "data_corrupted"},                      // not JSON
         }) {
        try {
            (void)decoder.decode<KivoEnvelope<Payload>>(std::string_view(c.json));
            // Reached only when decoding did not throw; the loop then goes on to the remaining
            // cases.
            ADD_FAILURE() << "decoded: " << c.json;
        } catch (const KivoDecodingError& error) {
            EXPECT_EQ(error.code(), c.code) << c.json;
        }
    }
}

// Callers use this type when they do not care about the payload, so an object, a list, null, a
// text or a number must all pass.
TEST(EmptyResponse, DecodesFromAnythingAndWritesAnEmptyObject) {
    const auto decoder = KivoCoding::decoder();
    for (const char* text : {R"({"a":1,"b":[null]})", "[1,2]", "null", "{}", "\"text\"", "12"})
        EXPECT_NO_THROW((void)decoder.decode<EmptyResponse>(std::string_view(text))) << text;

    const auto envelope = decoder.decode<KivoEnvelope<EmptyResponse>>(R"({"code":0,"msg":"","data":[]})");
    // Even an empty list counts as a payload that is present.
    EXPECT_TRUE(envelope.data.has_value());
    EXPECT_EQ(KivoCoding::encoder().text(EmptyResponse{}), "{}");
    EXPECT_EQ(PlainCoding::encode(EmptyResponse{}), Json::object());
}

} // namespace
} // namespace kivo::api
