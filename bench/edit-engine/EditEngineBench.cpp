// apply_edits with one setText and with a batch of 1,024 setText edits on documents of 1,000, 10,000
// and 100,000 clips, beside one canonical write of the same document. The breakdown rows (validation,
// the counting size measurement, a working copy) show where an edit's time goes.
//
// apply_edits changes the document in place and caches nothing between calls, so each iteration edits
// the same document again: iterations alternate between two texts of equal length, so every call really
// replaces text and validates the whole document, and the document's size stays put. No copy is made
// inside the timed loop; what a caller pays for its working copy is the separate WorkingCopy row.

#include "editor_core/command/Edit.h"
#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Project.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace editor_core;
using model::Clip;
using model::ManualContent;
using model::Project;
using model::Style;
using model::Track;
using model::TrackRole;

constexpr std::int64_t batch_size = 1'024;

std::string uuid(std::uint32_t kind, std::uint64_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", kind, static_cast<unsigned long long>(n));
    return text;
}

// A subtitle document as an editor holds it: a source track and its translation paired in timing groups,
// a hidden notes track, a locked track of forced subtitles; two track styles beside the default and a
// clip style on every 25th clip. Clips come in blocks of ten over four cues: four source lines, their four
// translations, one note, one forced line.
struct Document {
    Project project;
    model::SourcesMap sources;
    std::vector<std::string> editable; // clips on unlocked tracks, in the order they were made
};

Document make_document(int clips) {
    Document doc;
    const int blocks = (clips + 9) / 10;
    const std::int64_t durationMs = static_cast<std::int64_t>(blocks) * 4 * 2'000 + 10'000;
    Project& p = doc.project;
    p = Project::create(uuid(1, 1), "Episode 12", model::MediaAsset{uuid(2, 1), "media/episode-12.mp4",
                                                                   "sha256:3f7a9c0e", durationMs});
    const std::string source = uuid(3, 1), translation = uuid(3, 2), notes = uuid(3, 3), forced = uuid(3, 4);
    Style top;
    top.positionY = 0.1;
    top.fontSize = 44.0;
    Style yellow;
    yellow.textColor = "FFE14D";
    yellow.darkBackground = true;
    p.tracks.emplace(source, Track{"English", "en", TrackRole::source, false, false, Style{}});
    p.tracks.emplace(translation, Track{"Deutsch", "de", TrackRole::translation, false, false, yellow});
    p.tracks.emplace(notes, Track{"Notes", std::nullopt, TrackRole::custom, true, false, top});
    p.tracks.emplace(forced, Track{"Forced", "de", TrackRole::translation, false, true, top});
    p.trackOrder = {source, translation, notes, forced};
    Style emphasis;
    emphasis.bold = true;
    emphasis.fontFamily = "Noto Sans";

    for (int i = 0; i < clips; ++i) {
        const int block = i / 10, slot = i % 10;
        const int cue = block * 4 + (slot < 8 ? slot % 4 : 0);
        const std::int64_t start = static_cast<std::int64_t>(cue) * 2'000;
        const model::TimeRange range{start, start + 1'700};
        const std::string n = std::to_string(cue);
        Clip clip;
        if (slot < 4) {
            clip = Clip{source, ManualContent{"Line " + n + ", where were you?", range}, std::nullopt, uuid(4, cue)};
        } else if (slot < 8) {
            clip = Clip{translation, ManualContent{"Zeile " + n + ", wo warst du?", range}, std::nullopt, uuid(4, cue)};
        } else if (slot == 8) {
            clip = Clip{notes, ManualContent{"check timing " + n, range}, std::nullopt, std::nullopt};
        } else {
            clip = Clip{forced, ManualContent{"[Funkspruch " + n + "]", range}, std::nullopt, std::nullopt};
        }
        if (i % 25 == 24)
            clip.style = emphasis;
        const std::string id = uuid(5, static_cast<std::uint64_t>(i) * 2'654'435'761u % 0xffffffffffffull);
        if (slot != 9)
            doc.editable.push_back(id);
        p.clips.emplace(id, std::move(clip));
    }
    // A document that fails validation would time the error path, not an edit.
    p.validate(doc.sources);
    return doc;
}

// One document per size, built once and shared by every row.
Document& document(int clips) {
    static std::map<int, std::unique_ptr<Document>> made;
    auto& slot = made[clips];
    if (!slot)
        slot = std::make_unique<Document>(make_document(clips));
    return *slot;
}

// Two lists whose texts differ only in the last letter, so alternating them changes every clip each time.
std::vector<command::Edit> set_texts(const Document& doc, std::int64_t count, char variant) {
    std::vector<command::Edit> list;
    const std::size_t n = doc.editable.size();
    for (std::int64_t k = 0; k < count; ++k) {
        // A stride coprime with the clip count spreads the edits over the whole document.
        const std::size_t at = (n / 2 + static_cast<std::size_t>(k) * 7'919) % n;
        list.push_back(command::edits::SetText{doc.editable[at], "Edited line, take " + std::string(1, variant)});
    }
    return list;
}

void run_set_text(benchmark::State& state, std::int64_t count) {
    Document& doc = document(static_cast<int>(state.range(0)));
    const std::vector<command::Edit> lists[2] = {set_texts(doc, count, 'A'), set_texts(doc, count, 'B')};
    const command::IdentifierSource noIds = [] { return std::string(); }; // setText makes no items
    std::size_t turn = 0;
    for (auto _ : state) {
        command::apply_edits(doc.project, doc.sources, lists[turn & 1], noIds);
        ++turn;
        benchmark::ClobberMemory();
    }
    // The edits must have landed, or the loop timed nothing.
    const auto& last = std::get<command::edits::SetText>(lists[(turn - 1) & 1].front());
    if (std::get<ManualContent>(doc.project.clips.at(last.id).content).text != last.text)
        state.SkipWithError("setText did not change the clip");
    state.counters["edits"] = static_cast<double>(count);
}

void BM_SetTextOne(benchmark::State& state) { run_set_text(state, 1); }
void BM_SetTextBatch(benchmark::State& state) { run_set_text(state, batch_size); }

void BM_CanonicalWrite(benchmark::State& state) {
    const Document& doc = document(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = model::serialize(doc.project);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// The breakdown: validation alone, the written-size measurement inside it, and a caller's working copy.
void BM_Validate(benchmark::State& state) {
    const Document& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        doc.project.validate(doc.sources);
}

void BM_SerializedSize(benchmark::State& state) {
    const Document& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(model::serialized_size(doc.project));
}

void BM_WorkingCopy(benchmark::State& state) {
    const Document& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Project copy = doc.project; // made and dropped, as a transaction's working copy is
        benchmark::DoNotOptimize(copy.clips.size());
    }
}

#define SIZES Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SetTextOne)->SIZES;
// A batch validates after each of its 1,024 edits: seconds per call from 10,000 clips on, so fewer runs.
BENCHMARK(BM_SetTextBatch)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SetTextBatch)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CanonicalWrite)->SIZES;
BENCHMARK(BM_Validate)->SIZES;
BENCHMARK(BM_SerializedSize)->SIZES;
BENCHMARK(BM_WorkingCopy)->SIZES;

} // namespace

BENCHMARK_MAIN();
