/*
 * Checks how subtitle documents are turned into prepared states (cues, a time index and lookup
 * maps) and how a new preparation reuses parts of the state before it. Sharing is tested by
 * comparing the shared pointers themselves, while correctness is tested by comparing what they
 * point to with a preparation made without a previous state. Small hand-made documents pin down
 * what is kept or rebuilt after a given change, and a seeded run of random edits checks the same
 * over long chains of states. Deferred texts, which need a settling step before the cues are
 * current, and the conversion from seconds to milliseconds are covered too.
 */
#include "app/editor/PreparedSubtitleState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kivo::editor {
namespace {

// Fields not passed here keep their defaults, which is why the fresh build can expect an empty
// translation.
media::SubtitleClip makeClip(std::string id, std::string track, std::int64_t start, std::int64_t end, std::string text) {
    media::SubtitleClip clip;
    clip.id = std::move(id);
    clip.trackID = std::move(track);
    clip.startMs = start;
    clip.endMs = end;
    clip.text = std::move(text);
    return clip;
}

// c1 and c2 overlap from 500 to 1000 ms on different tracks, while c1 and c3 share track A without
// touching. The result is const, so a case that needs a change copies the document first and the
// base state stays as it was.
std::shared_ptr<const media::SubtitleDocument> threeClips() {
    auto document = std::make_shared<media::SubtitleDocument>();
    media::SubtitleTrack a;
    a.id = "A";
    media::SubtitleTrack b;
    b.id = "B";
    document->tracks = {a, b};
    document->clips = {makeClip("c1", "A", 0, 1000, "one"), makeClip("c2", "B", 500, 1500, "two"),
                       makeClip("c3", "A", 2000, 3000, "three")};
    return document;
}

TEST(PreparedSubtitleState, FreshBuildIndexesEveryClip) {
    const auto state = prepareSubtitleState(threeClips(), nullptr);
    EXPECT_TRUE(state.contentChanged);
    ASSERT_EQ(state.cues->size(), 3u);
    EXPECT_EQ((*state.cues)[1].original, "two");
    EXPECT_EQ((*state.cues)[1].translation, "");
    // An offset is the clip's place in the whole document, so c3, the third clip, has offset 2.
    EXPECT_EQ(state.offsets->at("c3"), 2u);
    EXPECT_EQ(state.trackClips->at("A"), (std::vector<std::string>{"c1", "c3"}));
    // A position counts within the clip's own track: c3 comes second on A and gets 1, c2 comes
    // first on B and gets 0.
    EXPECT_EQ(state.positions->at("c3"), 1u);
    EXPECT_EQ(state.positions->at("c2"), 0u);
    // At 700 ms both c1 (0 to 1000) and c2 (500 to 1500) are showing, and the index answers with
    // their offsets rather than their ids.
    EXPECT_EQ(state.index->active(700), (std::vector<std::size_t>{0, 1}));
}

TEST(PreparedSubtitleState, ReusesWhatAChangeLeftValid) {
    const auto base = prepareSubtitleState(threeClips(), nullptr);

    // A text edit: cues rebuilt, index and maps shared.
    auto edited = std::make_shared<media::SubtitleDocument>(*base.document);
    edited->clips[1].text = "TWO";
    const auto afterText = prepareSubtitleState(edited, &base);
    EXPECT_TRUE(afterText.contentChanged);
    // Comparing shared pointers compares addresses, so this proves a new cue list and the checks
    // below prove sharing. The base is still alive, so a new list cannot happen to land on its
    // address.
    EXPECT_NE(afterText.cues, base.cues);
    EXPECT_EQ((*afterText.cues)[1].original, "TWO");
    EXPECT_EQ(afterText.index, base.index);
    EXPECT_EQ(afterText.offsets, base.offsets);
    EXPECT_EQ(afterText.trackClips, base.trackClips);
    EXPECT_EQ(afterText.positions, base.positions);

    // A track style change: nothing rebuilt.
    auto styled = std::make_shared<media::SubtitleDocument>(*base.document);
    styled->tracks[0].style.fontSize = 80;
    // Font size and lock belong to the track and no clip is touched, so the cues, index and maps
    // stay valid while the state still takes the new document.
    styled->tracks[1].locked = true;
    const auto afterStyle = prepareSubtitleState(styled, &base);
    EXPECT_FALSE(afterStyle.contentChanged);
    EXPECT_EQ(afterStyle.cues, base.cues);
    EXPECT_EQ(afterStyle.index, base.index);
    EXPECT_EQ(afterStyle.offsets, base.offsets);
    EXPECT_EQ(afterStyle.document, styled);

    // A swap of two clips with equal timing still changes ids by position: everything rebuilt.
    auto swapped = std::make_shared<media::SubtitleDocument>(*base.document);
    // Ids and times trade places but texts and tracks stay, so position 0 now holds c2 with 500 to
    // 1500 ms, track A and the text "one". A time index built for the old order would answer with
    // the wrong positions.
    std::swap(swapped->clips[0].id, swapped->clips[1].id);
    std::swap(swapped->clips[0].startMs, swapped->clips[1].startMs);
    std::swap(swapped->clips[0].endMs, swapped->clips[1].endMs);
    const auto afterSwap = prepareSubtitleState(swapped, &base);
    EXPECT_TRUE(afterSwap.contentChanged);
    EXPECT_NE(afterSwap.cues, base.cues);
    EXPECT_NE(afterSwap.index, base.index);
    EXPECT_NE(afterSwap.offsets, base.offsets);
    EXPECT_EQ(afterSwap.offsets->at("c2"), 0u);

    // A clip moved to another track: cues and maps rebuilt, the index (same timing) kept.
    auto moved = std::make_shared<media::SubtitleDocument>(*base.document);
    // c3 keeps 2000 to 3000 ms, so what is active at a given time is unchanged, but it leaves the
    // list of A and joins that of B after c2.
    moved->clips[2].trackID = "B";
    const auto afterMove = prepareSubtitleState(moved, &base);
    EXPECT_TRUE(afterMove.contentChanged);
    EXPECT_EQ(afterMove.index, base.index);
    EXPECT_NE(afterMove.trackClips, base.trackClips);
    EXPECT_EQ(afterMove.trackClips->at("B"), (std::vector<std::string>{"c2", "c3"}));

    // An absent previous map forces the maps to be built.
    PreparedSubtitleState partial = base;
    // Resetting the copy's pointer leaves the map in base alone. The styled document has the same
    // clips as base, so the missing map is the sole reason to rebuild, and the offsets are rebuilt
    // with it although they were present.
    partial.positions.reset();
    const auto afterPartial = prepareSubtitleState(styled, &partial);
    EXPECT_NE(afterPartial.offsets, base.offsets);
    EXPECT_EQ(afterPartial.positions->at("c3"), 1u);
}

// Every structure of `actual` holds what a preparation from nothing holds for the same document.
void expectSameAsFresh(const PreparedSubtitleState& actual, const std::string& context) {
    // With no previous state there is nothing to reuse, which makes this result the reference. The
    // comparisons below dereference the pointers, since the two states are separate objects even
    // when they agree.
    const auto fresh = prepareSubtitleState(actual.document, nullptr);
    EXPECT_EQ(*actual.cues, *fresh.cues) << context;
    // The size check above does not stop the helper when it fails, so the loop is bounded by both
    // lists to stay in range.
    for (std::size_t i = 0; i < actual.cues->size() && i < fresh.cues->size(); ++i) // bytes, not equivalence
        ASSERT_EQ((*actual.cues)[i].original, (*fresh.cues)[i].original) << context;
    EXPECT_EQ(*actual.offsets, *fresh.offsets) << context;
    EXPECT_EQ(*actual.trackClips, *fresh.trackClips) << context;
    EXPECT_EQ(*actual.positions, *fresh.positions) << context;
    std::int64_t end = 0;
    // Clips are not ordered by their end, and an added clip can outlast those after it, so the
    // latest end has to be searched for.
    for (const auto& clip : actual.document->clips)
        end = std::max(end, clip.endMs);
    // The sweep starts before zero and runs up to 100 ms past the last end, so empty stretches are
    // compared as well. With no clips left, end is 0 and the times tried are -100 and 25. The 900
    // ms windows are wider than the 125 ms step, so neighbouring windows overlap.
    for (std::int64_t at = -100; at <= end + 100; at += 125) {
        EXPECT_EQ(actual.index->active(at), fresh.index->active(at)) << context << " at " << at;
        EXPECT_EQ(actual.index->visible(at, at + 900), fresh.index->visible(at, at + 900)) << context << " at " << at;
    }
}

// Random one-clip edits, each prepared from the state before it: whatever was reused must equal a
// preparation from nothing, and a text edit must have kept the index and the maps.
TEST(PreparedSubtitleState, IncrementalPreparationEqualsAFreshOneOverRandomEdits) {
    std::mt19937 random(20261216); // fixed seed: a failure replays
    // The distribution includes both bounds, hence size - 1. A size of 0 would wrap round to the
    // largest value, so callers must rule out an empty list before picking.
    auto pick = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random); };
    const std::vector<std::string> tracks = {"A", "B", "C"};

    auto initial = std::make_shared<media::SubtitleDocument>();
    for (const auto& id : tracks) {
        media::SubtitleTrack track;
        track.id = id;
        initial->tracks.push_back(track);
    }
    // Starts are 400 ms apart and clips last 700 ms, so neighbours overlap by 300 ms: clip 0
    // covers 0 to 700 on A and clip 1 covers 400 to 1100 on B.
    for (int i = 0; i < 30; ++i)
        initial->clips.push_back(makeClip("c" + std::to_string(i), tracks[i % 3], i * 400, i * 400 + 700,
                                          "text " + std::to_string(i)));
    PreparedSubtitleState state = prepareSubtitleState(initial, nullptr);
    // Added clips are named with "n" and a number that keeps rising, so they clash neither with c0
    // to c29 nor with one another, even after removals. The maps are keyed by id and need this.
    int nextID = 100;

    // kinds stands last so that it equals the number of real kinds and can bound the random pick.
    // A new kind goes before it, with its name at the same place in the array below.
    enum Kind { text, track, timing, add, remove, swap, style, same, kinds };
    const char* const names[] = {"text", "track", "timing", "add", "remove", "swap", "style", "same"};
    for (int round = 0; round < 600; ++round) {
        const auto kind = static_cast<Kind>(pick(kinds));
        auto next = std::make_shared<media::SubtitleDocument>(*state.document);
        auto& clips = next->clips;
        // Removals can empty the document. The 0 is then a placeholder, and the cases that would
        // use it as a clip check for emptiness themselves.
        const std::size_t at = clips.empty() ? 0 : pick(clips.size());
        switch (kind) {
        case text:
            // The round number makes the text new, so a text round does change content. In rounds
            // divisible by 5 the text ends in an "e" followed by a combining accent, a form for
            // which comparing bytes and comparing equivalent characters can differ.
            if (!clips.empty())
                clips[at].text = "edit " + std::to_string(round) + (round % 5 ? "" : " e\u0301");
            break;
        // The pick may be the track the clip is already on, so nothing is asserted about
        // contentChanged for this kind.
        case track:
            if (!clips.empty())
                clips[at].trackID = tracks[pick(tracks.size())];
            break;
        case timing:
            // The end moves later by 1 to 500 ms, so a clip always stays longer than zero.
            if (!clips.empty())
                clips[at].endMs += 1 + static_cast<std::int64_t>(pick(500));
            break;
        case add:
            // The clip goes in before a random one with a start from 0 to 11999, so document order
            // stops following start times. Ending at 12500 leaves it at least 501 ms long.
            clips.insert(clips.begin() + static_cast<std::ptrdiff_t>(clips.empty() ? 0 : at),
                         makeClip("n" + std::to_string(nextID++), tracks[pick(tracks.size())],
                                  static_cast<std::int64_t>(pick(12'000)), 12'500, "new"));
            break;
        case remove:
            if (!clips.empty())
                clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case swap:
            // The last clip swaps with the first through the remainder: with 30 clips, 29 pairs
            // with 0. A single clip would be swapped with itself.
            if (clips.size() > 1)
                std::swap(clips[at], clips[(at + 1) % clips.size()]);
            break;
        case style:
            next->tracks[pick(tracks.size())].style.fontSize = 20 + static_cast<double>(pick(60));
            break;
        case same:
        case kinds:
            break;
        }
        // The same kind hands over the very same document object, while style hands over a new one
        // with equal clips. Both must be recognised as leaving the content unchanged.
        const std::shared_ptr<const media::SubtitleDocument> document =
            kind == same ? state.document : std::shared_ptr<const media::SubtitleDocument>(next);
        // This copy shares the old pointers and keeps those objects alive, so the identity checks
        // after the assignment compare against what the last round really held.
        const PreparedSubtitleState previous = state;
        state = prepareSubtitleState(document, &previous);
        const std::string context = std::string("round ") + std::to_string(round) + " (" + names[kind] + ")";
        expectSameAsFresh(state, context);
        if (kind == text) {
            EXPECT_EQ(state.index, previous.index) << context;
            EXPECT_EQ(state.offsets, previous.offsets) << context;
            EXPECT_EQ(state.trackClips, previous.trackClips) << context;
        }
        if (kind == style || kind == same) {
            EXPECT_FALSE(state.contentChanged) << context;
            EXPECT_EQ(state.cues, previous.cues) << context;
            EXPECT_EQ(state.index, previous.index) << context;
            EXPECT_EQ(state.positions, previous.positions) << context;
        }
        // Each round builds on the state before it, so going on after a failure would report
        // consequences instead of the first wrong edit.
        if (::testing::Test::HasFailure())
            break;
    }
}

// Deferred texts: the preparation keeps the previous cues and lists what changed; settling writes the texts
// into those cues once no one else holds them, and into a copy while someone still does.
TEST(PreparedSubtitleState, DeferredTextsSettleInPlaceOnlyWhenNobodyElseHoldsTheCues) {
    auto base = prepareSubtitleState(threeClips(), nullptr);
    auto edited = std::make_shared<media::SubtitleDocument>(*base.document);
    edited->clips[0].text = "ONE";
    edited->clips[2].text = "THREE";

    // The third argument asks for deferral: the new state shares the old cues and names positions
    // 0 and 2 as stale, leaving out the untouched c2.
    auto deferred = prepareSubtitleState(edited, &base, true);
    EXPECT_TRUE(deferred.contentChanged);
    EXPECT_EQ(deferred.cues, base.cues);
    EXPECT_EQ(deferred.staleTexts, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ((*deferred.cues)[0].original, "one") << "nothing written before settling";

    // The previous state still holds the cues: a copy takes the texts, the previous cues stay.
    auto held = deferred;
    settleCueTexts(held);
    EXPECT_NE(held.cues, base.cues);
    EXPECT_EQ((*held.cues)[0].original, "ONE");
    EXPECT_EQ((*held.cues)[2].original, "THREE");
    EXPECT_EQ((*base.cues)[0].original, "one");
    EXPECT_TRUE(held.staleTexts.empty());
    expectSameAsFresh(held, "settled into a copy");

    // Once the previous state and the copy above let go, the same cues take the texts.
    const auto* cues = deferred.cues.get();
    base = PreparedSubtitleState();
    held = PreparedSubtitleState();
    settleCueTexts(deferred);
    EXPECT_EQ(deferred.cues.get(), cues);
    EXPECT_TRUE(deferred.staleTexts.empty());
    expectSameAsFresh(deferred, "settled in place");

    // Without deferring, or with nothing to defer, nothing is left to settle.
    const auto copied = prepareSubtitleState(edited, &deferred);
    EXPECT_TRUE(copied.staleTexts.empty());
    EXPECT_EQ(copied.cues, deferred.cues) << "the texts are the same already";
}

// Known changed positions: a text change there is prepared by comparing those clips alone, like a full
// preparation; any other change there, or a position that does not fit, leaves it to the full one.
TEST(PreparedSubtitleState, KnownChangedClipsArePreparedAloneOrRefused) {
    const auto base = prepareSubtitleState(threeClips(), nullptr);
    // Builds a changed copy of the base document, so the cases stay independent and the base is
    // never altered.
    const auto with = [&](const std::function<void(media::SubtitleDocument&)>& change) {
        auto next = std::make_shared<media::SubtitleDocument>(*base.document);
        change(*next);
        return std::shared_ptr<const media::SubtitleDocument>(next);
    };

    const auto edited = with([](auto& d) { d.clips[1].text = "TWO"; });
    // The positions are out of order and 2 names a clip that did not change. Both are accepted,
    // and the stale list keeps just the position whose text differs.
    auto state = prepareChangedClips(edited, base, {2, 1});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->contentChanged);
    EXPECT_EQ(state->staleTexts, (std::vector<std::size_t>{1}));
    EXPECT_EQ(state->cues, base.cues);
    EXPECT_EQ(state->offsets, base.offsets);
    settleCueTexts(*state);
    expectSameAsFresh(*state, "known text change");
    EXPECT_EQ((*base.cues)[1].original, "two") << "the base still holds the cues it had";

    // A position may be reported although its clip is equal. That still succeeds, unlike a
    // refusal, and says that the content is unchanged.
    const auto unchanged = prepareChangedClips(with([](auto&) {}), base, {0});
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->contentChanged);
    EXPECT_TRUE(unchanged->staleTexts.empty());

    struct Refused {
        const char* name;
        std::shared_ptr<const media::SubtitleDocument> document;
        std::vector<std::size_t> changed;
    };
    // An empty result means refusal, so the caller has to run the full preparation. Position 3 is
    // past the last of three clips, and the count case is refused although the clip at the
    // reported position 0 is the same.
    const Refused refused[] = {
        {"timing", with([](auto& d) { d.clips[0].endMs = 900; }), {0}},
        {"track", with([](auto& d) { d.clips[2].trackID = "B"; }), {2}},
        {"id", with([](auto& d) { d.clips[1].id = "other"; }), {1}},
        {"out of range", edited, {3}},
        {"count", with([](auto& d) { d.clips.pop_back(); }), {0}},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(prepareChangedClips(r.document, base, r.changed)) << r.name;
    // The edit and position would be accepted with the full base, so the refusal comes from the
    // absent index alone.
    PreparedSubtitleState partial = base;
    partial.index.reset();
    EXPECT_FALSE(prepareChangedClips(edited, partial, {1})) << "a structure is missing";
}

TEST(MillisecondsFromSeconds, Table) {
    struct Case {
        double seconds;
        std::optional<std::int64_t> expected;
    };
    // Values round down, not towards zero: 1.2349 gives 1234 and -0.0015, which is -1.5 ms, gives
    // -2. Decimals such as 1.001 have no exact binary form, and plain multiplying and flooring
    // could lose a millisecond. Finite values beyond the integer range stop at its limits, while
    // NaN and the infinities give no value.
    const Case cases[] = {
        {1.001, 1001},
        {2.01, 2010},
        {1.2349, 1234},
        {0, 0},
        {-0.0015, -2},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(millisecondsFromSeconds(c.seconds), c.expected) << c.seconds;
}

TEST(MillisecondsFromSeconds, EveryMillisecondOfAnHourRoundTrips) {
    // Counting the mismatches gives one failure at the end instead of up to 3,600,001 separate
    // ones.
    std::int64_t mismatches = 0;
    for (std::int64_t ms = 0; ms <= 3'600'000; ++ms) {
        if (millisecondsFromSeconds(static_cast<double>(ms) / 1000.0) != ms)
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace kivo::editor
