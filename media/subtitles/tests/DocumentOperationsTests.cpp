/*
 * Checks how a subtitle document behaves when it is validated, styled, flattened into cues, built
 * from cues and merged with later ones. Small builders supply tracks and clips without checking
 * them, so a test can also hand in broken data, and failures are turned into booleans for the
 * tables of cases. The later groups build on each other: migration derives clip identifiers such
 * as "source:c1" from cues, and the reconcile fixture starts from a migrated document and looks
 * its clips up by those identifiers. Expected orders and spans are written out in full, so a
 * change to sorting or cutting shows up here.
 */
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleDocument.h"

#include "base/Uuid.h"

#include <gtest/gtest.h>

#include <functional>

namespace media {
namespace {

// The identifier doubles as the name, and the track has no language and a default style. Tests
// that need another style, name or lock assign the field afterwards.
SubtitleTrack track(const std::string& id, SubtitleTrackRole role = SubtitleTrackRole::source, bool hidden = false) {
    SubtitleTrack made(id, id, std::nullopt, role, SubtitleStyle());
    made.hidden = hidden;
    return made;
}

// The three trailing values leave the optional fields unset; tests that need a style or a source
// cue assign it on the result. Times are not checked, which lets InvalidClipsFail pass a start of
// -5.
SubtitleClip clip(const std::string& id, const std::string& trackID, std::int64_t start, std::int64_t end,
                  const std::string& text = "text") {
    return SubtitleClip{id, trackID, start, end, text, std::nullopt, std::nullopt, std::nullopt};
}

// Keeps the order of the clips, so one comparison checks both which clips were chosen and how they
// were sorted.
std::vector<std::string> ids(const std::vector<SubtitleClip>& clips) {
    std::vector<std::string> out;
    for (const auto& c : clips)
        out.push_back(c.id);
    return out;
}

// True only for a MediaOperationError of the invalidSubtitles case. A call that returns normally
// or throws another case gives false, while an exception of another type passes through and fails
// the test.
bool isInvalidSubtitles(const std::function<void()>& call) {
    try {
        call();
    } catch (const MediaOperationError& error) {
        return error.errorCase() == MediaOperationError::invalidSubtitles;
    }
    return false;
}

// --- validated ---

TEST(DocumentValidated, RejectsEachBrokenInvariant) {
    // One edit to an otherwise valid document, and whether the result must still pass.
    struct Case {
        const char* name;
        std::function<void(SubtitleDocument&)> breakIt;
        bool valid;
    };
    // Each emoji takes four UTF-8 bytes, so this name is 800 bytes long yet must pass the limit of
    // 200. A check on the byte length would refuse it, and so would one on UTF-16 units, which
    // number 400.
    std::string emoji200;
    for (int i = 0; i < 200; ++i)
        emoji200 += "\xF0\x9F\x98\x80";
    // Limits come in pairs, one value that just passes and one that just fails, such as an end of
    // 1000 and of 1001 against a duration of 1000.
    const Case cases[] = {
        {"untouched", [](SubtitleDocument&) {}, true},
        {"version 2", [](SubtitleDocument& d) { d.version = 2; }, false},
        {"repeated track id", [](SubtitleDocument& d) { d.tracks.push_back(track("t")); }, false},
        {"canonically repeated track id",
         [](SubtitleDocument& d) {
             // Both identifiers show as é: the first is one code point (bytes C3 A9), the second
             // an e with a combining accent (65 CC 81). The bytes differ but the strings are
             // canonically equal, so identifiers must be compared by canonical equivalence to find
             // the repeat.
             d.tracks.push_back(track("\xC3\xA9"));
             d.tracks.push_back(track("e\xCC\x81"));
         },
         false},
        {"empty track id", [](SubtitleDocument& d) { d.tracks.push_back(track("")); }, false},
        {"name of 200", [](SubtitleDocument& d) { d.tracks[0].name = std::string(200, 'n'); }, true},
        {"name of 201", [](SubtitleDocument& d) { d.tracks[0].name = std::string(201, 'n'); }, false},
        {"name of 200 emoji", [&](SubtitleDocument& d) { d.tracks[0].name = emoji200; }, true},
        {"name of 201 emoji", [&](SubtitleDocument& d) { d.tracks[0].name = emoji200 + "\xF0\x9F\x98\x80"; }, false},
        {"repeated clip id", [](SubtitleDocument& d) { d.clips.push_back(clip("c", "t", 0, 5)); }, false},
        {"empty clip id", [](SubtitleDocument& d) { d.clips[0].id = ""; }, false},
        {"start -1", [](SubtitleDocument& d) { d.clips[0].startMs = -1; }, false},
        {"start equals end", [](SubtitleDocument& d) { d.clips[0].startMs = d.clips[0].endMs; }, false},
        {"end past duration", [](SubtitleDocument& d) { d.clips[0].endMs = 1001; }, false},
        {"end at duration", [](SubtitleDocument& d) { d.clips[0].endMs = 1000; }, true},
        {"NUL in text", [](SubtitleDocument& d) { d.clips[0].text = std::string("a\0b", 3); }, false},
        {"unknown track", [](SubtitleDocument& d) { d.clips[0].trackID = "nope"; }, false},
        {"blank text and overlap pass",
         [](SubtitleDocument& d) {
             // The added clip covers 0 to 900 and overlaps "c" at 0 to 500 on the same track.
             // Neither overlap nor blank text counts as an error in validation.
             d.clips[0].text = " ";
             d.clips.push_back(clip("d", "t", 0, 900));
         },
         true},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one edit cannot make a later case fail.
        SubtitleDocument document({track("t")}, {clip("c", "t", 0, 500)}, {});
        c.breakIt(document);
        // Kept to prove that validation leaves its document as it was, both when it returns and
        // when it throws.
        const SubtitleDocument before = document;
        if (c.valid) {
            EXPECT_NO_THROW(document.validated(1000)) << c.name;
        } else {
            EXPECT_TRUE(isInvalidSubtitles([&] { document.validated(1000); })) << c.name;
        }
        EXPECT_EQ(document, before) << c.name;
    }
}

// With no clips there is no end to hold against the duration, so even 0 passes. The second
// document fails although its clip fits in 10 ms, because its track "t" is not in the track list.
TEST(DocumentValidated, DocumentsWithoutClipsPassAnyDuration) {
    EXPECT_NO_THROW(SubtitleDocument({track("t")}, {}, {}).validated(0));
    EXPECT_TRUE(isInvalidSubtitles([] { SubtitleDocument({}, {clip("c", "t", 0, 1)}, {}).validated(10); }));
}

// Clip "z" starts at 5 and leads. The others start at 10, where "c" comes first because it ends at
// 15 rather than 20, and "a" and "b" tie on both times and fall back to the identifier.
TEST(DocumentValidated, SortsByStartEndThenIdentifierAndKeepsTheRest) {
    SubtitleDocument document({track("t")},
                              {clip("b", "t", 10, 20), clip("c", "t", 10, 15), clip("a", "t", 10, 20), clip("z", "t", 5, 50)},
                              {"q"});
    // Set explicitly so that the check below shows the flag being carried into the result.
    document.linkTiming = false;
    const auto result = document.validated(100);
    EXPECT_EQ(ids(result.clips), (std::vector<std::string>{"z", "c", "a", "b"}));
    EXPECT_FALSE(result.linkTiming);
    EXPECT_EQ(result.tracks, document.tracks);
    EXPECT_EQ(result.importedCueIDs, document.importedCueIDs);
    // Sorting happens in the returned document; the one it was called on keeps its input order.
    EXPECT_EQ(ids(document.clips), (std::vector<std::string>{"b", "c", "a", "z"}));
}

// --- style(for:) ---

TEST(DocumentStyle, ClipLookThenTrackLookThenDefault) {
    // The two looks differ in font size, 30 for the track and 70 for the clip, so the result shows
    // which level answered.
    SubtitleStyle trackLook;
    trackLook.fontSize = 30;
    SubtitleStyle clipLook;
    clipLook.fontSize = 70;
    SubtitleTrack t = track("t");
    t.style = trackLook;
    const SubtitleDocument document({t}, {}, {});

    SubtitleClip own = clip("c", "t", 0, 1);
    own.style = clipLook;
    EXPECT_EQ(document.style(own), clipLook);
    EXPECT_EQ(document.style(clip("c", "t", 0, 1)), trackLook);
    // A clip that names an absent track gets the default look instead of an error. The values
    // below also pin what that default is, so changing a default style breaks this test.
    const SubtitleStyle fallback = document.style(clip("c", "missing", 0, 1));
    EXPECT_EQ(fallback, SubtitleStyle());
    EXPECT_EQ(fallback.fontSize, 52);
    EXPECT_EQ(fallback.bottomMargin, 0.1);
    EXPECT_TRUE(fallback.bilingual);
}

// --- renderClips ---

TEST(DocumentRenderClips, SelectsVisibleNonBlankClipsInTrackOrder) {
    // Four clips must drop out: "h" sits on a hidden track, "orphan" names no existing track, and
    // "blank" and "nbsp" hold only whitespace. The last of these uses a no-break space, a line
    // separator and a tab, so testing for ASCII blanks alone would let it through. Track order
    // outranks time: "a500" comes before "b0" although it starts 500 ms later.
    const SubtitleDocument document(
        {track("A"), track("B"), track("H", SubtitleTrackRole::source, true)},
        {clip("b0", "B", 0, 100), clip("a500", "A", 500, 600), clip("h", "H", 0, 100), clip("blank", "A", 0, 10, " \n"),
         clip("spaced", "A", 700, 800, " x"), clip("orphan", "X", 0, 10), clip("nbsp", "A", 0, 10, "\xC2\xA0\xE2\x80\xA8\t")},
        {});
    const auto all = document.renderClips();
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a500", "spaced", "b0"}));
    // Whitespace only decides whether a clip is blank; the text of a clip that stays is not
    // trimmed.
    EXPECT_EQ(all[1].text, " x");

    // The set narrows the choice but does not override the hidden flag, so naming "H" adds
    // nothing. An empty set selects no track, unlike leaving the argument out, which allows all
    // visible ones.
    EXPECT_EQ(ids(document.renderClips(CanonicalStringSet{"B", "H"})), (std::vector<std::string>{"b0"}));
    EXPECT_TRUE(document.renderClips(CanonicalStringSet{}).empty());
}

// Ends play no part in this order. Validation compares ends before identifiers and would give c,
// b, a for the same clips, so the two sorts cannot stand in for each other.
TEST(DocumentRenderClips, EqualStartsOnOneTrackOrderByIdentifierWhateverTheirEnds) {
    const SubtitleDocument document({track("t")},
                                    {clip("b", "t", 0, 10), clip("a", "t", 0, 900), clip("c", "t", 0, 5)}, {});
    EXPECT_EQ(ids(document.renderClips()), (std::vector<std::string>{"a", "b", "c"}));
}

// Locking has no effect on what is drawn; hiding a track is what removes its clips.
TEST(DocumentRenderClips, LockedTracksStillRender) {
    SubtitleTrack locked = track("t");
    locked.locked = true;
    EXPECT_EQ(SubtitleDocument({locked}, {clip("c", "t", 0, 1)}, {}).renderClips().size(), 1u);
}

// --- softCues ---

TEST(DocumentSoftCues, TranslationTextGoesIntoOriginalAndOverlapsAreFlattened) {
    // The source track is hidden, so "Hello" takes no part. The other two clips are cut at 0,
    // 1000, 2000 and 3000 ms, which gives "Hola" alone, both texts on two lines, then "Adios"
    // alone.
    const SubtitleDocument document({track("s", SubtitleTrackRole::source, true), track("tr", SubtitleTrackRole::translation)},
                                    {clip("x", "tr", 0, 2000, "Hola"), clip("y", "tr", 1000, 3000, "Adios"),
                                     clip("hidden", "s", 0, 3000, "Hello")},
                                    {});
    const auto cues = document.softCues();
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].original, "Hola");
    EXPECT_EQ(cues[1].original, "Hola\nAdios");
    EXPECT_EQ(cues[2].original, "Adios");
    for (const auto& cue : cues)
        EXPECT_EQ(cue.translation, "");
    EXPECT_EQ(cues[1].startMs, 1000);
    EXPECT_EQ(cues[1].endMs, 2000);
}

TEST(DocumentSoftCues, TrackOrderWinsOverTimeInsideASpan) {
    // B starts first but A comes first in the track list, so its text is on top.
    const SubtitleDocument document({track("A"), track("B")},
                                    {clip("b", "B", 0, 1000, "second"), clip("a", "A", 500, 1000, "first")}, {});
    // The cuts fall at 0, 500 and 1000 ms. The first cue is "second" alone, and the next one holds
    // both texts.
    const auto cues = document.softCues();
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].original, "first\nsecond");
}

// Takes no duration, yet a start of -5 is still refused with the same error case that validation
// gives.
TEST(DocumentSoftCues, InvalidClipsFail) {
    const SubtitleDocument document({track("t")}, {clip("c", "t", -5, 10)}, {});
    EXPECT_TRUE(isInvalidSubtitles([&] { document.softCues(); }));
}

// --- playbackCues ---

TEST(DocumentPlaybackCues, CutsTheRenderListIntoBilingualSpans) {
    struct Case {
        const char* name;
        SubtitleDocument document;
        std::vector<SubtitleCue> expected;
    };
    const SubtitleTrack source = track("s");
    const SubtitleTrack translation = track("t", SubtitleTrackRole::translation);
    // A span runs from one clip edge to the next and is named "edited:" plus its start time. In
    // the overlap case the edges 0, 500, 1000 and 1500 give three cues, with A above B because it
    // starts earlier, not because of list order. Touching cues with equal text stay separate, and
    // the gap from 2000 to 3000 yields no cue.
    const std::vector<Case> cases = {
        {"pair", SubtitleDocument({source, translation}, {clip("1", "s", 0, 1000, "Hello"), clip("2", "t", 0, 1000, "Hola")}, {}),
         {{"edited:0", 0, 1000, "Hello", "Hola"}}},
        {"overlap on one track",
         SubtitleDocument({source}, {clip("2", "s", 500, 1500, "B"), clip("1", "s", 0, 1000, "A")}, {}),
         {{"edited:0", 0, 500, "A", ""}, {"edited:500", 500, 1000, "A\nB", ""}, {"edited:1000", 1000, 1500, "B", ""}}},
        {"gap and no merge",
         SubtitleDocument({source}, {clip("1", "s", 0, 1000, "A"), clip("2", "s", 1000, 2000, "A"), clip("3", "s", 3000, 4000, "C")}, {}),
         {{"edited:0", 0, 1000, "A", ""}, {"edited:1000", 1000, 2000, "A", ""}, {"edited:3000", 3000, 4000, "C", ""}}},
        {"custom role reads as original",
         SubtitleDocument({translation, track("c", SubtitleTrackRole::custom)},
                          {clip("1", "c", 0, 10, "note"), clip("2", "t", 0, 10, "Hola")}, {}),
         {{"edited:0", 0, 10, "note", "Hola"}}},
        {"all hidden", SubtitleDocument({track("s", SubtitleTrackRole::source, true)}, {clip("1", "s", 0, 10)}, {}), {}},
    };
    for (const auto& c : cases) {
        const auto cues = c.document.playbackCues();
        EXPECT_EQ(cues, c.expected) << c.name;
    }
}

// --- migrating ---

SubtitleDocument migrate(const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                         const std::unordered_map<std::string, SubtitleStyle>& overrides = {}, bool showSource = true) {
    // Fixes the names and the source language so that tests vary only the cues, style, overrides
    // and source visibility. The translation gets no language.
    return SubtitleDocument::migrating(cues, style, overrides, "Original", "Translated", "en", std::nullopt, showSource,
                                       true);
}

TEST(DocumentMigrating, MakesTwoTracksAndPairedClips) {
    // A side with empty text makes no clip: "c7" gives two clips, "c8" one and "c9" none.
    const auto document = migrate({{"c7", 0, 1000, "Hello", "Hola"}, {"c8", 1000, 2000, "Bye", ""}, {"c9", 5, 6, "", ""}},
                                  SubtitleStyle());
    ASSERT_EQ(document.tracks.size(), 2u);
    EXPECT_EQ(document.tracks[0].id, "source");
    EXPECT_EQ(document.tracks[0].name, "Original");
    EXPECT_EQ(document.tracks[0].language, "en");
    EXPECT_EQ(document.tracks[0].role, SubtitleTrackRole::source);
    EXPECT_EQ(document.tracks[1].id, "translation");
    EXPECT_EQ(document.tracks[1].language, std::nullopt);
    EXPECT_EQ(document.tracks[1].role, SubtitleTrackRole::translation);
    EXPECT_EQ(ids(document.clips), (std::vector<std::string>{"source:c7", "translation:c7", "source:c8"}));
    for (const auto& c : document.clips) {
        // A migrated clip is named after its track and its cue, joined by a colon, so the part
        // after the first colon of "translation:c7" is the cue identifier "c7".
        EXPECT_EQ(c.pairID, c.id.substr(c.id.find(':') + 1));
        EXPECT_EQ(c.sourceCueID, c.pairID);
        EXPECT_FALSE(c.style.has_value());
    }
    EXPECT_EQ(document.clips[1].trackID, "translation");
    EXPECT_EQ(document.clips[1].text, "Hola");
    // "c9" counts as imported although it made no clip. Reconciling relies on this set to tell a
    // cue it has met before from a new one.
    EXPECT_EQ(document.importedCueIDs, (CanonicalStringSet{"c7", "c8", "c9"}));
    EXPECT_EQ(document.version, 1);
    EXPECT_TRUE(document.linkTiming);
}

TEST(DocumentMigrating, SourceLineIsLiftedAboveTheTranslation) {
    struct Case {
        std::optional<double> positionY;
        double expected;
    };
    const Case cases[] = {
        {std::nullopt, 0.9 - 0.09}, {0.5, 0.5 - 0.09}, {0.15, 0.1}, {0.99, 0.97 - 0.09}, {std::nan(""), 0.9 - 0.09},
        {0.05, 0.1},
    };
    for (const auto& c : cases) {
        SubtitleStyle style;
        style.positionY = c.positionY;
        const auto document = migrate({{"c", 0, 1, "a", "b"}}, style);
        ASSERT_TRUE(document.tracks[0].style.positionY.has_value());
        EXPECT_DOUBLE_EQ(*document.tracks[0].style.positionY, c.expected) << c.positionY.value_or(-1);
        // Each track now holds one language only, so neither style may stay bilingual.
        EXPECT_FALSE(document.tracks[0].style.bilingual);
        EXPECT_FALSE(document.tracks[1].style.bilingual);
        // Compares presence, not value, since a NaN position would not equal itself. An unset
        // position stays unset on the translation.
        EXPECT_EQ(document.tracks[1].style.positionY.has_value(), c.positionY.has_value());
    }
}

TEST(DocumentMigrating, HiddenFlagsAndOverrides) {
    SubtitleStyle override;
    override.positionY = 0.5;
    override.fontSize = 80;
    // The override is keyed by cue identifier, so it reaches both clips of "c". The source clip is
    // lifted to 0.41 as a track style would be, and the translation stays at 0.5. Clip 2 belongs
    // to "d", has no override and keeps following its track.
    const auto document = migrate({{"c", 0, 1, "a", "b"}, {"d", 1, 2, "x", "y"}}, SubtitleStyle(), {{"c", override}}, false);
    EXPECT_TRUE(document.tracks[0].hidden);
    EXPECT_FALSE(document.tracks[1].hidden);
    ASSERT_TRUE(document.clips[0].style && document.clips[1].style);
    EXPECT_EQ(document.clips[0].style->fontSize, 80);
    EXPECT_FALSE(document.clips[0].style->bilingual);
    EXPECT_DOUBLE_EQ(*document.clips[0].style->positionY, 0.5 - 0.09);
    EXPECT_FALSE(document.clips[1].style->bilingual);
    EXPECT_EQ(document.clips[1].style->positionY, 0.5);
    EXPECT_FALSE(document.clips[2].style.has_value());
}

// Migration neither merges nor refuses repeated cues. Both clips get the identifier "source:c",
// and validation then rejects the document for it.
TEST(DocumentMigrating, RepeatedCueIdentifiersAreCopiedForValidationToReject) {
    const auto document = migrate({{"c", 0, 1, "a", ""}, {"c", 1, 2, "b", ""}}, SubtitleStyle());
    EXPECT_EQ(ids(document.clips), (std::vector<std::string>{"source:c", "source:c"}));
    EXPECT_TRUE(isInvalidSubtitles([&] { document.validated(10); }));
}

// --- reconcile ---

class Reconcile : public ::testing::Test {
protected:
    // Must stay declared before the document, whose initializer reads it. It yields three clips in
    // this order: source:c1, translation:c1 and source:c2.
    const std::vector<SubtitleCue> previous{{"c1", 0, 1000, "Hello", "Hola"}, {"c2", 1000, 2000, "Bye", ""}};
    SubtitleDocument document = SubtitleDocument::migrating(previous, SubtitleStyle(), {}, "S", "T", std::nullopt,
                                                            std::nullopt, true, true);

    // Throws on an unknown identifier, so a clip that has vanished fails the test by name. The
    // reference points into the document and lasts only until its clip list changes.
    const SubtitleClip& clipNamed(const std::string& id) const {
        for (const auto& c : document.clips) {
            if (c.id == id)
                return c;
        }
        throw std::runtime_error("no clip " + id);
    }
};

// A clip whose text and times still equal those of the previous cue counts as unedited and follows
// the incoming cue, on both tracks.
TEST_F(Reconcile, UntouchedClipsTakeNewTextAndTimes) {
    document.reconcile(previous, {{"c1", 100, 900, "Hello!", "¡Hola!"}, {"c2", 1000, 2000, "Bye", ""}});
    EXPECT_EQ(clipNamed("source:c1").text, "Hello!");
    EXPECT_EQ(clipNamed("source:c1").startMs, 100);
    EXPECT_EQ(clipNamed("translation:c1").text, "¡Hola!");
    EXPECT_EQ(clipNamed("translation:c1").endMs, 900);
    EXPECT_EQ(document.clips.size(), 3u);
}

// Text and times are judged separately: the edited text blocks the new text but not the new times.
TEST_F(Reconcile, EditedTextIsKeptButTimesFollowWhenNotMoved) {
    document.clips[0].text = "My words";
    document.reconcile(previous, {{"c1", 100, 900, "Hello!", "Hola"}});
    EXPECT_EQ(clipNamed("source:c1").text, "My words");
    EXPECT_EQ(clipNamed("source:c1").startMs, 100);
    EXPECT_EQ(clipNamed("source:c1").endMs, 900);
}

// Only the start was moved, yet the end also stays at 1000 instead of following to 900, so times
// are kept or replaced as a pair. The unedited translation takes the empty text, and its clip
// remains in the list.
TEST_F(Reconcile, MovedClipsKeepTheirTimesAndEmptyNewTextReplacesUntouchedText) {
    document.clips[0].startMs = 50;
    document.reconcile(previous, {{"c1", 100, 900, "Hello", ""}});
    EXPECT_EQ(clipNamed("source:c1").startMs, 50);
    EXPECT_EQ(clipNamed("source:c1").endMs, 1000);
    EXPECT_EQ(clipNamed("translation:c1").text, "");
}

// A cue that is in the previous list but has no clip was deleted on purpose, and new text does not
// bring it back. "c2" is missing from the incoming list, and its clip stays all the same.
TEST_F(Reconcile, DeletedCuesStayDeleted) {
    std::erase_if(document.clips, [](const SubtitleClip& c) { return c.sourceCueID == "c1"; });
    document.reconcile(previous, {{"c1", 0, 1000, "Hello again", "Hola otra vez"}});
    EXPECT_EQ(ids(document.clips), (std::vector<std::string>{"source:c2"}));
}

// "c2" had no translation before and has one now, and "c3" is entirely new, so two clips are
// appended to the three there, in the order of the incoming cues.
TEST_F(Reconcile, NewCuesAndNewlyFilledTranslationsAppendFreshClips) {
    document.reconcile(previous, {{"c2", 1000, 2000, "Bye", "Adios"}, {"c3", 2000, 3000, "New", ""}});
    ASSERT_EQ(document.clips.size(), 5u);
    const SubtitleClip& translated = document.clips[3];
    EXPECT_EQ(translated.trackID, "translation");
    EXPECT_EQ(translated.text, "Adios");
    EXPECT_EQ(translated.pairID, "c2");
    EXPECT_EQ(translated.sourceCueID, "c2");
    EXPECT_FALSE(translated.style.has_value());
    const SubtitleClip& added = document.clips[4];
    EXPECT_EQ(added.trackID, "source");
    EXPECT_EQ(added.text, "New");
    EXPECT_EQ(added.startMs, 2000);
    // Appended clips get a random version 4 UUID instead of a name such as "source:c3". Comparing
    // the parsed value's own text with the identifier also checks its exact spelling.
    for (const auto* c : {&translated, &added}) {
        const auto uuid = base::Uuid::parse(c->id);
        ASSERT_TRUE(uuid.has_value()) << c->id;
        EXPECT_EQ(uuid->version(), 4);
        EXPECT_EQ(uuid->toString(), c->id); // upper case
    }
    EXPECT_NE(translated.id, added.id);
    EXPECT_TRUE(document.importedCueIDs.contains("c3"));
}

TEST_F(Reconcile, ImportedCueMissingFromPreviousIsNotBroughtBack) {
    // c2 was imported, but the caller's previous list no longer holds it: nothing is added.
    std::erase_if(document.clips, [](const SubtitleClip& c) { return c.sourceCueID == "c2"; });
    // The incoming "c2" has text on both sides, so only the import record keeps it out. The two
    // clips of "c1" stay, although that cue is not among the incoming ones.
    document.reconcile({previous[0]}, {{"c2", 1000, 2000, "Bye", "Adios"}});
    EXPECT_EQ(document.clips.size(), 2u);
}

TEST_F(Reconcile, CustomTracksAreNeverTouchedAndEveryIncomingIdIsImported) {
    document.tracks.push_back(track("notes", SubtitleTrackRole::custom));
    SubtitleClip note = clip("n", "notes", 0, 1000, "Hello");
    // The note has the same text, times and source cue as the source clip of "c1", so the role of
    // its track is the one thing that protects it from the update.
    note.sourceCueID = "c1";
    document.clips.push_back(note);
    document.reconcile(previous, {{"c1", 0, 1000, "Changed", "Hola"}, {"c4", 0, 10, "", ""}});
    EXPECT_EQ(clipNamed("n"), note);
    EXPECT_EQ(clipNamed("source:c1").text, "Changed");
    // Three migrated clips plus the note: "c4" is blank on both sides and adds none, but it is
    // still recorded as imported.
    EXPECT_EQ(document.clips.size(), 4u);
    EXPECT_TRUE(document.importedCueIDs.contains("c4"));
}

TEST_F(Reconcile, ACueNeverImportedWhoseKeyIsMappedGetsASecondClip) {
    // The clip map holds source:c5 but neither previous nor importedCueIDs know c5.
    SubtitleClip stray = clip("stray", "source", 0, 10, "old");
    stray.sourceCueID = "c5";
    document.clips.push_back(stray);
    // Five clips are three migrated ones, the stray and one new. The repeated "c5" with the text
    // "again" leaves no trace.
    document.reconcile(previous, {{"c5", 0, 10, "new", ""}, {"c5", 20, 30, "again", ""}});
    // The first pass adds a clip and points the map at it; the second finds no previous cue and c5 imported.
    ASSERT_EQ(document.clips.size(), 5u);
    EXPECT_EQ(document.clips[4].text, "new");
    EXPECT_EQ(clipNamed("stray").text, "old");
}

} // namespace
} // namespace media
