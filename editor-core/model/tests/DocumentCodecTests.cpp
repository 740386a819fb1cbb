/*
 * Pins the exact text the encoder writes for projects, sources and single records, and checks that
 * decoding takes that text back to an equal value. The expected texts and sample objects come from
 * Fixtures.h, so a change in member order, number format or escaping shows up here as a byte
 * difference. Looser input is decoded and written again to show that it ends in the same canonical
 * form. The tree form made by to_json_value is tested apart, since it orders members by name and
 * not by record order.
 */
#include "Fixtures.h"

#include "editor_core/json/Writer.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Validate.h"

#include <gtest/gtest.h>

namespace editor_core::model {
namespace {

using namespace testing;

// The free serialize function, the Project member and the static SourceRun::serialize_map are held
// to the same bytes. An empty sources map is written as {}, not as null.
TEST(DocumentEncoding, WritesTheGoldenDocumentAndSourcesTexts) {
    EXPECT_EQ(serialize(sampleProject()), sampleProjectText());
    EXPECT_EQ(serialize(sampleSources()), sampleSourcesText);
    EXPECT_EQ(serialize(SourcesMap{}), "{}");
    EXPECT_EQ(sampleProject().serialize(), sampleProjectText());
    EXPECT_EQ(SourceRun::serialize_map(sampleSources()), sampleSourcesText);
}

TEST(DocumentEncoding, WritesTheGoldenRecordTexts) {
    EXPECT_EQ(serialize(Clip{"t1", ManualContent{"Hi", {0, 1500}}, std::nullopt, std::nullopt}),
              R"({"trackId":"t1","content":{"kind":"manual","text":"Hi","range":{"startMs":0,"endMs":1500}},"style":null,"timingGroup":null})");
    EXPECT_EQ(serialize(Style::default_style()), defaultStyleText);
    // 4294967295 is the largest 32-bit unsigned value; a signed 32-bit conversion on the way would
    // print -1.
    EXPECT_EQ(serialize(Content{SourceContent{"r", 4294967295u, "c", std::nullopt, std::nullopt}}),
              R"({"kind":"source","runId":"r","generation":4294967295,"cueId":"c","textOverride":null,"timingOverride":null})");
    // The lowest signed 64-bit value is built by subtraction because 9223372036854775808 on its
    // own does not fit a signed 64-bit literal.
    EXPECT_EQ(serialize(MediaAsset{"m", "a/b.mp4", "f", -9223372036854775807 - 1}),
              R"({"id":"m","relativePath":"a/b.mp4","fingerprint":"f","durationMs":-9223372036854775808})");

    ResolvedClip resolved{"c3", "b", "Hej", {100, 200}, customStyle(), true, "g1", customStyle()};
    EXPECT_EQ(serialize(resolved), std::string(R"({"id":"c3","trackId":"b","text":"Hej","range":{"startMs":100,"endMs":200},"style":)") +
                                       customStyleText + R"(,"hidden":true,"timingGroup":"g1","styleOverride":)" +
                                       customStyleText + "}");
    // Three doubles that are easy to write wrongly: NaN has no JSON form and becomes null,
    // negative zero keeps its sign, and 0.1 + 0.2 needs 17 significant digits to read back as the
    // same double.
    Style odd;
    odd.fontSize = std::numeric_limits<double>::quiet_NaN();
    odd.positionX = -0.0;
    odd.outlineWidth = 0.1 + 0.2;
    // The first 70 characters end right after the textColor value, so this compares four whole
    // members.
    EXPECT_EQ(serialize(odd).substr(0, 70), R"({"fontSize":null,"positionX":-0.0,"positionY":0.9,"textColor":"FFFFFF")");
    EXPECT_NE(serialize(odd).find(R"("outlineWidth":0.30000000000000004,)"), std::string::npos);
}

TEST(DocumentEncoding, EmptyDocumentWritesEmptyCollections) {
    Project project = Project::create("p", "n", MediaAsset{"m", "a.mp4", "f", 1});
    const std::string text = serialize(project);
    // The searched text ends with the closing brace of the document, which also fixes metadata as
    // the last member.
    EXPECT_NE(text.find(R"("tracks":{},"trackOrder":[],"clips":{},"linkTiming":true,"sourceTombstones":[],"metadata":{}})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("requiredCapabilities":["source-overrides.v1","subtitles.v1"])"), std::string::npos);
}

TEST(DocumentEncoding, ProjectCreateGivesAValidDocumentWithAFreshSequenceId) {
    const Project a = Project::create("p1", "My project", MediaAsset{"m1", "clip.mp4", "sha", 1000});
    const Project b = Project::create("p1", "My project", MediaAsset{"m1", "clip.mp4", "sha", 1000});
    // A new project has no clips, so it must validate against an empty sources map.
    EXPECT_NO_THROW(a.validate({}));
    // The size is asserted first because the next check indexes into the string. Position 14 of a
    // UUID holds its version digit, here 4 for a random one, which is why equal arguments still
    // give different ids.
    ASSERT_EQ(a.sequenceId.size(), 36u);
    EXPECT_EQ(a.sequenceId[14], '4');
    EXPECT_EQ(a.sequenceId.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_NE(a.sequenceId, b.sequenceId);
    EXPECT_TRUE(a.linkTiming);
}

TEST(DocumentRoundTrip, DecodeOfWrittenTextGivesAnEqualDocumentAndIdenticalBytes) {
    const Project project = sampleProject();
    const std::string text = serialize(project);
    const Project decoded = Project::decode(text);
    EXPECT_EQ(decoded, project);
    EXPECT_EQ(serialize(decoded), text);
    // Clips c2 and c3 name run r1, generation 3 and cue c7, all of which sampleSources() holds, so
    // the two fixtures fit together.
    EXPECT_NO_THROW(decoded.validate(sampleSources()));

    const SourcesMap sources = SourceRun::map_from_json(serialize(sampleSources()));
    EXPECT_EQ(sources, sampleSources());
    EXPECT_EQ(serialize(sources), sampleSourcesText);
}

TEST(DocumentRoundTrip, ReceivedFormsAreRewrittenCanonically) {
    // Members in another order, blanks, an integral font size, a style given as an array, a role as a
    // single-member object, content with its kind last and a repeated capability.
    const std::string received = R"( {
        "metadata": {}, "linkTiming": false, "sourceTombstones": [], "clips": {
          "z": {"content": {"range": [0, 10], "text": "x", "kind": "manual"}, "trackId": "t"},
          "A": ["t", ["source", "r", 1, "c", null, null], null, null] },
        "trackOrder": ["t"],
        "tracks": {"t": {"style": [52, 0.5, 0.9, "FFFFFF", "000000", 2, false, null, false],
                         "locked": false, "hidden": false, "role": {"custom": null}, "name": "T"}},
        "sequenceId": "s", "media": ["m", "a.mp4", "f", 100], "name": "N", "projectId": "p",
        "requiredCapabilities": ["subtitles.v1", "source-overrides.v1", "subtitles.v1"],
        "minimumReaderVersion": 1, "schemaVersion": 1, "format": "com.halvorine.editor-project" }
    )";
    const Project project = Project::decode(received);
    const std::string text = serialize(project);
    // Clip z arrives before A but is written after it, because ids are sorted. Members absent on
    // input, such as the track's language and z's style and timingGroup, come back as explicit
    // null, the range [0, 10] becomes an object and font size 52 becomes 52.0.
    EXPECT_EQ(text,
              std::string(R"({"format":"com.halvorine.editor-project","schemaVersion":1,"minimumReaderVersion":1,"requiredCapabilities":["source-overrides.v1","subtitles.v1"],"projectId":"p","name":"N","media":{"id":"m","relativePath":"a.mp4","fingerprint":"f","durationMs":100},"sequenceId":"s","tracks":{"t":{"name":"T","language":null,"role":"custom","hidden":false,"locked":false,"style":)") +
                  defaultStyleText +
                  R"(}},"trackOrder":["t"],"clips":{"A":{"trackId":"t","content":{"kind":"source","runId":"r","generation":1,"cueId":"c","textOverride":null,"timingOverride":null},"style":null,"timingGroup":null},"z":{"trackId":"t","content":{"kind":"manual","text":"x","range":{"startMs":0,"endMs":10}},"style":null,"timingGroup":null}},"linkTiming":false,"sourceTombstones":[],"metadata":{}})");
    // Canonical text is a fixed point: another decode and write must change nothing.
    EXPECT_EQ(serialize(Project::decode(text)), text);
}

TEST(DocumentEncoding, SizeMeasuredWhileWritingEqualsTheTextLength) {
    Project project = sampleProject();
    // Text lengths run from 0 to 499, which adds 124750 bytes of clip text in pieces of many
    // sizes.
    for (int i = 0; i < 500; ++i)
        project.clips.emplace("k" + std::to_string(i),
                              Clip{"a", ManualContent{std::string(static_cast<std::size_t>(i), 'x'), {0, 1}}, std::nullopt, std::nullopt});
    EXPECT_EQ(serialized_size(project), serialize(project).size());
    SourcesMap sources = sampleSources();
    // Each quote in these texts is escaped to two bytes, so q299 adds 598 bytes for 299
    // characters; a size taken from raw string lengths would be too small.
    for (int i = 0; i < 300; ++i)
        sources["r1"].cues.emplace("q" + std::to_string(i), SourceCue{{0, 1}, {{"a", std::string(static_cast<std::size_t>(i), '"')}}});
    EXPECT_EQ(serialized_size(sources), serialize(sources).size());
    EXPECT_EQ(serialized_size(SourcesMap{}), 2u);
}

TEST(ValueForm, MembersComeInNameOrderAndConvertBack) {
    const Project project = sampleProject();
    const Clip& clip = project.clips.at("c3");
    // Content starts with cueId here, while serialize puts kind first.
    EXPECT_EQ(json::to_json_text(to_json_value(clip)),
              std::string(R"({"content":{"cueId":"c7","generation":3,"kind":"source","runId":"r1","textOverride":"Hej","timingOverride":{"endMs":200,"startMs":100}},"style":)") +
                  R"({"bold":true,"darkBackground":true,"fontFamily":"Noto \"Sans\"","fontSize":40.5,"outlineColor":"000000","outlineWidth":0.25,"positionX":0.0,"positionY":1.0,"textColor":"ffcc00"})" +
                  R"(,"timingGroup":"g1","trackId":"b"})");
    EXPECT_EQ(json::to_json_text(to_json_value(project.clips.at("c1").content)),
              R"({"kind":"manual","range":{"endMs":1500,"startMs":0},"text":"Hi"})");
    EXPECT_EQ(json::to_json_text(to_json_value(project.tracks.at("a"))).substr(0, 62),
              R"({"hidden":false,"language":"en","locked":false,"name":"Source")");
    EXPECT_EQ(json::to_json_text(to_json_value(project.media)),
              R"({"durationMs":90000,"fingerprint":"fp","id":"m1","relativePath":"media/a.mp4"})");

    // The clips cover manual content and source content with and without overrides. The map key is
    // streamed so that a failure names its record, which does not hold its own id.
    for (const auto& [id, c] : project.clips)
        EXPECT_EQ(clip_from_json_value(to_json_value(c)), c) << id;
    for (const auto& [id, t] : project.tracks)
        EXPECT_EQ(track_from_json_value(to_json_value(t)), t) << id;
    EXPECT_EQ(media_asset_from_json_value(to_json_value(project.media)), project.media);
    EXPECT_EQ(style_from_json_value(to_json_value(customStyle())), customStyle());
    EXPECT_EQ(track_role_from_json_value(to_json_value(TrackRole::translation)), TrackRole::translation);
}

} // namespace
} // namespace editor_core::model
