/*
 * Checks how the API records are read from and written to JSON, mostly by decoding literal bodies
 * through KivoCoding and comparing the typed members. Bodies that must be refused go through a
 * helper that compares the error code, so the kind of refusal is pinned as well as the refusal
 * itself. Several tests put the same record through PlainCoding too, whose keys are camelCase, to
 * hold the two key styles apart. The tests share no state and can run in any order.
 */
#include "app/api/Benefits.h"
#include "app/api/KivoCoding.h"
#include "app/api/LiveSession.h"
#include "app/api/SubtitleJob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kivo::api {
namespace {

// T appears only in the return type, so each caller has to name the record it wants.
template <typename T>
T wire(std::string_view text) {
    return KivoCoding::decoder().decode<T>(text);
}

// Passes only when decoding throws KivoDecodingError with exactly this code. An exception of
// another type is not caught here and leaves the helper, which fails the calling test.
template <typename T>
void expectWireFailure(std::string_view text, const char* code) {
    try {
        (void)wire<T>(text);
        // Reached only when decoding succeeded; without it, a body that should be refused but
        // decodes would pass unnoticed. The failure is non-fatal, so the remaining cases of the
        // test still run.
        ADD_FAILURE() << "decoded: " << text;
    } catch (const KivoDecodingError& error) {
        EXPECT_EQ(error.code(), code) << text;
    }
}

TEST(SubtitleJobRecord, DecodesRequiredAndOptionalMembers) {
    // Besides the known members, the body holds an unknown object, which must not stop the
    // decoding, and an explicit null for error_code, which reads as an empty optional.
    const auto job = wire<SubtitleJob>(
        R"({"id":"job-1","status":"processing","run_generation":3,"source_language":"en","target_language":"de",
            "duration_ms":61000,"progress":0.5,"upload":{"generation":2,"part_size":5242880,"part_count":4},
            "error_code":null,"retryable":true,"result_expires_at":"2024-05-01T12:00:00Z","result_expired":false,
            "unknown":{"x":1}})");
    EXPECT_EQ(job.id, "job-1");
    EXPECT_EQ(job.runGeneration, 3);
    EXPECT_EQ(job.sourceLanguage, "en");
    EXPECT_EQ(job.durationMs, 61000);
    EXPECT_EQ(job.progress, 0.5);
    ASSERT_TRUE(job.upload);
    // The positional order is generation, part size, part count.
    EXPECT_EQ(*job.upload, (UploadDescriptor{2, 5242880, 4}));
    EXPECT_FALSE(job.errorCode);
    EXPECT_EQ(job.retryable, true);
    EXPECT_EQ(job.resultExpiresAt, "2024-05-01T12:00:00Z");
    EXPECT_EQ(job.resultExpired, false);

    // upload is null while progress and error_code are absent; both forms give an empty optional.
    const auto minimal = wire<SubtitleJob>(R"({"id":"j","status":"queued","run_generation":1,"upload":null})");
    EXPECT_FALSE(minimal.progress);
    EXPECT_FALSE(minimal.upload);
    EXPECT_FALSE(minimal.errorCode);
    // camelCase keys pass the decoder unchanged.
    EXPECT_EQ(wire<SubtitleJob>(R"({"id":"j","status":"queued","runGeneration":9})").runGeneration, 9);
}

TEST(SubtitleJobRecord, RefusesIncompleteJobs) {
    // The first three cases separate a missing key, a key holding null and a value of the wrong
    // JSON type. The string "1" is not converted to a number.
    expectWireFailure<SubtitleJob>(R"({"id":"j","status":"queued"})", "key_not_found");
    expectWireFailure<SubtitleJob>(R"({"id":"j","status":"queued","run_generation":null})", "value_not_found");
    expectWireFailure<SubtitleJob>(R"({"id":"j","status":"queued","run_generation":"1"})", "type_mismatch");
    // upload may be left out, but once it is an object its own members are required; part_count is
    // missing here.
    expectWireFailure<SubtitleJob>(
        R"({"id":"j","status":"queued","run_generation":1,"upload":{"generation":1,"part_size":5}})", "key_not_found");
    // An optional member with the wrong type is refused rather than treated as absent.
    expectWireFailure<SubtitleJob>(R"({"id":"j","status":"queued","run_generation":1,"progress":"half"})",
                                   "type_mismatch");
}

TEST(SubtitleJobRecord, TerminalStatesAndLabels) {
    struct Case {
        const char* status;
        bool terminal;
        const char* label;
    };
    // Both answers come from the exact status text. "Completed" with a capital and "canceled" with
    // one l therefore count as unknown, and an unknown status is not terminal and is labelled
    // "other".
    for (const Case& c : {
             Case{"uploading", false, "uploading"},
             Case{"validating", false, "validating"},
             Case{"queued", false, "queued"},
             Case{"processing", false, "processing"},
             Case{"completed", true, "completed"},
             Case{"partially_completed", true, "partially_completed"},
             Case{"failed", true, "failed"},
             Case{"cancelled", true, "cancelled"},
             Case{"Completed", false, "other"},
             Case{"canceled", false, "other"},
             Case{"archived", false, "other"},
             Case{"", false, "other"},
         }) {
        SubtitleJob job;
        job.status = c.status;
        EXPECT_EQ(job.isTerminal(), c.terminal) << c.status;
        EXPECT_EQ(job.statusLabel().view(), c.label) << c.status;
    }
}

TEST(SubtitleJobRecord, BothCodingsRoundTrip) {
    SubtitleJob job;
    job.id = "j";
    job.status = "failed";
    job.runGeneration = 4;
    job.errorCode = "invalid_media";
    job.resultExpiresAt = "2024-05-01T12:00:00Z";
    job.upload = UploadDescriptor{1, 10, 2};

    // Optionals that were never set, such as progress, leave no key at all instead of a null. Keys
    // come out in alphabetical order, so the whole text can be compared.
    const Json plain = PlainCoding::encode(job);
    EXPECT_EQ(plain.dump(),
              R"({"errorCode":"invalid_media","id":"j","resultExpiresAt":"2024-05-01T12:00:00Z","runGeneration":4,)"
              R"("status":"failed","upload":{"generation":1,"partCount":2,"partSize":10}})");
    EXPECT_EQ(PlainCoding::decode<SubtitleJob>(plain), job);

    const Json snake = KivoCoding::encoder().encode(job);
    // Key conversion also reaches nested objects: partCount inside upload becomes part_count.
    EXPECT_TRUE(snake.contains("run_generation"));
    EXPECT_TRUE(snake["upload"].contains("part_count"));
    EXPECT_EQ(KivoCoding::decoder().decodeValue<SubtitleJob>(snake), job);
    // The project record's coder does not read the service's snake_case keys.
    EXPECT_THROW((void)PlainCoding::decode<SubtitleJob>(snake), KivoDecodingError);
}

TEST(UploadRecords, PartsStatusAndArtifacts) {
    // The trailing underscore is needed because signed is a C++ keyword.
    const auto signed_ = wire<SignedParts>(
        R"({"parts":[{"part_number":1,"url":"HTTPS://storage.example/p1?X-Sig=a%2Fb","expires_at":"later"}]})");
    ASSERT_EQ(signed_.parts.size(), 1u);
    // The URL keeps the text as sent, scheme case included.
    EXPECT_EQ(signed_.parts[0].url.text, "HTTPS://storage.example/p1?X-Sig=a%2Fb");
    // The expiry stays plain text and is not parsed as a date here, so even "later" decodes.
    EXPECT_EQ(signed_.parts[0].expiresAt, "later");
    // URLs are checked while decoding. This one has a space in its host and a malformed percent
    // escape; the empty one below is refused with the same code.
    expectWireFailure<SignedParts>(R"({"parts":[{"part_number":1,"url":"http://exa mple/%zz","expires_at":"x"}]})",
                                   "data_corrupted");
    expectWireFailure<SignedParts>(R"({"parts":[{"part_number":1,"url":"","expires_at":"x"}]})", "data_corrupted");
    // A missing list is an error, not an empty list.
    expectWireFailure<SignedParts>(R"({})", "key_not_found");

    // The body uses partNumber, yet the encoder writes part_number back. The etag's quotation
    // marks belong to its value and survive both directions, and the absent size is left out of
    // the output.
    const auto status = wire<UploadStatus>(R"({"generation":2,"parts":[{"partNumber":1,"etag":"\"e1\""}]})");
    ASSERT_EQ(status.parts.size(), 1u);
    EXPECT_FALSE(status.parts[0].size);
    EXPECT_EQ(KivoCoding::encoder().text(status.parts[0]), R"({"etag":"\"e1\"","part_number":1})");
    EXPECT_EQ(PlainCoding::encode(UploadedPart{3, "e", 9}).dump(), R"({"etag":"e","partNumber":3,"size":9})");

    const auto artifacts = wire<Artifacts>(R"({"artifacts":[{"kind":"subtitles","url":"https://cdn.example/r.json"}]})");
    ASSERT_EQ(artifacts.artifacts.size(), 1u);
    EXPECT_FALSE(artifacts.artifacts[0].sha256);
    // Unlike sha256, the url of an artifact is required.
    expectWireFailure<Artifacts>(R"({"artifacts":[{"kind":"subtitles"}]})", "key_not_found");
}

TEST(SubtitleJobResultRecord, SegmentsAreSnakeCaseCues) {
    const auto result = wire<SubtitleJobResult>(
        R"({"segments":[{"id":"c1","start_ms":0,"end_ms":1500,"original":"Hallo","translation":"Hello"}]})");
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].endMs, 1500);
    EXPECT_EQ(result.segments[0].translation, "Hello");
    // An empty list is a valid result, whereas a body without segments is refused.
    EXPECT_TRUE(wire<SubtitleJobResult>(R"({"segments":[]})").segments.empty());
    expectWireFailure<SubtitleJobResult>(R"({})", "key_not_found");
    // An incomplete cue reports data_corrupted, while an incomplete artifact or upload reports
    // key_not_found. Code that compares error codes has to expect both.
    expectWireFailure<SubtitleJobResult>(R"({"segments":[{"id":"c1","start_ms":0}]})", "data_corrupted");
    EXPECT_EQ(KivoCoding::encoder().text(result),
              R"({"segments":[{"end_ms":1500,"id":"c1","original":"Hallo","start_ms":0,"translation":"Hello"}]})");
}

TEST(BenefitsRecord, RequiredMembersAndAbsentOptionals) {
    const auto benefits =
        wire<Benefits>(R"({"is_pro":true,"available_ms":1000,"reserved_ms":10,"consumed_ms":5,"bonus_available_ms":7,
                           "admission_state":"open","period_end":"2024-06-01T00:00:00Z"})");
    EXPECT_TRUE(benefits.isPro);
    EXPECT_EQ(benefits.availableMs, 1000);
    EXPECT_EQ(benefits.bonusAvailableMs, 7);
    EXPECT_FALSE(benefits.canStart.has_value()); // absent is not false
    EXPECT_EQ(benefits.periodEnd, "2024-06-01T00:00:00Z");
    // The optional is compared with false because EXPECT_FALSE on it would test whether a value is
    // present, and here one is.
    EXPECT_EQ(wire<Benefits>(R"({"is_pro":false,"available_ms":0,"reserved_ms":0,"consumed_ms":0,"can_start":false})")
                  .canStart,
              false);
    // is_pro is missing from the first body and consumed_ms from the second.
    expectWireFailure<Benefits>(R"({"available_ms":1,"reserved_ms":1,"consumed_ms":1})", "key_not_found");
    expectWireFailure<Benefits>(R"({"is_pro":true,"available_ms":1,"reserved_ms":1})", "key_not_found");
}

TEST(MembershipDetailsRecord, ExpirationDate) {
    using namespace std::chrono;
    struct Case {
        const char* json;
        std::optional<system_clock::time_point> expected;
    };
    // level_end_time counts seconds from the Unix epoch. Zero, negative, null and absent values
    // all mean no date, so 1 is the smallest value here that gives one. 1735689600 is 20089 days
    // of 86400 seconds, which is midnight UTC on 1 January 2025.
    for (const Case& c : {
             Case{R"({"level_end_time":0})", std::nullopt},
             Case{R"({"level_end_time":-5})", std::nullopt},
             Case{R"({})", std::nullopt},
             Case{R"({"level_end_time":null,"level":3})", std::nullopt},
             Case{R"({"level_end_time":1})", system_clock::time_point(seconds(1))},
             Case{R"({"level_end_time":1735689600})", sys_days{2025y / January / 1}},
         })
        EXPECT_EQ(wire<MembershipDetails>(c.json).expirationDate(), c.expected) << c.json;
}

TEST(LiveSessionRecord, DecodesSessionsAndCoverage) {
    const auto minimal = wire<LiveSession>(R"({"id":"s1","run_generation":2})");
    EXPECT_EQ(minimal.id, "s1");
    EXPECT_FALSE(minimal.streamUrl);
    EXPECT_FALSE(minimal.segments);
    EXPECT_FALSE(minimal.coverageRanges);
    expectWireFailure<LiveSession>(R"({"id":"s1"})", "key_not_found");
    // stream_url may be absent, but a malformed one fails the whole session instead of being
    // dropped.
    expectWireFailure<LiveSession>(R"({"id":"s1","run_generation":2,"stream_url":"wss://bad host/"})",
                                   "data_corrupted");

    // Null and an empty list stay distinct: null leaves the optional empty, while [] gives a
    // present list with no ranges.
    EXPECT_FALSE(wire<LiveSession>(R"({"id":"s","run_generation":1,"coverage_ranges":null})").coverageRanges);
    const auto empty = wire<LiveSession>(R"({"id":"s","run_generation":1,"coverage_ranges":[]})");
    ASSERT_TRUE(empty.coverageRanges);
    EXPECT_TRUE(empty.coverageRanges->empty());

    const auto full = wire<LiveSession>(
        R"({"id":"s","stream_url":"wss://live.example/s","connection_token":"t","run_generation":1,"checkpoint":12,
            "segments":[{"id":"a","start_ms":1,"end_ms":2,"original":"o","translation":"t"}],
            "coverage_ranges":[{"start_ms":5000,"end_ms":1000}]})");
    ASSERT_TRUE(full.streamUrl);
    EXPECT_EQ(full.streamUrl->text, "wss://live.example/s");
    EXPECT_EQ(full.checkpoint, 12);
    ASSERT_EQ(full.segments->size(), 1u);
    // A backwards range decodes unchanged.
    EXPECT_EQ(full.coverageRanges->at(0), (MediaRange{5000, 1000}));
}

TEST(MediaRangeRecord, BothCodings) {
    const MediaRange range{10, 20};
    EXPECT_EQ(PlainCoding::encode(range).dump(), R"({"endMs":20,"startMs":10})");
    EXPECT_EQ(KivoCoding::encoder().text(range), R"({"end_ms":20,"start_ms":10})");
    EXPECT_EQ(PlainCoding::decode<MediaRange>(Json::parse(R"({"startMs":10,"endMs":20})")), range);
    // Both ends of a range are required; there is no default for a missing endMs.
    EXPECT_THROW((void)PlainCoding::decode<MediaRange>(Json::parse(R"({"startMs":10})")), KivoDecodingError);
}

} // namespace
} // namespace kivo::api
