#pragma once

// A media library over real editor stores in a private folder, with an in-memory disk scan, catalog and
// subtitle source operation, and helpers that drive coroutines on the test's event loop.

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/editor-kit/EditorStore.h"
#include "app/library/MediaLibrary.h"

#include "kivo/test/TempDir.h"

#include "TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace kivo::library::testing {

// The event-loop helpers are the async layer's; library tests wait longer and spin more rounds by default
// because their work crosses worker threads and SQLite.
using async::testing::observe;
using async::testing::Outcome;

inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return async::testing::spinUntil(done, limit);
}

inline void spinRounds(int rounds = 20) {
    async::testing::spinRounds(rounds);
}

template <typename T>
std::shared_ptr<Outcome<T>> settle(QCoro::Task<T>&& task) {
    auto outcome = observe(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    return outcome;
}

// Runs the task to its end and returns its value, or rethrows its error.
template <typename T>
T run(QCoro::Task<T>&& task) {
    auto outcome = settle(std::move(task));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Closes every store the library holds and waits until they are closed. A store left to its destructor
// closes later on its own worker, and a folder removed meanwhile can be left half deleted.
inline void closeStores(MediaLibrary& library) {
    settle(library.load(std::nullopt));
}

// The code of a typed error (base::Error and its kinds), "cancelled" for base::Cancelled, else "".
inline std::string codeOf(const std::exception_ptr& error) {
    if (!error)
        return "";
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& typed) {
        return typed.code();
    } catch (...) {
    }
    return "other";
}

// The disk scan over real project folders: reads each store's catalog entry without a session. Loads and
// deletion checks can be held until the test releases them.
class FakeDisk : public LibraryDisk {
public:
    explicit FakeDisk(std::filesystem::path root) : root_(std::move(root)) {}

    QCoro::Task<LibraryDiskLoad> load(std::string owner) override {
        ++loads;
        if (holdLoads)
            co_await async::sleep(clock, std::chrono::seconds(1));
        if (loadError)
            std::rethrow_exception(loadError);
        LibraryDiskLoad result;
        const auto folder = root_ / owner;
        std::vector<std::filesystem::path> projects;
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                projects.push_back(entry.path());
        }
        std::sort(projects.begin(), projects.end());
        for (const auto& path : projects) {
            const auto id = base::Uuid::parse(path.filename().string());
            const auto store = path / "project.sqlite";
            if (!id || !std::filesystem::exists(store))
                continue;
            try {
                const auto url = QUrl::fromLocalFile(QString::fromStdString(store.string()));
                auto entry = co_await editor::EditorStore::readCatalog(url, projectRecordMetadataKey);
                if (!entry.metadata)
                    continue;
                result.rows.push_back(LibraryDiskRow{*id, *entry.metadata, entry.summary});
            } catch (...) {
                result.failureCode = editor::EditorStore::failureCode(std::current_exception()).value_or("storage_failed");
            }
        }
        for (const auto& row : extraRows)
            result.rows.push_back(row);
        if (failureCode)
            result.failureCode = failureCode;
        co_return result;
    }

    std::optional<std::string> likelyOwner() const override { return likely; }

    QCoro::Task<bool> isPendingDeletion(std::string owner, base::Uuid projectID) override {
        ++deletionChecks;
        if (holdDeletionChecks)
            co_await async::sleep(clock, std::chrono::seconds(1));
        co_return deletions.contains({owner, projectID});
    }

    // A held load or deletion check is waiting for release().
    bool isHolding() const { return clock.pendingTimers() > 0; }
    void release() { clock.advance(std::chrono::seconds(1)); }

    async::FakeClock clock;
    bool holdLoads = false;
    bool holdDeletionChecks = false;
    std::exception_ptr loadError;
    std::optional<std::string> failureCode;
    std::vector<LibraryDiskRow> extraRows;
    std::set<std::pair<std::string, base::Uuid>> deletions;
    std::optional<std::string> likely;
    std::atomic<int> loads = 0; // a read ahead loads on a thread of its own
    int deletionChecks = 0;

private:
    std::filesystem::path root_;
};

class FakeCatalog : public LibraryCatalog {
public:
    LoadState loadState() const override { return state; }
    void setLoadState(LoadState value) override {
        state = value;
        ++loadStateWrites;
    }
    void replaceRows(const std::vector<CatalogRowSource>& rows) override {
        ids.clear();
        for (const auto& row : rows)
            ids.push_back(row.record->id);
    }
    void upsert(const LocalProject& record, const std::filesystem::path& videoURL) override {
        ++upserts;
        lastVideoURL = videoURL;
        for (auto& id : ids) {
            if (id == record.id)
                return;
        }
        ids.insert(ids.begin(), record.id);
    }
    void remove(const base::Uuid& projectID) override { std::erase(ids, projectID); }
    async::KeyedViewState<base::Uuid, double>& progress() override { return progressValues; }

    LoadState state = LoadState::loading;
    int loadStateWrites = 0;
    int upserts = 0;
    std::vector<base::Uuid> ids;
    std::filesystem::path lastVideoURL;
    async::KeyedViewState<base::Uuid, double> progressValues{0.0};
};

inline const std::string fingerprint(64, 'a');

// A new record of `owner` ready for createStore.
inline LocalProject newRecord(const std::string& owner, const std::string& name = "Clip") {
    LocalProject record = LocalProject::initial("de");
    record.owner = owner;
    record.name = name;
    record.videoFilename = "original.mp4";
    record.fingerprint = fingerprint;
    record.durationMs = 60'000;
    record.audioStreamIndex = 1;
    return record;
}

struct LibraryFixture : ::testing::Test {
    kivo::test::TempDir folder{"library"};
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>(folder.path());
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::vector<SubtitleSourceRequest> appliedSources;
    // When set, applying a subtitle source throws this instead of recording the request.
    std::exception_ptr refuseApply;
    std::unique_ptr<MediaLibrary> library = makeLibrary();
    const std::string owner = "user-1";

    std::unique_ptr<MediaLibrary> makeLibrary() {
        MediaLibrary::Services services;
        services.disk = disk;
        services.catalog = catalog;
        services.applySource = [this](MediaLibrary&, SubtitleSourceRequest request) -> QCoro::Task<void> {
            if (refuseApply)
                std::rethrow_exception(refuseApply);
            appliedSources.push_back(std::move(request));
            co_return;
        };
        return std::make_unique<MediaLibrary>(folder.path(), std::move(services));
    }

    void TearDown() override {
        if (library)
            closeStores(*library);
    }

    void loadOwner(const std::optional<std::string>& who) { run(library->load(who)); }

    // A project created through the library, with its store open.
    LocalProject create(const std::string& name = "Clip", std::function<void(LocalProject&)> change = {}) {
        LocalProject record = newRecord(owner, name);
        if (change)
            change(record);
        run(library->createStore(record));
        return *library->project(record.id);
    }

    std::shared_ptr<editor::EditorStore> storeOf(const base::Uuid& id) { return run(library->openStore(id)); }

    // The record as its store's metadata entry holds it, and the entry's version.
    std::pair<LocalProject, std::int64_t> storedRecord(const base::Uuid& id) {
        auto store = storeOf(id);
        auto entry = run(store->metadata(projectRecordMetadataKey));
        EXPECT_TRUE(entry.has_value());
        return {decodeProjectRecord(entry->json), entry->version};
    }
};

} // namespace kivo::library::testing
