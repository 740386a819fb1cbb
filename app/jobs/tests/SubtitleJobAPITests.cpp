/*
 * Compares the JSON bodies and URL paths built by the static functions of SubtitleJobAPI with
 * fixed expected values, with no request sent. The expected text is parsed before the comparison,
 * so its line breaks and indentation do not matter, while values, nulls and the order of array
 * elements do. The path test covers how a job id is kept from changing the route.
 */
#include "app/jobs/SubtitleJobAPI.h"

#include <gtest/gtest.h>

namespace kivo::jobs {
namespace {

using api::Json;

TEST(SubtitleJobBodies, AreWrittenExactlyAsTheServiceExpects) {
    // Both ids are parsed from lower case but expected in upper case, so the cases also pin the
    // letter case sent to the service.
    const auto jobRequest = *base::Uuid::parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
    const auto project = *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    JobCreation transcription{jobRequest, project, "en", std::nullopt, 61'000, 4096, std::string(64, 'a')};
    JobCreation translation = transcription;
    translation.targetLanguage = "de";

    struct Case {
        const char* name;
        Json body;
        const char* expected;
    };
    // The parts are out of number order and mix quoted and bare ETags. The completion body must
    // repeat 3, 1, 2 with the quotes untouched, and the third value of a part does not appear in
    // it.
    const std::vector<api::UploadedPart> serverOrder{{3, "\"c3\"", 10}, {1, "\"a1\"", std::nullopt}, {2, "b2", 5}};
    const Case cases[] = {
        {"creation without target", SubtitleJobAPI::creationBody(transcription),
         R"({"idempotency_key":"A3BB189E-8BF9-3888-9912-ACE4E6543002",
             "client_project_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","source_language":"en",
             "target_language":null,"estimated_duration_ms":61000,"audio_bytes":4096,
             "audio_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","filename":"audio.ogg"})"},
        {"creation with target", SubtitleJobAPI::creationBody(translation),
         R"({"idempotency_key":"A3BB189E-8BF9-3888-9912-ACE4E6543002",
             "client_project_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","source_language":"en",
             "target_language":"de","estimated_duration_ms":61000,"audio_bytes":4096,
             "audio_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","filename":"audio.ogg"})"},
        {"part URLs", SubtitleJobAPI::partURLsBody(4, {3, 4}), R"({"generation":4,"part_numbers":[3,4]})"},
        {"completion keeps the server's order and ETags, no hash gives empty text",
         SubtitleJobAPI::completionBody(2, serverOrder, std::nullopt),
         R"({"generation":2,"parts":[{"part_number":3,"etag":"\"c3\""},{"part_number":1,"etag":"\"a1\""},
             {"part_number":2,"etag":"b2"}],"audio_sha256":""})"},
        {"completion with hash", SubtitleJobAPI::completionBody(1, {}, std::string("ff")),
         R"({"generation":1,"parts":[],"audio_sha256":"ff"})"},
        {"retry", SubtitleJobAPI::retryBody(jobRequest), R"({"idempotency_key":"A3BB189E-8BF9-3888-9912-ACE4E6543002"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.body, Json::parse(c.expected)) << c.name;
}

TEST(SubtitleJobPaths, TheJobIdIsOneEncodedSegment) {
    EXPECT_EQ(SubtitleJobAPI::jobPath("job-1").encoded(), "kivo/subtitle-jobs/job-1");
    EXPECT_EQ((SubtitleJobAPI::jobPath("a/../b") / "upload").encoded(), "kivo/subtitle-jobs/a%2F..%2Fb/upload");
    // Dots are not percent-encoded, as the case above shows, so encoding could not stop ".." from
    // meaning the parent folder.
    EXPECT_FALSE(SubtitleJobAPI::jobPath("..").isValid());
    EXPECT_EQ((SubtitleJobAPI::jobPath("j") / "upload/parts").encoded(), "kivo/subtitle-jobs/j/upload/parts");
}

} // namespace
} // namespace kivo::jobs
