/*
 * Runs SubtitleExports on temporary folders and lets a test hold, replace or observe the output
 * step. SetUp() loads the owner before it builds the service and tells it of that owner.
 * makeService() wires the service to the fixture's log, clock, recogniser and keep-awake table,
 * and gives it a writer that counts its calls, runs writerHook or the real output step, and notes
 * the staged file's inode. Tests create a project with exportable(), run an export, then read the
 * record, the events and the published states. TearDown() waits for a running export first,
 * because that writer uses the fixture's members.
 */
#pragma once

// The export service over a real media library on a temporary root, with a private diagnostics log, a
// keep-awake table of its own, a fake clock and recogniser, and a writer that tests can replace.

#include "ExportTestSupport.h"
#include "LibraryFixture.h"

#include "app/export/SubtitleExports.h"

#include "app/api/ScreenAwake.h"
#include "app/async/FakeClock.h"

#include "diagnostics/Diagnostics.h"

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/TempDir.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace kivo::exports::testing {

// Returns a bare Activity, so the awake table can count its holders without a platform backend
// behind it.
class InertKeepAwake final : public api::KeepAwake {
public:
    std::unique_ptr<Activity> begin(const QString&) override { return std::make_unique<Activity>(); }
};

// A writer that waits until the test releases it or the run cancels it; records how it ended.
class Gate {
public:
    void wait(const base::CancellationToken& token) {
        // Registered before the mutex is taken because open() locks the same mutex; a callback on
        // this thread would deadlock if it were already held. Locals are destroyed in reverse
        // order, so the lock is also released before the registration goes.
        auto registration = token.onCancel([this] { open(); });
        std::unique_lock lock(mutex_);
        entered_ = true;
        // The predicate covers spurious wake-ups and an open() that came first. Nothing sets open_
        // back, so an opened gate lets later waits straight through.
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool entered_ = false;
};

inline media::SubtitleDocument shortDocument() {
    media::SubtitleDocument document;
    document.tracks = {track("source", "Original", "en"), track("translation", "Translation", "de")};
    // The last clip ends at 900 ms, inside the 1000 ms duration that exportable() sets. The clips
    // of bilingualDocument() run to 4000 ms and would not fit.
    document.clips = {clip("s1", "source", 100, 400, "Hello there"), clip("s2", "source", 500, 900, "Good bye"),
                      clip("t1", "translation", 100, 400, "Hallo"), clip("t2", "translation", 500, 900, "Tschüss")};
    return document;
}

struct SubtitleExportsFixture : library::testing::LibraryFixture {
    kivo::test::TempDir logFolder{"export-log"};
    std::unique_ptr<diagnostics::Diagnostics> log = std::make_unique<diagnostics::Diagnostics>();
    api::ScreenAwakeTable awake{std::make_shared<InertKeepAwake>()};
    async::FakeClock clock;
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    // Replaces the real output step when set.
    std::function<void(const ExportOutputJob&, const ExportProgress&, base::CancellationToken)> writerHook;
    // Atomic because the writer runs on another thread than the test, which keeps spinning while
    // the writer is blocked in a Gate.
    std::atomic<int> writerCalls{0};
    std::atomic<bool> writerReturned{false};
    std::atomic<ino_t> stagedInode{0};
    std::unique_ptr<SubtitleExports> exports;

    void SetUp() override {
        log->configure(logFolder.path(), diagnostics::DiagnosticProcess::app, false);
        loadOwner(owner);
        exports = makeService();
        library::testing::run(exports->setOwner(owner));
    }

    void TearDown() override {
        if (exports) {
            EXPECT_TRUE(library::testing::spinUntil([&] { return !exports->isExporting(); }));
        }
        // The service refers to the library, so it goes before the base fixture cleans up.
        exports.reset();
        LibraryFixture::TearDown();
    }

    std::unique_ptr<SubtitleExports> makeService() {
        SubtitleExports::Services services;
        services.writer = [this](const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken token) {
            ++writerCalls;
            writerReturned = false;
            // A destructor sets the flag, so it turns true when the writer throws as well. On a
            // normal return it runs after the inode below is stored.
            struct Returned {
                std::atomic<bool>& flag;
                ~Returned() { flag = true; }
            } returned{writerReturned};
            if (writerHook)
                writerHook(job, progress, token);
            else
                writeExportOutput(job, progress, token);
            // Read before the service moves the file, so a test can compare it with the inode of
            // the final file. If there is no file, the previous value stays.
            struct stat info {};
            if (::stat(job.output.c_str(), &info) == 0)
                stagedInode = info.st_ino;
        };
        services.recognizer = recognizer;
        // The clock, the log and the captured this are not owned by the service, so it must not
        // outlive the fixture.
        services.clock = &clock;
        services.diagnostics = log.get();
        services.beginAwake = [this] { return awake.begin(); };
        services.endAwake = [this](const base::Uuid& token) { awake.end(token); };
        // Fixed so that results do not depend on the locale of the machine.
        services.locale = "en_US";
        return std::make_unique<SubtitleExports>(*library, std::move(services));
    }

    // A project with a real 1 s video and two subtitle tracks.
    library::LocalProject exportable(const std::string& name = "My Clip",
                                     std::function<void(library::LocalProject&)> change = {}) {
        // The change runs last and can override the defaults set here, for example to clear the
        // clips or the track languages.
        auto made = create(name, [&](library::LocalProject& record) {
            record.durationMs = 1000;
            record.audioStreamIndex.reset();
            record.subtitleDocument = shortDocument();
            if (change)
                change(record);
        });
        const auto folder = library->projectDirectory(made);
        std::filesystem::copy_file(kivo::test::fixture("h264_aac_mp4"), folder / made.videoFilename,
                                   std::filesystem::copy_options::overwrite_existing);
        return made;
    }

    // Dereferences without a check, so the project must be in the loaded library. The result
    // refers to the library's own record; copy it to keep an earlier state.
    const library::LocalProject& current(const base::Uuid& id) { return *library->project(id); }
    std::filesystem::path folderOf(const base::Uuid& id) { return library->projectDirectory(current(id)); }

    bool waitIdle() {
        return library::testing::spinUntil([&] { return !exports->isExporting(); });
    }

    // Starts and waits for the end; returns the export id.
    base::Uuid exportAndWait(const base::Uuid& id, library::SubtitleExportKind kind) {
        // These checks are EXPECT because ASSERT needs a void function. A refused start therefore
        // still returns, with a default Uuid.
        const auto started = exports->start(id, kind);
        EXPECT_TRUE(started);
        EXPECT_TRUE(waitIdle());
        return started.value_or(base::Uuid());
    }

    void update(const base::Uuid& id, std::function<void(library::LocalProject&)> change) {
        library::testing::run(library->update(id, std::move(change)));
    }

    // Nothing of an ended export is left registered, and no keep-awake activity runs.
    void expectNothingRegistered(const base::Uuid& id) {
        // Call it once the service is idle. The table's own count is checked beside the service's
        // token, so an activity that was begun but no longer tracked by the service would still
        // show.
        EXPECT_FALSE(exports->hasWork(id));
        EXPECT_FALSE(exports->progress().contains(id));
        EXPECT_FALSE(exports->isWatching(id));
        EXPECT_FALSE(exports->isSubscribed(id));
        EXPECT_EQ(exports->registeredCount(), 0u);
        EXPECT_FALSE(exports->awakeToken());
        EXPECT_EQ(awake.activeCount(), 0u);
        EXPECT_FALSE(exports->availability().value());
        EXPECT_FALSE(exports->activeStates().state(id)->value());
        EXPECT_EQ(exports->progressStates().state(id)->value(), 0.0);
    }

    std::optional<std::string> failureText(const base::Uuid& id) { return exports->failureStates().state(id)->value(); }

    // The events of the log, in order.
    std::vector<nlohmann::json> events() {
        // Entries may still be queued, so they are flushed before the files are read.
        log->flush().wait();
        std::vector<nlohmann::json> lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logFolder.path())) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty())
                    lines.push_back(nlohmann::json::parse(line));
            }
        }
        return lines;
    }
    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const auto& line : events()) {
            const std::string name = line.value("event", "");
            // Events without this prefix are left out, so tests can compare the whole list
            // exactly.
            if (name.starts_with("export."))
                names.push_back(name);
        }
        return names;
    }
};

} // namespace kivo::exports::testing
