/*
 * Turns a list of cues into SRT text, WebVTT text or a flat run of non-overlapping cues for a soft
 * track. All three outputs start with validated, which throws on bad input and returns a sorted
 * copy, so later steps can rely on unique ids and non-empty, non-negative time ranges. The two
 * text writers then format cue by cue through displayText and timestamp, while softTrack asks
 * SubtitleIntervalIndex which cues are active from one time boundary to the next. Nothing is kept
 * between calls.
 */
#include "media/subtitles/SubtitleFiles.h"

#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include "Text.h"
#include "base/Uuid.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <unordered_set>

namespace media {

namespace {

constexpr std::size_t maxSpanBytes = 65'535;

// Every rule broken in these functions ends in this one error, so a caller cannot tell from it
// which cue or which check failed.
[[noreturn]] void invalid() {
    throw MediaOperationError(MediaOperationError::invalidSubtitles);
}

// The text one cue shows: carriage returns and NULs removed, empty lines dropped.
std::string displayText(const SubtitleCue& cue, bool bilingual) {
    // Without bilingual the translation wins, and the original stands in when there is none.
    std::string chosen = bilingual ? cue.bilingual() : (cue.translation.empty() ? cue.original : cue.translation);
    // Carriage returns must go before the split: in "A\r\n\r\nB" the middle line would otherwise
    // hold a '\r', count as non-empty and survive. With this order the result is "A\nB".
    std::erase_if(chosen, [](char c) { return c == '\r' || c == '\0'; });
    std::string out;
    out.reserve(chosen.size());
    std::size_t begin = 0;
    // A blank line ends a cue in both SRT and WebVTT, so one inside the text would cut the cue
    // short. The loop ends because begin becomes size + 1 after the last line; an empty string
    // makes one pass and yields nothing.
    while (begin <= chosen.size()) {
        std::size_t end = chosen.find('\n', begin);
        if (end == std::string::npos)
            end = chosen.size();
        if (end > begin) {
            if (!out.empty())
                out.push_back('\n');
            out.append(chosen, begin, end - begin);
        }
        begin = end + 1;
    }
    return out;
}

// One pass over the input, so the ampersands it adds are not escaped again. Escaping '>' also
// keeps a "-->" in the text from being read as a timing line.
std::string vttEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::vector<SubtitleCue> SubtitleFiles::validated(const std::vector<SubtitleCue>& cues,
                                                  std::optional<std::int64_t> durationMs) {
    // The set below holds views into these strings, so the vector is filled completely before the
    // first insert and must not change afterwards.
    std::vector<std::string> keys;
    keys.reserve(cues.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(cues.size());
    for (const auto& cue : cues)
        keys.push_back(text::canonicalKey(cue.id));
    for (const auto& key : keys) {
        // Ids are compared by canonical key, so two spellings of the same id count as a duplicate.
        if (!seen.insert(key).second)
            invalid();
    }
    for (const auto& cue : cues) {
        // A cue of zero length is rejected too, since start must be strictly less than end.
        if (cue.startMs < 0 || cue.startMs >= cue.endMs)
            invalid();
        // Ending exactly at the duration is allowed. Without a duration there is no upper limit.
        if (durationMs && cue.endMs > *durationMs)
            invalid();
        if (text::isBlank(cue.bilingual()))
            invalid();
    }
    // Sorts positions rather than cues, so that the comparison can reach the key computed for each
    // cue. Order is by start, then end, then key; keys are unique by now, so no two cues tie.
    std::vector<std::size_t> order(cues.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Keys are NFC forms, so their byte order is the canonical order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SubtitleCue& x = cues[a];
        const SubtitleCue& y = cues[b];
        if (x.startMs != y.startMs)
            return x.startMs < y.startMs;
        if (x.endMs != y.endMs)
            return x.endMs < y.endMs;
        return keys[a] < keys[b];
    });
    std::vector<SubtitleCue> sorted;
    sorted.reserve(cues.size());
    for (const std::size_t i : order)
        sorted.push_back(cues[i]);
    return sorted;
}

std::vector<SubtitleCue> SubtitleFiles::softTrack(const std::vector<SubtitleCue>& cues, bool preservingOrder) {
    // The checks are wanted even when preservingOrder then works on the caller's own order.
    std::vector<SubtitleCue> sorted = validated(cues);
    const std::vector<SubtitleCue>& working = preservingOrder ? cues : sorted;
    const SubtitleIntervalIndex index(working);

    // Every start and end is a boundary, and between two neighbouring boundaries the set of active
    // cues cannot change. Cues A 0-2000 and B 1000-3000 give 0, 1000, 2000, 3000, hence three
    // spans: A, A with B, then B.
    std::vector<std::int64_t> times;
    times.reserve(working.size() * 2);
    for (const auto& cue : working) {
        times.push_back(cue.startMs);
        times.push_back(cue.endMs);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    std::vector<SubtitleCue> output;
    for (std::size_t k = 0; k + 1 < times.size(); ++k) {
        const std::int64_t from = times[k];
        const std::int64_t to = times[k + 1];
        std::vector<std::size_t> active = index.active(from);
        // A gap between cues produces no output cue.
        if (active.empty())
            continue;
        // Positions index into the caller's list here, so sorting them stacks the texts in the
        // order the caller gave.
        if (preservingOrder)
            std::sort(active.begin(), active.end());
        std::string span;
        for (const std::size_t position : active) {
            if (!span.empty())
                span.push_back('\n');
            span += working[position].bilingual();
        }
        if (span.empty())
            continue;
        // Measured in bytes of the joined text, not characters. One span over the limit fails the
        // whole call instead of being cut.
        if (span.size() > maxSpanBytes)
            invalid();
        // Joins a span to the one before when they touch and read the same, for instance when one
        // cue ends just as another with equal text begins. After a gap the ends differ, so the
        // texts stay apart.
        if (!output.empty() && output.back().endMs == from && text::equal(output.back().original, span)) {
            output.back().endMs = to;
            continue;
        }
        output.push_back(SubtitleCue{base::Uuid::random().toString(), from, to, std::move(span), std::string()});
    }
    return output;
}

std::string SubtitleFiles::srt(const std::vector<SubtitleCue>& cues, bool bilingual) {
    const std::vector<SubtitleCue> sorted = validated(cues);
    std::string out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const SubtitleCue& cue = sorted[i];
        // Each cue already ends in a newline, so one more makes the blank line that separates it
        // from the next.
        if (i > 0)
            out.push_back('\n');
        // Numbers follow the sorted order and start at 1.
        out += std::to_string(i + 1);
        out.push_back('\n');
        out += timestamp(cue.startMs, ",");
        out += " --> ";
        out += timestamp(cue.endMs, ",");
        out.push_back('\n');
        out += displayText(cue, bilingual);
        out.push_back('\n');
    }
    return out;
}

std::string SubtitleFiles::vtt(const std::vector<SubtitleCue>& cues, bool bilingual) {
    const std::vector<SubtitleCue> sorted = validated(cues);
    std::string out = "WEBVTT\n\n";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const SubtitleCue& cue = sorted[i];
        if (i > 0)
            out.push_back('\n');
        out += timestamp(cue.startMs, ".");
        out += " --> ";
        out += timestamp(cue.endMs, ".");
        out.push_back('\n');
        // Escaping comes after displayText, so line breaks are settled first and pass through
        // unchanged.
        out += vttEscaped(displayText(cue, bilingual));
        out.push_back('\n');
    }
    return out;
}

// Each unit is the total in that unit less what the larger units cover. 3,725,042 ms gives 1 hour,
// 62 - 60 = 2 minutes, 3725 - 3720 = 5 seconds and 42 left over: "01:02:05,042" with a comma as
// separator. Hours take more digits from 100 upwards. Callers here pass validated times, which are
// never negative.
std::string SubtitleFiles::timestamp(std::int64_t milliseconds, std::string_view separator) {
    const std::int64_t hours = milliseconds / 3'600'000;
    const std::int64_t minutes = milliseconds / 60'000 - hours * 60;
    const std::int64_t seconds = milliseconds / 1'000 - (milliseconds / 60'000) * 60;
    const std::int64_t rest = milliseconds % 1'000;
    char clock[64];
    std::snprintf(clock, sizeof clock, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes, seconds);
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, "%03" PRId64, rest);
    std::string out(clock);
    out.append(separator);
    out.append(fraction);
    return out;
}

} // namespace media
