/*
 * Lets a test script what the model's services answer and read back the order in which they were
 * called. The fakes that FakeFactory makes write to its one Log, so calls to different services
 * stand in a single sequence; the catalog and the account record in fields of their own. The
 * factory gives each service away and keeps a plain pointer, which is null until the model has
 * asked for that service and valid only while the service lives. ModelFixture ties clock, factory,
 * account and model together, and its destructor runs the clock on so that held steps can finish.
 */
#pragma once

// Recording fakes of the services the app model creates. Awaited steps can be held on a gate clock: a
// step sleeps on it, and the test releases it with advance().

#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/shell/KivoModel.h"
#include "app/shell/StandIns.h"
#include "base/Error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::shell::testing {

using namespace std::chrono_literals;

inline std::string ownerText(const std::optional<QString>& owner) {
    return owner ? owner->toStdString() : std::string("none");
}

// Steps that can be held write two entries, such as "library.load(alice)" and
// "library.loaded(alice)"; the first without the second means the step is still waiting or ended
// early. The fakes hold a reference, so a Log must outlive them.
struct Log {
    std::vector<std::string> entries;
    void add(std::string entry) { entries.push_back(std::move(entry)); }
    // The latest entry, or "" before any: a poll may run before the first call is logged.
    std::string last() const { return entries.empty() ? std::string() : entries.back(); }
};

class FakeUpdates final : public StandInAppUpdates {
public:
    FakeUpdates(Configuration configuration, Log& log) : StandInAppUpdates(std::move(configuration)), log_(log) {}
    // The entry goes in before the base class acts, so whatever the start sets off is logged after
    // it.
    void start(bool enabled) override {
        log_.add(enabled ? "updates.start(true)" : "updates.start(false)");
        StandInAppUpdates::start(enabled);
    }
    // Changes a copy of the current state, so the fields not named here keep their values. Passing
    // false leads to idle whatever the phase was before.
    void setInstalling(bool installing) {
        auto s = state();
        s.installing = installing;
        s.phase = installing ? Phase::installing : Phase::idle;
        setState(s);
    }

private:
    Log& log_;
};

class FakeSystem final : public KivoSystemTranslation {
public:
    explicit FakeSystem(Log& log) : log_(log) {}
    bool active() const override { return activeFlag; }
    bool connecting() const override { return connectingFlag; }
    bool stopping() const override { return stoppingFlag; }
    // Leaves the three flags alone: a test that wants active() to turn false after a stop clears
    // activeFlag itself. With a stopClock and a stopDelay of 2 s, "system.stopped" appears only
    // after the clock has moved 2 s; without a stopClock the delay is ignored.
    QCoro::Task<void> stop() override {
        log_.add("system.stop");
        if (stopClock)
            co_await async::sleep(*stopClock, stopDelay);
        log_.add("system.stopped");
    }
    QCoro::Task<void> reset() override {
        log_.add("system.reset");
        co_return;
    }
    bool activeFlag = false, connectingFlag = false, stoppingFlag = false;
    async::Clock* stopClock = nullptr;
    async::Clock::Duration stopDelay{};

private:
    Log& log_;
};

class FakeCatalog final : public LibraryCatalog {
public:
    const std::vector<LibraryRow>& rows() const override { return rowList; }
    // Assigning rowList directly changes the rows without a signal; going through here tells the
    // listeners too.
    void setRows(std::vector<LibraryRow> rows) {
        rowList = std::move(rows);
        emit rowsChanged();
    }
    // The path is noted before the wait, so a cancelled request stands in both requested and
    // cancelled. With no gate the token is not looked at.
    QCoro::Task<std::optional<QImage>> thumbnail(QString videoPath, base::CancellationToken token) override {
        requested.push_back(videoPath);
        if (gate) {
            try {
                co_await async::sleep(*gate, 1s, token);
            } catch (const base::Cancelled&) {
                cancelled.push_back(videoPath);
                // Passed on so that the awaiting caller sees the cancellation instead of an image.
                throw;
            }
        }
        QImage image(32, 20, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        co_return image;
    }
    std::vector<LibraryRow> rowList;
    std::vector<QString> requested;
    std::vector<QString> cancelled;
    async::Clock* gate = nullptr;
};

class FakeLibrary final : public ProjectLibrary {
public:
    explicit FakeLibrary(Log& log) : log_(log) {}
    LibraryCatalog& catalog() override { return catalogObject; }
    // The wait takes no token, so only moving the gate clock by 1 s ends it.
    QCoro::Task<void> load(std::optional<QString> owner) override {
        log_.add("library.load(" + ownerText(owner) + ")");
        if (gate)
            co_await async::sleep(*gate, 1s);
        log_.add("library.loaded(" + ownerText(owner) + ")");
    }
    QCoro::Task<base::Uuid> importVideo(QString path) override {
        log_.add("library.import(" + path.toStdString() + ")");
        if (gate)
            co_await async::sleep(*gate, 1s);
        // Looked at after the gate, so a test can decide on the failure while the import is held.
        // A successful import adds no row to the catalog; the test does that with setRows.
        if (importFailure)
            throw base::Error("invalid_media", importFailure->toStdString());
        co_return importResult;
    }
    QCoro::Task<void> refreshFromEditor(base::Uuid id) override {
        log_.add("library.refresh(" + id.toString() + ")");
        if (refreshFailure)
            throw base::Error("storage_failed", refreshFailure->toStdString());
        co_return;
    }
    // Answers true and signals rowsChanged even when no row has this id.
    QCoro::Task<bool> deleteProject(base::Uuid id) override {
        log_.add("library.delete(" + id.toString() + ")");
        auto rows = catalogObject.rowList;
        std::erase_if(rows, [&](const LibraryRow& row) { return row.id == id; });
        catalogObject.setRows(std::move(rows));
        co_return true;
    }
    bool hasUploadingProject() const override { return uploading; }
    // A cancelled wait throws out of here, leaving "library.close" without "library.closed".
    QCoro::Task<void> close(base::CancellationToken token) override {
        log_.add("library.close");
        if (gate)
            co_await async::sleep(*gate, 1s, token);
        log_.add("library.closed");
    }
    std::optional<QString> error() const override { return errorText; }
    void setError(std::optional<QString> text) override {
        errorText = std::move(text);
        // Sends the member because text has been moved from. The signal goes out even when the new
        // text equals the old.
        emit errorAssigned(errorText);
    }

    FakeCatalog catalogObject;
    bool uploading = false;
    std::optional<QString> errorText;
    std::optional<QString> importFailure;
    std::optional<QString> refreshFailure;
    // Fixed for the life of the fake, so repeated imports return the same id unless a test changes
    // it.
    base::Uuid importResult = base::Uuid::random();
    async::Clock* gate = nullptr;

private:
    Log& log_;
};

class FakeTasks final : public SubtitleTasks {
public:
    FakeTasks(Log& log, async::Clock& clock) : log_(log), clock_(clock) {}
    bool isBusy() const override {
        ++busyAsked;
        return busy;
    }
    // Notes the time at the start of the run, not its end: runs begun at 0 s and 5 s with a
    // duration of 2 s leave 0 and 5 in starts. A zero duration finishes without waiting.
    QCoro::Task<void> refresh() override {
        log_.add("tasks.refresh");
        starts.push_back(clock_.now());
        if (duration > async::Clock::Duration::zero())
            co_await async::sleep(clock_, duration);
    }
    bool busy = false;
    // Mutable because the const isBusy() counts its own calls.
    mutable int busyAsked = 0;
    async::Clock::Duration duration{};
    std::vector<async::Clock::TimePoint> starts;

private:
    Log& log_;
    async::Clock& clock_;
};

class FakeExports final : public SubtitleExports {
public:
    explicit FakeExports(Log& log) : log_(log) {}
    bool isExporting() const override { return exporting; }
    QCoro::Task<void> setOwner(std::optional<QString> owner) override {
        log_.add("exports.setOwner(" + ownerText(owner) + ")");
        co_return;
    }
    bool exporting = false;

private:
    Log& log_;
};

class FakeLive final : public LiveVideoTranslation {
public:
    explicit FakeLive(Log& log) : log_(log) {}
    bool active() const override { return activeFlag; }
    // Ends at once and clears the flag, unlike FakeSystem's stop.
    void stop() override {
        log_.add("live.stop");
        activeFlag = false;
    }
    bool activeFlag = false;

private:
    Log& log_;
};

class FakeAccount final : public UserViewModel {
public:
    std::optional<QString> userID() const override { return user; }
    bool isResolved() const override { return resolved; }
    bool isLoading() const override { return loading; }
    std::optional<QString> error() const override { return errorText; }
    void setError(std::optional<QString> text) override {
        errorText = std::move(text);
        emit errorChanged();
    }
    QCoro::Task<void> refresh() override {
        ++refreshes;
        co_return;
    }
    // Both fields are set before the signal, so a listener never reads the new user with an
    // unresolved account. An empty id means signed out, yet resolved.
    void setUser(std::optional<QString> id) {
        user = std::move(id);
        resolved = true;
        emit userChanged();
    }
    std::optional<QString> user;
    bool resolved = true; // false: the stored account is still being read
    bool loading = false;
    std::optional<QString> errorText;
    int refreshes = 0;
};

// Makes the fakes and keeps pointers to them for the test.
class FakeFactory final : public ServiceFactory {
public:
    explicit FakeFactory(async::Clock& clock) : clock_(clock) {}

    std::unique_ptr<AppUpdates> makeUpdates(const AppUpdates::Configuration& configuration) override {
        log.add("make.updates");
        auto made = std::make_unique<FakeUpdates>(configuration, log);
        updates = made.get();
        return made;
    }
    std::unique_ptr<KivoSystemTranslation> makeSystem() override {
        log.add("make.system");
        auto made = std::make_unique<FakeSystem>(log);
        system = made.get();
        return made;
    }
    std::unique_ptr<ProjectLibrary> makeLibrary() override {
        log.add("make.library");
        auto made = std::make_unique<FakeLibrary>(log);
        library = made.get();
        return made;
    }
    std::unique_ptr<SubtitleTasks> makeTasks(ProjectLibrary& bound) override {
        // Compares addresses to show whether the service was bound to the library made here.
        // Before makeLibrary has run, the pointer is null and the entry reads "other".
        log.add(&bound == library ? "make.tasks(library)" : "make.tasks(other)");
        auto made = std::make_unique<FakeTasks>(log, clock_);
        tasks = made.get();
        return made;
    }
    std::unique_ptr<SubtitleExports> makeExports(ProjectLibrary& bound) override {
        log.add(&bound == library ? "make.exports(library)" : "make.exports(other)");
        auto made = std::make_unique<FakeExports>(log);
        exports = made.get();
        return made;
    }
    std::unique_ptr<LiveVideoTranslation> makeLive(ProjectLibrary& bound) override {
        log.add(&bound == library ? "make.live(library)" : "make.live(other)");
        auto made = std::make_unique<FakeLive>(log);
        live = made.get();
        return made;
    }

    Log log;
    FakeUpdates* updates = nullptr;
    FakeSystem* system = nullptr;
    FakeLibrary* library = nullptr;
    FakeTasks* tasks = nullptr;
    FakeExports* exports = nullptr;
    FakeLive* live = nullptr;

private:
    async::Clock& clock_;
};

// A model on fakes, signed in as "alice" unless told otherwise.
struct ModelFixture {
    // Members are destroyed in reverse order: kept tasks first, then the model, and only then the
    // account, factory and clock they refer to.
    async::FakeClock clock;
    FakeFactory factory{clock};
    FakeAccount account;
    std::unique_ptr<KivoModel> model;
    // Tasks a case starts and leaves running; a task dropped unfinished would never free its frame.
    std::vector<std::shared_ptr<void>> kept;

    template <typename T>
    void keep(QCoro::Task<T> task) {
        // The shared_ptr<void> still destroys the task as its real type, so tasks of different
        // results fit in one vector.
        kept.push_back(std::make_shared<QCoro::Task<T>>(std::move(task)));
    }

    explicit ModelFixture(std::optional<QString> user = QStringLiteral("alice")) {
        // Set before the model is built, so its constructor already finds this user.
        account.user = std::move(user);
        model = std::make_unique<KivoModel>(factory, account, clock);
    }
    // Work a test left waiting on the clock ends while the model is still here; a task left suspended
    // would keep its frame for the life of the process.
    ~ModelFixture() {
        // Goes in single seconds because a released step may begin another wait, counted from the
        // new time. Three 1 s waits in a row need three rounds, where one 5 s jump would release
        // just the first.
        for (int second = 0; second < 5; ++second) {
            clock.advance(std::chrono::seconds(1));
            async::testing::spinRounds();
        }
    }
};

} // namespace kivo::shell::testing
