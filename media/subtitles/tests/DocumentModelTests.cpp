/*
 * Checks the document model of tracks, clips and imported cue identifiers, mainly through JSON.
 * Small helpers build the shortest valid texts, and the tests then add, remove or replace one part
 * to see whether decoding accepts it. Decoding is strict about keys and types but does not judge
 * whether the content is consistent. Equality is tested alongside, since the round trips depend on
 * it to notice a lost field.
 */
#include "media/subtitles/SubtitleDocument.h"
#include "media/subtitles/SubtitleJsonError.h"

#include <gtest/gtest.h>

namespace media {
namespace {

using nlohmann::json;

// Holds just the four keys a style requires, so it decodes to a style without optionals.
const char* const styleJson = R"({"fontSize":52,"bottomMargin":0.1,"bilingual":true,"darkBackground":false})";

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
std::string trackJson(const std::string& extra) {
    return R"({"id":"t","name":"Track","role":"source","hidden":false,"locked":true,"style":)" + std::string(styleJson) +
           extra + "}";
}

// The argument is JSON text, not an identifier: "[]" writes an empty list, while an empty string
// leaves the key out altogether.
std::string documentJson(const std::string& importedCueIDs) {
    std::string text = R"({"version":1,"tracks":[)" + trackJson("") +
                       R"(],"clips":[{"id":"c","trackID":"t","startMs":0,"endMs":10,"text":"x"}],"linkTiming":false)";
    if (!importedCueIDs.empty())
        text += R"(,"importedCueIDs":)" + importedCueIDs;
    return text + "}";
}

// Matching is by exact bytes: a capital letter or a trailing space gives nullopt, not an
// exception. Turning an unknown role into a decoding error is tested separately below.
TEST(SubtitleTrackRole, RawValuesAreExact) {
    EXPECT_EQ(subtitleTrackRole("source"), SubtitleTrackRole::source);
    EXPECT_EQ(subtitleTrackRole("translation"), SubtitleTrackRole::translation);
    EXPECT_EQ(subtitleTrackRole("custom"), SubtitleTrackRole::custom);
    EXPECT_EQ(subtitleTrackRole("Source"), std::nullopt);
    EXPECT_EQ(subtitleTrackRole("source "), std::nullopt);
    EXPECT_EQ(subtitleTrackRole(""), std::nullopt);
    EXPECT_STREQ(rawValue(SubtitleTrackRole::translation), "translation");
}

// A missing key and an explicit null must both leave the language unset, and encoding then omits
// the key, so a null does not survive a round trip.
TEST(SubtitleTrack, LanguageMissingOrNullIsUnsetAndIsNotWritten) {
    for (const std::string& text : {trackJson(""), trackJson(R"(,"language":null)")}) {
        const auto track = SubtitleTrack::fromJson(json::parse(text));
        EXPECT_FALSE(track.language.has_value());
        EXPECT_TRUE(track.locked);
        EXPECT_FALSE(track.toJson().contains("language"));
    }
    const auto track = SubtitleTrack::fromJson(json::parse(trackJson(R"(,"language":"de")")));
    EXPECT_EQ(track.language, "de");
    EXPECT_EQ(SubtitleTrack::fromJson(track.toJson()), track);
}

TEST(SubtitleTrack, DecodingRejectsBadRolesAndMissingKeys) {
    std::string capitalRole = trackJson("");
    // The count 8 covers the word source and its two quotes. The first match is the role value,
    // since neither the identifier nor the name before it contains that text.
    capitalRole.replace(capitalRole.find("\"source\""), 8, "\"Source\"");
    const std::string rejected[] = {
        capitalRole,
        R"({"id":"t","name":"n","role":"source","hidden":false,"locked":false})",
        R"({"id":"t","name":"n","role":"source","hidden":false,"style":)" + std::string(styleJson) + "}",
        R"({"id":"t","name":"n","role":"source","hidden":0,"locked":false,"style":)" + std::string(styleJson) + "}",
        R"({"id":"t","name":"n","role":null,"hidden":false,"locked":false,"style":)" + std::string(styleJson) + "}",
        trackJson(R"(,"language":5)"),
    };
    for (const auto& text : rejected)
        EXPECT_THROW(SubtitleTrack::fromJson(json::parse(text)), SubtitleJsonError) << text;
}

TEST(SubtitleTrack, ConstructorLeavesTrackVisibleAndUnlocked) {
    const SubtitleTrack track("t", "Name", "en", SubtitleTrackRole::custom, SubtitleStyle());
    EXPECT_FALSE(track.hidden);
    EXPECT_FALSE(track.locked);
    EXPECT_EQ(track.role, SubtitleTrackRole::custom);
}

// The two identifiers differ in bytes but are canonically equivalent. Changing hidden afterwards
// shows that equality looks beyond the identifier.
TEST(SubtitleTrack, IdentifiersCompareCanonically) {
    const SubtitleTrack precomposed("\xC3\xA9", "n", std::nullopt, SubtitleTrackRole::source, SubtitleStyle());
    const SubtitleTrack combining("e\xCC\x81", "n", std::nullopt, SubtitleTrackRole::source, SubtitleStyle());
    EXPECT_EQ(precomposed, combining);
    SubtitleTrack other = combining;
    other.hidden = true;
    EXPECT_NE(precomposed, other);
}

// The style is null and the other two optionals are missing; both forms read as absent. The dumped
// text then has only the five required keys, without the null that was read.
TEST(SubtitleClip, OptionalKeysMayBeMissingAndAreNotWritten) {
    const auto clip = SubtitleClip::fromJson(json::parse(R"({"id":"c","trackID":"t","startMs":5,"endMs":10,"text":"x","style":null})"));
    EXPECT_FALSE(clip.style.has_value());
    EXPECT_FALSE(clip.pairID.has_value());
    EXPECT_FALSE(clip.sourceCueID.has_value());
    EXPECT_EQ(clip.toJson().dump(), R"({"id":"c","trackID":"t","startMs":5,"endMs":10,"text":"x"})");
}

// All optionals are set here, so any one dropped by encoding or decoding breaks the equality.
TEST(SubtitleClip, FullClipRoundTrips) {
    SubtitleStyle look;
    look.positionY = 0.4;
    const SubtitleClip clip{"c", "t", -3, 10, "a\nb", look, std::string("p"), std::string("s")};
    const auto decoded = SubtitleClip::fromJson(json::parse(clip.toJson().dump()));
    EXPECT_EQ(decoded, clip);
    SubtitleClip restyled = clip;
    // A change inside the nested style must make the clips differ, so comparing only whether a
    // style is present would not be enough.
    restyled.style->positionY = 0.41;
    EXPECT_NE(restyled, clip);
}

// The last text has a style object with fontSize alone, showing that a nested style must be
// complete even though the style key itself is optional. A null style is fine, but the number 3 is
// not.
TEST(SubtitleClip, DecodingRejectsBadValues) {
    const char* rejected[] = {
        R"({"id":"c","trackID":"t","startMs":1.5,"endMs":10,"text":"x"})",
        R"({"id":"c","trackID":"t","startMs":0,"endMs":10})",
        R"({"id":"c","startMs":0,"endMs":10,"text":"x"})",
        R"({"id":"c","trackID":"t","startMs":0,"endMs":10,"text":"x","style":3})",
        R"({"id":"c","trackID":"t","startMs":0,"endMs":10,"text":"x","pairID":false})",
        R"({"id":"c","trackID":"t","startMs":0,"endMs":10,"text":"x","style":{"fontSize":1}})",
    };
    for (const char* text : rejected)
        EXPECT_THROW(SubtitleClip::fromJson(json::parse(text)), SubtitleJsonError) << text;
}

// The translation stays empty because a clip has a single text; the track and pair identifiers
// have no place in a cue.
TEST(SubtitleClip, CueCarriesIdTimesAndTextAsOriginal) {
    const SubtitleClip clip{"c", "t", 100, 200, "Hi", std::nullopt, std::string("p"), std::nullopt};
    EXPECT_EQ(clip.cue(), (SubtitleCue{"c", 100, 200, "Hi", ""}));
}

TEST(SubtitleDocument, ConstructorDefaults) {
    const SubtitleDocument document({}, {}, {"a"});
    EXPECT_EQ(document.version, 1);
    EXPECT_TRUE(document.linkTiming);
    EXPECT_TRUE(document.importedCueIDs.contains("a"));
}

// Leaving out importedCueIDs is an error even though an empty list is valid. The loop below covers
// the other four keys, each removed from an otherwise valid object.
TEST(SubtitleDocument, JsonRequiresEveryKey) {
    EXPECT_THROW(SubtitleDocument::fromJson(json::parse(documentJson(""))), SubtitleJsonError);
    const auto empty = SubtitleDocument::fromJson(json::parse(documentJson("[]")));
    EXPECT_TRUE(empty.importedCueIDs.empty());
    EXPECT_FALSE(empty.linkTiming);

    for (const char* key : {"version", "tracks", "clips", "linkTiming"}) {
        auto object = json::parse(documentJson("[]"));
        object.erase(key);
        EXPECT_THROW(SubtitleDocument::fromJson(object), SubtitleJsonError) << key;
    }
    // The second entry of each pair is JSON text and is parsed before use, so "1.5" becomes a
    // number and "\"1\"" a string. The lists are checked down to their elements: [1] fails for
    // clips as well as for identifiers.
    const char* badValues[][2] = {
        {"version", "1.5"}, {"version", "\"1\""}, {"tracks", "{}"}, {"clips", "[1]"},
        {"linkTiming", "null"}, {"importedCueIDs", "[1]"}, {"importedCueIDs", "\"a\""},
    };
    for (const auto& [key, value] : badValues) {
        auto object = json::parse(documentJson("[]"));
        object[key] = json::parse(value);
        EXPECT_THROW(SubtitleDocument::fromJson(object), SubtitleJsonError) << key << "=" << value;
    }
}

// An unexpected version and a repeated clip identifier both decode, so a successful fromJson()
// does not prove that identifiers are unique or that the version is supported.
TEST(SubtitleDocument, DecodingChecksNoInvariant) {
    auto object = json::parse(documentJson("[]"));
    object["version"] = 2;
    object["clips"].push_back(object["clips"][0]); // a repeated clip identifier
    const auto document = SubtitleDocument::fromJson(object);
    EXPECT_EQ(document.version, 2);
    EXPECT_EQ(document.clips.size(), 2u);
}

// Five entries become three: the second "b" repeats the first, and the two spellings of the
// accented letter are canonically equivalent. The escapes sit in a raw string, so it is the JSON
// parser that decodes them.
TEST(SubtitleDocument, ImportedIdentifiersCollapseAndRoundTrip) {
    const auto document = SubtitleDocument::fromJson(json::parse(documentJson(R"(["b","a","b","\u00e9","e\u0301"])")));
    EXPECT_EQ(document.importedCueIDs.size(), 3u);
    const auto encoded = document.toJson();
    EXPECT_EQ(encoded["importedCueIDs"].size(), 3u);
    EXPECT_EQ(SubtitleDocument::fromJson(json::parse(encoded.dump())), document);
    EXPECT_EQ(json(document).get<SubtitleDocument>(), document);
}

// The values are chosen to differ from the defaults, as a field skipped by the encoder or decoder
// could otherwise return unnoticed with its default. A line feed, an empty text and a negative
// start time are included as edge cases.
TEST(SubtitleDocument, EveryFieldSurvivesATextRoundTrip) {
    SubtitleStyle look;
    look.textColor = "cyan";
    look.bold = false;
    SubtitleTrack source("source", "Original \u00e9", "ja", SubtitleTrackRole::source, look);
    source.hidden = true;
    source.locked = true;
    SubtitleTrack custom("notes", "Notes", std::nullopt, SubtitleTrackRole::custom, SubtitleStyle());
    SubtitleDocument document({source, custom},
                              {SubtitleClip{"a", "source", 0, 1200, "\u3053\u3093\n\u306b\u3061\u306f", look,
                                            std::string("c1"), std::string("c1")},
                               SubtitleClip{"b", "notes", -7, 3, "", std::nullopt, std::nullopt, std::nullopt}},
                              {"c1", "c2"});
    document.version = 3;
    document.linkTiming = false;
    const std::string text = document.toJson().dump();
    EXPECT_EQ(SubtitleDocument::fromJson(json::parse(text)), document) << text;
    // Parsing as ordered_json selects the other fromJson() overload, which must give the same
    // document.
    EXPECT_EQ(SubtitleDocument::fromJson(nlohmann::ordered_json::parse(text)), document);
}

// Swapping the tracks makes documents unequal, since list order is part of the content. Swapping
// "x" and "y" does not, because imported identifiers form a set, but dropping one does.
TEST(SubtitleDocument, EqualityFollowsListOrderButNotSetOrder) {
    const SubtitleTrack a("a", "A", std::nullopt, SubtitleTrackRole::source, SubtitleStyle());
    const SubtitleTrack b("b", "B", std::nullopt, SubtitleTrackRole::translation, SubtitleStyle());
    const SubtitleDocument first({a, b}, {}, {"x", "y"});
    EXPECT_EQ(first, SubtitleDocument({a, b}, {}, {"y", "x"}));
    EXPECT_NE(first, SubtitleDocument({b, a}, {}, {"x", "y"}));
    EXPECT_NE(first, SubtitleDocument({a, b}, {}, {"x"}));
    SubtitleDocument unlinked = first;
    unlinked.linkTiming = false;
    EXPECT_NE(first, unlinked);
}

} // namespace
} // namespace media
