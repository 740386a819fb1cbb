// Latency of MediaLibrary::performEdit with one setText on projects of 1,000 and 10,000 clips, beside the bare
// EditorStore::perform of the same kind of edit with the same record metadata write on the same store, in the
// same run. Rounds alternate: the library's edits, then the bare ones (after which the library re-reads the
// store untimed, so its next edit starts from the state it would have had). Prints p50 and p99 of each side
// and ends with "ratio: R" (ours / bare, p50, at 10,000 clips).

#include "app/library/MediaLibrary.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kivo;
using namespace kivo::library;
using Clock = std::chrono::steady_clock;

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

QCoro::Task<int> asInt(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

template <typename T>
T run(QCoro::Task<T>&& task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    capture<T>(std::move(task), value, error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

void run(QCoro::Task<void>&& task) { run(asInt(std::move(task))); }

struct Stats {
    double p50 = 0;
    double p99 = 0;
};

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
    Stats bare;
};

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
    record.durationMs = static_cast<std::int64_t>(clips) * 1000 + 10'000;
    record.subtitleDocument = document(clips);
    run(library.createStore(record));
    const base::Uuid id = record.id;
    auto store = run(library.openStore(id));

    std::vector<double> ours;
    std::vector<double> bare;
    int edit = 0;
    auto nextEdit = [&] {
        ++edit;
        return editor::EditorAction::edits(
            {editor::EditorEdit::setText("clip-" + std::to_string((edit * 7919) % clips), "Edited " + std::to_string(edit))});
    };
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < perRound; ++i) {
            auto action = nextEdit();
            const auto start = Clock::now();
            run(library.performEdit(id, std::move(action), base::Uuid::random().toString()));
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The same record entry the library writes, at the version the store holds.
        const std::string json = run(storedRecordText(*library.project(id)));
        std::int64_t version = *library.metadataVersion(id);
        for (int i = 0; i < perRound; ++i) {
            auto action = nextEdit();
            const auto start = Clock::now();
            run(store->perform(std::move(action), base::Uuid::random().toString(), std::nullopt,
                               editor::EditorMetadataWrite(projectRecordMetadataKey, version, json)));
            bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ++version;
        }
        // Untimed: the library catches up with the bare commands.
        run(library.refreshFromEditor(id));
        const auto entry = run(store->metadata(projectRecordMetadataKey));
        library.setMetadataVersion(id, entry->version);
    }
    return {stats(ours), stats(bare)};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_library-edit <scratch-folder> [rounds]\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
    std::printf("%-8s %14s %14s %14s %14s\n", "clips", "library p50", "library p99", "bare p50", "bare p99");
    double ratio = 0;
    for (const int clips : {1000, 10000}) {
        const Result result = measure(scratch, clips, rounds, 10);
        std::printf("%-8d %11.3f ms %11.3f ms %11.3f ms %11.3f ms\n", clips, result.ours.p50, result.ours.p99,
                    result.bare.p50, result.bare.p99);
        if (clips == 10000)
            ratio = result.ours.p50 / result.bare.p50;
    }
    std::printf("ratio: %.3f\n", ratio);
    return 0;
}
