/*
 * Tests the step that freezes a project into an export: a record for the library, a snapshot of
 * what to render, and the snapshot's stored text. Most tests go through one helper that fills in a
 * fixed export id, recognizer and locale, then compare these three results with each other. Two
 * hashes matter throughout: one covers the stored text exactly, the other covers a normalised
 * copy, so that equal renderings can be recognised across exports.
 */
#include "ExportTestSupport.h"

#include "app/export/ExportPreparation.h"

#include "app/api/KivoFailure.h"
#include "app/records/RecordCoding.h"

#include "base/Digest.h"

#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kivo::exports {
namespace {

using library::SubtitleExportKind;
using testing::bilingualDocument;
using testing::clip;
using testing::project;
using testing::track;

// Two different ids, so that tests can tell what depends on the export and what depends on its
// content.
const base::Uuid exportA = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
const base::Uuid exportB = *base::Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// Shared by all tests here and passed by address, so it has to outlive each prepareExport call.
testing::FakeRecognizer recognizer;

// Leaving out the selection is not the same as passing an empty set: without one the tracks' own
// hidden flags decide, while an empty set selects nothing and fails.
PreparedExport prepared(const library::LocalProject& source, SubtitleExportKind kind,
                        std::optional<std::set<std::string>> selection = std::nullopt, base::Uuid id = exportA) {
    return prepareExport(source, selection, kind, id, TrackMetadataContext{&recognizer, "en_US"});
}

// Returns an empty string when nothing is thrown, so comparing with a code also fails on missing
// errors. Exceptions that are not a base::Error pass through and fail the test.
std::string failureCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const base::Error& error) {
        return error.code();
    }
    return "";
}

// Every object's keys appear in sorted order, at every level.
bool keysSorted(const nlohmann::ordered_json& json) {
    // Needs ordered_json, which keeps keys in the order of the text; plain nlohmann::json sorts
    // them itself, and this check would then pass for any input.
    if (json.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, value] : json.items()) {
            if (!first && key < previous)
                return false;
            first = false;
            previous = key;
            if (!keysSorted(value))
                return false;
        }
    } else if (json.is_array()) {
        // The order of array elements is left unchecked, as it carries meaning; only objects
        // nested inside them are examined.
        for (const auto& value : json) {
            if (!keysSorted(value))
                return false;
        }
    }
    return true;
}

TEST(ExportBaseName, KeepsLettersMarksNumbersSpacesAndHyphens) {
    const std::string sixty(60, 'x');
    // Each refused character becomes one underscore, so ":", "/" and "?" in the first row give
    // three. The result is cut to 50, and an empty name becomes "Video" while "!!!" stays "___".
    // Some literals are split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Día 1: clip/2?", "Día 1_ clip_2_"},
        {sixty, std::string(50, 'x')},
        {"!!!", "___"},
        {std::string(70, '.'), std::string(50, '_')},
        {"", "Video"},
        {"日本語 テスト-٣", "日本語 テスト-٣"},   // CJK, kana and an Arabic-Indic digit
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"}, // a combining mark stays
        {"a\xF0\x9F\x98\x80" "b", "a_b"},            // an emoji is one replaced scalar
        {" lead.trail ", " lead_trail "},
        {"a\xFF" "b", "a_b"},                        // a broken byte is replaced, not kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(exportBaseName(c.name), c.expected) << c.name;
}

TEST(PrepareExport, RecordSnapshotAndStoredText) {
    auto source = project(bilingualDocument(), "Día 1: clip/2?");
    // Cleared so that the stored text can be checked for leaving the key out, rather than writing
    // null.
    source.audioStreamIndex.reset();
    const auto result = prepared(source, SubtitleExportKind::srt);

    const auto& record = result.record;
    EXPECT_EQ(record.id, exportA);
    EXPECT_EQ(record.status, "running");
    // The folder is the export's own id, so two exports of one project do not collide even with
    // the same base name.
    EXPECT_EQ(record.filename, "Exports/11111111-2222-4333-8444-555555555555/Día 1_ clip_2_.srt");
    EXPECT_EQ(record.revision, 7);
    EXPECT_EQ(record.coreRevision, std::optional<std::string>("rev-1"));
    EXPECT_EQ(record.snapshotKey, std::optional<std::string>("com.halvorine.kivo.export.current"));
    // The hash is taken over the stored text itself, so encoding the snapshot again in another
    // layout would no longer match it.
    EXPECT_EQ(record.snapshotHash, base::sha256Hex(result.snapshotText));
    ASSERT_TRUE(record.renderSignature);
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(record.renderSignature->size(), 64u);
    EXPECT_EQ(record.selectedTrackIDs, (std::vector<std::string>{"source", "translation"}));
    EXPECT_FALSE(record.failure);

    const auto& snapshot = result.snapshot;
    EXPECT_EQ(snapshot.jobID, exportA);
    EXPECT_EQ(snapshot.projectID, source.id);
    EXPECT_EQ(snapshot.fingerprint, source.fingerprint);
    EXPECT_EQ(snapshot.style, media::SubtitleStyle{});
    EXPECT_EQ(snapshot.independentLayers, std::optional<bool>(true));
    // One entry for each of the four clips, keyed by clip id, with bilingual switched off in each.
    ASSERT_EQ(snapshot.overrides.size(), 4u);
    for (const auto& entry : snapshot.overrides)
        EXPECT_FALSE(entry.second.bilingual) << entry.first;
    EXPECT_EQ(decodeSnapshot(result.snapshotText), snapshot);

    const auto text = nlohmann::ordered_json::parse(result.snapshotText);
    EXPECT_TRUE(keysSorted(text));
    EXPECT_FALSE(text.contains("audioStreamIndex"));
    EXPECT_FALSE(text.contains("subtitleMetadata"));
    // Looks for the first space after the "cues" key. In compact text that is the one inside
    // "Hello there", five characters after its start; a space after any colon or comma would be
    // found earlier.
    EXPECT_EQ(result.snapshotText.find(' ', result.snapshotText.find("\"cues\"")) , result.snapshotText.find("Hello there") + 5)
        << "compact: the only spaces are inside texts";
}

TEST(PrepareExport, KindsChooseExtensionCuesAndMetadata) {
    auto source = project(bilingualDocument());
    source.audioStreamIndex = 2;
    // The document has two clips in each of two tracks. Burn-in keeps all four as separate cues,
    // while the other kinds pair them by time into two cues with an original and a translation.
    const struct {
        SubtitleExportKind kind;
        const char* extension;
        std::size_t cues;
        bool metadata;
    } cases[] = {
        {SubtitleExportKind::hard, ".mp4", 4, false}, // one cue per clip, drawn on its own
        {SubtitleExportKind::soft, ".mp4", 2, true},  // flat bilingual cues
        {SubtitleExportKind::srt, ".srt", 2, false},
        {SubtitleExportKind::vtt, ".vtt", 2, false},
    };
    for (const auto& c : cases) {
        const auto result = prepared(source, c.kind);
        EXPECT_TRUE(result.record.filename.ends_with(std::string("/Clip") + c.extension)) << result.record.filename;
        EXPECT_EQ(result.snapshot.cues.size(), c.cues) << rawValue(c.kind);
        EXPECT_EQ(result.snapshot.subtitleMetadata.has_value(), c.metadata) << rawValue(c.kind);
        // The default of -1 tells a missing index apart from the expected 2.
        EXPECT_EQ(nlohmann::json::parse(result.snapshotText).value("audioStreamIndex", -1), 2);
    }
    const auto hard = prepared(source, SubtitleExportKind::hard);
    EXPECT_EQ(hard.snapshot.cues[0].id, "s1");
    // A burn-in cue stands for one clip, so its text is in original and translation stays empty.
    EXPECT_EQ(hard.snapshot.cues[0].translation, "");
    const auto soft = prepared(source, SubtitleExportKind::soft);
    // English and German are two known languages, which gives the code for multiple languages and
    // a title joined in track order.
    EXPECT_EQ(soft.snapshot.subtitleMetadata->languageCode, "mul");
    EXPECT_EQ(soft.snapshot.subtitleMetadata->title, "English + German");
}

// The signature must stay equal when the same content is exported again, so ids that change per
// export are neutralised before hashing. The snapshot hash is expected to differ, as the stored
// text includes the export id.
TEST(PrepareExport, RenderSignatureIgnoresExportIdAndRenumbersCuesExceptForBurnIn) {
    const auto source = project(bilingualDocument());
    for (const auto kind : library::allSubtitleExportKinds) {
        const auto first = prepared(source, kind, std::nullopt, exportA);
        const auto second = prepared(source, kind, std::nullopt, exportB);
        EXPECT_EQ(first.record.renderSignature, second.record.renderSignature) << rawValue(kind);
        EXPECT_NE(first.record.snapshotHash, second.record.snapshotHash) << rawValue(kind);
        // The input is the kind, a newline and the snapshot text. Putting the kind first keeps SRT
        // and WebVTT apart even when their snapshots are alike.
        const std::string input = renderSignatureInput(first.snapshot, kind);
        EXPECT_EQ(*first.record.renderSignature, base::sha256Hex(input));
        EXPECT_TRUE(input.starts_with(std::string(rawValue(kind)) + "\n{")) << rawValue(kind);
        const auto copy = decodeSnapshot(input.substr(input.find('\n') + 1));
        // The export id is replaced by the project id, which is the same for both exports.
        EXPECT_EQ(copy.jobID, source.id);
        const bool burnIn = kind == SubtitleExportKind::hard;
        // Cue ids become "0", "1" and so on, except for burn-in, where they stay equal to the clip
        // ids that the style overrides are keyed by.
        EXPECT_EQ(copy.cues[0].id, burnIn ? first.snapshot.cues[0].id : "0") << rawValue(kind);
        EXPECT_EQ(copy.cues[1].id, burnIn ? first.snapshot.cues[1].id : "1") << rawValue(kind);
        EXPECT_NE(first.snapshot.cues[1].id, "1") << "the stored snapshot keeps the cue ids";
    }
    // Another kind or another selection renders something else.
    EXPECT_NE(prepared(source, SubtitleExportKind::srt).record.renderSignature,
              prepared(source, SubtitleExportKind::vtt).record.renderSignature);
    // Narrowing the selection to one track changes the cues, and with them the signature.
    EXPECT_NE(prepared(source, SubtitleExportKind::srt).record.renderSignature,
              prepared(source, SubtitleExportKind::srt, std::set<std::string>{"source"}).record.renderSignature);
}

// The translation track is hidden here. Without a selection it is left out; naming it explicitly
// shows it in spite of the flag.
TEST(PrepareExport, SelectionDecidesWhichTracksShow) {
    auto document = bilingualDocument();
    document.tracks[1].hidden = true;
    const auto source = project(document);

    const auto stored = prepared(source, SubtitleExportKind::hard);
    EXPECT_EQ(stored.record.selectedTrackIDs, (std::vector<std::string>{"source"}));
    const auto onlyHidden = prepared(source, SubtitleExportKind::hard, std::set<std::string>{"translation"});
    EXPECT_EQ(onlyHidden.record.selectedTrackIDs, (std::vector<std::string>{"translation"}));
    ASSERT_EQ(onlyHidden.snapshot.cues.size(), 2u);
    // With the source track left out, the translated text takes the place of the original.
    EXPECT_EQ(onlyHidden.snapshot.cues[0].original, "Hallo");

    // Selecting nothing and selecting an unknown id end the same way, since neither leaves any
    // text to export.
    for (const auto& selection : {std::set<std::string>{}, std::set<std::string>{"nothing"}})
        EXPECT_EQ(failureCode([&] { prepared(source, SubtitleExportKind::srt, selection); }), "invalid_subtitles");
}

// When several things are wrong, the first check decides the error. A project with blank clips and
// no revision reports the subtitles, so swapping the two checks would change what callers see.
TEST(PrepareExport, FailuresInTheirOrder) {
    // Text made of spaces and line breaks counts as blank.
    auto blank = bilingualDocument();
    for (auto& c : blank.clips)
        c.text = " \n";
    auto pastEnd = bilingualDocument();
    pastEnd.clips[0].endMs = 61'000;

    auto noRevision = project(bilingualDocument());
    noRevision.coreRevision.reset();
    auto neither = project(blank);
    neither.coreRevision.reset();

    EXPECT_EQ(failureCode([&] { prepared(project(blank), SubtitleExportKind::srt); }), "invalid_subtitles");
    EXPECT_EQ(failureCode([&] { prepared(noRevision, SubtitleExportKind::srt); }), "storage_failed");
    EXPECT_EQ(failureCode([&] { prepared(neither, SubtitleExportKind::srt); }), "invalid_subtitles");
    // Checked by type rather than by code, because a clip with bad timing raises a different
    // exception from the two failures above.
    EXPECT_THROW(prepared(project(pastEnd), SubtitleExportKind::srt), media::MediaOperationError);
    // The first check above already requires this same call to fail; here just the status of the
    // failure is read.
    try {
        prepared(project(blank), SubtitleExportKind::srt);
    } catch (const api::KivoFailure& failure) {
        EXPECT_EQ(failure.status(), 0);
    }
}

// A clip's own style wins over its track's, and the track's over the default: s1 takes 30 from the
// track, s2 takes 80 from itself, and t1, on an unchanged track, has 52.
TEST(PrepareExport, OverridesCarryEachClipsEffectiveStyle) {
    auto document = bilingualDocument();
    document.tracks[0].style.fontSize = 30;
    // The clip's style is optional, so it has to be given a value before a member can be set
    // through the arrow.
    document.clips[1].style = media::SubtitleStyle{};
    document.clips[1].style->fontSize = 80;
    const auto result = prepared(project(document), SubtitleExportKind::srt);
    EXPECT_EQ(result.snapshot.overrides.at("s1").fontSize, 30);
    EXPECT_EQ(result.snapshot.overrides.at("s2").fontSize, 80);
    EXPECT_EQ(result.snapshot.overrides.at("t1").fontSize, 52);
}

TEST(ExportSnapshotCoding, OptionalAndRequiredMembers) {
    const auto full = prepared(project(bilingualDocument()), SubtitleExportKind::soft).snapshot;
    // The text is hashed: compact, with the keys sorted at every level, whatever order the members are in.
    const std::string text = encodeSnapshot(full);
    // Plain nlohmann::json sorts keys and dumps without spaces, so parsing and dumping again
    // returns the same text only if it was already sorted and compact.
    EXPECT_EQ(text, nlohmann::json::parse(text).dump());
    EXPECT_EQ(decodeSnapshot(text), full);
    auto json = nlohmann::json::parse(text);
    for (const char* key : {"subtitleMetadata", "independentLayers", "audioStreamIndex"})
        json.erase(key);
    // Absent optional members must decode as empty instead of failing, and must not disturb the
    // rest.
    const auto bare = decodeSnapshot(json.dump());
    EXPECT_FALSE(bare.subtitleMetadata);
    EXPECT_FALSE(bare.independentLayers);
    EXPECT_FALSE(bare.audioStreamIndex);
    EXPECT_EQ(bare.cues, full.cues);

    // Each pass starts from the full text and removes one key, so a failure points to that key
    // alone.
    for (const char* key : {"jobID", "projectID", "fingerprint", "coreRevision", "cues", "style", "overrides"}) {
        auto missing = nlohmann::json::parse(text);
        missing.erase(key);
        EXPECT_THROW(decodeSnapshot(missing.dump()), records::DecodingError) << key;
    }
    auto badID = nlohmann::json::parse(text);
    badID["jobID"] = "not-a-uuid";
    EXPECT_THROW(decodeSnapshot(badID.dump()), records::DecodingError);
    // Cut-off JSON must surface as the same DecodingError, so callers need not catch the parser's
    // own exceptions.
    EXPECT_THROW(decodeSnapshot("{\"jobID\":"), records::DecodingError);
}

} // namespace
} // namespace kivo::exports
