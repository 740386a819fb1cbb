/*
 * Covers two things about results: how their records are read from and written to JSON, and how a
 * snapshot resolves its clips for display. The rendering tests start from baseSnapshot and add
 * clips whose content is either manual or points into the source run. A clip takes its style from
 * its track unless it has its own, and a source clip finds its text by run, generation, cue and
 * track. One broken link fails the whole list, and a successful list comes back sorted.
 */
#include "app/editor-kit/EditorResults.h"

#include <gtest/gtest.h>

namespace kivo::editor {
namespace {

// The font size marks where a style came from: in the rendering tests 40 means the track and 60
// the clip itself.
EditorStyle styleOfSize(double size) {
    EditorStyle style;
    style.fontSize = size;
    return style;
}

// A snapshot with one source track "t1" (size 40, hidden) and a source run "r" at generation 3.
EditorSnapshot baseSnapshot() {
    EditorSnapshot s;
    s.revision = "R";
    s.sequence = 4;
    s.project = EditorDocument("P", "N", EditorMedia("m", "a.mp4", "f", 1000));
    s.project.tracks["t1"] = EditorTrack("T", std::nullopt, "source", true, false, styleOfSize(40));
    EditorSourceRun run;
    run.generation = 3;
    // Texts are keyed by track id, so this cue has something to say only for clips on t1.
    run.cues["q"] = EditorSourceCue{{100, 200}, {{"t1", "cue text"}}};
    s.sources["r"] = run;
    return s;
}

// The default generation matches the run in baseSnapshot, so these contents resolve as they stand.
EditorContent sourceContent(std::uint32_t generation = 3) {
    EditorContent content;
    content.kind = "source";
    content.runId = "r";
    content.generation = generation;
    content.cueId = "q";
    return content;
}

TEST(EditorResultsRead, NullOptionalsReadAsAbsentAndAreNotWritten) {
    // The unknown key x is skipped, and a null for changes reads the same as no changes.
    const auto applied = decode<EditorApplied>(
        R"({"receipt":{"revision":"R","sequence":2,"changed":false,"canUndo":true,"canRedo":false},"changes":null,"x":1})");
    EXPECT_FALSE(applied.changes.has_value());
    EXPECT_EQ(applied.receipt.sequence, 2);

    // The id c is listed twice but kept once, which the size and the text written back both show.
    const auto changes = decode<EditorChanges>(
        R"({"fromRevision":"A","toRevision":"B","clips":{},"deletedClipIds":["c","c"],"tracks":{},)"
        R"("deletedTrackIds":[],"trackOrder":null,"name":null,"linkTiming":null})");
    // Tests presence, not value: a linkTiming holding false would still make this expression true.
    EXPECT_FALSE(changes.trackOrder || changes.name || changes.linkTiming);
    EXPECT_EQ(changes.deletedClipIds.size(), 1u);
    EXPECT_EQ(encode(changes), R"({"clips":{},"deletedClipIds":["c"],"deletedTrackIds":[],"fromRevision":"A",)"
                               R"("toRevision":"B","tracks":{}})");

    // Encoding a default style gives valid text for the required member without spelling out its
    // fields here.
    const auto style = encode(EditorStyle());
    const auto clip = decode<EditorRenderedClip>(R"({"styleOverride":null,"id":"c","trackId":"t","text":"x",)"
                                                 R"("range":{"startMs":0,"endMs":1},"style":)" +
                                                 style + R"(,"hidden":false})");
    EXPECT_FALSE(clip.styleOverride.has_value());
    // The style is required and its absence throws, while a null styleOverride and a missing
    // timingGroup were accepted just above.
    EXPECT_THROW(decode<EditorRenderedClip>(R"({"id":"c","trackId":"t","text":"x","range":{"startMs":0,"endMs":1},)"
                                            R"("hidden":false})"),
                 records::DecodingError);

    // Left without its closing brace so that each use can either add clipCount or close the object
    // without it; the second form has to fail.
    const std::string summary =
        R"({"projectId":"P","name":"N","media":{"id":"m","relativePath":"a","fingerprint":"f","durationMs":1},)"
        R"("revision":"R","sequence":1)";
    const auto entry = decode<EditorCatalogEntry>(R"({"summary":)" + summary + R"(,"clipCount":3},"metadata":null})");
    EXPECT_FALSE(entry.metadata.has_value());
    EXPECT_EQ(entry.summary.clipCount, 3);
    EXPECT_THROW(decode<EditorCatalogEntry>(R"({"summary":)" + summary + R"(},"metadata":null})"), records::DecodingError);

    // A bare null is accepted for an optional record at the top level, not just for a member.
    EXPECT_EQ(decode<std::optional<EditorMetadata>>("null"), std::nullopt);
    EXPECT_EQ(decode<std::optional<EditorMetadata>>(R"({"version":3,"json":"{}"})"), (EditorMetadata{3, "{}"}));
    EXPECT_EQ(encode(EditorMetadataWrite("k", 0, "[1]")), R"({"expectedVersion":0,"json":"[1]","key":"k"})");
}

TEST(RenderedClips, ResolveTextRangeAndStyle) {
    struct Case {
        const char* name;
        EditorClip clip;
        std::string text;
        EditorRange range;
        double fontSize;
        bool override;
    };
    auto withOverrides = sourceContent();
    // An empty override is still an override: the clip shows no text and does not fall back to
    // "cue text".
    withOverrides.textOverride = "";
    withOverrides.timingOverride = EditorRange{5, 6};
    auto manualWithoutRange = sourceContent(); // a manual kind lacking its range still resolves through the run
    manualWithoutRange.kind = "manual";
    // Shows that the content's own text is not used once the clip resolves through the run.
    manualWithoutRange.text = "ignored";
    // Without overrides a source clip takes "cue text" and 100 to 200 from the cue. Manual clips
    // use their own text and range, and only the row with its own style expects size 60 and an
    // override.
    const Case cases[] = {
        {"manual", EditorClip("t1", EditorContent::manual("Hi", {1, 2}), std::nullopt, std::nullopt), "Hi", {1, 2},
         40, false},
        {"manual with own style", EditorClip("t1", EditorContent::manual("Hi", {1, 2}), styleOfSize(60), "g"), "Hi",
         {1, 2}, 60, true},
        {"source", EditorClip("t1", sourceContent(), std::nullopt, std::nullopt), "cue text", {100, 200}, 40, false},
        {"source with overrides", EditorClip("t1", withOverrides, std::nullopt, std::nullopt), "", {5, 6}, 40, false},
        {"manual without range", EditorClip("t1", manualWithoutRange, std::nullopt, std::nullopt), "cue text",
         {100, 200}, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = baseSnapshot();
        snapshot.project.clips["c"] = c.clip;
        const auto clips = snapshot.renderedClips();
        // Has to stop on a wrong count, since the checks below read clips[0].
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].id, "c");
        EXPECT_EQ(clips[0].trackId, "t1");
        EXPECT_EQ(clips[0].text, c.text);
        EXPECT_EQ(clips[0].range, c.range);
        EXPECT_EQ(clips[0].style.fontSize, c.fontSize);
        EXPECT_EQ(clips[0].styleOverride.has_value(), c.override);
        if (c.override) {
            // A clip's own style appears twice in the result, as the override and as the style in
            // effect.
            EXPECT_EQ(*clips[0].styleOverride, clips[0].style);
        }
        // No clip here says anything about being hidden; the value comes from the track in
        // baseSnapshot.
        EXPECT_TRUE(clips[0].hidden);
        EXPECT_EQ(clips[0].timingGroup, c.clip.timingGroup);
    }
}

TEST(RenderedClips, UnresolvableClipFailsTheWholeList) {
    struct Case {
        const char* name;
        std::function<void(EditorSnapshot&)> spoil;
    };
    // Each row breaks one link of the lookup. An absent generation or cue id counts as a failure
    // too, and so does generation 2 against the run's 3, so stale content is not matched with
    // newer cues.
    const Case cases[] = {
        {"unknown track", [](EditorSnapshot& s) { s.project.clips["c"].trackId = "nope"; }},
        {"generation differs", [](EditorSnapshot& s) { s.project.clips["c"].content.generation = 2; }},
        {"generation absent", [](EditorSnapshot& s) { s.project.clips["c"].content.generation.reset(); }},
        {"unknown run", [](EditorSnapshot& s) { s.project.clips["c"].content.runId = "other"; }},
        {"cue id absent", [](EditorSnapshot& s) { s.project.clips["c"].content.cueId.reset(); }},
        {"unknown cue", [](EditorSnapshot& s) { s.project.clips["c"].content.cueId = "other"; }},
        {"cue without text for the track", [](EditorSnapshot& s) { s.sources["r"].cues["q"].texts.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = baseSnapshot();
        // This clip stays resolvable in every case, so the exception shows that one bad clip
        // discards the good ones as well.
        snapshot.project.clips["a"] = EditorClip("t1", EditorContent::manual("fine", {0, 1}), std::nullopt, std::nullopt);
        snapshot.project.clips["c"] = EditorClip("t1", sourceContent(), std::nullopt, std::nullopt);
        // Proves that the snapshot renders before it is spoiled, so the failure below comes from
        // the case's single change.
        ASSERT_NO_THROW(snapshot.renderedClips());
        c.spoil(snapshot);
        try {
            snapshot.renderedClips();
            ADD_FAILURE() << "resolved";
        } catch (const EditorFailure& failure) {
            EXPECT_EQ(failure, EditorFailure(EditorFailure::Case::invalidProjection));
        }
    }
}

TEST(RenderedClips, OrderedByStartThenEndThenId) {
    auto snapshot = baseSnapshot();
    EXPECT_TRUE(snapshot.renderedClips().empty());
    // Uses the id as the text as well, since only the order matters here.
    const auto add = [&](const char* id, std::int64_t start, std::int64_t end) {
        snapshot.project.clips[id] = EditorClip("t1", EditorContent::manual(id, {start, end}), std::nullopt, std::nullopt);
    };
    // Start decides first, so z at 0 leads although it ends last. Among those starting at 10, c
    // ends at 15 and precedes the two ending at 20, and the tie between a and b goes by id.
    // Neither the order of adding nor the order of ids alone would give this result.
    add("b", 10, 20);
    add("a", 10, 20);
    add("z", 0, 50);
    add("c", 10, 15);
    std::vector<std::string> ids;
    for (const auto& clip : snapshot.renderedClips())
        ids.push_back(clip.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "c", "a", "b"}));
}

} // namespace
} // namespace kivo::editor
