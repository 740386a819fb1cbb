/*
 * Pins the text form of an upload's identity, which travels as a task description and is parsed
 * again after a restart. One sample is written out and read back, then damaged in single ways that
 * each have to give no identity. The part file name is checked separately.
 */
#include "app/jobs/UploadTaskIdentity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kivo::jobs {
namespace {

// The project is given in lower case and the job contains a slash, so the written text shows how
// both are treated.
UploadTaskIdentity sample() {
    return {"user-1", *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), "job/7", 3, 2, "upload-3-2.part"};
}

TEST(UploadTaskIdentity, WritesSortedKeysWithUpperCaseProjectAndReadsBackEqual) {
    const auto identity = sample();
    const std::string text = identity.description();
    EXPECT_EQ(text, R"({"filename":"upload-3-2.part","generation":3,"job":"job/7","owner":"user-1","part":2,)"
                    R"("project":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    const auto read = UploadTaskIdentity::fromDescription(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, identity);
    // Equal identities have to hash alike, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<UploadTaskIdentity>()(*read), std::hash<UploadTaskIdentity>()(identity));
}

TEST(UploadTaskIdentity, AnythingButAllSixTypedKeysGivesNone) {
    const auto full = nlohmann::json::parse(sample().description());
    for (const char* key : {"owner", "project", "job", "generation", "part", "filename"}) {
        // A fresh copy each time, so exactly one key is missing.
        auto missing = full;
        missing.erase(key);
        EXPECT_FALSE(UploadTaskIdentity::fromDescription(missing.dump())) << key;
    }
    struct Case {
        const char* name;
        std::string text;
    };
    auto wrongType = full;
    // A number in quotes is refused, not converted.
    wrongType["part"] = "2";
    auto badProject = full;
    badProject["project"] = "not-a-uuid";
    const Case cases[] = {{"empty", ""},
                          {"not JSON", "upload-3-2.part"},
                          {"array", "[1,2]"},
                          {"part as text", wrongType.dump()},
                          {"project not a UUID", badProject.dump()}};
    for (const auto& c : cases)
        EXPECT_FALSE(UploadTaskIdentity::fromDescription(c.text)) << c.name;
}

TEST(UploadTaskIdentity, PartFileNameComesFromGenerationAndPart) {
    // Numbers are written without padding.
    EXPECT_EQ(partFileName(3, 2), "upload-3-2.part");
    EXPECT_EQ(partFileName(12, 104), "upload-12-104.part");
}

} // namespace
} // namespace kivo::jobs
