/*
 * Tests validation of a project with its sources, the rule for relative media paths, and the
 * resolving of clips, all starting from a small valid sample. The validation tests are tables in
 * which each row names one mutation and the outcome it must give. check() applies the mutation to
 * fresh copies and has expectOutcome compare the result, first for validate and then, if the
 * sources are unchanged, for validate_touched. Rows that break two rules at once pin down which
 * error is reported first. Several row counts build on what the sample already holds: three
 * tracks, three clips and 90,000 ms of media.
 */
#include "Fixtures.h"

#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/SourceIdentity.h"
#include "editor_core/model/Validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace editor_core::model {
namespace {

using namespace testing;
using Mutation = std::function<void(Project&, SourcesMap&)>;

// Builds a text by its length in bytes, the unit of the length limits tested below; the content
// matters only where a row passes another character, such as blanks.
std::string bytes(std::size_t count, char c = 'x') { return std::string(count, c); }

// The outcome of one validation. kind and detail are compared only when passes is false, so `pass`
// fills them with values that no check reads.
struct Expect {
    bool passes;
    ErrorKind kind;
    std::string detail;
};
const Expect pass{true, ErrorKind::invalid_project, ""};
Expect invalid(std::string detail) { return {false, ErrorKind::invalid_project, std::move(detail)}; }
Expect limit(std::string detail) { return {false, ErrorKind::resource_limit, std::move(detail)}; }
Expect unsupported(std::string detail) { return {false, ErrorKind::unsupported_format, std::move(detail)}; }

// One table entry. The name appears in every failure message of the row through SCOPED_TRACE,
// which is how a failing row is told from its neighbours in the same loop.
struct Row {
    const char* name;
    Mutation mutate;
    Expect expect;
};

// Runs one validation and compares it with the expectation. A normal return counts as success and
// a thrown Error as failure; an exception of another type is not caught here and fails the whole
// test. The expectations are non-fatal, so later rows still run after a mismatch.
void expectOutcome(const Expect& expect, const std::function<void()>& validate) {
    try {
        validate();
        EXPECT_TRUE(expect.passes) << "passed, expected " << expect.detail;
    } catch (const Error& error) {
        EXPECT_FALSE(expect.passes) << "failed with " << error.what();
        // Kind and payload are compared only if a failure was wanted. An unwanted one has already
        // been reported above, and comparing it with the filler values of `pass` would add noise.
        if (!expect.passes) {
            EXPECT_EQ(error.kind(), expect.kind) << error.what();
            EXPECT_EQ(error.payload(), expect.detail);
        }
    }
}

// Every row is also checked as a change of the valid sample document at the clips that differ from it:
// validate_touched must come to the same outcome as the whole validation (rows that change the sources
// are outside what it is for).
void check(const Row& row) {
    SCOPED_TRACE(row.name);
    const Project sample = sampleProject();
    // The mutation works on copies, so rows cannot influence each other, and the untouched sample
    // stays at hand as the "before" side of the second run.
    Project project = sample;
    SourcesMap sources = sampleSources();
    row.mutate(project, sources);
    expectOutcome(row.expect, [&] { project.validate(sources); });
    // Compares by content, not by what the row meant to do: a row that leaves the sources equal to
    // the sample gets the second run, and one that changes them ends here.
    if (!(sources == sampleSources()))
        return;
    SCOPED_TRACE("only the touched clips");
    // Becomes the earlier document reduced to the clips that differ. Its tracks, metadata and
    // tombstones stay complete, so changes outside the clips can still be seen by comparison.
    Project before = sample;
    before.clips.clear();
    TextSet touched;
    for (const auto& [id, clip] : sample.clips) {
        const auto now = project.clips.find(id);
        // A sample clip counts as touched if it was removed or changed. Its old state goes into
        // `before`; unchanged clips are left out there. Example: a row that moves c1 to track "zz"
        // gives touched = {c1} and before.clips = {c1 as in the sample}.
        if (now == project.clips.end() || !(now->second == clip)) {
            touched.insert(id);
            before.clips.emplace(id, clip);
        }
    }
    // Added clips are touched as well but have no earlier state, so `before` gets no entry for
    // them. A row that changes only tracks or tombstones leaves `touched` empty, and
    // validate_touched must still find the error.
    for (const auto& [id, clip] : project.clips)
        if (!sample.clips.contains(id))
            touched.insert(id);
    // The same expectation object is used as for the full run, so kind and detail must match too,
    // not just success or failure.
    expectOutcome(row.expect, [&] {
        // The caller measures both sizes. They are taken from the mutated project, so the rows
        // about document size apply to this run as well.
        project.validate_touched(before, touched, sources, serialized_size(project),
                                 serialized_size(sources));
    });
}

// Adds tracks t0, t1 and so on, each to the map and to the order, because the order has to list
// every track exactly once. Without the second step a row about the number of tracks would fail on
// "track order" instead.
void addTracks(Project& p, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string id = "t" + std::to_string(i);
        p.tracks.emplace(id, Track{"T", std::nullopt, TrackRole::custom, false, false, Style{}});
        p.trackOrder.push_back(id);
    }
}

// A clip with its own text and range, no timing group and no style, so nothing in the sources or
// in other clips can affect whether it is valid.
Clip manualClip(std::string track, std::string text, TimeRange range) {
    return Clip{std::move(track), ManualContent{std::move(text), range}, std::nullopt, std::nullopt};
}

// The baseline for every table below: a row shows the effect of its mutation only as long as the
// unmodified sample passes.
TEST(ProjectValidate, SampleDocumentIsValid) {
    EXPECT_NO_THROW(sampleProject().validate(sampleSources()));
}

// Fixes the order of the first checks: version and format, then unknown capabilities, then missing
// ones, and identifiers before the project name. The row that sets the capabilities to {"a.v1"}
// breaks both capability rules and must report the unknown one.
TEST(ProjectValidate, HeaderIdentifiersNamesAndMedia) {
    // Name length is counted in bytes. "é" takes two in UTF-8, so 798 + 2 = 800 passes while 799 +
    // 2 = 801 fails, although that is just 800 characters. The length is tested before blankness,
    // since 801 blanks report "text" and not "project name". Texts with a NUL are built with an
    // explicit length, because construction from a plain literal would stop at the NUL and leave a
    // valid "a". Blank means Unicode White_Space, which does not include the zero-width space.
    const Row rows[] = {
        {"other format", [](Project& p, SourcesMap&) { p.format += "2"; }, unsupported("document version or format")},
        {"schema 2", [](Project& p, SourcesMap&) { p.schemaVersion = 2; }, unsupported("document version or format")},
        {"reader 0", [](Project& p, SourcesMap&) { p.minimumReaderVersion = 0; }, unsupported("document version or format")},
        {"format before capabilities", [](Project& p, SourcesMap&) { p.format = "x"; p.requiredCapabilities.clear(); },
         unsupported("document version or format")},
        {"third capability", [](Project& p, SourcesMap&) { p.requiredCapabilities.insert("subtitles.v2"); },
         unsupported("capability subtitles.v2")},
        {"unknown capability before missing one", [](Project& p, SourcesMap&) { p.requiredCapabilities = {"a.v1"}; },
         unsupported("capability a.v1")},
        {"no capabilities", [](Project& p, SourcesMap&) { p.requiredCapabilities.clear(); }, invalid("missing required capability")},
        {"only subtitles", [](Project& p, SourcesMap&) { p.requiredCapabilities = {"subtitles.v1"}; },
         invalid("missing required capability")},
        {"empty project id", [](Project& p, SourcesMap&) { p.projectId = ""; }, invalid("identifier")},
        {"project id 128 bytes", [](Project& p, SourcesMap&) { p.projectId = bytes(128); }, pass},
        {"project id 129 bytes", [](Project& p, SourcesMap&) { p.projectId = bytes(129); }, invalid("identifier")},
        {"project id with NUL", [](Project& p, SourcesMap&) { p.projectId = std::string("a\0b", 3); }, invalid("identifier")},
        {"identifier before name", [](Project& p, SourcesMap&) { p.sequenceId = ""; p.name = ""; }, invalid("identifier")},
        {"media id empty", [](Project& p, SourcesMap&) { p.media.id = ""; }, invalid("identifier")},
        {"empty name", [](Project& p, SourcesMap&) { p.name = ""; }, invalid("project name")},
        {"name 800 bytes", [](Project& p, SourcesMap&) { p.name = bytes(798) + "é"; }, pass},
        {"name 801 bytes", [](Project& p, SourcesMap&) { p.name = bytes(799) + "é"; }, invalid("text")},
        {"name 801 blanks", [](Project& p, SourcesMap&) { p.name = bytes(801, ' '); }, invalid("text")},
        {"name with NUL", [](Project& p, SourcesMap&) { p.name = std::string("a\0", 2); }, invalid("text")},
        {"name of White_Space", [](Project& p, SourcesMap&) { p.name = "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000"; },
         invalid("project name")},
        {"name zero-width space is not blank", [](Project& p, SourcesMap&) { p.name = " \u200B "; }, pass},
        {"name with inner text", [](Project& p, SourcesMap&) { p.name = "\u3000a\u3000"; }, pass},
        {"empty fingerprint", [](Project& p, SourcesMap&) { p.media.fingerprint = ""; }, invalid("fingerprint")},
        {"fingerprint 256", [](Project& p, SourcesMap&) { p.media.fingerprint = bytes(256); }, pass},
        {"fingerprint 257", [](Project& p, SourcesMap&) { p.media.fingerprint = bytes(257); }, invalid("text")},
        {"absolute path", [](Project& p, SourcesMap&) { p.media.relativePath = "/a.mp4"; }, invalid("media relative path")},
        {"duration at most", [](Project& p, SourcesMap&) { p.media.durationMs = 604'800'000; }, pass},
        {"duration over", [](Project& p, SourcesMap&) { p.media.durationMs = 604'800'001; }, invalid("media duration")},
        {"duration zero", [](Project& p, SourcesMap&) { p.media.durationMs = 0; }, invalid("media duration")},
        {"duration negative", [](Project& p, SourcesMap&) { p.media.durationMs = -1; }, invalid("media duration")},
    };
    for (const Row& row : rows)
        check(row);
}

// Covers the limit on tracks, the agreement between tracks and trackOrder, and the style ranges.
// The order must be a permutation of the track ids, in whatever sequence. With the three tracks of
// the sample, adding 125 gives the permitted 128 and adding 126 gives 129; that row also clears
// the order to show that the count is checked first.
TEST(ProjectValidate, TracksOrderAndStyles) {
    // Style bounds are inclusive: 18 and 120 pass as font sizes and 6 as outline width. NaN and
    // infinity must be rejected by the same range checks. -0.0 compares equal to 0, so it is a
    // valid position while -0.01 is not. Colours are exactly six hexadecimal digits in either
    // case, without "#".
    const Row rows[] = {
        {"128 tracks", [](Project& p, SourcesMap&) { addTracks(p, 125); }, pass},
        {"129 tracks fail before the order is looked at",
         [](Project& p, SourcesMap&) { addTracks(p, 126); p.trackOrder.clear(); }, limit("project entities")},
        {"order lists a track twice", [](Project& p, SourcesMap&) { p.trackOrder.push_back("a"); }, invalid("track order")},
        {"order leaves a track out", [](Project& p, SourcesMap&) { p.trackOrder.pop_back(); }, invalid("track order")},
        {"order names an unknown track", [](Project& p, SourcesMap&) { p.trackOrder.back() = "zz"; }, invalid("track order")},
        {"order in another sequence", [](Project& p, SourcesMap&) { p.trackOrder = {"a", "B", "b"}; }, pass},
        {"track key 129 bytes",
         [](Project& p, SourcesMap&) {
             // The long key goes into the order too, so map and order agree and the length of the
             // identifier is the only rule broken.
             p.tracks.emplace(bytes(129), Track{"T", std::nullopt, TrackRole::custom, false, false, Style{}});
             p.trackOrder.push_back(bytes(129));
         },
         invalid("identifier")},
        {"blank track name", [](Project& p, SourcesMap&) { p.tracks["a"].name = "\u2003"; }, invalid("track name")},
        {"track name 801", [](Project& p, SourcesMap&) { p.tracks["a"].name = bytes(801); }, invalid("text")},
        {"language 128", [](Project& p, SourcesMap&) { p.tracks["a"].language = bytes(128); }, pass},
        {"language 129", [](Project& p, SourcesMap&) { p.tracks["a"].language = bytes(129); }, invalid("text")},
        {"font size 18", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontSize = 18; }, pass},
        {"font size 120", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontSize = 120; }, pass},
        {"font size 17.99", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontSize = 17.99; }, invalid("font size")},
        {"font size NaN", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontSize = std::nan(""); }, invalid("font size")},
        {"position y -0.0", [](Project& p, SourcesMap&) { p.tracks["a"].style.positionY = -0.0; }, pass},
        {"position y -0.01", [](Project& p, SourcesMap&) { p.tracks["a"].style.positionY = -0.01; }, invalid("position")},
        {"position x 1.01", [](Project& p, SourcesMap&) { p.tracks["a"].style.positionX = 1.01; }, invalid("position")},
        {"outline 6", [](Project& p, SourcesMap&) { p.tracks["a"].style.outlineWidth = 6; }, pass},
        {"outline infinite", [](Project& p, SourcesMap&) { p.tracks["a"].style.outlineWidth = std::numeric_limits<double>::infinity(); },
         invalid("outline width")},
        {"colour ffffff", [](Project& p, SourcesMap&) { p.tracks["a"].style.textColor = "abcdeF"; }, pass},
        {"colour #FFFFFF", [](Project& p, SourcesMap&) { p.tracks["a"].style.textColor = "#FFFFFF"; }, invalid("RGB color")},
        {"colour FFFFF", [](Project& p, SourcesMap&) { p.tracks["a"].style.textColor = "FFFFF"; }, invalid("RGB color")},
        {"outline colour 00000g", [](Project& p, SourcesMap&) { p.tracks["a"].style.outlineColor = "00000g"; }, invalid("RGB color")},
        {"font family 256", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontFamily = bytes(256); }, pass},
        {"font family 257", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontFamily = bytes(257); }, invalid("text")},
        {"size checked before position", [](Project& p, SourcesMap&) { p.tracks["a"].style.fontSize = 1; p.tracks["a"].style.positionX = 9; },
         invalid("font size")},
    };
    for (const Row& row : rows)
        check(row);
}

// Covers what a clip refers to: its track, its timing group, and the run, generation, cue and
// track text it takes from the sources. Putting c1 into "g1" fails because c2 already has that
// group on track "a"; a group may have one member per track.
TEST(ProjectValidate, ClipsAndTheirSources) {
    // Time ranges need 0 <= start < end <= duration. With 90,000 ms, {89,999, 90,000} passes,
    // while {0, 90,001}, {5, 5} and {-1, 5} fail, and a timing override obeys the same limit. A
    // text override does not free a clip from needing its cue text: c3 has one and still fails
    // with "source track" on "B". A tombstone is an error only when it names the identity of a
    // clip that exists.
    const Row rows[] = {
        {"empty clip key", [](Project& p, SourcesMap&) { p.clips.emplace("", manualClip("a", "x", {0, 1})); }, invalid("identifier")},
        {"clip on a missing track", [](Project& p, SourcesMap&) { p.clips["c1"].trackId = "zz"; }, invalid("clip track")},
        {"timing group 129", [](Project& p, SourcesMap&) { p.clips["c1"].timingGroup = bytes(129); }, invalid("identifier")},
        {"group twice on one track", [](Project& p, SourcesMap&) { p.clips["c1"].timingGroup = "g1"; },
         invalid("duplicate timing-group member on track")},
        {"own style checked", [](Project& p, SourcesMap&) { p.clips["c1"].style = Style{}; p.clips["c1"].style->bold = true; p.clips["c1"].style->outlineWidth = -1; },
         invalid("outline width")},
        {"run missing", [](Project&, SourcesMap& s) { s.clear(); }, invalid("source run")},
        {"newer generation", [](Project&, SourcesMap& s) { s["r1"].generation = 4; }, invalid("source run")},
        {"cue gone", [](Project&, SourcesMap& s) { s["r1"].cues.clear(); }, invalid("source cue")},
        {"override on a track without cue text",
         [](Project& p, SourcesMap&) { p.clips["c3"].trackId = "B"; }, invalid("source track")},
        {"manual text 65536", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", bytes(65'536), {0, 1}); }, pass},
        {"manual text 65537", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", bytes(65'537), {0, 1}); }, invalid("text")},
        {"override text 65537",
         [](Project& p, SourcesMap&) { std::get<SourceContent>(p.clips["c3"].content).textOverride = bytes(65'537); }, invalid("text")},
        {"empty override text", [](Project& p, SourcesMap&) { std::get<SourceContent>(p.clips["c3"].content).textOverride = ""; }, pass},
        {"range ends at duration", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", "x", {89'999, 90'000}); }, pass},
        {"range past duration", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", "x", {0, 90'001}); }, invalid("time range")},
        {"empty range", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", "x", {5, 5}); }, invalid("time range")},
        {"negative start", [](Project& p, SourcesMap&) { p.clips["c1"] = manualClip("a", "x", {-1, 5}); }, invalid("time range")},
        {"timing override past duration",
         [](Project& p, SourcesMap&) { std::get<SourceContent>(p.clips["c3"].content).timingOverride = TimeRange{0, 90'001}; },
         invalid("time range")},
        {"live clip tombstoned",
         [](Project& p, SourcesMap&) { p.sourceTombstones.insert(*p.clips["c2"].source_identity()); }, invalid("live clip has tombstone")},
        {"manual clip never tombstoned",
         [](Project& p, SourcesMap&) { p.sourceTombstones.insert(source_clip_id("r1", 3, "c7", "B")); }, pass},
    };
    for (const Row& row : rows)
        check(row);
}

// Adds `count` cue texts (the sample holds two more) on 100 target tracks, 100 to a cue.
Mutation cueTexts(int count) {
    // The count is captured by value because the returned function runs long after this call has
    // ended.
    return [count](Project&, SourcesMap& s) {
        // Counts down on a local copy, so the mutation gives the same result each time it is
        // called.
        int left = count;
        SourceRun& run = s["r2"];
        // The texts must belong to target tracks of their run, otherwise the row would fail with
        // "unbound source track" before showing anything about the total.
        for (int t = 0; t < 100; ++t)
            run.targetTrackIds.insert("t" + std::to_string(t));
        for (int i = 0; left > 0; ++i) {
            SourceCue cue{{0, 1}, {}};
            // One hundred texts per cue stays below the limit on texts in a single cue, so only
            // the total can be exceeded. For 99,998 this makes 1,000 cues, the last with 98 texts,
            // and the two texts of the sample bring the total to 100,000.
            for (int t = 0; t < 100 && left > 0; ++t, --left)
                cue.texts.emplace("t" + std::to_string(t), "x");
            run.cues.emplace(std::to_string(i), std::move(cue));
        }
    };
}

// Covers the limits on metadata, tombstones and source records. The loops add fewer entries than
// the row names say because the sample supplies the rest: 63 namespaces plus one make 64, and
// 100,000 tombstones plus one make 100,001. Rows that change the sources run through validate
// alone.
TEST(ProjectValidate, MetadataTombstonesAndSources) {
    const Row rows[] = {
        {"64 namespaces",
         [](Project& p, SourcesMap&) { for (int i = 1; i < 64; ++i) p.metadata.emplace("n." + std::to_string(i), nullptr); }, pass},
        {"65 namespaces",
         [](Project& p, SourcesMap&) { for (int i = 1; i < 65; ++i) p.metadata.emplace("n." + std::to_string(i), nullptr); },
         limit("metadata namespaces")},
        {"namespace without dot", [](Project& p, SourcesMap&) { p.metadata.emplace("nodot", nullptr); }, invalid("metadata namespace")},
        {"namespace 129 bytes", [](Project& p, SourcesMap&) { p.metadata.emplace(bytes(127) + ".y", nullptr); }, invalid("identifier")},
        {"empty tombstone", [](Project& p, SourcesMap&) { p.sourceTombstones.insert(""); }, invalid("identifier")},
        {"100,001 tombstones",
         [](Project& p, SourcesMap&) { for (int i = 0; i < 100'000; ++i) p.sourceTombstones.insert(std::to_string(i)); },
         limit("project entities")},
        {"65 runs", [](Project&, SourcesMap& s) { for (int i = 0; i < 64; ++i) s.emplace("q" + std::to_string(i), SourceRun{}); },
         limit("source records")},
        {"100,001 cues",
         [](Project&, SourcesMap& s) { for (int i = 0; i < 100'000; ++i) s["r1"].cues.emplace(std::to_string(i), SourceCue{{0, 1}, {}}); },
         limit("source records")},
        {"100,000 cue texts", cueTexts(99'998), pass},
        {"100,001 cue texts", cueTexts(99'999), limit("source records")},
        {"empty run id", [](Project&, SourcesMap& s) { s.emplace("", SourceRun{}); }, invalid("identifier")},
        {"129 target tracks",
         [](Project&, SourcesMap& s) { for (int i = 0; i < 127; ++i) s["r1"].targetTrackIds.insert("t" + std::to_string(i)); },
         limit("source target tracks")},
        {"empty target track", [](Project&, SourcesMap& s) { s["r1"].targetTrackIds.insert(""); }, invalid("identifier")},
        {"target tracks need not exist", [](Project&, SourcesMap& s) { s["r1"].targetTrackIds.insert("elsewhere"); }, pass},
        {"empty cue id", [](Project&, SourcesMap& s) { s["r1"].cues.emplace("", SourceCue{{0, 1}, {}}); }, invalid("identifier")},
        {"cue past duration", [](Project&, SourcesMap& s) { s["r2"].cues.emplace("q", SourceCue{{0, 90'001}, {}}); }, invalid("time range")},
        {"cue with 129 texts",
         [](Project&, SourcesMap& s) {
             // The row does not add these tracks to the targets of the run, so "source tracks" can
             // be reported only if the texts are counted before their binding is tested.
             SourceCue cue{{0, 1}, {}};
             for (int t = 0; t < 129; ++t) cue.texts.emplace("t" + std::to_string(t), "x");
             s["r2"].cues.emplace("q", std::move(cue));
         },
         limit("source tracks")},
        {"unbound source track", [](Project&, SourcesMap& s) { s["r1"].cues["c7"].texts.emplace("B", "x"); }, invalid("unbound source track")},
        {"cue text 65537",
         [](Project&, SourcesMap& s) { s["r2"].targetTrackIds.insert("a"); s["r2"].cues.emplace("q", SourceCue{{0, 1}, {{"a", bytes(65'537)}}}); },
         invalid("text")},
        {"generation and checkpoint not examined", [](Project&, SourcesMap& s) { s["r2"].generation = 99; s["r2"].checkpoint = 0; }, pass},
    };
    for (const Row& row : rows)
        check(row);
}

// The loops start at 3 because the sample has three clips: 99,997 more make exactly 100,000. All
// of them share track "a" and the range {0, 1} and have empty text, so the passing row also shows
// that overlapping clips and empty manual texts are valid.
TEST(ProjectValidate, ClipCountLimit) {
    const Row rows[] = {
        {"100,000 clips",
         [](Project& p, SourcesMap&) { for (int i = 3; i < 100'000; ++i) p.clips.emplace("k" + std::to_string(i), manualClip("a", "", {0, 1})); },
         pass},
        {"100,001 clips",
         [](Project& p, SourcesMap&) { for (int i = 3; i < 100'001; ++i) p.clips.emplace("k" + std::to_string(i), manualClip("a", "", {0, 1})); },
         limit("project entities")},
    };
    for (const Row& row : rows)
        check(row);
}

// Checks the byte limits at the exact value and one byte above it. Each mutation measures the
// serialized form and fills the remainder with plain ASCII letters, which need no escaping, so one
// character adds one byte.
TEST(ProjectValidate, DocumentAndSourcesBytesAreBoundedExactly) {
    const auto padDocument = [](std::size_t extra) {
        return [extra](Project& p, SourcesMap&) {
            // The empty entry must exist before measuring, so that `base` already includes its
            // key, quotes and separators. Filling it with max_document_bytes - base + extra
            // letters then gives exactly the maximum plus `extra`.
            p.metadata.emplace("pad.x", std::string());
            const std::size_t base = serialized_size(p);
            p.metadata["pad.x"] = std::string(max_document_bytes - base + extra, 'a');
        };
    };
    const auto padSources = [](std::size_t extra) {
        return [extra](Project&, SourcesMap& s) {
            SourceRun& run = s["r2"];
            run.targetTrackIds.insert("a");
            // The padding is spread over 600 cues because one text may hold at most 65,536 bytes.
            // Even the full 33,554,432 bytes divided by 600 make only about 55,924 per cue.
            for (int i = 0; i < 600; ++i)
                run.cues.emplace("q" + std::to_string(1000 + i), SourceCue{{0, 1}, {{"a", ""}}});
            // Measured after all cues have their empty text, so only the letters themselves are
            // still to be added.
            const std::size_t needed = max_sources_bytes - serialized_size(s) + extra;
            for (auto& [id, cue] : run.cues)
                cue.texts["a"] = std::string(needed / 600, 'b');
            // The division drops up to 599 bytes, which the first cue takes. 600 * (needed / 600)
            // + needed % 600 is `needed` again, so the total is met to the byte, provided the run
            // holds no cues but these.
            run.cues.begin()->second.texts["a"] += std::string(needed % 600, 'b');
        };
    };
    const Row rows[] = {
        {"document of 33,554,432 bytes", padDocument(0), pass},
        {"document of 33,554,433 bytes", padDocument(1), limit("document bytes")},
        {"sources of 33,554,432 bytes", padSources(0), pass},
        {"sources of 33,554,433 bytes", padSources(1), limit("source bytes")},
    };
    for (const Row& row : rows)
        check(row);
}

// Dots are forbidden only as a whole segment: "." and ".." fail, but "...", "a..b" and ".hidden"
// are ordinary names. Empty segments fail wherever they occur, at the start, in the middle or at
// the end, as do a backslash, a drive prefix and a NUL. The longest path has 1,024 bytes.
TEST(SafeRelativePath, AcceptsOnlyPlainRelativeSegments) {
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"media/a.mp4", true}, {"a/.hidden", true},   {"a", true},          {"a..b/c", true},
        {"...", true},         {bytes(1024), true},   {bytes(1025), false}, {"", false},
        {"/a.mp4", false},     {"a//b", false},       {"a/", false},        {"./a", false},
        {"a/../b", false},     {"..", false},         {".", false},         {"C:x", false},
        {"a\\b", false},       {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        // Paths of over 40 characters are shown by their length, since a thousand repeated letters
        // would hide the message.
        SCOPED_TRACE(c.path.size() > 40 ? std::to_string(c.path.size()) + " bytes" : c.path);
        if (c.ok) {
            EXPECT_NO_THROW(safe_relative_path(c.path));
        } else {
            try {
                safe_relative_path(c.path);
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_EQ(error.kind(), ErrorKind::invalid_project);
                EXPECT_EQ(error.payload(), "media relative path");
            }
        }
    }
}

// Resolving combines a clip with its cue and its track. Text and timing overrides each replace
// only their own part, and the style of the clip, if it has one, replaces that of the track.
TEST(ResolvedClips, ResolveOverridesIndependentlyAndTakeTheTrackStyle) {
    const Project project = sampleProject();
    const SourcesMap sources = sampleSources();
    // A manual clip never looks at the sources.
    EXPECT_EQ(project.clips.at("c1").resolve({}), (Resolution{"Hi", {0, 1500}}));

    // Removes the text override from a copy of c3 and keeps its timing override: the text falls
    // back to the cue ("Hallo") while the range stays {100, 200}.
    Clip timingOnly = project.clips.at("c3");
    std::get<SourceContent>(timingOnly.content).textOverride.reset();
    EXPECT_EQ(timingOnly.resolve(sources), (Resolution{"Hallo", {100, 200}}));

    const auto resolved = project.resolved_clips(sources);
    // Fatal, unlike the checks around it, because the lookups by id below rely on these entries.
    ASSERT_EQ(resolved.size(), 3u);
    const ResolvedClip& c2 = resolved.at("c2");
    // c2 has no style of its own, so it shows the style of track "a" and an empty styleOverride.
    // c3 below reports its own style in both fields, which lets a caller tell inherited styles
    // from set ones.
    EXPECT_EQ(c2, (ResolvedClip{"c2", "a", "Hello", {0, 2000}, project.tracks.at("a").style, false, "g1", std::nullopt}));
    const ResolvedClip& c3 = resolved.at("c3");
    EXPECT_EQ(c3.text, "Hej");
    EXPECT_EQ(c3.style, customStyle());
    EXPECT_EQ(c3.styleOverride, customStyle());

    Project empty = project;
    empty.clips.clear();
    EXPECT_TRUE(empty.resolved_clips({}).empty());

    Project orphan = project;
    // resolved_clips is called without validate first, so it has to detect the missing track
    // itself. c1 is a manual clip, which rules out the sources as the cause of the error.
    orphan.clips["c1"].trackId = "gone";
    try {
        (void)orphan.resolved_clips(sources);
        ADD_FAILURE() << "resolved a clip without a track";
    } catch (const Error& error) {
        EXPECT_EQ(error.payload(), "clip track");
    }
}

} // namespace
} // namespace editor_core::model
