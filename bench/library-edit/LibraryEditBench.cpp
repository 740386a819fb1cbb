// Latency of MediaLibrary::performEdit with one setText on projects of 1,000 and 10,000 clips, beside the
// floor of the same edit: the writes the store's file format needs for it, with the same record entry the
// library writes, in one durable SQLite transaction on a store file holding the same document, every text
// prepared beforehand. Each edit goes to both, alternating which goes first; after every edit both stores must
// hold the same document. Prints p50 and p99 of each side and the bytes each writes per edit, and ends with
// "ratio: R", the median over the edits at 10,000 clips of ours / floor.

#include "app/library/MediaLibrary.h"

#include "../editor-floor/EditorStoreFloor.h"
#include "../editor-floor/WrittenBytes.h"
#include "../support/Rounds.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kivo;
using namespace kivo::library;
using Clock = std::chrono::steady_clock;

// Runs detached: the caller drops the returned task, and the coroutine starts at once and keeps
// its own frame alive. Results go out through references, so the caller's locals must outlive it.
// done is set last and on both paths; a failure that skipped it would leave the waiting loop in
// run spinning forever.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

// Gives a void task a value, because run keeps its result in a std::optional<T> and there is no
// optional of void.
QCoro::Task<int> asInt(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

// Blocks on a coroutine by turning the Qt event loop here until capture reports the end. A task
// that finishes without suspending never enters the loop. WaitForMoreEvents sleeps between events
// instead of burning CPU, so the completion has to arrive through an event of this thread.
template <typename T>
T run(QCoro::Task<T>&& task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    capture<T>(std::move(task), value, error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Checked before value is read, since a task that threw leaves value empty.
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

void run(QCoro::Task<void>&& task) { run(asInt(std::move(task))); }

struct Stats {
    double p50 = 0;
    double p99 = 0;
};

// Sorts its own copy, so the caller's order is kept. The percentile is the nearest sample, without
// interpolation: with 80 samples p50 is index 0.5 * 79 + 0.5 = 40 and p99 is index 78 (78.71 cut
// down). Needs at least one sample, as size() - 1 would wrap on an empty vector.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    return {at(0.5), at(0.99)};
}

// The library's disk side and list model are not part of what is measured.
class NoDisk : public LibraryDisk {
public:
    QCoro::Task<LibraryDiskLoad> load(std::string) override { co_return LibraryDiskLoad{}; }
    QCoro::Task<bool> isPendingDeletion(std::string, base::Uuid) override { co_return false; }
};

// Keeps the load state, so the library reads back what it set, and drops the rows themselves.
class NoCatalog : public LibraryCatalog {
public:
    LoadState loadState() const override { return state_; }
    void setLoadState(LoadState state) override { state_ = state; }
    void replaceRows(const std::vector<CatalogRowSource>&) override {}
    void upsert(const LocalProject&, const std::filesystem::path&) override {}
    void remove(const base::Uuid&) override {}
    async::KeyedViewState<base::Uuid, double>& progress() override { return progress_; }

private:
    LoadState state_ = LoadState::loading;
    async::KeyedViewState<base::Uuid, double> progress_{0.0};
};

// Clips alternate between the two tracks, and each neighbouring pair shares its times and pair
// name. Clips 4 and 5 both get start 2 * 2000 = 4000, end 5500 and "pair-2", one in "source" and
// one in "translation". Pairs start 2000 ms apart and last 1500 ms, so clips of one track do not
// overlap.
media::SubtitleDocument document(int clips) {
    media::SubtitleDocument doc;
    doc.tracks = {media::SubtitleTrack("source", "Original", "en", media::SubtitleTrackRole::source, {}),
                  media::SubtitleTrack("translation", "Translation", "de", media::SubtitleTrackRole::translation, {})};
    for (int i = 0; i < clips; ++i) {
        const std::int64_t start = static_cast<std::int64_t>(i / 2) * 2000;
        doc.clips.push_back(media::SubtitleClip{"clip-" + std::to_string(i), i % 2 ? "translation" : "source", start,
                                                start + 1500, "Line number " + std::to_string(i), std::nullopt,
                                                "pair-" + std::to_string(i / 2), std::nullopt});
    }
    return doc;
}

struct Result {
    Stats ours;
    Stats floor;
    // Median of the ratios of single edits, which can differ from dividing the two p50 values.
    double ratio = 0;
    double oursKiB = 0, floorKiB = 0;     // written per command, medians
    double oursCalls = 0, floorCalls = 0; // write calls per command, medians
};

// The head document of the store file in a project folder (the one SQLite database there).
std::string storedDocument(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        // Zero-filled, so a file shorter than the header simply fails the comparison below. An
        // SQLite file starts with these 15 characters and a zero byte; journal files beside it
        // start differently and are passed over.
        char magic[16] = {};
        std::ifstream(entry.path(), std::ios::binary).read(magic, sizeof magic);
        if (std::string(magic, 15) != "SQLite format 3")
            continue;
        sqlite3* db = nullptr;
        std::string text;
        // Opened read-only, so looking at the library's store between edits cannot change it.
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* read = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT document FROM project_head WHERE singleton=1", -1, &read, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(read) == SQLITE_ROW)
                text.assign(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
            // Harmless when the prepare failed: read is then still null, which sqlite3_finalize
            // ignores.
            sqlite3_finalize(read);
        }
        // Needed after a failed open too, since SQLite may hand back a handle together with the
        // error.
        sqlite3_close(db);
        if (!text.empty())
            return text;
    }
    return {};
}

// Sets up both stores from one document, then applies the same edits to each. The project must be
// created in the library first, because the floor is seeded with the document text read back from
// the library's own file.
Result measure(const std::filesystem::path& scratch, int clips, int rounds, int perRound) {
    MediaLibrary::Services services;
    services.disk = std::make_shared<NoDisk>();
    services.catalog = std::make_shared<NoCatalog>();
    MediaLibrary library(scratch / std::to_string(clips), std::move(services));
    const std::string owner = "bench-owner";
    run(library.load(owner));

    LocalProject record = LocalProject::initial("de");
    record.owner = owner;
    record.name = "Bench";
    record.videoFilename = "original.mp4";
    record.fingerprint = std::string(64, 'a');
    // Long enough to hold the whole document: 1,000 clips give 1,010,000 ms, while the last pair
    // ends at 499 * 2000 + 1500 = 999,500 ms.
    record.durationMs = static_cast<std::int64_t>(clips) * 1000 + 10'000;
    record.subtitleDocument = document(clips);
    run(library.createStore(record));
    const base::Uuid id = record.id;
    const std::filesystem::path folder = library.projectDirectory(*library.project(id));
    // Starting from the library's stored text, not a separate serialization, lets the comparison
    // after each edit be a plain string comparison.
    bench_floor::EditorStoreFloor floor(scratch / ("floor-" + std::to_string(clips) + ".sqlite"), storedDocument(folder));

    std::vector<double> ours, floorTimes, ratios;
    std::vector<double> oursKiB, floorKiB, oursCalls, floorCalls;
    bench_floor::WrittenBytes oursWritten, floorWritten;
    const int edits = rounds * perRound;
    // Three extra edits run first and are not recorded, so 8 rounds of 10 make 83 edits and 80
    // samples.
    for (int edit = 1; edit <= edits + 3; ++edit) {
        // Spreads the edits over the document: at 1,000 clips the first edits hit clips 919, 838
        // and 757. 7919 shares no factor with 1,000 or 10,000, so no clip comes up twice within
        // the first `clips` edits.
        const std::string clipID = "clip-" + std::to_string((edit * 7919) % clips);
        // The number makes each text new, so no edit sets a text that is already there.
        const std::string text = "Edited " + std::to_string(edit);
        // The action is built before the clock starts, and both readings of the write counters lie
        // outside the timed span. What is timed is performEdit until its task ends, including the
        // event loop turns in run.
        const auto runOurs = [&] {
            auto action = editor::EditorAction::edits({editor::EditorEdit::setText(clipID, text)});
            const auto written = bench_floor::WrittenBytes::now();
            const auto start = Clock::now();
            run(library.performEdit(id, std::move(action), base::Uuid::random().toString()));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            oursWritten = bench_floor::WrittenBytes::now() - written;
            return ms;
        };
        // Returns the time floor.commit reports. The counters are read after prepare, so only the
        // writes of the commit are counted.
        const auto runFloor = [&] {
            // The record entry as the library writes it, made untimed like every other text of the floor.
            const std::string json = run(storedRecordText(*library.project(id)));
            const auto prepared = floor.prepare(base::Uuid::random().toString(), clipID, text,
                                                std::pair{std::string(projectRecordMetadataKey), json});
            const auto written = bench_floor::WrittenBytes::now();
            const double ms = floor.commit(prepared);
            floorWritten = bench_floor::WrittenBytes::now() - written;
            return ms;
        };
        double a = 0, b = 0;
        if (edit % 2 == 0) {
            a = runOurs();
            b = runFloor();
        } else {
            b = runFloor();
            a = runOurs();
        }
        // Compares what is on disk, outside both timings. main does not catch this exception, so
        // differing stores end the program before the ratio line is printed.
        if (storedDocument(folder) != floor.storedDocument())
            throw std::runtime_error("outputs differ: the stores hold different documents after edit " + std::to_string(edit));
        if (edit > 3) { // the first edits load the head into the caches
            ours.push_back(a);
            floorTimes.push_back(b);
            // Paired per edit, so a slow moment of the machine that hits both sides largely
            // cancels out.
            ratios.push_back(a / b);
            oursKiB.push_back(double(oursWritten.bytes) / 1024);
            floorKiB.push_back(double(floorWritten.bytes) / 1024);
            oursCalls.push_back(double(oursWritten.calls));
            floorCalls.push_back(double(floorWritten.calls));
        }
    }
    using kivo::bench::median;
    // Filled by position: the order must match the fields of Result. Swapping two fields of the
    // same type there would still compile and print the figures under the wrong heading.
    return {stats(ours), stats(floorTimes), median(ratios), median(oursKiB), median(floorKiB), median(oursCalls),
            median(floorCalls)};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_library-edit <scratch-folder> [rounds]\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const int rounds = kivo::bench::roundsArgument(argc, argv, 2, 8);
    std::printf("%-8s %14s %14s %14s %14s %8s %22s\n", "clips", "library p50", "library p99", "floor p50", "floor p99",
                "ratio", "KiB/writes per edit");
    double ratio = 0;
    // Each size gets its own library folder and floor file, named by the clip count, so the two
    // runs do not share a store.
    for (const int clips : {1000, 10000}) {
        const Result result = measure(scratch, clips, rounds, 10);
        std::printf("%-8d %11.3f ms %11.3f ms %11.3f ms %11.3f ms %8.3f %7.1f/%.0f vs %.1f/%.0f\n", clips,
                    result.ours.p50, result.ours.p99, result.floor.p50, result.floor.p99, result.ratio, result.oursKiB,
                    result.oursCalls, result.floorKiB, result.floorCalls);
        // The 1,000-clip run appears in the table only; the closing ratio comes from the large
        // document.
        if (clips == 10000)
            ratio = result.ratio;
    }
    // Reached only when no comparison in measure threw, which is what the "yes" rests on.
    std::printf("outputs equal (the head document both stores hold, after every edit): yes\n");
    std::printf("KiB/writes per edit: bytes handed to write calls and their number, ours vs floor (medians)\n");
    std::printf("ratio: %.3f\n", ratio);
    return 0;
}
