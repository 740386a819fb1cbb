// Strict read (the duplicate-key pre-pass every outside document goes through), plain read into a
// JsonValue and canonical write of a generated 10,000-clip editor document, timed beside RapidJSON's
// reader (validation only, no document built) and nlohmann-json's parse and dump on the same text.
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/UniqueValue.h"
#include "editor_core/json/Writer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>

#include <malloc.h>
#include <string>

using namespace editor_core::json;

namespace {

// The values depend only on i, so the document is the same in every run. For i = 10 the font size
// is 40 + 3 * 1.5 = 44.5, positionY is 0.9 - 0.05 = 0.85, the background is dark and no font
// family is given.
void write_style(JsonWriter& w, int i) {
    w.begin_object();
    w.member("fontSize", 40.0 + (i % 7) * 1.5);
    w.member("positionX", 0.5);
    w.member("positionY", 0.9 - (i % 3) * 0.05);
    w.member("textColor", "#FFFFFFFF");
    w.member("outlineColor", "#000000CC");
    w.member("outlineWidth", 2.25);
    w.member("darkBackground", i % 2 == 0);
    w.member("fontFamily", i % 4 == 0 ? std::optional<std::string>("Noto Sans CJK JP") : std::nullopt);
    w.member("bold", false);
    w.end_object();
}

// Mixes the cases a reader and a writer must handle: nested objects, arrays, whole and fractional
// numbers, nulls, escapes and multi-byte text. Clip 5, for example, is a manual Japanese clip from
// 9000 to 10650 ms with its own style and no timing group.
std::string make_document(int clips) {
    JsonWriter w;
    w.begin_object();
    w.member("format", "com.halvorine.editor-project");
    w.member("schemaVersion", std::uint32_t{1});
    w.member("minimumReaderVersion", std::uint32_t{1});
    w.member("requiredCapabilities", std::vector<std::string>{"source-overrides.v1", "subtitles.v1"});
    w.member("projectId", "3f0e8a52-7c1d-4b8e-9a57-1d2c3b4a5f60");
    // Non-ASCII text is spelled as UTF-8 bytes, so it does not depend on the compiler's source
    // encoding. A hex escape swallows every hex digit after it; here the space ends it before the
    // "f" of "final".
    w.member("name", "Interview \xE2\x80\x94 final cut");
    w.name("media");
    w.begin_object();
    w.member("id", "media-1");
    w.member("relativePath", "media/source.mp4");
    w.member("fingerprint", "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    w.member("durationMs", std::int64_t{3'600'000});
    w.end_object();
    w.member("sequenceId", "0b9c4a1e-5d6f-4e2a-8b3c-7d9e0f1a2b3c");
    w.name("tracks");
    w.begin_object();
    for (const char* id : {"track-en", "track-ja"}) {
        w.name(id);
        w.begin_object();
        // Index 6 is the first letter after "track-", so 'e' picks the English track and 'j' falls
        // to the other side.
        w.member("name", id[6] == 'e' ? "English" : "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
        w.member("language", id[6] == 'e' ? "en" : "ja");
        w.member("role", id[6] == 'e' ? "source" : "translation");
        w.member("hidden", false);
        w.member("locked", false);
        w.name("style");
        write_style(w, 0);
        w.end_object();
    }
    w.end_object();
    w.member("trackOrder", std::vector<std::string>{"track-en", "track-ja"});
    w.name("clips");
    w.begin_object();
    for (int i = 0; i < clips; ++i) {
        char id[32];
        // Five digits keep the text order of the ids equal to their number order up to clip-99999.
        std::snprintf(id, sizeof id, "clip-%05d", i);
        w.name(id);
        w.begin_object();
        const bool english = i % 2 == 0;
        w.member("trackId", english ? "track-en" : "track-ja");
        w.name("content");
        // Every third clip, starting with 0, takes its content from a source cue; the others carry
        // their own text and range. Both branches leave the tagged object open, and the shared
        // end_object after them closes it.
        if (i % 3 == 0) {
            w.begin_tagged("source");
            w.member("runId", "run-1");
            w.member("generation", std::uint32_t{3});
            w.member("cueId", "cue-" + std::to_string(i / 2));
            w.member("textOverride", std::optional<std::string>());
            w.member("timingOverride", std::optional<std::string>());
        } else {
            w.begin_tagged("manual");
            w.member("text", english ? "So we said \"let's try it\" \xE2\x80\x94 and it worked, line " + std::to_string(i)
                                     : "\xE3\x81\x9D\xE3\x82\x8C\xE3\x81\xA7\xE3\x80\x8C\xE8\xA9\xA6\xE3\x81\x97\xE3"
                                       "\x81\xA6\xE3\x81\xBF\xE3\x82\x88\xE3\x81\x86\xE3\x80\x8D\n" +
                                           std::to_string(i));
            w.name("range");
            w.begin_object();
            // Widened to 64 bits before multiplying. Clips start 1800 ms apart and last 1650,
            // which leaves a 150 ms gap: clip 4 runs from 7200 to 8850 and clip 5 starts at 9000.
            w.member("startMs", std::int64_t{i} * 1800);
            w.member("endMs", std::int64_t{i} * 1800 + 1650);
            w.end_object();
        }
        w.end_object();
        // One clip in five has a style of its own, which makes 2,000 of the 10,000; the rest write
        // an explicit null.
        if (i % 5 == 0) {
            w.name("style");
            write_style(w, i);
        } else {
            w.member("style", nullptr);
        }
        // Even clips only: clip 4 gets "group-2" and clip 5 gets none.
        w.member("timingGroup", i % 2 == 0 ? std::optional<std::string>("group-" + std::to_string(i / 2)) : std::nullopt);
        w.end_object();
    }
    w.end_object();
    w.member("linkTiming", true);
    w.member("sourceTombstones", std::vector<std::string>{"run-1/cue-17", "run-1/cue-42"});
    w.member("metadata", parse_json_value(R"({"app.view":{"zoom":1.25,"scroll":[0,3600000],"selected":null}})"));
    w.end_object();
    return w.take();
}

const std::string& document() {
    // Built on the first call and kept for the whole process. main makes that call before any
    // benchmark runs, so generation is never timed.
    static const std::string text = make_document(10'000);
    return text;
}

void count_bytes(benchmark::State& state) {
    // Readers and writers all report against the size of the generated text, so their bytes per
    // second compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document().size()));
}

void BM_StrictRead(benchmark::State& state) {
    for (auto _ : state) {
        UniqueValue::from_json(document());
    }
    count_bytes(state);
}

void BM_ReadJsonValue(benchmark::State& state) {
    for (auto _ : state) {
        // The tree is built and destroyed inside the loop, so freeing its nodes is part of the
        // figure, as it is for the nlohmann-json parse below.
        JsonValue value = parse_json_value(document());
        benchmark::DoNotOptimize(value);
    }
    count_bytes(state);
}

// Both writers append to one reused buffer, so the figures measure writing, not the page faults of a
// fresh multi-megabyte string (which the dump figure below includes for nlohmann-json's usual call).
void BM_CanonicalWrite(benchmark::State& state) {
    // Parsed ahead of the loop, so only writing is timed.
    const JsonValue value = parse_json_value(document());
    std::string text;
    for (auto _ : state) {
        // Clearing keeps the capacity, so after the first pass the buffer no longer has to grow.
        text.clear();
        write_json_value(text, value);
        benchmark::DoNotOptimize(text.data());
    }
    count_bytes(state);
}

void BM_RapidJsonRead(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Reader reader;
        // This stream finds its end by the terminating zero, hence c_str().
        rapidjson::StringStream stream(document().c_str());
        // The base handler accepts every event and does nothing with it, so what remains is the
        // cost of parsing.
        rapidjson::BaseReaderHandler<> handler;
        const bool ok = !reader.Parse(stream, handler).IsError();
        if (!ok) {
            state.SkipWithError("RapidJSON refused the document");
        }
    }
    count_bytes(state);
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(document());
        benchmark::DoNotOptimize(value);
    }
    count_bytes(state);
}

void BM_NlohmannDump(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(document());
    std::string text;
    for (auto _ : state) {
        text.clear();
        // What dump() does, but into the reused buffer.
        nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char>(text), ' ');
        // No pretty printing, no ASCII escaping and no indent, the defaults of dump(): the output
        // is compact and non-ASCII text stays as UTF-8.
        serializer.dump(value, false, false, 0);
        benchmark::DoNotOptimize(text.data());
    }
    count_bytes(state);
}

void BM_NlohmannDumpFreshString(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(document());
    for (auto _ : state) {
        // The usual call: each pass allocates the string, grows it and frees it, all within the
        // timed loop.
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state);
}

void BM_CanonicalWriteFreshString(benchmark::State& state) {
    const JsonValue value = parse_json_value(document());
    for (auto _ : state) {
        // Counterpart of the fresh-string dump above, so both libraries are also compared with
        // allocation included.
        std::string text = to_json_text(value);
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state);
}

} // namespace

// Registration order is run order, so each of ours stands next to the figure it is compared with.
BENCHMARK(BM_StrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJsonValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalWriteFreshString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpFreshString)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Fixed allocator thresholds: multi-megabyte strings come from the heap and are reused, as in a
    // long-running process. Left dynamic, glibc maps fresh pages for whichever benchmark runs first and
    // raises its threshold for the next, which times page faults and run order instead of the writers.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // 256 << 20 is 256 MiB: free memory at the top of the heap goes back to the kernel only beyond
    // that, so a buffer freed by one pass is still mapped for the next.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The generated document must be one the strict reader accepts. (Nothing else is built here: each
    // benchmark should start from the same heap state.)
    UniqueValue::from_json(document());
    // Takes the library's own flags out of argv; whatever is left counts as a mistake and ends the
    // run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
