/*
 * Supplies one sample project, the sources map its clips refer to and a custom style, together
 * with the exact texts they must be written as. Object and text form a pair: a change to one needs
 * the matching change to the other, or the byte comparisons fail. The functions build a new object
 * on each call, so a test may alter its copy freely.
 */
#pragma once

#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <string>

namespace editor_core::model::testing {

// Apart from outlineColor, each field set here differs from defaultStyleText, so a field lost on
// the way shows up as a default value. The quotes in fontFamily force escaping.
inline Style customStyle() {
    Style style;
    style.fontSize = 40.5;
    style.positionX = 0.0;
    style.positionY = 1.0;
    style.textColor = "ffcc00";
    style.outlineColor = "000000";
    style.outlineWidth = 0.25;
    style.darkBackground = true;
    style.fontFamily = "Noto \"Sans\"";
    style.bold = true;
    return style;
}

// A valid document touching every record: tracks added out of byte order, a manual clip, a source-bound
// clip without overrides and one with both overrides and its own style, a timing group across two tracks,
// metadata with an object whose members are not in byte order, and a tombstone.
inline Project sampleProject() {
    Project project = Project::create("p1", "Demo", MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
    // Project::create makes a new sequence id on each call; a fixed one lets the text be constant
    // and two sample projects compare equal.
    project.sequenceId = "s1";
    // The tab in the name must be written as the two characters \t.
    project.tracks.emplace("b", Track{"Mine\tTab", std::nullopt, TrackRole::custom, false, false, Style{}});
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
    project.tracks.emplace("B", Track{"Übersetzung", std::nullopt, TrackRole::translation, true, true, customStyle()});
    // This list keeps its own order, b, a, B, while the tracks object is written as B, a, b, since
    // upper-case letters have lower byte values than lower-case ones.
    project.trackOrder = {"b", "a", "B"};
    project.clips.emplace("c1", Clip{"a", ManualContent{"Hi", {0, 1500}}, std::nullopt, std::nullopt});
    project.clips.emplace("c2", Clip{"a", SourceContent{"r1", 3, "c7", std::nullopt, std::nullopt}, std::nullopt, "g1"});
    project.clips.emplace("c3", Clip{"b", SourceContent{"r1", 3, "c7", "Hej", TimeRange{100, 200}}, customStyle(), "g1"});
    project.sourceTombstones = {"x-tomb"};
    // The values cover unsigned, signed and fractional numbers, a boolean and null, so each must
    // keep its kind when written: 1, -2 and 0.5.
    project.metadata.emplace(
        "app.view", json::JsonValue::Object{{"b", json::JsonValue::from_unsigned(1)},
                                            {"a", json::JsonValue::Array{true, nullptr, json::JsonValue::from_signed(-2),
                                                                         json::JsonValue::from_double(0.5)}}});
    return project;
}

inline SourcesMap sampleSources() {
    SourcesMap sources;
    SourceRun run;
    // Given as b, a but written as a, b: the order of insertion is not kept.
    run.targetTrackIds = {"b", "a"};
    // Must equal the generation named by clips c2 and c3.
    run.generation = 3;
    // The largest unsigned 64-bit value. A detour through double would round it, so it shows that
    // integers keep full precision.
    run.checkpoint = 18446744073709551615ull;
    run.cues.emplace("c7", SourceCue{{0, 2000}, {{"b", "Hallo"}, {"a", "Hello"}}});
    sources.emplace("r1", std::move(run));
    return sources;
}

// Whole doubles are written with a decimal part, as in 52.0 and 2.0, and members follow record
// order, not the alphabet.
inline constexpr const char* defaultStyleText =
    R"({"fontSize":52.0,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000","outlineWidth":2.0,"darkBackground":false,"fontFamily":null,"bold":false})";

inline constexpr const char* customStyleText =
    R"({"fontSize":40.5,"positionX":0.0,"positionY":1.0,"textColor":"ffcc00","outlineColor":"000000","outlineWidth":0.25,"darkBackground":true,"fontFamily":"Noto \"Sans\"","bold":true})";

// The style texts are spliced in: the custom one for track B and clip c3, the default one for
// tracks a and b. Within the raw strings a backslash is a literal character, so \t here is the
// JSON escape.
inline std::string sampleProjectText() {
    const std::string def = defaultStyleText;
    const std::string custom = customStyleText;
    return std::string(R"({"format":"com.halvorine.editor-project","schemaVersion":1,"minimumReaderVersion":1,)") +
           R"("requiredCapabilities":["source-overrides.v1","subtitles.v1"],"projectId":"p1","name":"Demo",)" +
           R"("media":{"id":"m1","relativePath":"media/a.mp4","fingerprint":"fp","durationMs":90000},"sequenceId":"s1",)" +
           R"("tracks":{"B":{"name":"Übersetzung","language":null,"role":"translation","hidden":true,"locked":true,"style":)" +
           custom + R"(},"a":{"name":"Source","language":"en","role":"source","hidden":false,"locked":false,"style":)" + def +
           R"(},"b":{"name":"Mine\tTab","language":null,"role":"custom","hidden":false,"locked":false,"style":)" + def +
           R"(}},"trackOrder":["b","a","B"],"clips":{)" +
           R"("c1":{"trackId":"a","content":{"kind":"manual","text":"Hi","range":{"startMs":0,"endMs":1500}},"style":null,"timingGroup":null},)" +
           R"("c2":{"trackId":"a","content":{"kind":"source","runId":"r1","generation":3,"cueId":"c7","textOverride":null,"timingOverride":null},"style":null,"timingGroup":"g1"},)" +
           R"("c3":{"trackId":"b","content":{"kind":"source","runId":"r1","generation":3,"cueId":"c7","textOverride":"Hej","timingOverride":{"startMs":100,"endMs":200}},"style":)" +
           custom + R"(,"timingGroup":"g1"}},"linkTiming":true,"sourceTombstones":["x-tomb"],)" +
           R"("metadata":{"app.view":{"a":[true,null,-2,0.5],"b":1}}})";
}

inline constexpr const char* sampleSourcesText =
    R"({"r1":{"targetTrackIds":["a","b"],"generation":3,"checkpoint":18446744073709551615,"cues":{"c7":{"range":{"startMs":0,"endMs":2000},"texts":{"a":"Hello","b":"Hallo"}}}}})";

} // namespace editor_core::model::testing
