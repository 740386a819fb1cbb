// A one-clip text edit on a document of 100,000 clips through an open edit session, from the command queued
// to the session caught up: the command through the library to the project's editor store (its durable
// SQLite transaction), the record the library publishes, the session's refresh and its published slices.
// Beside it, alternating with it: the floor an expert would write for the same edit, i.e. the writes the
// store's file format needs for the same command in one durable transaction on a store file holding the
// same document (every text prepared beforehand), plus the minimal state update of the edited cue (a hash
// from id to row, the row's text replaced). Both must end with the same document. Prints both sides'
// figures and ends with "ratio: R", the median over the edits of ours / floor.

#include "../support/Rounds.h"
#include "app/editor/EditSessionLibrary.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/MediaLibrary.h"

#include "../editor-floor/EditorStoreFloor.h"
#include "../editor-floor/WrittenBytes.h"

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
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using namespace kivo;
using namespace kivo::library;
using Clock = std::chrono::steady_clock;

// Awaits the task and leaves its outcome in the caller's variables. The references point into
// run's frame, which is sound because run does not return before done is set. An exception is
// stored rather than thrown, since nobody awaits the task returned from here, and done comes last
// so that the outcome is complete when run sees it.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

// std::optional cannot hold void, so a task without a result is given an int to pass through the
// template below.
QCoro::Task<int> asInt(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

// Turns a coroutine into a blocking call by running the Qt event loop until it has finished, then
// returns its value or rethrows its exception.
template <typename T>
T run(QCoro::Task<T>&& task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // QCoro tasks start at once, so one that never has to wait is already done here and the loop
    // is skipped. Entering it then could block for an event that never comes. Otherwise
    // WaitForMoreEvents sleeps between events instead of spinning.
    capture<T>(std::move(task), value, error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Chosen for void tasks over the template; the inner call gets a Task<int> and so goes to the
// template.
void run(QCoro::Task<void>&& task) { run(asInt(std::move(task))); }

// The library's disk side and list model are not part of what is measured.
class NoDisk : public LibraryDisk {
public:
    // Completes at once with an empty result, so loading the library waits for no disk.
    QCoro::Task<LibraryDiskLoad> load(std::string) override { co_return LibraryDiskLoad{}; }
    QCoro::Task<bool> isPendingDeletion(std::string, base::Uuid) override { co_return false; }
};

// Row changes are dropped. Only the load state and the progress object are kept, because the
// interface has to hand them back.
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

// Clips alternate between the two tracks, and each pair shares one time span. Clip 5 belongs to
// the translation track, and 5 / 2 = 2 puts it at 4000 to 5500 ms, the same as clip 4.
media::SubtitleDocument document(int clips) {
    media::SubtitleDocument doc;
    doc.tracks = {media::SubtitleTrack("source", "Original", "en", media::SubtitleTrackRole::source, {}),
                  media::SubtitleTrack("translation", "Translation", "de", media::SubtitleTrackRole::translation, {})};
    for (int i = 0; i < clips; ++i) {
        const std::int64_t start = static_cast<std::int64_t>(i / 2) * 2000;
        doc.clips.push_back(media::SubtitleClip{"clip-" + std::to_string(i), i % 2 ? "translation" : "source", start,
                                                start + 1500, "Line number " + std::to_string(i), std::nullopt,
                                                std::nullopt, std::nullopt});
    }
    return doc;
}

// The head document of the store file in a project folder (the one SQLite database there).
std::string storedDocument(const std::filesystem::path& folder) {
    // Goes by content, not by name, so it relies on no file naming of the store. A database
    // without a head document yields an empty text and the search goes on; if none is found the
    // result is empty.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        // Zeroed first, so a file shorter than the header cannot match. The SQLite header is these
        // 15 characters and a zero byte, which is why 15 are compared.
        char magic[16] = {};
        std::ifstream(entry.path(), std::ios::binary).read(magic, sizeof magic);
        if (std::string(magic, 15) != "SQLite format 3")
            continue;
        sqlite3* db = nullptr;
        std::string text;
        // Read-only, so the check cannot change the store it looks at, while it still sees the
        // last committed state.
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* read = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT document FROM project_head WHERE singleton=1", -1, &read, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(read) == SQLITE_ROW)
                text.assign(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
            // Finalizing a null statement does nothing, so a failed prepare needs no separate
            // path.
            sqlite3_finalize(read);
        }
        // SQLite hands out a connection object even when opening fails, so it is closed either
        // way.
        sqlite3_close(db);
        if (!text.empty())
            return text;
    }
    return {};
}

// The expert's in-memory state: the cues in order and a hash from id to row.
struct MinimalState {
    std::vector<media::SubtitleCue> cues;
    std::unordered_map<std::string, std::size_t> rows;

    explicit MinimalState(const media::SubtitleDocument& doc) {
        cues.reserve(doc.clips.size());
        for (const auto& clip : doc.clips) {
            // The row number is taken before the push, so it is the index the cue is about to get.
            rows.emplace(clip.id, cues.size());
            cues.push_back(media::SubtitleCue{clip.id, clip.startMs, clip.endMs, clip.text, ""});
        }
    }
    // One hash lookup and one string assignment, whatever the number of clips. An unknown id
    // throws std::out_of_range.
    void setText(const std::string& id, const std::string& text) { cues[rows.at(id)].original = text; }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_editor-session <scratch-folder> [clips] [edits]\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const int clips = argc > 2 ? std::atoi(argv[2]) : 100'000;
    const int edits = kivo::bench::roundsArgument(argc, argv, 3, 15);

    MediaLibrary::Services services;
    services.disk = std::make_shared<NoDisk>();
    services.catalog = std::make_shared<NoCatalog>();
    MediaLibrary library(scratch / "library", std::move(services));
    const std::string owner = "bench-owner";
    run(library.load(owner));
    LocalProject record = LocalProject::initial("de");
    record.owner = owner;
    record.name = "Bench";
    record.videoFilename = "original.mp4";
    record.fingerprint = std::string(64, 'a');
    // Longer than the last clip needs: with 100,000 clips the last one ends at 99,999,500 ms and
    // the duration is 100,010,000.
    record.durationMs = static_cast<std::int64_t>(clips) * 1000 + 10'000;
    const media::SubtitleDocument doc = document(clips);
    record.subtitleDocument = doc;
    run(library.createStore(record));
    const base::Uuid id = record.id;
    const std::filesystem::path folder = library.projectDirectory(*library.project(id));

    auto session = run(editor::SubtitleEditSession::open(id, editor::mediaLibrarySource(library)));
    // The floor starts from the text the library itself stored, not from a second conversion of
    // doc, so both sides begin with the same document.
    bench_floor::EditorStoreFloor floor(scratch / "floor.sqlite", storedDocument(folder));
    MinimalState state(doc);

    std::vector<double> ours, reference, ratios;
    std::vector<double> oursBytes, floorBytes, oursCalls, floorCalls;
    bench_floor::WrittenBytes oursWritten, floorWritten;
    // Two extra rounds warm things up; they are checked like the others but left out of the
    // figures.
    for (int edit = 1; edit <= edits + 2; ++edit) {
        // The prime step spreads the edits over the document instead of touching neighbours: with
        // 100,000 clips, edit 1 hits clip 7919, edit 2 clip 15838 and edit 13 wraps to clip 2947.
        // The count must not be zero, as it is the divisor.
        const std::string clipID = "clip-" + std::to_string((edit * 7919) % clips);
        const std::string text = "Edited in round " + std::to_string(edit);
        const auto runOurs = [&] {
            // The write counters are read before the clock starts and again after it stops, so
            // reading them costs neither side time. They cover the whole process, so writes from
            // worker threads count too.
            const auto written = bench_floor::WrittenBytes::now();
            const auto start = Clock::now();
            session->enqueue(editor::Intent{editor::SubtitleEditSession::newID(),
                                            editor::EditorAction::edits({editor::EditorEdit::setText(clipID, text)}),
                                            std::pair{clipID, text}, std::nullopt, {}});
            // enqueue only queues the edit. Awaiting flush brings the store write and the
            // session's catching up inside the timed span.
            if (!run(session->flush()))
                throw std::runtime_error("the edit did not reach the store");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            oursWritten = bench_floor::WrittenBytes::now() - written;
            return ms;
        };
        const auto runFloor = [&] {
            // Building the texts stays outside the clock. It is done right before the commit
            // because the command is based on the floor's current head revision.
            const auto prepared = floor.prepare(editor::SubtitleEditSession::newID(), clipID, text);
            const auto written = bench_floor::WrittenBytes::now();
            const auto start = Clock::now();
            floor.commit(prepared);
            state.setText(clipID, text);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            floorWritten = bench_floor::WrittenBytes::now() - written;
            return ms;
        };
        double a = 0, b = 0;
        // The side that goes first changes every round, so neither one always profits from caches
        // or disk state left by the other.
        if (edit % 2 == 0) {
            a = runOurs();
            b = runFloor();
        } else {
            b = runFloor();
            a = runOurs();
        }
        if (session->clip(clipID)->text != text || state.cues[state.rows.at(clipID)].original != text) {
            std::printf("outputs equal (the edited clip's text): NO in edit %d\n", edit);
            return 1;
        }
        // Compares the whole document after each edit, outside both timed spans, so a difference
        // is reported in the round that caused it.
        if (storedDocument(folder) != floor.storedDocument()) {
            std::printf("outputs equal (the stored documents): NO in edit %d\n", edit);
            return 1;
        }
        if (edit > 2) { // the first edits load the head into the caches
            ours.push_back(a);
            reference.push_back(b);
            // Divides within a round, so a slow moment that hits both sides largely cancels out.
            // The median of these is not the ratio of the medians: ours 4, 6, 9 against 2, 2, 6
            // gives ratios 2, 3, 1.5 and a median of 2, while the medians alone would give 3.
            ratios.push_back(a / b);
            oursBytes.push_back(double(oursWritten.bytes) / 1024);
            floorBytes.push_back(double(floorWritten.bytes) / 1024);
            oursCalls.push_back(double(oursWritten.calls));
            floorCalls.push_back(double(floorWritten.calls));
        }
    }

    std::printf("clips: %d, edits: %d, alternating\n", clips, edits);
    std::printf("outputs equal (after every edit: the edited clip's text in the session and the floor's state, and"
                " the stored documents): yes\n");
    std::printf("ours ms (queued -> store -> session caught up):%s  median %.1f\n", samples(ours).c_str(), median(ours));
    std::printf("floor ms (store writes + state update):        %s  median %.1f\n", samples(reference).c_str(),
                median(reference));
    // Each figure is a median of its own, so the bytes and calls printed together need not come
    // from the same edit.
    std::printf("written per command, KiB (ours / floor): %.1f / %.1f in %.0f / %.0f write calls (medians)\n",
                median(oursBytes), median(floorBytes), median(oursCalls), median(floorCalls));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
