// Latency of editor_project_execute_json with one setText, on stores of 100, 10,000 and 100,000 clips.
// The phases are timed by running the same library steps on the same document outside the transaction:
// decode (the command text), apply (edit in place, validation against the kept written form), diff
// (the undo patch over the touched clips and its text), encode (the document text joined from its kept
// pieces, the change set and its text); commit is the rest of the call (SQL and the synchronous flush). The
// floor is one SQLite transaction per command with the store's settings that makes exactly the writes of the
// same command, every text prepared beforehand at its real size. Each command goes to both, alternating which
// goes first; after every command both stores must hold the same document. Prints a table with the bytes each
// side writes per command and ends with "ratio: R", the median over the commands at 10,000 clips of ours /
// floor.

#include "editor_core/api/editor_core.h"
#include "editor_core/command/Changes.h"
#include "editor_core/command/Command.h"
#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/WrittenProject.h"
#include "editor_core/patch/Patch.h"
#include "editor_core/store/Records.h"
#include "editor_core/store/Execute.h"
#include "editor_core/store/Schema.h"

#include "../editor-floor/EditorStoreFloor.h"
#include "../editor-floor/WrittenBytes.h"
#include "../support/Rounds.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace editor_core;

// Fractional milliseconds since start; the steady clock never jumps back, so a sample cannot be
// negative.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double p50 = 0;
    double p99 = 0;
};

// Takes the samples by value because sorting reorders them, and the caller's list keeps command
// order. The list must not be empty, since both the index and its clamp are computed from size() -
// 1.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Nearest rank: adding 0.5 before the cast rounds to the closest index. With 200 samples
        // p99 is 0.99 * 199 + 0.5 = 197.51, so index 197; with 30 samples it is 29.21, so index
        // 29, which is simply the slowest run.
        const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    return {at(0.5), at(0.99)};
}

// Clips come in pairs that share a time range, one on each track: clips 0 and 1 start at 0 ms,
// clips 2 and 3 at 2,000 ms, and each lasts 1,500 ms. At 100,000 clips the last pair starts at
// 99,998,000 ms, well inside the 360,000,000 ms of media.
model::Project document(int clips) {
    using namespace model;
    Project project = Project::create("bench", "Bench", MediaAsset{"m", "media/a.mp4", "fp", 360'000'000});
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
    project.tracks.emplace("b", Track{"Translation", "de", TrackRole::translation, false, false, Style{}});
    project.trackOrder = {"a", "b"};
    for (int i = 0; i < clips; ++i) {
        char id[16];
        // The id format is repeated in set_text_command and in measure's runFloor; all three must
        // stay the same, or the edits would name clips the document does not hold.
        std::snprintf(id, sizeof id, "c%06d", i);
        const std::int64_t start = static_cast<std::int64_t>(i / 2) * 2'000;
        project.clips.emplace(id, Clip{i % 2 ? "b" : "a",
                                       ManualContent{"Line number " + std::to_string(i) + " of the bench", {start, start + 1'500}},
                                       std::nullopt, std::nullopt});
    }
    return project;
}

// Wraps the bytes for one library call. The size is narrowed to 32 bits, so the text must stay
// below 2 GiB. The bench never frees these buffers itself; it frees only results, in take.
ByteBuffer buffer(const std::string& bytes) {
    CallStatus status{0, {0, 0, nullptr}};
    const ByteBuffer made = editor_buffer_from_bytes(
        ByteView{static_cast<std::int32_t>(bytes.size()), reinterpret_cast<const std::uint8_t*>(bytes.data())}, &status);
    if (status.code != 0) {
        throw std::runtime_error("buffer");
    }
    return made;
}

// Turns a call's result into a string and frees the buffer, so the result must not be used
// afterwards. The status is a reference on purpose: callers write the library call and its status
// as two arguments of the same take call, and a copy could be made before the call has filled it
// in.
std::string take(ByteBuffer result, CallStatus& status) {
    if (status.code != 0) {
        const std::string message(reinterpret_cast<const char*>(status.error.data), status.error.length);
        throw std::runtime_error("call failed: " + message);
    }
    std::string text(reinterpret_cast<const char*>(result.data), result.length);
    // Freeing reports into its own status, so it cannot overwrite the caller's.
    CallStatus freeing{0, {0, 0, nullptr}};
    editor_buffer_free(result, &freeing);
    return text;
}

// Plain text search instead of a JSON parser: it takes the 36 characters, the length of a UUID,
// after the first match of the quoted member name, colon and opening quote. The member must be
// present and written without spaces around the colon.
std::string revision_of(const std::string& json, const char* member) {
    const std::string key = std::string("\"") + member + "\":\"";
    const auto at = json.find(key);
    return json.substr(at + key.size(), 36);
}

// The stride 7,919 is prime and shares no factor with the clip counts used, so no clip repeats
// until n reaches clips: with 100 clips, command 3 edits 23,757 % 100 = 57, c000057. Command 103
// returns to that clip, but the number in its text differs, so the edit still changes something.
std::string set_text_command(int n, const std::string& revision, int clips) {
    char id[16];
    std::snprintf(id, sizeof id, "c%06d", (n * 7919) % clips);
    return R"({"protocolVersion":1,"commandId":"cmd-)" + std::to_string(n) + R"(","expectedRevision":")" + revision +
           R"(","action":{"kind":"edit","edits":[{"kind":"setText","id":")" + id + R"(","text":"Edited text )" +
           std::to_string(n) + R"("}]}})";
}

struct Row {
    int clips = 0;
    std::size_t documentBytes = 0;
    Stats ours, decode, apply, diff, encode, floor;
    double ratio = 0; // median of the per-command ratios
    double oursKiB = 0, floorKiB = 0;     // written per command, medians
    double oursCalls = 0, floorCalls = 0; // write calls per command, medians
};

// The head document of a store file.
std::string stored_document(const std::string& path) {
    // A connection of its own sees only what was committed, so the comparison rests on the file
    // and not on state held by an open handle. If no row can be read the result is empty, which
    // measure treats as a failure.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT document FROM project_head WHERE singleton=1", -1, &read, nullptr);
    std::string stored;
    if (sqlite3_step(read) == SQLITE_ROW)
        stored.assign(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
    sqlite3_finalize(read);
    sqlite3_close(db);
    return stored;
}

// Measures one size in two passes: first whole commands against the floor on real store files,
// then the single phases on the in-memory project, which the first pass leaves untouched because
// the store was created from its serialized text.
Row measure(const std::filesystem::path& folder, int clips, int runs) {
    Row row;
    row.clips = clips;
    model::Project project = document(clips);
    const std::string documentText = model::serialize(project);
    row.documentBytes = documentText.size();
    const std::string path = (folder / ("store-" + std::to_string(clips) + ".sqlite")).string();
    // A store left by an interrupted run would otherwise still be there when the new one is
    // created.
    std::filesystem::remove(path);

    CallStatus status{0, {0, 0, nullptr}};
    const std::uint64_t handle =
        editor_project_create(buffer(path), buffer(documentText), buffer(std::string(1, '\0')), &status);
    if (status.code != 0) {
        throw std::runtime_error("create failed");
    }
    // Calls are given a fresh clone while handle itself lives until the free after the loop. The
    // first command needs the revision of the new store as its expectedRevision.
    std::string revision = revision_of(take(editor_project_snapshot_json(editor_project_clone(handle, &status), &status), status), "revision");

    bench_floor::EditorStoreFloor floorStore(folder / ("floor-" + std::to_string(clips) + ".sqlite"), documentText);
    bench_floor::WrittenBytes oursWritten, floorWritten;
    // Each command names the revision the previous one returned, so commands must run one after
    // another in order of n. The command text is built before the clock starts, but cloning the
    // handle and filling the buffers count as part of the call.
    const auto runOurs = [&](int n) {
        const std::string cmd = set_text_command(n, revision, clips);
        const auto written = bench_floor::WrittenBytes::now();
        const auto start = Clock::now();
        const ByteBuffer result = editor_project_execute_json(editor_project_clone(handle, &status), buffer(cmd),
                                                              buffer(std::string(1, '\0')),
                                                              buffer(std::string(1, '\0')), &status);
        const double elapsed = ms_since(start);
        oursWritten = bench_floor::WrittenBytes::now() - written;
        // Unpacking the result comes after both the time and the written bytes are taken, so it
        // costs the measurement nothing; it throws if the command failed.
        revision = revision_of(take(result, status), "revision");
        return elapsed;
    };
    const auto runFloor = [&](int n) {
        char id[16];
        // Same clip and same text as set_text_command gives for this n, otherwise the two stored
        // documents would differ. Preparing stays outside both the time and the byte count.
        std::snprintf(id, sizeof id, "c%06d", (n * 7919) % clips);
        const auto prepared = floorStore.prepare("cmd-" + std::to_string(n), id, "Edited text " + std::to_string(n));
        const auto written = bench_floor::WrittenBytes::now();
        const double elapsed = floorStore.commit(prepared);
        floorWritten = bench_floor::WrittenBytes::now() - written;
        return elapsed;
    };
    std::vector<double> total, floor, ratios, oursKiB, floorKiB, oursCalls, floorCalls;
    for (int n = 0; n < runs + 3; ++n) {
        double a = 0, b = 0;
        // Every run count in main is even, so each side goes first in exactly half of the recorded
        // commands.
        if (n % 2 == 0) {
            a = runOurs(n);
            b = runFloor(n);
        } else {
            b = runFloor(n);
            a = runOurs(n);
        }
        const std::string stored = stored_document(path);
        // The test for empty matters because two failed reads would otherwise compare equal.
        if (stored.empty() || stored != floorStore.storedDocument())
            throw std::runtime_error("outputs differ: the stores hold different documents after command " +
                                     std::to_string(n));
        if (n >= 3) { // the first calls load the head into the cache
            total.push_back(a);
            floor.push_back(b);
            ratios.push_back(a / b);
            oursKiB.push_back(double(oursWritten.bytes) / 1024);
            floorKiB.push_back(double(floorWritten.bytes) / 1024);
            oursCalls.push_back(double(oursWritten.calls));
            floorCalls.push_back(double(floorWritten.calls));
        }
    }
    editor_project_free(handle, &status);
    row.ours = stats(total);
    row.floor = stats(floor);
    row.ratio = kivo::bench::median(ratios);
    row.oursKiB = kivo::bench::median(oursKiB);
    row.floorKiB = kivo::bench::median(floorKiB);
    row.oursCalls = kivo::bench::median(oursCalls);
    row.floorCalls = kivo::bench::median(floorCalls);

    // The same steps outside the store, on the same document.
    std::vector<double> decode, apply, diff, encode;
    const model::SourcesMap sources;
    const std::string sourcesText = model::serialize(sources);
    const model::WrittenProject written(project);
    std::string doc;
    for (int n = 0; n < runs; ++n) {
        const std::string text = set_text_command(n, "r", clips);
        auto start = Clock::now();
        const command::Command cmd = command::Command::decode(text);
        decode.push_back(ms_since(start));

        start = Clock::now();
        // The draft starts from the written form built once before the loop, which matches project
        // only because each run rolls its edit back. Building the draft counts as part of apply.
        model::WrittenProject::Draft draft(written);
        command::InPlaceEdits inPlace(project);
        inPlace.apply(sources, sourcesText.size(), std::get<command::actions::Edit>(cmd.action).edits,
                      command::random_identifier, draft);
        const command::TouchedClips& touched = inPlace.touched();
        const bool changed = !command::same_document(inPlace.before(), project, touched);
        apply.push_back(ms_since(start));

        // The diff here and the change set below both compare the state before the edit with
        // project as edited, so they have to run before roll_back.
        start = Clock::now();
        const std::string patchText = patch::serialize(patch::diff(inPlace.before(), project, touched));
        diff.push_back(ms_since(start));

        start = Clock::now();
        draft.write(doc);
        const command::Changes changes =
            command::Changes::between_touched(inPlace.before(), project, sources, touched, "r", "s");
        const std::string out = changes.serialize();
        encode.push_back(ms_since(start));
        inPlace.roll_back(); // every run starts from the same document
        // A phase that produced nothing would have timed no real work.
        if (!changed || patchText.empty() || doc.empty() || out.empty()) {
            throw std::runtime_error("unexpected phase result");
        }
    }
    row.decode = stats(decode);
    row.apply = stats(apply);
    row.diff = stats(diff);
    row.encode = stats(encode);

    // SQLite may keep a write-ahead log and a shared-memory file beside the database; remove does
    // not throw when one is absent.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix);
    }
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(folder);
    const std::vector<std::pair<int, int>> sizes = {{100, 200}, {10'000, 100}, {100'000, 30}};
    // An optional second argument measures one size only.
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    std::vector<Row> rows;
    for (const auto& [clips, runs] : sizes) {
        if (only != 0 && clips != only) {
            continue;
        }
        rows.push_back(measure(folder, clips, runs));
    }
    std::printf("%8s %10s | %9s %9s | %8s %8s %8s %8s %8s | %9s %9s | %8s\n", "clips", "doc bytes", "ours p50",
                "ours p99", "decode", "apply", "diff", "encode", "commit", "floor p50", "floor p99", "ratio");
    double ratio = 0;
    for (const Row& r : rows) {
        // Commit is not timed but left over: with a call at 5.0 ms and phases adding up to 2.6 ms
        // it shows 2.4 ms. The phases were timed in a separate pass, so the difference can fall
        // below zero and is printed as at least 0.
        const double rest = r.ours.p50 - r.decode.p50 - r.apply.p50 - r.diff.p50 - r.encode.p50;
        std::printf("%8d %10zu | %9.3f %9.3f | %8.3f %8.3f %8.3f %8.3f %8.3f | %9.3f %9.3f | %8.3f  (ms)\n", r.clips,
                    r.documentBytes, r.ours.p50, r.ours.p99, r.decode.p50, r.apply.p50, r.diff.p50, r.encode.p50,
                    std::max(rest, 0.0), r.floor.p50, r.floor.p99, r.ratio);
        std::printf("%8s written per command: ours %.1f KiB in %.0f write calls, floor %.1f KiB in %.0f (medians)\n",
                    "", r.oursKiB, r.oursCalls, r.floorKiB, r.floorCalls);
        // If the 10,000 size was filtered out, the final ratio stays 0.000.
        if (r.clips == 10'000) {
            ratio = r.ratio;
        }
    }
    // Reached only when no measure call threw; a mismatch between the stores ends the program
    // before the table is printed.
    std::printf("outputs equal (the head document both stores hold, after every command): yes\n");
    std::printf("ratio: %.3f\n", ratio);
    return 0;
}
