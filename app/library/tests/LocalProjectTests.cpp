/*
 * Tests the project record: its JSON text, the reduced form meant for the store, the values
 * derived from its fields and the sharing of its subtitle document. Most coding tests take the
 * JSON of one plain record, change a member and decode the text again, so the outcome can be put
 * down to that change. The tests of derived values set a few fields on the same plain record and
 * compare the answers, mostly from tables of cases. Encoding the stored form is asynchronous, so
 * that test spins the event loop before it reads a result.
 */
#include "app/library/LocalProject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <qcoro/qcorotask.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using kivo::library::Date;
using kivo::library::decodeProjectRecord;
using kivo::library::EditorViewportState;
using kivo::library::LocalProject;
using kivo::library::LocalSubtitleExport;
namespace records = kivo::records;
using kivo::library::recordText;
using kivo::library::SubtitleExportKind;
using kivo::library::TranscriptDisplayMode;
using Json = nlohmann::json;

// These keys are written whatever their values are. The tests count them and also damage them one
// by one, so a new required member must be added here, or the size check in the first test fails.
const char* const kRequiredKeys[] = {"id",           "owner",         "name",          "videoFilename",
                                     "fingerprint",  "durationMs",    "sourceLanguage", "targetLanguage",
                                     "cues",         "coreClipCount", "revision",      "liveMediaID",
                                     "liveRequestID", "jobRequestID", "uploadedParts", "phase",
                                     "progress",     "exports",       "createdAt",     "style"};

// These keys are left out of the text while their member holds no value. A new optional member
// belongs here, since the loops over this list check only the keys it names.
const char* const kOptionalKeys[] = {
    "sharedImportID", "audioStreamIndex",        "transcriptionOnly",       "coreRevision",     "archivedJobIDs",
    "liveSessionID",  "liveCheckpoint",          "liveCoverageRanges",      "retryRequestID",   "resultRunGeneration",
    "job",            "audioSha256",             "subtitleCreationPending", "failure",          "lastExport",
    "subtitleDocumentCreated", "subtitleDocument", "subtitleArchives",      "localExport",      "subtitleMode",
    "playbackPositionMs", "editorViewport",      "lastOpenedAt"};

// A record with every required member set to something other than its initial value.
LocalProject plainRecord() {
    // The half second sends a date with a fraction through each round trip of this record.
    LocalProject project = LocalProject::initial("de", Date{726000000.5});
    project.owner = "user_1";
    project.name = "Holiday";
    project.videoFilename = "original.mp4";
    project.fingerprint = std::string(64, 'a');
    project.durationMs = 90'000;
    project.coreClipCount = 4;
    return project;
}

// Goes through the text, so tests see what is really written. The parsed object sorts its keys, so
// the order of members can only be checked on the text itself.
Json encoded(const LocalProject& project) { return Json::parse(recordText(project)); }

// Returns the text of a valid record after one edit. The edit works on the JSON, so it can make
// shapes that a LocalProject cannot hold, such as a null or a mistyped member.
std::string withChange(const std::function<void(Json&)>& change) {
    Json json = encoded(plainRecord());
    change(json);
    return json.dump();
}

// Gives the code of a DecodingError, or "decoded" when the text was accepted. Any other exception
// passes through and fails the test.
std::string decodeFailureCode(const std::string& text) {
    try {
        decodeProjectRecord(text);
    } catch (const records::DecodingError& error) {
        return error.code();
    }
    return "decoded";
}

// Carries both a source text and a translation, so migrating such a cue gives two clips, one for
// each track. A test that wants one clip per cue has to clear the translation.
media::SubtitleCue cue(std::string id, std::int64_t start, std::int64_t end) {
    return media::SubtitleCue{std::move(id), start, end, "hello", "hallo"};
}

TEST(LocalProjectCoding, RecordWithoutOptionalsWritesOnlyRequiredKeysAndReadsBackEqual) {
    const LocalProject project = plainRecord();
    const Json json = encoded(project);
    for (const char* key : kOptionalKeys)
        EXPECT_FALSE(json.contains(key)) << key;
    for (const char* key : kRequiredKeys)
        EXPECT_TRUE(json.contains(key)) << key;
    // Together with the loop above, the equal size means that these keys and no others are
    // written.
    EXPECT_EQ(json.size(), std::size(kRequiredKeys));
    // This dump has its keys sorted, not in declaration order, so the equal record also shows that
    // reading does not depend on the order.
    EXPECT_EQ(decodeProjectRecord(json.dump()), project);
}

// Compares positions in the raw text, because a parsed object would have lost the order. The
// quotes in each search keep a key from being found inside a longer name.
TEST(LocalProjectCoding, MembersAreWrittenInDeclarationOrder) {
    LocalProject project = plainRecord();
    // Both members set here are optional and would otherwise not be in the text at all.
    project.lastOpenedAt = Date{1};
    project.sharedImportID = base::Uuid::random();
    const std::string text = recordText(project);
    EXPECT_LT(text.find("\"id\""), text.find("\"owner\""));
    EXPECT_LT(text.find("\"fingerprint\""), text.find("\"sharedImportID\""));
    EXPECT_LT(text.find("\"style\""), text.find("\"lastOpenedAt\""));
}

TEST(LocalProjectCoding, EveryRequiredMemberMissingNullOrMistypedFailsTheWholeRecord) {
    // Each key is damaged in three ways, each with its own code. A single bad member makes the
    // whole decode throw; no default takes its place.
    for (const char* key : kRequiredKeys) {
        EXPECT_EQ(decodeFailureCode(withChange([&](Json& j) { j.erase(key); })), "key_not_found") << key;
        // For a required member, null is told apart from a missing key. For an optional member
        // both simply mean absent, as the next test shows.
        EXPECT_EQ(decodeFailureCode(withChange([&](Json& j) { j[key] = nullptr; })), "value_not_found") << key;
        // No member of the record is an array of strings and an object at once, so one of these mistypes it.
        const Json wrong = encoded(plainRecord())[key].is_object() ? Json::array() : Json::object();
        EXPECT_EQ(decodeFailureCode(withChange([&](Json& j) { j[key] = wrong; })), "type_mismatch") << key;
    }
}

TEST(LocalProjectCoding, OptionalMembersMissingOrNullAreAbsentAndEmptyListsStayPresent) {
    const LocalProject nulls = decodeProjectRecord(withChange([](Json& j) {
        j["transcriptionOnly"] = nullptr;
        j["job"] = nullptr;
        j["lastOpenedAt"] = nullptr;
    }));
    EXPECT_FALSE(nulls.transcriptionOnly);
    EXPECT_FALSE(nulls.job);
    EXPECT_FALSE(nulls.lastOpenedAt);

    // An empty list is not the same as no list: [] comes back as a present, empty value and is
    // written again as [], while the untouched record has no such member.
    const LocalProject empty = decodeProjectRecord(withChange([](Json& j) { j["subtitleArchives"] = Json::array(); }));
    ASSERT_TRUE(empty.subtitleArchives);
    EXPECT_TRUE(empty.subtitleArchives->empty());
    EXPECT_EQ(encoded(empty)["subtitleArchives"], Json::array());
    EXPECT_FALSE(decodeProjectRecord(withChange([](Json&) {})).subtitleArchives);

    // Required lists are written as [] even when they are empty, because a reader rejects a record
    // without their keys.
    const Json json = encoded(plainRecord());
    for (const char* key : {"cues", "uploadedParts", "exports"})
        EXPECT_EQ(json[key], Json::array()) << key;
}

TEST(LocalProjectCoding, DatesCountFrom2001AndKeepTheirNumber) {
    // The stored number counts seconds from the start of 2001. 1970 to 2001 is 11,323 days, or
    // 978,307,200 seconds, the offset to Unix time.
    const LocalProject zero = decodeProjectRecord(withChange([](Json& j) { j["createdAt"] = 0; }));
    EXPECT_EQ(zero.createdAt.unixSeconds(), 978307200.0); // 2001-01-01 00:00:00 UTC

    // A whole number, a long fraction, a date before 2001, an exponent and a large number. Each
    // must come back as the same double, or a record would differ from itself after one write and
    // read.
    for (const char* number : {"0", "726312345.123456789", "-3.25", "1e-7", "726312345"}) {
        const std::string text = withChange([&](Json& j) { j["lastOpenedAt"] = Json::parse(number); });
        const LocalProject project = decodeProjectRecord(text);
        // Compared as a number and not as text, since the writer may spell it differently, such as
        // 0.0 for 0.
        const double reread = Json::parse(recordText(project))["lastOpenedAt"].get<double>();
        EXPECT_EQ(reread, Json::parse(number).get<double>()) << number;
        EXPECT_EQ(decodeProjectRecord(recordText(project)), project) << number;
    }
}

TEST(LocalProjectCoding, UuidsReadInEitherCaseAndAreWrittenUpperCase) {
    const std::string lower = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const LocalProject project = decodeProjectRecord(withChange([&](Json& j) {
        j["id"] = lower;
        j["sharedImportID"] = lower;
    }));
    const Json json = encoded(project);
    // The id's value is unchanged, but a record read with lower case ids has different text after
    // its next write. Compare ids as UUIDs, not as the text they came from.
    EXPECT_EQ(json["id"], "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
    EXPECT_EQ(json["sharedImportID"], "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
    // A string is the right type here, so bad content is reported as data_corrupted and not as
    // type_mismatch.
    EXPECT_EQ(decodeFailureCode(withChange([](Json& j) { j["liveMediaID"] = "not-a-uuid"; })), "data_corrupted");
    // The form in braces is refused, although some UUID parsers accept it.
    EXPECT_EQ(decodeFailureCode(withChange([](Json& j) { j["id"] = "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"; })),
              "data_corrupted");
}

TEST(LocalProjectCoding, UnknownKeysAreIgnoredAndLostAtTheNextWrite) {
    // The record has no place for a key it does not know, so reading succeeds without an error and
    // the key is gone after one read and write.
    const LocalProject project = decodeProjectRecord(withChange([](Json& j) { j["legacyThing"] = {1, 2}; }));
    EXPECT_FALSE(encoded(project).contains("legacyThing"));
}

TEST(LocalProjectCoding, IntegersAreExactAndNonFiniteNumbersRefuseToEncode) {
    LocalProject project = plainRecord();
    // Both ends of the 64-bit range must survive. They would not if the number passed through a
    // double, which holds every whole number only up to 2^53.
    project.playbackPositionMs = std::numeric_limits<std::int64_t>::max();
    project.liveCheckpoint = std::numeric_limits<std::int64_t>::min();
    const LocalProject back = decodeProjectRecord(recordText(project));
    EXPECT_EQ(back.playbackPositionMs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(back.liveCheckpoint, std::numeric_limits<std::int64_t>::min());
    // 1.5 is a number but not a whole one, and 18446744073709551615 is 2^64 - 1, above the signed
    // limit of 2^63 - 1. Both are refused; nothing is rounded or wrapped.
    EXPECT_EQ(decodeFailureCode(withChange([](Json& j) { j["durationMs"] = 1.5; })), "data_corrupted");
    EXPECT_EQ(decodeFailureCode(withChange([](Json& j) { j["durationMs"] = 18446744073709551615ull; })),
              "data_corrupted");

    // JSON cannot express NaN or infinity, and the JSON library would write null in their place. A
    // null in a required member makes a record unreadable, so the error has to come while writing.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        LocalProject progress = plainRecord();
        progress.progress = bad;
        EXPECT_THROW(recordText(progress), records::EncodingError);
        // The viewport and the style are records inside the record; the check must reach their
        // numbers too.
        LocalProject nested = plainRecord();
        nested.editorViewport = EditorViewportState{1, 0, bad, std::nullopt, std::nullopt};
        EXPECT_THROW(recordText(nested), records::EncodingError);
        LocalProject style = plainRecord();
        style.style.fontSize = bad;
        EXPECT_THROW(recordText(style), records::EncodingError);
    }
}

TEST(LocalProjectCoding, NestedCloudRecordsUseTheirMemberNamesNotServiceKeys) {
    const std::string camel = withChange([](Json& j) {
        j["job"] = {{"id", "job-1"}, {"status", "queued"}, {"runGeneration", 3}, {"errorCode", "x"},
                    {"upload", {{"generation", 1}, {"partSize", 5242880}, {"partCount", 2}}}};
        // The quotation marks belong to the etag's value, so they have to be escaped in the text
        // and come back unchanged.
        j["uploadedParts"] = Json::array({{{"partNumber", 1}, {"etag", "\"e1\""}}});
        j["liveCoverageRanges"] = Json::array({{{"startMs", 0}, {"endMs", 10}}});
    });
    const LocalProject project = decodeProjectRecord(camel);
    ASSERT_TRUE(project.job);
    EXPECT_EQ(project.job->runGeneration, 3);
    const Json json = encoded(project);
    EXPECT_EQ(json["job"]["runGeneration"], 3);
    EXPECT_EQ(json["job"]["errorCode"], "x");
    EXPECT_EQ(json["job"]["upload"]["partSize"], 5242880);
    EXPECT_EQ(json["uploadedParts"][0], (Json{{"partNumber", 1}, {"etag", "\"e1\""}}));
    EXPECT_EQ(json["liveCoverageRanges"][0], (Json{{"startMs", 0}, {"endMs", 10}}));

    // The key run_generation is not accepted as another spelling of runGeneration. Only the
    // failure is checked, not which code it gives; the part number below is treated alike.
    EXPECT_NE(decodeFailureCode(withChange([](Json& j) {
                  j["job"] = {{"id", "job-1"}, {"status", "queued"}, {"run_generation", 3}};
              })),
              "decoded");
    EXPECT_NE(decodeFailureCode(withChange([](Json& j) {
                  j["uploadedParts"] = Json::array({{{"part_number", 1}, {"etag", "e"}}});
              })),
              "decoded");
}

// Copies of a record share its document; changing one copy's document leaves every other copy as it was.
TEST(LocalProjectDocument, CopiesShareTheDocumentAndAChangeCopiesItFirst) {
    LocalProject a = plainRecord();
    media::SubtitleDocument document;
    document.clips = {media::SubtitleClip{"c1", "t1", 0, 1000, "one", std::nullopt, std::nullopt, std::nullopt},
                      media::SubtitleClip{"c2", "t1", 1000, 2000, "two", std::nullopt, std::nullopt, std::nullopt}};
    a.subtitleDocument = document;
    // The copy takes another reference to the same document, so copying a record does not copy its
    // clips.
    LocalProject b = a;
    EXPECT_EQ(a.subtitleDocument.shared(), b.subtitleDocument.shared());

    // Two records hold the document at this point, so mutate() gives b its own copy before the
    // write. Without that step the text in a would change as well.
    b.subtitleDocument.mutate().clips[0].text = "changed";
    EXPECT_EQ(a.subtitleDocument->clips[0].text, "one");
    EXPECT_NE(a.subtitleDocument.shared(), b.subtitleDocument.shared());
    EXPECT_NE(a, b);

    // The only holder changes its document in place; equality is by value, not by identity.
    const auto* own = b.subtitleDocument.shared().get();
    // a kept the old document, so b is the only holder of its own and no copy is made. `own` is a
    // raw pointer because a shared pointer kept here would count as a second holder.
    b.subtitleDocument.mutate().clips[0].text = "one";
    EXPECT_EQ(b.subtitleDocument.shared().get(), own);
    EXPECT_EQ(a, b);

    // A document handed out (to a worker, a subscriber) stays as it was handed out.
    const std::shared_ptr<const media::SubtitleDocument> handedOut = a.subtitleDocument.shared();
    // `handedOut` is a holder too, so this change goes to a new document: the one handed out keeps
    // 2 clips, the record has 1.
    a.subtitleDocument.mutate().clips.pop_back();
    EXPECT_EQ(handedOut->clips.size(), 2u);
    EXPECT_EQ(a.subtitleDocument->clips.size(), 1u);

    LocalProject none = a;
    // Gives up this record's reference only; a still has its document, as the comparisons below
    // rely on.
    none.subtitleDocument.reset();
    EXPECT_FALSE(none.subtitleDocument);
    // mutate() does not create a document where there is none.
    EXPECT_THROW(none.subtitleDocument.mutate(), std::bad_optional_access);
    // Compared in both directions, so a missing document is covered on the left and on the right
    // side.
    EXPECT_NE(none, a);
    EXPECT_NE(a, none);
    EXPECT_EQ(decodeProjectRecord(recordText(a)), a);
    EXPECT_EQ(decodeProjectRecord(recordText(none)), none);
}

// The stored form empties the cues, leaves out the document and coreRevision, and writes revision
// as 0. The clip count is the one trace of the document that stays, so it is brought up to date
// from the document first.
TEST(LocalProjectCoding, StoredFormDropsSubtitleCopiesAndEditorRevisions) {
    LocalProject project = plainRecord();
    // Three cues here, five clips in the document below and a coreClipCount of 4 from plainRecord:
    // the three numbers differ so that the expected 5 can only come from the document.
    project.cues = {cue("a", 0, 1000), cue("b", 1000, 2000), cue("c", 2000, 3000)};
    std::vector<media::SubtitleCue> originals;
    for (int i = 0; i < 5; ++i) {
        originals.push_back(cue(std::to_string(i), i * 10, i * 10 + 10));
        originals.back().translation.clear(); // one clip per cue
    }
    project.subtitleDocument =
        media::SubtitleDocument::migrating(originals, {}, {}, "Original", "Translation", "en", "de", true, false);
    // The stored clip count is checked against this number later, so the test stops here if the
    // migration gives another.
    ASSERT_EQ(project.subtitleDocument->clips.size(), 5u);
    project.revision = 12;
    project.coreRevision = "rev-9";

    using kivo::async::testing::observe;
    using kivo::async::testing::spinUntil;
    const auto stored = observe(kivo::library::storedRecordText(project));
    ASSERT_TRUE(spinUntil([&] { return stored->done; }));
    ASSERT_TRUE(stored->succeeded());
    const Json json = Json::parse(*stored->value);
    EXPECT_EQ(json["cues"], Json::array());
    EXPECT_FALSE(json.contains("subtitleDocument"));
    EXPECT_FALSE(json.contains("coreRevision"));
    EXPECT_EQ(json["revision"], 0);
    EXPECT_EQ(json["coreClipCount"], 5);
    EXPECT_EQ(project.cues.size(), 3u); // the caller's copy is untouched

    // A record with long lists is encoded on a worker, to the same stored form.
    auto large = project;
    // Uploaded parts stay in the stored form, while long cues would be dropped from it and could
    // not be compared afterwards.
    for (int i = 1; i <= 100; ++i)
        large.uploadedParts.push_back(kivo::api::UploadedPart{i, "etag-" + std::to_string(i), std::nullopt});
    const auto storedLarge = observe(kivo::library::storedRecordText(large));
    ASSERT_TRUE(spinUntil([&] { return storedLarge->done; }));
    ASSERT_TRUE(storedLarge->succeeded());
    Json largeJson = Json::parse(*storedLarge->value);
    EXPECT_EQ(largeJson["uploadedParts"].size(), 100u);
    EXPECT_EQ(largeJson["cues"], Json::array());
    EXPECT_EQ(largeJson["coreClipCount"], 5);
    // The parts are the only difference between the two records, so once the key is gone from
    // both, the texts must match member for member.
    largeJson.erase("uploadedParts");
    auto smallJson = json;
    smallJson.erase("uploadedParts");
    EXPECT_EQ(largeJson, smallJson);

    project.subtitleDocument.reset();
    // With no document to count, the field keeps its 4, although the record still has three cues.
    EXPECT_EQ(Json::parse(recordText(kivo::library::storedForm(project)))["coreClipCount"], 4);

    project.progress = std::nan("");
    // The encoding error has to reach the caller through the task and keep its type, so the test
    // rethrows what the task stored.
    const auto failing = observe(kivo::library::storedRecordText(project));
    ASSERT_TRUE(spinUntil([&] { return failing->done; }));
    EXPECT_THROW(std::rethrow_exception(failing->error), records::EncodingError);
}

TEST(LocalProjectInitial, FactorySetsTheInitialValues) {
    // The time is passed in and not read from the clock, so createdAt can be compared exactly.
    const Date now{123.5};
    const LocalProject a = LocalProject::initial("fr", now);
    // Made from the same arguments as a, so ids that differ between the two must have been drawn
    // anew.
    const LocalProject b = LocalProject::initial("fr", now);
    EXPECT_EQ(a.sourceLanguage, "auto");
    EXPECT_EQ(a.targetLanguage, "fr");
    EXPECT_EQ(a.phase, "ready");
    EXPECT_EQ(a.progress, 0);
    EXPECT_EQ(a.createdAt, now);
    EXPECT_TRUE(a.cues.empty());
    EXPECT_EQ(a.style, media::SubtitleStyle{});
    // The ids must also differ within one record, so one id cannot be reused for the other
    // purposes.
    EXPECT_NE(a.liveMediaID, a.liveRequestID);
    EXPECT_NE(a.liveMediaID, a.jobRequestID);
    EXPECT_NE(a.liveRequestID, a.jobRequestID);
    // Version 4 marks a random UUID.
    EXPECT_EQ(a.id.version(), 4);
    EXPECT_NE(a.id, b.id);
    const Json json = encoded(a);
    for (const char* key : kOptionalKeys)
        EXPECT_FALSE(json.contains(key)) << key;
}

TEST(LocalProjectDerived, EffectiveTargetLanguageAndDisplayMode) {
    LocalProject project = plainRecord();
    // An empty string still counts as a target language and is not the same as none. Only
    // transcriptionOnly set to true takes the language away; absent and false act alike.
    project.targetLanguage = "";
    EXPECT_EQ(project.effectiveTargetLanguage(), std::optional<std::string>(""));
    project.transcriptionOnly = false;
    EXPECT_EQ(project.effectiveTargetLanguage(), std::optional<std::string>(""));
    project.transcriptionOnly = true;
    EXPECT_EQ(project.effectiveTargetLanguage(), std::nullopt);

    // `stored` is the mode's saved text. `bilingualStyle` matters only when there is no such text.
    struct Case {
        std::optional<std::string> stored;
        bool bilingualStyle;
        TranscriptDisplayMode expected;
    };
    // Stored text is trimmed and its case ignored, and "transcription" reads as original. Empty or
    // unknown text reads as bilingual even with the style flag off. Only absent text falls back to
    // the style: translation when the flag is off, bilingual when it is on.
    const Case cases[] = {
        {" TRANSCRIPTION\n", true, TranscriptDisplayMode::original},
        {"TRANSLATION", true, TranscriptDisplayMode::translation},
        {"Original", false, TranscriptDisplayMode::original},
        {"", false, TranscriptDisplayMode::bilingual},
        {"subtitles", false, TranscriptDisplayMode::bilingual},
        {std::nullopt, false, TranscriptDisplayMode::translation},
        {std::nullopt, true, TranscriptDisplayMode::bilingual},
    };
    for (const auto& c : cases) {
        project.subtitleMode = c.stored;
        project.style.bilingual = c.bilingualStyle;
        EXPECT_EQ(project.transcriptDisplayMode(), c.expected) << c.stored.value_or("<absent>");
    }
    // The last case left subtitleMode absent, so the text found below was written by this call.
    project.setTranscriptDisplayMode(TranscriptDisplayMode::original);
    EXPECT_EQ(project.subtitleMode, std::optional<std::string>("original"));
}

TEST(LocalProjectDerived, LenientModeParse) {
    using kivo::library::parseTranscriptDisplayMode;
    // The parser knows nothing of the style, so no text gives bilingual here. The fallback to the
    // style belongs to transcriptDisplayMode().
    EXPECT_EQ(parseTranscriptDisplayMode(std::nullopt), TranscriptDisplayMode::bilingual);
    // U+3000 is the ideographic space: trimming covers Unicode white space as well as ASCII.
    EXPECT_EQ(parseTranscriptDisplayMode("\t\r\ntranslation \u3000"), TranscriptDisplayMode::translation);
    // Only white space at the ends is dropped. A gap inside the word makes it unknown text, which
    // gives bilingual.
    EXPECT_EQ(parseTranscriptDisplayMode("trans lation"), TranscriptDisplayMode::bilingual);
    EXPECT_EQ(parseTranscriptDisplayMode("BILINGUAL"), TranscriptDisplayMode::bilingual);
}

// Sets an id, a status and a run number. The derived values compare that number with the record's
// resultRunGeneration.
kivo::api::SubtitleJob job(std::string status, std::int64_t runGeneration) {
    kivo::api::SubtitleJob j;
    j.id = "job";
    j.status = std::move(status);
    j.runGeneration = runGeneration;
    return j;
}

TEST(LocalProjectDerived, PendingWorkAndUndownloadedResults) {
    // The two answers are separate: work can be pending without any result, and a result can be
    // missing without counting as pending once saving it has failed.
    struct Case {
        const char* name;
        std::string phase;
        std::optional<kivo::api::SubtitleJob> job;
        std::optional<std::int64_t> resultRunGeneration;
        bool undownloaded;
        bool pending;
        std::optional<std::string> failure = std::nullopt;
    };
    // With the job at run 2, a resultRunGeneration of none or 1 leaves the result undownloaded,
    // and 2 does not; an expired result no longer counts. A phase such as queued is pending even
    // without a job. An unknown status counts as unfinished work, and so does "Completed" with a
    // capital, since case matters here. A failure text ends the wait in result_failed but not in
    // partially_completed, where it is the job's own message.
    const Case cases[] = {
        {"ready, no job", "ready", std::nullopt, std::nullopt, false, false},
        {"expired result", "result_expired", job("completed", 2), std::nullopt, false, false},
        {"completed, never downloaded", "completed", job("completed", 2), std::nullopt, true, true},
        {"completed, older run downloaded", "completed", job("completed", 2), 1, true, true},
        {"completed, downloaded", "completed", job("completed", 2), 2, false, false},
        {"partial, downloaded", "partially_completed", job("partially_completed", 2), 2, false, false},
        {"failed job in ready", "ready", job("failed", 1), std::nullopt, false, false},
        {"unknown status", "ready", job("paused", 1), std::nullopt, false, true},
        {"status differs in case", "ready", job("Completed", 1), std::nullopt, false, true},
        {"queued phase, no job", "queued", std::nullopt, std::nullopt, false, true},
        {"cancel_failed phase", "cancel_failed", job("cancelled", 1), std::nullopt, false, true},
        {"exporting is not subtitle work", "exporting", std::nullopt, std::nullopt, false, false},
        {"result that failed to save", "result_failed", job("completed", 2), 1, true, false, "Could not save."},
        {"partial result with the job's error", "partially_completed", job("partially_completed", 2), std::nullopt,
         true, true, "Some parts failed."},
    };
    for (const auto& c : cases) {
        LocalProject project = plainRecord();
        project.phase = c.phase;
        project.job = c.job;
        project.resultRunGeneration = c.resultRunGeneration;
        project.failure = c.failure;
        EXPECT_EQ(project.hasUndownloadedResult(), c.undownloaded) << c.name;
        EXPECT_EQ(project.hasPendingSubtitleTask(), c.pending) << c.name;
    }
}

TEST(LocalProjectDerived, CompleteSubtitlesFromResultOrCoverage) {
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // `ranges` tells no list from an empty one. Neither covers a video that has a length.
    struct Case {
        const char* name;
        std::int64_t durationMs;
        std::optional<Ranges> ranges;
        bool complete;
    };
    // Covered time has to run from 0 to the duration without a gap. {0, 4000} reaches 4000 and the
    // next range starts at 4001, so the walk stops there. In the overlap case the reach goes to
    // 6000, is not pulled back by the range ending at 4000, and gets to 9000. A video of length 0
    // is complete with nothing covered.
    const Case cases[] = {
        {"sorting removes the apparent gap", 9000, Ranges{{5000, 9000}, {0, 5000}}, true},
        {"a 1 ms gap stops the walk", 9000, Ranges{{0, 4000}, {4001, 9000}}, false},
        {"overlaps", 9000, Ranges{{0, 6000}, {2000, 4000}, {5000, 9000}}, true},
        {"nothing on an empty video", 0, std::nullopt, true},
        {"nothing on a real video", 1, std::nullopt, false},
        {"empty list", 1, Ranges{}, false},
        {"short of the end", 9000, Ranges{{0, 8999}}, false},
        {"not from the start", 9000, Ranges{{1, 9000}}, false},
    };
    for (const auto& c : cases) {
        LocalProject project = plainRecord();
        project.durationMs = c.durationMs;
        if (c.ranges) {
            // Makes the list present before any range is added, so an empty case differs from an
            // absent one.
            project.liveCoverageRanges.emplace();
            for (const auto& [start, end] : *c.ranges) {
                kivo::api::MediaRange range;
                range.startMs = start;
                range.endMs = end;
                project.liveCoverageRanges->push_back(range);
            }
        }
        EXPECT_EQ(project.hasCompleteSubtitles(), c.complete) << c.name;
    }

    // This record lasts 90,000 ms and has no coverage, so only a completed and downloaded job can
    // make it complete.
    LocalProject result = plainRecord();
    result.job = job("completed", 4);
    result.resultRunGeneration = 4;
    EXPECT_TRUE(result.hasCompleteSubtitles());
    result.job = job("partially_completed", 4);
    EXPECT_FALSE(result.hasCompleteSubtitles()); // falls through to the (empty) coverage walk
    // The job is now at run 5 while the downloaded result is from run 4, so the result no longer
    // counts.
    result.job = job("completed", 5);
    EXPECT_FALSE(result.hasCompleteSubtitles());
}

TEST(LocalProjectDerived, ResolvedDocumentPrefersTheCarriedOneElseMigratesTheCues) {
    LocalProject project = plainRecord();
    project.sourceLanguage = "auto";
    project.targetLanguage = "de";
    project.cues = {cue("c1", 0, 1000), cue("c2", 1000, 2000)};

    // Lists each track's role with whether it is shown, in track order. The flag is the reverse of
    // the track's own `hidden`.
    const auto visible = [](const media::SubtitleDocument& document) {
        std::vector<std::pair<media::SubtitleTrackRole, bool>> shown;
        for (const auto& track : document.tracks)
            shown.emplace_back(track.role, !track.hidden);
        return shown;
    };
    using media::SubtitleTrackRole;
    using Shown = std::vector<std::pair<SubtitleTrackRole, bool>>;

    project.subtitleMode = "bilingual";
    const auto bilingual = project.resolvedSubtitleDocument();
    EXPECT_EQ(visible(bilingual), (Shown{{SubtitleTrackRole::source, true}, {SubtitleTrackRole::translation, true}}));
    EXPECT_EQ(bilingual.tracks[0].name, "Original");
    EXPECT_EQ(bilingual.tracks[1].name, "Translation");
    EXPECT_EQ(bilingual.tracks[0].language, std::optional<std::string>("auto"));
    EXPECT_EQ(bilingual.tracks[1].language, std::optional<std::string>("de"));
    // Two cues with a source text and a translation each give 2 * 2 = 4 clips.
    EXPECT_EQ(bilingual.clips.size(), 4u);

    // The mode only hides a track. Both tracks remain in the document, so changing the mode loses
    // no text.
    project.subtitleMode = "translation";
    EXPECT_EQ(visible(project.resolvedSubtitleDocument()),
              (Shown{{SubtitleTrackRole::source, false}, {SubtitleTrackRole::translation, true}}));
    project.subtitleMode = "original";
    EXPECT_EQ(visible(project.resolvedSubtitleDocument()),
              (Shown{{SubtitleTrackRole::source, true}, {SubtitleTrackRole::translation, false}}));
    project.subtitleMode = "translation";
    // The mode still says translation, but transcriptionOnly overrides it; the source track would
    // otherwise be hidden in a project that has no target language.
    project.transcriptionOnly = true;
    EXPECT_EQ(visible(project.resolvedSubtitleDocument()),
              (Shown{{SubtitleTrackRole::source, true}, {SubtitleTrackRole::translation, false}}));

    // Present but without clips: an empty document must not be taken for a missing one, or
    // subtitles that were all deleted would come back from the cues.
    project.subtitleDocument = media::SubtitleDocument{};
    EXPECT_TRUE(project.resolvedSubtitleDocument().clips.empty()); // the carried document wins over the cues
    // Resolving builds a document to return and leaves the record's own cues as they are.
    EXPECT_EQ(project.cues.size(), 2u);
}

TEST(EditorViewportStateTest, ValidatedClampsOrRefuses) {
    // The states below begin with the version, the playhead in milliseconds and the points per
    // second. `expected` holds the playhead and the zoom after validation, or nothing when the
    // state is refused.
    struct Case {
        const char* name;
        EditorViewportState state;
        std::int64_t durationMs;
        std::optional<std::pair<std::int64_t, double>> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Finite values are pulled into range: the playhead into 0 to the duration, so 5000 becomes
    // 1000 and -5 becomes 0, and the zoom into 4 to 120. Another version or a zoom that is not
    // finite refuses the whole state, so infinity does not turn into 120.
    const Case cases[] = {
        {"in range", {1, 500, 40, "t", "c"}, 1000, std::pair{500, 40.0}},
        {"playhead past the end", {1, 5000, 40, {}, {}}, 1000, std::pair{1000, 40.0}},
        {"negative playhead", {1, -5, 40, {}, {}}, 1000, std::pair{0, 40.0}},
        {"negative duration counts as 0", {1, 5, 40, {}, {}}, -10, std::pair{0, 40.0}},
        {"zoom too small", {1, 0, 1, {}, {}}, 1000, std::pair{0, 4.0}},
        {"zoom too large", {1, 0, 500, {}, {}}, 1000, std::pair{0, 120.0}},
        {"other version", {2, 0, 40, {}, {}}, 1000, std::nullopt},
        {"infinite zoom", {1, 0, inf, {}, {}}, 1000, std::nullopt},
        {"NaN zoom", {1, 0, std::nan(""), {}, {}}, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto validated = c.state.validated(c.durationMs);
        // Stops the test on a mismatch, so the lines below read `expected` only when it has a
        // value.
        ASSERT_EQ(validated.has_value(), c.expected.has_value()) << c.name;
        if (!validated)
            continue;
        EXPECT_EQ(validated->playheadMs, c.expected->first) << c.name;
        EXPECT_EQ(validated->pointsPerSecond, c.expected->second) << c.name;
        // The selection passes through unchanged. validated() is given only a duration and cannot
        // tell whether the track or clip still exists, so a user of the ids has to look them up.
        EXPECT_EQ(validated->selectedTrackID, c.state.selectedTrackID) << c.name;
        EXPECT_EQ(validated->selectedClipID, c.state.selectedClipID) << c.name;
    }
}

TEST(LocalSubtitleExportCoding, RequiredOptionalAndKinds) {
    // Holds the five required members and nothing else.
    const std::string minimal =
        R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","kind":"soft","status":"interrupted","filename":"Exports/x/a.mp4","revision":3})";
    const auto record = records::decode<LocalSubtitleExport>(minimal);
    EXPECT_EQ(record.kind, SubtitleExportKind::soft);
    EXPECT_EQ(record.status, "interrupted");
    EXPECT_FALSE(record.renderSignature);
    EXPECT_FALSE(record.selectedTrackIDs);
    // Five keys again: absent optional members are left out and not written as null.
    EXPECT_EQ(Json::parse(records::dump(records::write(record))).size(), 5u);

    // Kinds must match exactly. "Hard" is refused for its capital, unlike the display mode, which
    // ignores case, and an unknown kind is an error with no default.
    for (const char* kind : {"mp4", "Hard", ""}) {
        Json bad = Json::parse(minimal);
        bad["kind"] = kind;
        EXPECT_THROW(records::decode<LocalSubtitleExport>(bad.dump()), records::DecodingError) << kind;
    }
    Json noRevision = Json::parse(minimal);
    noRevision.erase("revision");
    EXPECT_THROW(records::decode<LocalSubtitleExport>(noRevision.dump()), records::DecodingError);

    // Equality counts the order of the selected tracks, and it tells an absent selection from an
    // empty one. Code that compares exports must therefore build the list in a steady order.
    LocalSubtitleExport ab = record;
    ab.selectedTrackIDs = std::vector<std::string>{"a", "b"};
    LocalSubtitleExport ba = record;
    ba.selectedTrackIDs = std::vector<std::string>{"b", "a"};
    LocalSubtitleExport none = record;
    LocalSubtitleExport empty = record;
    empty.selectedTrackIDs = std::vector<std::string>{};
    EXPECT_NE(ab, ba);
    EXPECT_NE(none, empty);
    EXPECT_EQ(records::decode<LocalSubtitleExport>(records::dump(records::write(ab))), ab);

    // Inside the project record.
    LocalProject project = plainRecord();
    // The nested export must keep its track order through the project's own text as well.
    project.localExport = ab;
    EXPECT_EQ(decodeProjectRecord(recordText(project)).localExport, ab);
}

} // namespace
