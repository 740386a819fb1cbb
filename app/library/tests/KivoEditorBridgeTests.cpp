/*
 * Tests the conversions between subtitle documents and the editor's styles, presentations,
 * documents and errors. The style tests go through small tables in both directions. The document
 * tests build a presentation, convert it in full, and use that result as the reference for
 * conversions that start from a previous document and a commit's changes. Two random runs carry
 * the document, the revision and the changes from step to step, so these must move forward
 * together. The last tests take a bilingual document to the editor and back, and check that
 * duplicate ids and unencodable text are refused.
 */
#include "app/library/KivoEditorBridge.h"

#include "app/api/KivoFailure.h"
#include "app/editor-kit/NativeBindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

namespace kivo::library {
namespace {

namespace bridge = KivoEditorBridge;
using editor::EditorChanges;
using editor::EditorPresentation;
using editor::EditorRenderedClip;
using editor::EditorStyle;
using editor::EditorTrack;
using media::SubtitleClip;
using media::SubtitleDocument;
using media::SubtitleStyle;
using media::SubtitleTrack;
using media::SubtitleTrackRole;

// Neither value can be left to an ordinary clamp: infinity would land on a limit, and NaN compares
// false with both limits. The style rows below expect a default for them instead.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// --- Styles ---

TEST(EditorBridgeStyle, EditorStyleClampsAndFillsDefaults) {
    // The rows compare whole styles, so a change that disturbs an unrelated field fails as well.
    struct Case {
        const char* label;
        SubtitleStyle style;
        EditorStyle expected;
    };
    // Starts from a default style, so a row names just the field it is about and the rest stays
    // unset or default.
    auto with = [](auto change) {
        SubtitleStyle style;
        change(style);
        return style;
    };
    // Bold is set before the change runs, so that the "not bold" row can still turn it off.
    auto editorWith = [](auto change) {
        EditorStyle style;
        style.bold = true; // an unset bold is bold
        change(style);
        return style;
    };
    // Finite values go to the nearest limit: font size 10 becomes 18 and 200 becomes 120. Values
    // that are not finite take the default: an infinite size gives 52, not 120. Without a vertical
    // position it is one minus the bottom margin, so 0.25 gives 0.75, and a NaN margin gives 0.9.
    // A given position is held between 0.08 and 0.97.
    const Case cases[] = {
        {"default", SubtitleStyle{}, editorWith([](EditorStyle&) {})},
        {"small font", with([](auto& s) { s.fontSize = 10; }), editorWith([](auto& e) { e.fontSize = 18; })},
        {"large font", with([](auto& s) { s.fontSize = 200; }), editorWith([](auto& e) { e.fontSize = 120; })},
        {"infinite font", with([](auto& s) { s.fontSize = inf; }), editorWith([](auto& e) { e.fontSize = 52; })},
        {"NaN font", with([](auto& s) { s.fontSize = nan; }), editorWith([](auto& e) { e.fontSize = 52; })},
        {"x out of range", with([](auto& s) { s.positionX = 1.5; }), editorWith([](auto& e) { e.positionX = 0.95; })},
        {"x not finite", with([](auto& s) { s.positionX = -inf; }), editorWith([](auto& e) { e.positionX = 0.5; })},
        {"y from margin", with([](auto& s) { s.bottomMargin = 0.25; }),
         editorWith([](auto& e) { e.positionY = 0.75; })},
        {"y high", with([](auto& s) { s.positionY = 0.99; }), editorWith([](auto& e) { e.positionY = 0.97; })},
        {"y low", with([](auto& s) { s.positionY = 0.0; }), editorWith([](auto& e) { e.positionY = 0.08; })},
        {"margin NaN", with([](auto& s) { s.bottomMargin = nan; }), editorWith([](auto& e) { e.positionY = 0.9; })},
        {"outline negative", with([](auto& s) { s.outlineWidth = -1; }),
         editorWith([](auto& e) { e.outlineWidth = 0; })},
        {"outline wide", with([](auto& s) { s.outlineWidth = 9; }), editorWith([](auto& e) { e.outlineWidth = 6; })},
        {"outline NaN", with([](auto& s) { s.outlineWidth = nan; }), editorWith([](auto& e) { e.outlineWidth = 2; })},
        {"outline colour", with([](auto& s) { s.outlineColor = "#1a2b3c"; }),
         editorWith([](auto& e) { e.outlineColor = "1A2B3C"; })},
        {"outline colour name", with([](auto& s) { s.outlineColor = "red"; }),
         editorWith([](auto& e) { e.outlineColor = "000000"; })},
        {"not bold", with([](auto& s) { s.bold = false; }), editorWith([](auto& e) { e.bold = false; })},
        {"family and background", with([](auto& s) {
             // These two fields have no range to keep and pass through as they are, so one row
             // covers both.
             s.fontFamily = "Noto Sans";
             s.darkBackground = true;
         }),
         editorWith([](auto& e) {
             e.fontFamily = "Noto Sans";
             e.darkBackground = true;
         })},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::editorStyle(c.style), c.expected) << c.label;
}

// Hash signs are dropped at both ends, then the rest must be a known name or exactly six hex
// digits, which come out in upper case. Anything else is white. "#12#345" fails because of the
// inner hash, "#abc" because short forms are not expanded, and "+12345" has six characters but a
// sign, which a lenient number parser would accept.
TEST(EditorBridgeStyle, EditorTextColours) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"#ffdf59#", "FFDF59"}, {"##121212", "121212"}, {"Orange", "FFA31A"}, {"#12345", "FFFFFF"},
        {"GGGGGG", "FFFFFF"},   {std::nullopt, "FFFFFF"}, {"#ff0000", "FF0000"}, {"Red", "FF0000"},
        {"##59def4#", "59DEF4"}, {"purple", "FFFFFF"},  {"#abc", "FFFFFF"},    {"+12345", "FFFFFF"},
        {"#12#345", "FFFFFF"},  {"black", "121212"},    {"", "FFFFFF"},        {"###", "FFFFFF"},
    };
    for (const auto& [color, expected] : cases) {
        EXPECT_EQ(bridge::editorTextColor(color), expected) << color.value_or("<unset>");
        // The same input also goes through the whole style conversion, so the two entry points
        // cannot drift apart.
        SubtitleStyle style;
        style.textColor = color;
        EXPECT_EQ(bridge::editorStyle(style).textColor, expected);
    }
}

// This direction copies without clamping: font size 10 stays 10, although editorStyle would raise
// it to 18.
TEST(EditorBridgeStyle, SubtitleStyleCopiesAndNamesFourColours) {
    EditorStyle editor;
    editor.fontSize = 10;
    editor.positionX = 0.3;
    editor.positionY = 0.9;
    editor.outlineColor = "abcdef";
    editor.outlineWidth = 4;
    editor.darkBackground = true;
    editor.fontFamily = "Serif";
    editor.bold = false;
    const SubtitleStyle style = bridge::subtitleStyle(editor);
    EXPECT_EQ(style.fontSize, 10);
    // The margin is derived as 1 - 0.9, which is not exactly 0.1 in binary floating point, so this
    // one value needs a tolerance. The copied values are compared exactly.
    EXPECT_NEAR(style.bottomMargin, 0.1, 1e-12);
    EXPECT_FALSE(style.bilingual);
    EXPECT_TRUE(style.darkBackground);
    EXPECT_EQ(style.outlineColor, "abcdef");
    EXPECT_EQ(style.outlineWidth, 4);
    EXPECT_EQ(style.positionX, 0.3);
    EXPECT_EQ(style.positionY, 0.9);
    EXPECT_EQ(style.fontFamily, "Serif");
    EXPECT_EQ(style.bold, false);

    const std::pair<std::string, std::string> colours[] = {
        {"ffdf59", "yellow"}, {"FFFFFF", "white"},  {"59DEF4", "cyan"},     {"121212", "black"},
        {"FFA31A", "#FFA31A"}, {"00ff00", "#00ff00"}, {"FF0000", "#FF0000"}, {"0000FF", "#0000FF"},
    };
    // Four colours get a name whatever the case of their digits: "ffdf59" gives "yellow". Others
    // get a hash and keep their case, as "00ff00" gives "#00ff00". Red and orange stay digits here
    // although editorTextColor reads their names.
    for (const auto& [digits, expected] : colours) {
        editor.textColor = digits;
        EXPECT_EQ(bridge::subtitleStyle(editor).textColor, expected) << digits;
    }
}

// Reading back is case-sensitive and has no failure: "Source", "narration" and an empty text all
// become custom.
TEST(EditorBridgeStyle, RoleTexts) {
    EXPECT_STREQ(bridge::roleText(SubtitleTrackRole::source), "source");
    EXPECT_STREQ(bridge::roleText(SubtitleTrackRole::translation), "translation");
    EXPECT_STREQ(bridge::roleText(SubtitleTrackRole::custom), "custom");
    const std::pair<std::string, SubtitleTrackRole> readBack[] = {
        {"source", SubtitleTrackRole::source},     {"translation", SubtitleTrackRole::translation},
        {"custom", SubtitleTrackRole::custom},     {"narration", SubtitleTrackRole::custom},
        {"Source", SubtitleTrackRole::custom},     {"", SubtitleTrackRole::custom},
    };
    for (const auto& [text, role] : readBack)
        EXPECT_EQ(bridge::trackRole(text), role) << text;
}

// --- User failures ---

template <typename E>
const E* as(const std::exception_ptr& error, std::optional<E>& holder) {
    // The type inside an exception_ptr can be seen only by throwing it again. The pointer must not
    // be null, as std::rethrow_exception requires, and the holder must arrive empty, or an earlier
    // match would be returned for an error of another type.
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        // The copy lets the result outlive the handler. It lives in the caller's holder, so the
        // returned pointer is valid as long as that is.
        holder.emplace(e);
    } catch (...) {
    }
    return holder ? &*holder : nullptr;
}

// Several editor codes share one outcome. Three conflict codes become a single subtitle conflict,
// and codes that say nothing useful to a user, such as "empty_history", become a general storage
// failure.
TEST(EditorBridgeFailure, MapsEveryEditorCode) {
    enum class Kind { cancellation, conflict, storage, user };
    // The message is null except for the user kind, and only that branch below reads it.
    const struct {
        const char* code;
        Kind kind;
        const char* message;
    } cases[] = {
        {"cancelled", Kind::cancellation, nullptr},
        {"closed", Kind::cancellation, nullptr},
        {"revision_conflict", Kind::conflict, nullptr},
        {"metadata_conflict", Kind::conflict, nullptr},
        {"history_conflict", Kind::conflict, nullptr},
        {"unsupported_format", Kind::user, "Update the app to open this project."},
        {"track_locked", Kind::user, "Unlock the linked subtitle track before editing."},
        {"resource_limit", Kind::user, "This project has reached the editing limit."},
        {"empty_history", Kind::storage, nullptr},
        {"invalid_project", Kind::storage, nullptr},
        {"storage_failed", Kind::storage, nullptr},
        {"command_id_conflict", Kind::storage, nullptr},
    };
    for (const auto& c : cases) {
        // The checks in the switch do not name the code themselves, so the trace tells which row
        // failed.
        SCOPED_TRACE(c.code);
        const auto mapped =
            bridge::userFailure(std::make_exception_ptr(editor::EditorError(c.code, "detail not shown")));
        // Declared inside the loop so that each row starts with empty holders.
        std::optional<base::Cancelled> cancelled;
        std::optional<api::KivoFailure> failure;
        std::optional<EditorUserFailure> user;
        switch (c.kind) {
        case Kind::cancellation:
            EXPECT_NE(as(mapped, cancelled), nullptr);
            break;
        case Kind::conflict:
            // An assertion, because the next lines dereference the holder.
            ASSERT_NE(as(mapped, failure), nullptr);
            EXPECT_EQ(*failure, api::KivoFailure("subtitle_edit_conflict", 0));
            EXPECT_EQ(failure->userMessage(), "Subtitles changed elsewhere. Reopen the editor to continue.");
            break;
        case Kind::storage:
            ASSERT_NE(as(mapped, failure), nullptr);
            EXPECT_EQ(*failure, api::KivoFailure("storage_failed", 0));
            EXPECT_EQ(failure->userMessage(), "Your changes could not be saved.");
            break;
        case Kind::user:
            ASSERT_NE(as(mapped, user), nullptr);
            // The message is offered as a QString and through what(), and both must carry the same
            // UTF-8 text.
            EXPECT_EQ(user->message(), QString::fromUtf8(c.message));
            EXPECT_STREQ(user->what(), c.message);
            break;
        }
    }
}

// Errors that do not come from the editor must survive the mapping. Comparing exception_ptr values
// checks that it is the same exception object, which a rethrown copy of equal content would not
// satisfy.
TEST(EditorBridgeFailure, CancellationAndForeignErrors) {
    std::optional<base::Cancelled> cancelled;
    EXPECT_NE(as(bridge::userFailure(std::make_exception_ptr(base::Cancelled())), cancelled), nullptr);

    const auto foreign = std::make_exception_ptr(std::logic_error("mine"));
    EXPECT_EQ(bridge::userFailure(foreign), foreign); // the same object, unchanged

    const auto kivo = std::make_exception_ptr(api::KivoFailure("invalid_media", 415));
    EXPECT_EQ(bridge::userFailure(kivo), kivo);
    // A null pointer means no error and comes back as null. It is not passed to the helper above,
    // which would have to rethrow it.
    EXPECT_EQ(bridge::userFailure(nullptr), nullptr);
}

// --- Documents ---

EditorRenderedClip rendered(std::string id, std::string track, std::int64_t start, std::int64_t end,
                            std::string text) {
    // Only the fields given here are set. Tests that need a timing group, a hidden flag or a style
    // override add it afterwards.
    EditorRenderedClip clip;
    clip.id = std::move(id);
    clip.trackId = std::move(track);
    clip.range = {start, end};
    clip.text = std::move(text);
    return clip;
}

EditorPresentation presentationWith(std::vector<EditorRenderedClip> clips, std::string revision = "R0") {
    EditorPresentation p;
    p.revision = std::move(revision);
    p.projectId = "P";
    p.name = "Demo";
    p.linkTiming = true;
    p.tracks["source"] = EditorTrack("Original", "en", "source", false, false, {});
    // The translation track is hidden and locked while the source track is neither, so flags that
    // were lost or swapped between tracks show up.
    p.tracks["translation"] = EditorTrack("Translation", "de", "translation", true, true, {});
    p.trackOrder = {"source", "translation"};
    // Clips are keyed by id, and emplace keeps the first entry, so two clips given the same id
    // would end as one. The order of the argument list is lost too, which leaves the order of the
    // result to the conversion.
    for (auto& clip : clips)
        p.clips.emplace(clip.id, std::move(clip));
    return p;
}

// Reduces a document to its clip order, which also keeps a failed comparison short to read.
std::vector<std::string> ids(const SubtitleDocument& document) {
    std::vector<std::string> out;
    for (const auto& clip : document.clips)
        out.push_back(clip.id);
    return out;
}

// The order is start, then end, then id. Clip c starts at 0 and comes first. Of those starting at
// 100, d ends at 150 and leads. The other four share 100 to 200 and fall back to the id's bytes: Z
// is 0x5A, a is 0x61, b is 0x62, and the accented letter begins with 0xC3.
TEST(EditorBridgeDocument, FullConversionSortsByStartEndAndId) {
    auto p = presentationWith({rendered("b", "source", 100, 200, "B"), rendered("a", "source", 100, 200, "A"),
                               rendered("c", "source", 0, 300, "C"), rendered("d", "source", 100, 150, "D"),
                               rendered("\xC3\xA9", "source", 100, 200, "E"), rendered("Z", "source", 100, 200, "F")});
    // The track order names an unknown track and repeats one. The unknown id is skipped and the
    // repeated one counts at its first place, which leaves two tracks with the translation in
    // front.
    p.trackOrder = {"translation", "missing", "source", "translation"};
    p.linkTiming = false;
    const SubtitleDocument document = bridge::subtitleDocument(p);
    EXPECT_EQ(ids(document), (std::vector<std::string>{"c", "d", "Z", "a", "b", "\xC3\xA9"}));
    ASSERT_EQ(document.tracks.size(), 2u);
    EXPECT_EQ(document.tracks[0].id, "translation");
    EXPECT_EQ(document.tracks[0].role, SubtitleTrackRole::translation);
    EXPECT_TRUE(document.tracks[0].hidden);
    EXPECT_TRUE(document.tracks[0].locked);
    EXPECT_EQ(document.tracks[0].language, "de");
    EXPECT_EQ(document.tracks[1].id, "source");
    EXPECT_EQ(document.version, 1);
    EXPECT_FALSE(document.linkTiming);
    EXPECT_TRUE(document.importedCueIDs.empty());
}

// A rendered clip has both an effective style and an optional override. Carrying the effective one
// would turn values inherited from the track into the clip's own.
TEST(EditorBridgeDocument, ClipCarriesOnlyItsOwnStyle) {
    auto plain = rendered("a", "source", 0, 10, "A");
    plain.style.fontSize = 80; // effective style: not carried
    plain.hidden = true;
    plain.timingGroup = "pair-1";
    const SubtitleClip clip = bridge::subtitleClip(plain);
    EXPECT_FALSE(clip.style);
    EXPECT_EQ(clip.pairID, "pair-1");
    EXPECT_FALSE(clip.sourceCueID);

    // The copy still has the effective font size of 80, so the colour found below can only come
    // from the override.
    auto styled = plain;
    styled.styleOverride = EditorStyle{};
    styled.styleOverride->textColor = "FFDF59";
    ASSERT_TRUE(bridge::subtitleClip(styled).style);
    EXPECT_EQ(bridge::subtitleClip(styled).style->textColor, "yellow");
}

// A previous document whose untouched clip carries a text the presentation does not have: the fast path
// keeps it, the full path takes the presentation's, so the result tells which path ran.
struct FastPathProbe {
    EditorPresentation next;
    SubtitleDocument previous;
    EditorChanges changes;

    FastPathProbe() {
        const auto before = presentationWith(
            {rendered("a", "source", 0, 100, "A"), rendered("b", "source", 200, 300, "B")}, "R1");
        // The previous document comes from the R1 state, before the edit, and so matches the
        // revision the changes start from.
        previous = bridge::subtitleDocument(before);
        // Index 1 is clip b, since it starts at 200 and sorts after clip a at 0.
        previous.clips[1].text = "kept from before";
        next = before;
        next.revision = "R2";
        next.clips["a"].text = "A2";
        changes.fromRevision = "R1";
        changes.toRevision = "R2";
        // Only clip a is listed as changed, with the same content as in the next presentation.
        // Clip b is left for the conversion to keep or to take anew.
        changes.clips["a"] = next.clips["a"];
    }
    // The size is checked first so that a document of another length gives false and index 1 is
    // not read out of range.
    bool fast(const EditorPresentation& p, const SubtitleDocument& prev, const std::optional<std::string>& revision,
              const EditorChanges& c) const {
        const auto document = bridge::subtitleDocument(p, &prev, revision, &c);
        return document.clips.size() == 2 && document.clips[1].text == "kept from before";
    }
};

// Starts from a set of arguments that fits and then breaks one condition at a time. Each refusal
// must end in a correct full conversion, not in an error.
TEST(EditorBridgeDocument, FastPathTakenOnlyWhenTheChangesFit) {
    FastPathProbe probe;
    EXPECT_TRUE(probe.fast(probe.next, probe.previous, "R1", probe.changes));
    EXPECT_EQ(bridge::subtitleDocument(probe.next, &probe.previous, "R1", &probe.changes).clips[0].text, "A2");

    EXPECT_FALSE(probe.fast(probe.next, probe.previous, "R0", probe.changes)) << "other previous revision";
    EXPECT_FALSE(bridge::subtitleDocument(probe.next, &probe.previous, std::nullopt, &probe.changes).clips[1].text ==
                 "kept from before")
        << "no previous revision";
    EXPECT_EQ(bridge::subtitleDocument(probe.next, &probe.previous, "R1", nullptr).clips[1].text, "B") << "no changes";
    EXPECT_EQ(bridge::subtitleDocument(probe.next, nullptr, "R1", &probe.changes).clips[1].text, "B") << "no previous";

    // The presentation is at R2 while these changes lead to R3, so they do not describe it.
    auto otherTarget = probe.changes;
    otherTarget.toRevision = "R3";
    EXPECT_FALSE(probe.fast(probe.next, probe.previous, "R1", otherTarget)) << "changes lead elsewhere";

    // The deleted id is in neither document. A deletion in the changes is enough to refuse the
    // fast path, whether or not it hits a clip.
    auto deleted = probe.changes;
    deleted.deletedClipIds.insert("zzz");
    EXPECT_FALSE(probe.fast(probe.next, probe.previous, "R1", deleted)) << "a deletion";

    // Clip a now starts at 250, behind clip b at 200. Keeping the previous positions would give a,
    // b, so the result shows whether the timing was looked at.
    auto moved = probe.changes;
    moved.clips["a"].range.startMs = 250;
    auto movedNext = probe.next;
    movedNext.clips["a"] = moved.clips["a"];
    const auto movedDocument = bridge::subtitleDocument(movedNext, &probe.previous, "R1", &moved);
    EXPECT_EQ(ids(movedDocument), (std::vector<std::string>{"b", "a"})) << "a timing change sorts again";

    auto fewer = probe.previous;
    fewer.clips.pop_back();
    EXPECT_EQ(bridge::subtitleDocument(probe.next, &fewer, "R1", &probe.changes).clips.size(), 2u) << "count differs";

    // The counts still agree at two, so only looking up each previous id in the presentation can
    // notice this.
    auto vanished = probe.previous;
    vanished.clips[1].id = "gone";
    EXPECT_EQ(ids(bridge::subtitleDocument(probe.next, &vanished, "R1", &probe.changes)),
              (std::vector<std::string>{"a", "b"}))
        << "a previous clip the presentation lacks";

    // Both previous clips are now a. The count is right and each id exists in the presentation,
    // yet clip b would be lost if repeated ids went unnoticed.
    auto doubled = probe.previous;
    doubled.clips[1] = doubled.clips[0];
    EXPECT_EQ(ids(bridge::subtitleDocument(probe.next, &doubled, "R1", &probe.changes)),
              (std::vector<std::string>{"a", "b"}))
        << "an id twice in the previous document";
}

// With no clips there is nothing to look up or compare, and the changes start and end at the same
// revision. The result must simply be empty.
TEST(EditorBridgeDocument, EmptyDocumentsOnTheFastPath) {
    const auto empty = presentationWith({}, "R1");
    const SubtitleDocument previous = bridge::subtitleDocument(empty);
    EditorChanges changes;
    changes.fromRevision = "R1";
    changes.toRevision = "R1";
    EXPECT_TRUE(bridge::subtitleDocument(empty, &previous, "R1", &changes).clips.empty());
}

// Random edits on a presentation, each converted with the previous document and the commit's changes and
// compared with the full conversion of the same presentation.
TEST(EditorBridgeDocument, EveryPathAgreesWithTheFullConversion) {
    // The standard fixes the numbers mt19937 yields for a seed, and the plain remainder keeps them
    // the same everywhere. A library distribution could differ between implementations and make a
    // failing step hard to repeat.
    std::mt19937 random(20240611); // test data only
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    std::vector<EditorRenderedClip> clips;
    for (int i = 0; i < 40; ++i) {
        // Forty clips share fifty possible starts, 0 to 4900 in steps of 100, so equal starts are
        // likely and the later sort keys come into play.
        const std::int64_t start = pick(50) * 100;
        clips.push_back(rendered("c" + std::to_string(i), i % 2 ? "translation" : "source", start,
                                 start + 100 + pick(5) * 100, "text " + std::to_string(i)));
    }
    EditorPresentation current = presentationWith(clips, "R0");
    SubtitleDocument document = bridge::subtitleDocument(current);
    int nextID = 1000;
    // Counts the steps whose edit leaves ids and times alone. It goes by the kind of edit and does
    // not observe which path ran.
    int fastRuns = 0;

    for (int step = 1; step <= 400; ++step) {
        EditorPresentation next = current;
        next.revision = "R" + std::to_string(step);
        EditorChanges changes;
        changes.fromRevision = current.revision;
        changes.toRevision = next.revision;
        std::vector<std::string> keys;
        for (const auto& [id, clip] : next.clips)
            keys.push_back(id);
        const std::string target = keys.empty() ? std::string() : keys[pick(static_cast<int>(keys.size()))];
        // Without clips there is no target to edit, so the step is forced to kind 4, the only one
        // that can work without one.
        const int kind = keys.empty() ? 4 : pick(8);
        switch (kind) {
        case 0:
        case 1:
        case 2: // text only
            next.clips[target].text += "!";
            changes.clips[target] = next.clips[target];
            break;
        case 3: { // style override only
            EditorStyle style;
            style.fontSize = 30 + pick(40);
            next.clips[target].styleOverride = style;
            changes.clips[target] = next.clips[target];
            break;
        }
        case 4: { // a new clip and an old one removed in one commit keeps the count
            // The end of 6000 lies after the latest possible start of 4900. New ids count up from
            // n1000 and cannot meet the first clips, c0 to c39.
            auto added = rendered("n" + std::to_string(nextID++), "source", pick(50) * 100, 6000, "new");
            next.clips.emplace(added.id, added);
            changes.clips.emplace(added.id, added);
            if (!target.empty()) {
                next.clips.erase(target);
                changes.deletedClipIds.insert(target);
            }
            break;
        }
        case 5: // timing
            // The set of clips stays the same while their order may not, so matching ids and
            // counts are not enough to keep the old positions.
            next.clips[target].range.startMs = pick(50) * 100;
            next.clips[target].range.endMs = next.clips[target].range.startMs + 50;
            changes.clips[target] = next.clips[target];
            break;
        case 6: // deletion
            next.clips.erase(target);
            changes.deletedClipIds.insert(target);
            break;
        default: // changes that start from another revision
            // The presentation does contain this edit, but the changes claim another starting
            // revision. They must be ignored and the new text still has to appear.
            next.clips[target].text = "elsewhere";
            changes.clips[target] = next.clips[target];
            changes.fromRevision = "other";
            break;
        }
        const SubtitleDocument full = bridge::subtitleDocument(next);
        // The previous document, its revision and the changes describe the same starting point
        // here. The document was converted from the presentation that is still in current.
        const SubtitleDocument viaChanges = bridge::subtitleDocument(next, &document, current.revision, &changes);
        ASSERT_EQ(viaChanges, full) << "step " << step << " kind " << kind;
        if (kind <= 3)
            ++fastRuns;
        // The next step builds on the document made through the changes, not on the full one, so a
        // small error would be carried along instead of being wiped out at each step.
        current = std::move(next);
        document = viaChanges;
    }
    // Guards against a run that hardly exercises text and style edits. Four of eight kinds count,
    // but deletions slowly use up the forty clips, and an empty presentation forces kind 4, so the
    // bound sits well below half of 400.
    EXPECT_GT(fastRuns, 100);
}

// The library's way: each commit's document made from the previous one it converted, written into the
// document that one replaced. Whatever path runs, the result equals the full conversion; a retired document
// is written only when nobody else holds it, and a document someone still holds never changes.
TEST(EditorBridgeDocument, StepsIntoRetiredDocumentsAgreeWithTheFullConversion) {
    std::mt19937 random(20250301); // test data only
    auto pick = [&](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };

    std::vector<EditorRenderedClip> clips;
    for (int i = 0; i < 30; ++i)
        clips.push_back(rendered("c" + std::to_string(i), i % 2 ? "translation" : "source", i * 100,
                                 i * 100 + 150, "text " + std::to_string(i)));
    EditorPresentation current = presentationWith(clips, "R0");
    // Readers see a const document, but the object itself is created non-const. That is what
    // allows the constness to be cast away later and the object to be written again.
    std::shared_ptr<const SubtitleDocument> document =
        std::make_shared<SubtitleDocument>(bridge::subtitleDocument(current));
    // Empty at first, so the first step has no old document to write into.
    bridge::RetiredDocument retired;
    // Documents a reader still holds, with what they held when it took them.
    std::vector<std::pair<std::shared_ptr<const SubtitleDocument>, SubtitleDocument>> held;
    int reused = 0;
    int steppedInPlace = 0;

    for (int step = 1; step <= 300; ++step) {
        EditorPresentation next = current;
        next.revision = "R" + std::to_string(step);
        EditorChanges changes;
        changes.fromRevision = current.revision;
        changes.toRevision = next.revision;
        std::vector<std::string> keys;
        for (const auto& [id, clip] : next.clips)
            keys.push_back(id);
        // The key list cannot be empty: each kind below either keeps the thirty clips or adds one
        // and removes one.
        const std::string target = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
        const int kind = pick(6);
        if (kind <= 2) { // texts, once two clips in one commit
            next.clips[target].text += "!";
            changes.clips[target] = next.clips[target];
            if (kind == 2) {
                // The second clip may be the target again. It then gets both marks, and the
                // changes hold one entry with the final text.
                const std::string second =
                    keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
                next.clips[second].text += "?";
                changes.clips[second] = next.clips[second];
            }
        } else if (kind == 3) { // a new clip and an old one removed
            auto added = rendered("n" + std::to_string(step), "source", pick(30) * 100, 3500, "new");
            next.clips.emplace(added.id, added);
            changes.clips.emplace(added.id, added);
            next.clips.erase(target);
            changes.deletedClipIds.insert(target);
        } else if (kind == 4) { // timing
            // Only the end moves, yet that can reorder clips with the same start, which appear
            // once new clips land on a start already taken.
            next.clips[target].range.endMs += 10;
            changes.clips[target] = next.clips[target];
        } else { // nothing
        }
        // In about one step of four a reader takes a share of the retired document just before it
        // would be reused. A full copy is stored beside it for the comparison at the end.
        const bool readerTakesRetired = retired.document && pick(4) == 0;
        if (readerTakesRetired)
            held.emplace_back(retired.document, *retired.document);
        // Kept as a raw pointer because another shared_ptr would count as an owner and make the
        // retired document look held.
        const SubtitleDocument* into = retired.document.get();
        // Every other step first tries the way for the caller's thread, which leaves the retired document
        // alone when it does not apply.
        std::optional<bridge::DocumentStep> inPlace;
        if (step % 2 == 0) {
            // An empty result means the step does not apply. The retired document must then still
            // be in place, since the fallback below hands it on.
            inPlace = bridge::stepInPlace(next, *document, current.revision, changes, retired);
            if (inPlace) {
                ++steppedInPlace;
                EXPECT_TRUE(kind <= 2 || kind == 5) << "step " << step << ": only texts change in place";
                EXPECT_EQ(inPlace->document.get(), into);
            } else {
                EXPECT_EQ(retired.document.get(), into) << "step " << step;
            }
        }
        // The retired document is moved only in the fallback branch. After a step in place it has
        // already become the result.
        auto made = inPlace ? std::move(*inPlace)
                            : bridge::nextDocument(next, document.get(), current.revision, &changes, true,
                                                   std::move(retired));
        ASSERT_EQ(*made.document, bridge::subtitleDocument(next)) << "step " << step << " kind " << kind;
        if (made.document.get() == into) {
            ++reused;
            EXPECT_FALSE(readerTakesRetired) << "step " << step << ": a held document was written";
        }
        // When present, the list holds the positions that may differ from the previous document.
        // Any position left out must be equal: with a list of just 3, the clips at 0, 1, 2, 4 and
        // so on are compared.
        if (made.changed) {
            for (std::size_t i = 0; i < made.document->clips.size(); ++i) {
                const bool listed =
                    std::find(made.changed->begin(), made.changed->end(), i) != made.changed->end();
                if (!listed) {
                    ASSERT_EQ(made.document->clips[i], document->clips[i]) << "step " << step << " at " << i;
                }
            }
        }
        // The order matters: the current document retires before the new one takes its place. The
        // next step then writes into a document one commit older than the one it starts from, and
        // the list says at which clips those two may differ.
        retired = {std::const_pointer_cast<SubtitleDocument>(document), std::move(made.changed)};
        document = std::move(made.document);
        current = std::move(next);
    }
    // Checked after the last step, so a write at any later point into a document a reader holds
    // would show.
    for (const auto& [kept, copy] : held)
        EXPECT_EQ(*kept, copy);
    // Without these bounds the test would also pass if nothing were reused. Only even steps try
    // the way in place, and four of six kinds suit it, so about 100 of 300 steps are candidates
    // before held documents are taken off.
    EXPECT_GT(reused, 100);
    EXPECT_GT(steppedInPlace, 40);
}

// Covers what a round trip could lose: a named and a numeric colour, a track without a language, a
// hidden and locked track without clips, paired clips, one clip with its own style, and text
// beyond ASCII.
SubtitleDocument bilingualDocument() {
    SubtitleStyle sourceStyle;
    sourceStyle.textColor = "yellow";
    sourceStyle.positionY = 0.8;
    sourceStyle.bold = false;
    SubtitleStyle translationStyle;
    translationStyle.textColor = "#FFA31A";
    translationStyle.outlineColor = "121212";
    translationStyle.outlineWidth = 3;
    translationStyle.fontFamily = "Noto Sans CJK JP";
    SubtitleDocument document;
    document.tracks = {SubtitleTrack("source", "Original", "en", SubtitleTrackRole::source, sourceStyle),
                       SubtitleTrack("translation", "Übersetzung", "de", SubtitleTrackRole::translation,
                                     translationStyle),
                       SubtitleTrack("notes", "Notes", std::nullopt, SubtitleTrackRole::custom, {})};
    document.tracks[2].hidden = true;
    document.tracks[2].locked = true;
    SubtitleStyle own;
    own.fontSize = 70;
    own.textColor = "cyan";
    // Listed in the order the conversion sorts by: start, end, then id, so s1 comes before t1. The
    // round trip compares clips by index and depends on this.
    document.clips = {
        SubtitleClip{"s1", "source", 0, 1000, "Hello", std::nullopt, "p1", std::nullopt},
        SubtitleClip{"t1", "translation", 0, 1000, "Hallo", std::nullopt, "p1", std::nullopt},
        SubtitleClip{"s2", "source", 1500, 2500, "World", own, "p2", std::nullopt},
        SubtitleClip{"t2", "translation", 1500, 2500, "Welt \xE4\xB8\x96\xE7\x95\x8C", std::nullopt, "p2",
                     std::nullopt},
    };
    document.linkTiming = false;
    return document;
}

TEST(EditorBridgeDocument, EditorDocumentRoundTripsABilingualDocument) {
    const auto projectID = *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const SubtitleDocument original = bilingualDocument();
    const auto editorDocument = bridge::editorDocument(projectID, "Trip", "original.mp4", "ab12", 2500, original);
    // The id is parsed from lower case and comes out in upper case, and the media entry must carry
    // the same form.
    EXPECT_EQ(editorDocument.projectId, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(editorDocument.media, editor::EditorMedia(editorDocument.projectId, "original.mp4", "ab12", 2500));
    EXPECT_EQ(editorDocument.trackOrder, (std::vector<std::string>{"source", "translation", "notes"}));
    EXPECT_FALSE(editorDocument.linkTiming);
    EXPECT_EQ(editorDocument.clips.at("s2").content, editor::EditorContent::manual("World", {1500, 2500}));
    EXPECT_EQ(editorDocument.clips.at("s1").timingGroup, "p1");
    EXPECT_EQ(editorDocument.tracks.at("source").style.textColor, "FFDF59");

    // The way back starts from a presentation, so the editor document is first wrapped in a
    // snapshot and rendered.
    editor::EditorSnapshot snapshot;
    snapshot.revision = "R1";
    snapshot.project = editorDocument;
    const SubtitleDocument back = bridge::subtitleDocument(EditorPresentation::fromSnapshot(snapshot));

    ASSERT_EQ(back.tracks.size(), original.tracks.size());
    for (std::size_t i = 0; i < original.tracks.size(); ++i) {
        const auto& a = original.tracks[i];
        const auto& b = back.tracks[i];
        EXPECT_EQ(std::tie(a.id, a.name, a.language, a.role, a.hidden, a.locked),
                  std::tie(b.id, b.name, b.language, b.role, b.hidden, b.locked));
        // Raw styles may differ after the trip because unset values come back filled in: the
        // translation's unset bold returns as true. Converting both sides to editor styles
        // compares what they mean.
        EXPECT_EQ(bridge::editorStyle(b.style), bridge::editorStyle(a.style)) << a.id;
    }
    ASSERT_EQ(back.clips.size(), original.clips.size());
    for (std::size_t i = 0; i < original.clips.size(); ++i) {
        const auto& a = original.clips[i];
        const auto& b = back.clips[i];
        EXPECT_EQ(std::tie(a.id, a.trackID, a.startMs, a.endMs, a.text, a.pairID),
                  std::tie(b.id, b.trackID, b.startMs, b.endMs, b.text, b.pairID));
        // Only the presence of a style is compared, for the same reason. The colour of s2 is
        // checked below: cyan becomes 59DEF4 and is named cyan again.
        EXPECT_EQ(a.style.has_value(), b.style.has_value()) << a.id;
    }
    EXPECT_EQ(back.clips[2].style->textColor, "cyan");
    EXPECT_FALSE(back.linkTiming);
    // A second trip changes nothing more.
    const auto again = bridge::editorDocument(projectID, "Trip", "original.mp4", "ab12", 2500, back);
    EXPECT_EQ(again.tracks, editorDocument.tracks);
    EXPECT_EQ(again.clips, editorDocument.clips);
}

// Tracks and clips are keyed by id in the editor document, where a second entry with the same id
// would vanish without a sign. The input is therefore refused first.
TEST(EditorBridgeDocument, DuplicateIDsAreRefusedBeforeConversion) {
    auto sameTrack = bilingualDocument();
    sameTrack.tracks[2].id = "source";
    auto sameClip = bilingualDocument();
    sameClip.clips[3].id = "s1";
    const auto projectID = base::Uuid::random();
    // Each function refuses both documents, so editorTracks also checks clip ids and editorClips
    // also checks track ids.
    for (const auto* document : {&sameTrack, &sameClip}) {
        EXPECT_THROW(bridge::editorTracks(*document), EditorBridgeError);
        EXPECT_THROW(bridge::editorClips(*document), EditorBridgeError);
        EXPECT_THROW(bridge::editorDocument(projectID, "n", "v.mp4", "f", 1, *document), EditorBridgeError);
        EXPECT_THROW(bridge::replaceSubtitles(*document), EditorBridgeError);
    }
    // Reads the error's code, which EXPECT_THROW cannot do. That something is thrown at all is
    // already required in the loop above.
    try {
        bridge::editorClips(sameClip);
    } catch (const EditorBridgeError& error) {
        EXPECT_EQ(error.code(), "duplicate_id");
    }
}

TEST(EditorBridgeDocument, ReplaceSubtitlesEdit) {
    const SubtitleDocument document = bilingualDocument();
    const auto edit = bridge::replaceSubtitles(document);
    // Gives null when the value is not an object, so it is asserted before its keys are read.
    const auto* object = edit.json().get<editor::EditorJSON::Object>();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->at("kind"), editor::EditorJSON::string("replaceSubtitles"));
    // The order travels as its own list because the tracks are keyed by id and do not keep it.
    EXPECT_EQ(object->at("order"), editor::EditorJSON::value(std::vector<std::string>{"source", "translation", "notes"}));
    EXPECT_EQ(object->at("tracks"), editor::EditorJSON::value(bridge::editorTracks(document)));
    EXPECT_EQ(object->at("clips"), editor::EditorJSON::value(bridge::editorClips(document)));
    // Together with the four lookups this rules out any further key.
    EXPECT_EQ(object->size(), 4u);

    // Text the coder cannot write fails the whole edit with the coder's error.
    auto broken = document;
    // The byte 0xFF cannot occur in valid UTF-8. The ids are still unique, so the duplicate check
    // passes and the failure comes from encoding.
    broken.clips[1].text = "bad \xFF byte";
    EXPECT_THROW(bridge::replaceSubtitles(broken), records::EncodingError);
}

} // namespace
} // namespace kivo::library
