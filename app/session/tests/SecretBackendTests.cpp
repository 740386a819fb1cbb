/*
 * Tests the session lock, the libsecret backend and the credential store built on it, within one
 * process and across helper processes started from KIVO_SESSION_TEST_HELPER. Helpers report their
 * progress as lines of output. Tests that depend on a certain order wait for such a line, or for a
 * blocked flock in /proc/locks, before they allow the next step, so they don't rely on sleeps.
 * Fixture tests share one process-wide Secret Service and keep apart through random accounts or a
 * service name of their own. Tests that need a missing, locked or hanging service hand a separate
 * bus address to a helper instead.
 */
#include "TestSupport.h"

#include "FileSecretBackend.h"
#include "TestCredential.h"

#include "app/session/LibsecretBackend.h"
#include "app/session/LumoraDeviceIdentifier.h"
#include "app/session/LumoraSessionStorageError.h"
#include "app/session/LumoraSessionTransaction.h"
#include "base/SafeFile.h"

#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <atomic>
#include <thread>

using namespace kivo::session;
using kivo::async::testing::spinUntil;
using kivo::test::BackgroundProcess;
using kivo::test::TempDir;

namespace {

// A file that cannot be opened reads as an empty string, so a log that nobody has written yet
// compares equal to "".
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True while a second flock request on `path` waits for the one that holds it (seen in /proc/locks).
int blockedWaiters(const std::filesystem::path& path) {
    struct stat info{};
    // A lock file that does not exist yet counts as having no waiters, so a caller can poll from
    // before it is created.
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    // /proc/locks names a file as major:minor:inode followed by a space. The colon and the space
    // bound the number: inode 12 gives ":12 ", which matches neither ":112 " nor ":123 ".
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    int waiters = 0;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            ++waiters;
    return waiters;
}

bool hasBlockedWaiter(const std::filesystem::path& path) {
    return blockedWaiters(path) > 0;
}

void appendLine(const std::filesystem::path& path, const std::string& line) {
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the caller goes on to let its lock go.
    std::ofstream(path, std::ios::app) << line << "\n";
}

} // namespace

TEST(SessionTransaction, ThreadsOfOneProcessWaitForEachOther) {
    TempDir folder("lock");
    const auto location = folder.path() / "credentials.lock";
    const auto log = folder.path() / "order.log";
    // Two signals steer the first thread: `holding` reports that its body runs under the lock, and
    // `release` keeps it there until the test has looked at the second thread.
    std::promise<void> release;
    std::promise<void> holding;
    std::thread first([&] {
        LumoraSessionTransaction::perform(location, [&] {
            holding.set_value();
            release.get_future().wait();
            appendLine(log, "first");
        });
    });
    // Without this wait the second thread could take the lock first and the logged order would be
    // down to chance.
    holding.get_future().wait();
    std::thread second([&] { LumoraSessionTransaction::perform(location, [&] { appendLine(log, "second"); }); });
    // A waiter in /proc/locks proves that the second thread has reached the lock. The empty log
    // checked next is then due to the lock, not to a thread that has yet to start.
    ASSERT_TRUE(spinUntil([&] { return hasBlockedWaiter(location); }));
    EXPECT_EQ(readText(log), "");
    release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(readText(log), "first\nsecond\n");

    struct stat info{};
    // lstat looks at the entry itself and would not follow a link. The mask drops the file type
    // bits, leaving the permissions, which must allow the owner alone to read and write.
    ASSERT_EQ(::lstat(location.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(SessionTransaction, WaitsForAnotherProcessThatHoldsTheLock) {
    TempDir folder("lock");
    const auto location = folder.path() / "credentials.lock";
    BackgroundProcess::Options options;
    options.arguments = {KIVO_SESSION_TEST_HELPER, "hold-lock", folder.path().string()};
    options.standardInput = std::string();
    // The open input is what keeps the helper holding the lock: closeInput() below is its signal
    // to let go.
    options.keepInputOpen = true;
    options.captureOutput = true;
    BackgroundProcess helper(std::move(options));
    // The waiter may start only after this line; otherwise it could get the lock before the helper
    // does.
    ASSERT_EQ(helper.readLine(), "locked");
    std::thread waiter([&] {
        LumoraSessionTransaction::perform(location, [&] { appendLine(folder.path() / "order.log", "test body"); });
    });
    ASSERT_TRUE(spinUntil([&] { return hasBlockedWaiter(location); }));
    helper.closeInput();
    waiter.join();
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(readText(folder.path() / "order.log"), "helper released\ntest body\n");
}

TEST(SessionTransaction, AFailedOpenMeansTheBodyNeverRuns) {
    TempDir folder("lock");
    // A symbolic link in the lock's place is refused, and so is a folder that does not exist.
    std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "credentials.lock");
    bool ran = false;
    for (const auto& location : {folder.path() / "credentials.lock", folder.path() / "missing" / "credentials.lock"}) {
        EXPECT_THROW(LumoraSessionTransaction::perform(location, [&] { ran = true; }), base::FileError);
    }
    EXPECT_FALSE(ran);
    // An open that followed the link and created the file would have left "elsewhere" behind.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
}

TEST(SessionTransaction, GivesTheBodysResultAndRethrowsItsError) {
    TempDir folder("lock");
    const auto location = folder.path() / "credentials.lock";
    EXPECT_EQ(LumoraSessionTransaction::perform(location, [] { return 7; }), 7);
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // and this case is about a body that should give a value.
    EXPECT_THROW(LumoraSessionTransaction::perform(location, []() -> int { throw std::logic_error("body"); }),
                 std::logic_error);
    // The lock was let go after the failing body: another call gets it.
    EXPECT_EQ(LumoraSessionTransaction::perform(location, [] { return 8; }), 8);
}

class LibsecretBackendTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the private service is in place before a
    // backend makes its first call. libsecret stays with the first bus connection it makes.
    static void SetUpTestSuite() { kivo::test::PrivateSecretService::processWide(); }

    // The service outlives a single test, so a fixed account could meet an item left by an earlier
    // one. The random account makes the first lookup of a new query find nothing.
    LumoraSecretQuery uniqueQuery() const {
        return {QStringLiteral("org.kivo.tests"), QUuid::createUuid().toString(QUuid::WithoutBraces)};
    }

    TempDir folder_{"secret"};
    // The lambda reads folder_ through `this`. folder_ has to stay declared before backend_, so
    // that it is built first and destroyed last.
    LibsecretBackend backend_{[this] { return folder_.path(); }};
};

TEST_F(LibsecretBackendTest, AddsReadsAndUpdatesOneBinaryItem) {
    const auto query = uniqueQuery();
    EXPECT_EQ(backend_.copyItem(query).status, secretStatus::itemNotFound);
    EXPECT_EQ(backend_.itemStatus(query), secretStatus::itemNotFound);
    EXPECT_EQ(backend_.update(query, "x"), secretStatus::itemNotFound);
    EXPECT_EQ(backend_.itemStatus(query), secretStatus::itemNotFound) << "update must not create the item";

    // The explicit length keeps all five bytes, 61 00 62 ff 01. Without it the array would end at
    // the zero byte and hold just "a", and the test would no longer cover binary values.
    const QByteArray binary("a\0b\xff\x01", 5);
    EXPECT_EQ(backend_.add(query, binary), secretStatus::success);
    const auto copied = backend_.copyItem(query);
    EXPECT_EQ(copied.status, secretStatus::success);
    EXPECT_EQ(copied.value, binary);
    EXPECT_EQ(backend_.itemStatus(query), secretStatus::success);

    EXPECT_EQ(backend_.add(query, "other"), secretStatus::duplicateItem);
    EXPECT_EQ(backend_.copyItem(query).value, binary) << "a duplicate add leaves the item alone";

    EXPECT_EQ(backend_.update(query, "second"), secretStatus::success);
    EXPECT_EQ(backend_.copyItem(query).value, QByteArray("second"));

    // Items of other accounts and services stay apart.
    auto otherAccount = query;
    // The changed keys merely extend the original ones, so a lookup that matched by prefix would
    // wrongly find the item.
    otherAccount.account += "-2";
    auto otherService = query;
    otherService.service += ".other";
    EXPECT_EQ(backend_.copyItem(otherAccount).status, secretStatus::itemNotFound);
    EXPECT_EQ(backend_.copyItem(otherService).status, secretStatus::itemNotFound);

    // Only the add lock reaches the folder.
    EXPECT_EQ(folder_.names(), std::vector<std::string>{"secret-add.lock"});
}

TEST_F(LibsecretBackendTest, AnAddWhoseLockFolderFailsCreatesNothing) {
    const auto query = uniqueQuery();
    // The folder function throws when it is called. The add has to turn that into a status instead
    // of letting the exception out, and the working backend_ then confirms that no item was made.
    LibsecretBackend broken([]() -> std::filesystem::path { throw std::runtime_error("no folder"); });
    EXPECT_EQ(broken.add(query, "x"), secretStatus::lockFailed);
    EXPECT_EQ(backend_.itemStatus(query), secretStatus::itemNotFound);
}

TEST_F(LibsecretBackendTest, CredentialStoreSaveReadAndClearRoundTrip) {
    using namespace kivo::session::testing;
    const auto query = uniqueQuery();
    // The backend and the store get the same folder, which is why the last check finds the lock
    // files of both in it.
    auto backend = std::make_shared<LibsecretBackend>([this] { return folder_.path(); });
    TestStore store(query, [this] { return folder_.path(); }, encodeCredential, decodeCredential, backend);
    const auto credential = TestCredential::make("anna", "refresh-1");
    EXPECT_EQ(store.read(), std::nullopt);
    store.save(credential);
    EXPECT_EQ(store.read(), credential);
    // The second argument is the credential being replaced. Later checks compare with the returned
    // value, as that is what the store now holds.
    const auto refreshed = store.commitRefresh(credential.refreshed("refresh-2"), credential);
    EXPECT_EQ(store.read(), refreshed);
    EXPECT_EQ(store.clearTakingSnapshot(), refreshed);
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_FALSE(store.hasStoredSession());
    EXPECT_FALSE(store.canImportLegacy()) << "the tombstone is still an item";
    // Clearing replaces the credential with a signed-out marker: read() gives nothing, yet a
    // revision remains. The save that follows must be able to overwrite that marker.
    EXPECT_TRUE(store.loginRevision().value->startsWith("signed-out:"));
    store.save(credential);
    EXPECT_EQ(store.read(), credential);
    EXPECT_EQ(folder_.names(), (std::vector<std::string>{"credentials.lock", "secret-add.lock"}));
}

TEST_F(LibsecretBackendTest, TwoProcessesCreatingTheDeviceIdentifierAtOnceGetTheSameOne) {
    const auto start = folder_.path() / "start.lock";
    auto gate = std::make_unique<kivo::session::SessionFileLock>(start); // the helpers wait while it exists
    auto startHelper = [&] {
        BackgroundProcess::Options options;
        options.arguments = {KIVO_SESSION_TEST_HELPER, "device-id", folder_.path().string(), start.string()};
        options.captureOutput = true;
        return std::make_unique<BackgroundProcess>(std::move(options));
    };
    auto first = startHelper();
    auto second = startHelper();
    ASSERT_EQ(first->readLine(), "ready");
    ASSERT_EQ(second->readLine(), "ready");
    // "ready" alone does not show that a helper has reached the gate. Once both are blocked on it,
    // dropping the gate sets them off together, which gives the race to create the identifier a
    // real chance to occur.
    ASSERT_TRUE(spinUntil([&] { return blockedWaiters(start) == 2; }));
    gate.reset();
    const auto a = first->readLine();
    const auto b = second->readLine();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(second->wait(), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(*a, *b);
    // This process reads the same identifier.
    EXPECT_EQ(LumoraDeviceIdentifier::loadOrCreate(backend_, {"org.kivo.tests.device", "device"}).toStdString(), *a);
}

TEST(CredentialStoreProcesses, TwoProcessesCountingThroughSaveReplacingEndAtTheSum) {
    using namespace kivo::session::testing;
    TempDir lockFolder("count-lock");
    TempDir items("count-items");
    TestStore store(testQuery(), [&] { return lockFolder.path(); }, encodeCredential, decodeCredential,
                    std::make_shared<FileSecretBackend>(items.path()));
    // The credential has to exist before the counters start, since both processes change this one
    // item.
    store.save(TestCredential::make("anna", "refresh-1"));
    constexpr int times = 150;
    auto startCounter = [&] {
        BackgroundProcess::Options options;
        options.arguments = {KIVO_SESSION_TEST_HELPER, "count", lockFolder.path().string(), items.path().string(),
                             std::to_string(times)};
        options.captureOutput = true;
        return std::make_unique<BackgroundProcess>(std::move(options));
    };
    auto first = startCounter();
    auto second = startCounter();
    const auto firstReport = first->readLine();
    const auto secondReport = second->readLine();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(second->wait(), 0);
    ASSERT_TRUE(firstReport && secondReport);
    // Each process adds 150, so the counter must end at 300. If reading, changing and writing were
    // not done under one lock, both could read 10 and both write 11; one step would be lost and
    // the total would fall short.
    EXPECT_EQ(store.read()->counter, 2 * times) << *firstReport << ", " << *secondReport;
}

namespace {

// What one helper run left behind: its output lines in order, and the number of log lines that
// mention keychain.unavailable.
struct HelperRun {
    std::vector<std::string> lines;
    int errorEvents = 0;
};

// Runs every store operation in a helper process whose bus is `busAddress` (in a process of its own:
// libsecret keeps the first bus connection it makes), and checks that only lock files were written.
HelperRun runEveryOperation(const std::string& busAddress) {
    TempDir folder("unavailable");
    // The logs get a folder of their own, because the checks below accept nothing but empty lock
    // files in the other one.
    TempDir logs("unavailable-logs");
    BackgroundProcess::Options options;
    options.arguments = {KIVO_SESSION_TEST_HELPER, "unavailable", folder.path().string(), logs.path().string()};
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    options.captureOutput = true;
    BackgroundProcess helper(std::move(options));
    HelperRun run;
    // Ends when readLine() has no further line to give, so the whole report is collected before
    // the exit code is checked.
    while (const auto line = helper.readLine())
        run.lines.push_back(*line);
    EXPECT_EQ(helper.wait(), 0);
    // Nothing but the lock files: no fallback copy of any secret.
    for (const auto& name : folder.names())
        EXPECT_TRUE(name == "credentials.lock" || name == "secret-add.lock") << name;
    // The right names are not enough: a size of zero also rules out a secret written into a lock
    // file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << entry.path();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (line.find("keychain.unavailable") != std::string::npos)
                ++run.errorEvents;
    }
    return run;
}

// Builds the report expected from the helper. The vectors are compared whole, so names and order
// must match what the helper prints; an outcome of "ok" gives "read: ok", "save: ok" and so on.
// The import has its own outcome because it can succeed without touching a locked item.
std::vector<std::string> everyOperation(const std::string& outcome, const std::string& importOutcome,
                                        const std::string& canImport) {
    std::vector<std::string> lines;
    for (const char* name : {"read", "save", "commitRefresh", "clearRejected", "clearTakingSnapshot", "clear",
                             "loginRevision", "saveLogin", "withCurrent"})
        lines.push_back(std::string(name) + ": " + outcome);
    lines.push_back("importLegacyIfMissing: " + importOutcome);
    lines.push_back("deviceID: " + outcome);
    // Expected even while the service cannot be reached: a failed lookup is no proof that nobody
    // is signed in.
    lines.push_back("hasStoredSession: true");
    lines.push_back("canImportLegacy: " + canImport);
    return lines;
}

// Both callers have no provider to talk to, so the import fails here like the other operations and
// legacy import must not be offered.
void expectUnavailableEverywhere(const std::string& busAddress) {
    const std::string unavailable = "unavailable " + std::to_string(secretStatus::notAvailable);
    const auto run = runEveryOperation(busAddress);
    EXPECT_EQ(run.lines, everyOperation(unavailable, unavailable, "false"));
    EXPECT_EQ(run.errorEvents, 1) << "one error event, however many calls failed";
}

} // namespace

TEST(SecretServiceMissing, ABusWithoutProviderMakesEveryOperationUnavailable) {
    kivo::test::PrivateSessionBus bus;
    expectUnavailableEverywhere(bus.address());
}

TEST(SecretServiceMissing, NoBusAtAllMakesEveryOperationUnavailable) {
    // The address is well formed but points to a socket that was never created in a fresh folder,
    // so the connection itself fails. The test above has a working bus and lacks just the
    // provider.
    TempDir nowhere("nobus");
    expectUnavailableEverywhere("unix:path=" + (nowhere.path() / "no-socket").string());
}

TEST(SecretServiceMissing, ALockedCollectionWhosePromptIsDismissedIsUnavailable) {
    // A Secret Service of its own (not this process's): its collection gets locked, and with no prompter on
    // the bus every unlock prompt ends dismissed.
    kivo::test::PrivateSecretService service;
    // This first run, with the collection still unlocked, creates the items that the second run
    // will find locked. Checking for "read: ok" makes sure that the later failures come from the
    // lock and not from a service that never worked.
    const auto seeded = runEveryOperation(service.busAddress());
    ASSERT_EQ(seeded.lines.front(), "read: ok");
    BackgroundProcess::Options lock;
    lock.arguments = {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                      "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                      "['/org/freedesktop/secrets/collection/login']"};
    lock.environment = {{"DBUS_SESSION_BUS_ADDRESS", service.busAddress()}};
    // The lock call must have succeeded before the second run, or that run would simply repeat the
    // first.
    ASSERT_EQ(BackgroundProcess(std::move(lock)).wait(), 0);

    const auto run = runEveryOperation(service.busAddress());
    // The items exist, so the legacy import has nothing to do.
    EXPECT_EQ(run.lines,
              everyOperation("unavailable " + std::to_string(secretStatus::interactionNotAllowed), "ok", "false"));
    EXPECT_EQ(run.errorEvents, 1);
}

TEST_F(LibsecretBackendTest, CallsFromSeveralThreadsAtOnce) {
    std::vector<LumoraSecretQuery> queries;
    for (int i = 0; i < 4; ++i)
        queries.push_back(uniqueQuery());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& query : queries) {
        // `query` is copied into the thread, so each thread works on an item of its own while all
        // four share backend_.
        threads.emplace_back([&, query] {
            for (int round = 0; round < 5; ++round) {
                // The value differs by account and by round, so an answer meant for another thread
                // or a stale value from the round before shows up as a failure.
                const QByteArray value = query.account.toUtf8() + QByteArray::number(round);
                // Round 0 has to add, as an update does not create a missing item. Rounds 1 to 4
                // have to update, as a second add would report a duplicate.
                const SecretStatus written = round == 0 ? backend_.add(query, value) : backend_.update(query, value);
                const auto copied = backend_.copyItem(query);
                if (written != secretStatus::success || copied.status != secretStatus::success || copied.value != value)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// A read that waits on the Secret Service (a prompt nobody answers, a service that hangs) ends as soon as
// the reads are cancelled, as the program does before its teardown, instead of waiting on through it.
TEST(SecretServiceHanging, AWaitingReadEndsWhenTheReadsAreCancelled) {
    kivo::test::PrivateSessionBus bus;
    BackgroundProcess::Options hang;
    hang.arguments = {KIVO_SESSION_TEST_HELPER, "hang-secrets"};
    hang.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    hang.captureOutput = true;
    BackgroundProcess service(std::move(hang));
    // The reader may start only once the hanging service owns its name; before that, the read
    // could find no provider and fail at once instead of waiting.
    ASSERT_EQ(service.readLine(), std::optional<std::string>("owned"));

    TempDir folder("hanging");
    BackgroundProcess::Options read;
    read.arguments = {KIVO_SESSION_TEST_HELPER, "read-cancelled", folder.path().string()};
    read.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    read.captureOutput = true;
    // The input stays open so that the cancel command can be sent once the read is known to be
    // waiting.
    read.keepInputOpen = true;
    read.standardInput = "";
    BackgroundProcess reader(std::move(read));
    // The read has reached the service, which keeps it waiting.
    ASSERT_EQ(service.readLine(), std::optional<std::string>("asked"));
    // Sent after "asked", so the cancellation meets a read already in progress rather than one
    // that has not begun.
    reader.writeInput("cancel\n");
    // A cancelled read ends with the same status as a dismissed unlock prompt, not with
    // notAvailable.
    EXPECT_EQ(reader.readLine(),
              std::optional<std::string>("ended " + std::to_string(secretStatus::interactionNotAllowed)));
    EXPECT_EQ(reader.wait(), 0);
}
