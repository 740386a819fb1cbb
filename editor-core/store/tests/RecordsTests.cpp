/*
 * Pins down the JSON text of the store's record types in both directions. The writer tests compare
 * whole strings, so member order, nulls and escaping are all fixed; the reader tests feed in texts
 * and compare the start of the error message, or a marker when the text is accepted. Both go
 * through the free serialize functions, the from_json members and the functions that read metadata
 * writes. Limits on keys, versions and sizes are not applied at this level.
 */
#include "StoreTestSupport.h"

#include "editor_core/json/DecodingError.h"
#include "editor_core/model/Encode.h"
#include "editor_core/store/Records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace editor_core::store {
namespace {

using ::testing::StartsWith;

// Turns the outcome of a decode into a string, so that accepted and refused texts fit one table.
// Only DecodingError is caught; another exception leaves the function and fails the test.
std::string decodingMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const json::DecodingError& error) {
        return error.text();
    }
    return "(accepted)";
}

TEST(ResultWriters, RecordsAreWrittenWithEveryMemberInDeclaredOrder) {
    const Receipt receipt{"r1", 4, true, false, true};
    EXPECT_EQ(serialize(receipt), R"({"revision":"r1","sequence":4,"changed":true,"canUndo":false,"canRedo":true})");
    EXPECT_EQ(serialize(Applied{receipt, std::nullopt}),
              R"({"receipt":{"revision":"r1","sequence":4,"changed":true,"canUndo":false,"canRedo":true},"changes":null})");

    // Absent optional members are written as null and empty collections as {} or [], so no member
    // is left out.
    Changes nothing{"r1", "r1", {}, {}, {}, {}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(serialize(nothing),
              R"({"fromRevision":"r1","toRevision":"r1","clips":{},"deletedClipIds":[],"tracks":{},)"
              R"("deletedTrackIds":[],"trackOrder":null,"name":null,"linkTiming":null})");

    Changes some = nothing;
    some.toRevision = "r2";
    // Ids come out in byte order: the capital B before the small letters, and clip10 before clip9
    // because 1 sorts before 9.
    some.deletedClipIds = {"z", "B", "a", "clip9", "clip10"};
    some.tracks.emplace("t", model::Track{"T", "en", model::TrackRole::custom, true, false, model::Style{}});
    some.clips.emplace("c", model::ResolvedClip{"c", "t", "Hi", {0, 10}, model::Style{}, true, std::nullopt, std::nullopt});
    // Unlike the deleted ids, the track order carries meaning and is written as given: t stays
    // before a.
    some.trackOrder = std::vector<std::string>{"t", "a"};
    some.name = "N";
    // A false value must appear as false and not as null, which stands for no value.
    some.linkTiming = false;
    EXPECT_EQ(serialize(some),
              R"({"fromRevision":"r1","toRevision":"r2","clips":{"c":)" + model::serialize(some.clips.at("c")) +
                  R"(},"deletedClipIds":["B","a","clip10","clip9","z"],"tracks":{"t":)" +
                  model::serialize(some.tracks.at("t")) +
                  R"(},"deletedTrackIds":[],"trackOrder":["t","a"],"name":"N","linkTiming":false})");

    // The stored JSON is embedded as a string with its quotes escaped, not as a nested object, so
    // its exact text is kept.
    const MetadataValue value{3, R"({"a":1})"};
    EXPECT_EQ(serialize(value), R"({"version":3,"json":"{\"a\":1}"})");
    EXPECT_EQ(serialize(std::optional<MetadataValue>{}), "null");
    EXPECT_EQ(serialize(std::optional<MetadataValue>{value}), serialize(value));
    // Writing does not validate: a negative version and a leading blank pass through unchanged.
    EXPECT_EQ(serialize(MetadataWrite{"a.b", -1, " 1"}), R"({"key":"a.b","expectedVersion":-1,"json":" 1"})");

    // The clip count is the largest unsigned 64-bit value, which a signed conversion would turn
    // into -1. The non-ASCII letter in the name is written as it is, without an escape.
    const ProjectSummary summary{"p", "Näme", {"m", "a.mp4", "fp", 5}, "r", 2, 18446744073709551615u};
    const std::string summaryText =
        R"({"projectId":"p","name":"Näme","media":{"id":"m","relativePath":"a.mp4","fingerprint":"fp","durationMs":5},)"
        R"("revision":"r","sequence":2,"clipCount":18446744073709551615})";
    EXPECT_EQ(serialize(summary), summaryText);
    EXPECT_EQ(serialize(CatalogEntry{summary, std::nullopt}), R"({"summary":)" + summaryText + R"(,"metadata":null})");
    EXPECT_EQ(serialize(CatalogEntry{summary, value}),
              R"({"summary":)" + summaryText + R"(,"metadata":{"version":3,"json":"{\"a\":1}"}})");

    const model::Project project = testing::sampleProject();
    model::SourcesMap sources;
    sources.emplace("r", model::SourceRun{{"a"}, 1, 2, {}});
    EXPECT_EQ(serialize(Snapshot{"r", 0, project, sources, true, false}),
              R"({"revision":"r","sequence":0,"project":)" + model::serialize(project) + R"(,"sources":)" +
                  model::serialize(sources) + R"(,"canUndo":true,"canRedo":false})");
}

TEST(ResultReaders, StoredTextsReadBackToTheSameValues) {
    // The smallest signed 64-bit value is spelled as a subtraction, because 9223372036854775808
    // does not fit the signed type before the minus is applied.
    const Receipt receipt{"r1", -9223372036854775807 - 1, true, false, true};
    EXPECT_EQ(Receipt::from_json(serialize(receipt)), receipt);
    const ProjectSummary summary{"p", "Name", {"m", "a.mp4", "fp", 5}, "r", 2, 0};
    EXPECT_EQ(ProjectSummary::from_json(serialize(summary)), summary);
    const MetadataWrite write{"a.b", 7, "{\"x\":[1]}"};
    EXPECT_EQ(metadata_write_from_json(serialize(write)), write);
}

TEST(ResultReaders, ReceiptAndSummaryAreStrict) {
    struct Case {
        std::string text;
        std::string outcome; // "(accepted)" or the start of the message
    };
    // A receipt may be an object with its members in any order, or an array in declared order. An
    // array that is too short reports its length, while one too long reports trailing characters.
    // 9223372036854775808 is one above the signed maximum, so it is an invalid value, whereas 1.0
    // is an invalid type. In the text ending in x, that letter is the 25th character, so columns
    // count from 1.
    const std::vector<Case> receipts{
        {R"({"canRedo":true,"canUndo":false,"changed":true,"sequence":1,"revision":"r"})", "(accepted)"},
        {R"(["r",1,true,false,true])", "(accepted)"},
        {"[\"r\",1,true,false,true] \n\t", "(accepted)"},
        {R"(["r",1,true,false])", "invalid length 4, expected struct Receipt with 5 elements"},
        {R"(["r",1,true,false,true,1])", "trailing characters"},
        {R"(["r",1,true,false,true,])", "trailing comma"},
        {R"({"revision":"r","sequence":1,"changed":true,"canUndo":false,"canRedo":true,"x":1})",
         "unknown field `x`, expected one of `revision`, `sequence`, `changed`, `canUndo`, `canRedo`"},
        {R"({"revision":"r","revision":"r"})", "duplicate field `revision`"},
        {R"({"revision":"r","sequence":1,"changed":true,"canUndo":false})", "missing field `canRedo`"},
        {R"({"revision":"r","sequence":1,"changed":1,"canUndo":false,"canRedo":true})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"revision":"r","sequence":9223372036854775808,"changed":true,"canUndo":false,"canRedo":true})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"revision":"r","sequence":1.0,"changed":true,"canUndo":false,"canRedo":true})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"revision":null,"sequence":1,"changed":true,"canUndo":false,"canRedo":true})",
         "invalid type: null, expected a string"},
        {"\"r\"", "invalid type: string \"r\", expected struct Receipt"},
        {"[\"r\",1,true,false,true] x", "trailing characters at line 1 column 25"},
        {"", "EOF while parsing a value"},
    };
    for (const Case& c : receipts) {
        SCOPED_TRACE(c.text);
        // An accepted text yields the marker, so a decode that wrongly succeeds does not match an
        // expected error either.
        EXPECT_THAT(decodingMessage([&] { Receipt::from_json(c.text); }), StartsWith(c.outcome));
    }

    const std::string media = R"({"id":"m","relativePath":"a","fingerprint":"f","durationMs":1})";
    // The array form also works for the nested media record. A count of -1 is an integer out of
    // range and so an invalid value; 3.0 is refused by type even though it is a whole number.
    const std::vector<Case> summaries{
        {R"({"projectId":"p","name":"n","media":)" + media + R"(,"revision":"r","sequence":0,"clipCount":0})", "(accepted)"},
        {R"(["p","n",["m","a","f",1],"r",0,0])", "(accepted)"},
        {R"({"projectId":"p","name":"n","media":)" + media + R"(,"revision":"r","sequence":0,"clipCount":-1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"projectId":"p","name":"n","media":)" + media + R"(,"revision":"r","sequence":0,"clipCount":3.0})",
         "invalid type: floating point `3.0`, expected usize"},
        {R"({"projectId":"p","name":"n","media":)" + media + R"(,"revision":"r","sequence":0,"clipCount":0,"more":1})",
         "unknown field `more`"},
        {R"(["p","n",["m","a","f",1],"r",0])", "invalid length 5, expected struct ProjectSummary with 6 elements"},
    };
    for (const Case& c : summaries) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(decodingMessage([&] { ProjectSummary::from_json(c.text); }), StartsWith(c.outcome));
    }
}

TEST(ResultReaders, MetadataWritesAreStrict) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Blanks and a line break after the record are fine, but the x directly after the brace is the
    // 45th character and is refused. The json member must be a string holding JSON text, so a bare
    // {} is a type error. The byte 0xFF cannot occur in UTF-8, so that key is refused while it is
    // being decoded.
    const std::vector<Case> cases{
        {R"({"json":"1","expectedVersion":0,"key":"a.b"})", "(accepted)"},
        {R"(["a.b",0,"1"])", "(accepted)"},
        {"{\"key\":\"a.b\",\"expectedVersion\":0,\"json\":\"1\"} \n", "(accepted)"},
        {R"({"key":"a.b","expectedVersion":0,"json":"1"}x)", "trailing characters at line 1 column 45"},
        {R"({"key":"a.b","json":"1"})", "missing field `expectedVersion`"},
        {R"({"key":"a.b","expectedVersion":0,"json":"1","extra":2})",
         "unknown field `extra`, expected one of `key`, `expectedVersion`, `json`"},
        {R"({"key":"a.b","expectedVersion":1.0,"json":"1"})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"key":"a.b","expectedVersion":0,"json":{}})", "invalid type: map, expected a string"},
        {R"(["a.b",0])", "invalid length 2, expected struct MetadataWrite with 3 elements"},
        {"{\"key\":\"a.\xff\",\"expectedVersion\":0,\"json\":\"1\"}", "invalid unicode code point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(decodingMessage([&] { metadata_write_from_json(c.text); }), StartsWith(c.outcome));
    }

    // An empty list decodes without error; it is the store's batch write that refuses it.
    EXPECT_TRUE(metadata_write_list_from_json(" [ ] ").empty());
    // Object and array forms may be mixed within one list, and the order of the entries is kept.
    EXPECT_EQ(metadata_write_list_from_json(R"([["a.b",0,"1"],{"key":"c.d","expectedVersion":2,"json":"[]"}])"),
              (std::vector<MetadataWrite>{{"a.b", 0, "1"}, {"c.d", 2, "[]"}}));
    // A single write that is not wrapped in a list is refused, not treated as a list of one.
    EXPECT_THAT(decodingMessage([] { metadata_write_list_from_json(R"({"key":"a.b"})"); }),
                StartsWith("invalid type: map, expected a sequence"));
    EXPECT_THAT(decodingMessage([] { metadata_write_list_from_json(R"([["a.b",0,"1"],])"); }),
                StartsWith("trailing comma"));
}

} // namespace
} // namespace editor_core::store
