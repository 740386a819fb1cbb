// The deletion drain and account removal with the real API client against the loopback fake cloud.
#include "app/library/DeletionDrain.h"

#include "LibraryFixture.h"

#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"
#include "app/library/DeletionHooks.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include <app/session/InMemorySecretBackend.h>
#include <kivo/test/FakeCloud.h>
#include <kivo/test/TempDir.h>

#include <QScopeGuard>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::library::LibraryDiskStore;
using kivo::library::LocalProject;
using kivo::library::MediaLibrary;
using kivo::library::testing::observe;
using kivo::library::testing::run;
using kivo::library::testing::spinUntil;
using kivo::test::FakeCloud;
using Reply = kivo::test::LoopbackHttpsServer::Reply;

// A request path is cut right after this prefix and all that remains is taken as the job id, so a
// slash that reached the server unencoded would show up inside the recorded id.
const QString jobsPrefix = QStringLiteral("kivo/subtitle-jobs/");

// The cloud's job deletion route. It remembers each job id as it arrived (still percent-encoded) with the
// user its token belongs to, and answers 401 without a valid token, 404 for jobs it never had, 500 for jobs
// told to fail, a held answer for the job told to wait, else an empty success.
class JobRoute {
public:
    // The handler keeps this object and the cloud by reference, so neither may move or end while
    // requests can arrive.
    explicit JobRoute(FakeCloud& cloud)
        : route_(cloud, [this, &cloud](const FakeCloud::Request& request, const QString& path) -> std::optional<Reply> {
            // A request that is not a job deletion gets no reply from this route and is not
            // recorded, so received() holds job deletions only.
            if (request.method != "DELETE" || !path.startsWith(jobsPrefix))
                return std::nullopt;
            const std::string job = path.mid(jobsPrefix.size()).toStdString();
            const std::optional<std::string> user = cloud.userOf(request);
            const std::lock_guard lock(mutex_);
            // Recorded before an answer is chosen, so rejected, failing and held requests count as
            // received too. A request without a valid user is filed under "-".
            received_.emplace_back(user.value_or("-"), job);
            if (!user)
                return Reply::with(401, R"({"error_code":"TOKEN_EXPIRED"})");
            if (missing.contains(job))
                return Reply::with(404, R"({"error_code":"not_found"})");
            if (failing.contains(job))
                return Reply::with(500, R"({"error_code":"server_error"})");
            Reply reply = Reply::with(200, R"({"code":0,"msg":"ok","data":null})");
            // The reply is complete but parked; the test lets it go with releaseHeld(), and the
            // drain waits on it until then.
            if (job == held)
                reply.mode = Reply::Mode::hold;
            return reply;
        }) {}

    // Returns a copy made under the lock, so a test can go through it while further requests
    // arrive.
    std::vector<std::pair<std::string, std::string>> received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }
    // Works on the copy from received() and must not take the mutex itself: it is not recursive,
    // and received() locks it.
    std::vector<std::string> jobs() const {
        std::vector<std::string> names;
        for (const auto& entry : received())
            names.push_back(entry.second);
        return names;
    }

    // Set before the drain runs.
    std::set<std::string> missing;
    // Like missing and held, this is compared with the id as it arrived, so "a/../b" would have to
    // be listed as "a%2F..%2Fb". An id in both sets gets the 404, which is checked first.
    std::set<std::string> failing;
    std::string held;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> received_;
    FakeCloud::Route route_; // last: see FakeCloud::Route
};

// Builds the whole client side around one temporary directory and one fake cloud. Members are
// destroyed in reverse order, so the route goes before the cloud it refers to, and the directory
// goes last.
struct CloudDrainFixture : ::testing::Test {
    kivo::test::TempDir dir{"drain-cloud"};
    fs::path root = dir.path() / "EditorProjects";
    // The same string is the cloud's user, the library's owner and the folder name under root,
    // which lets the tests compare all three directly.
    const std::string owner = "0B7A3C2D-1E4F-4A5B-8C6D-7E8F9A0B1C2D";
    FakeCloud cloud;
    JobRoute route{cloud};
    std::shared_ptr<kivo::api::KivoKeychain> keychain;
    std::shared_ptr<kivo::api::KivoAPI> api;
    // Shared between the library and the drain, so rows recorded here are the ones the drain
    // reads.
    std::shared_ptr<LibraryDiskStore> disk = std::make_shared<LibraryDiskStore>(root);
    std::unique_ptr<MediaLibrary> library;

    // The keychain has to exist before signIn() writes to it, and the account is signed in before
    // the library loads its owner.
    void SetUp() override {
        keychain = std::make_shared<kivo::api::KivoKeychain>(kivo::api::KivoKeychain::Parts{
            std::make_shared<kivo::session::InMemorySecretBackend>(), dir.path() / "data"});
        kivo::api::KivoAPI::Parts parts;
        parts.keychain = keychain;
        parts.baseURL = [url = cloud.baseURL()] { return url; };
        parts.tls = cloud.clientConfiguration();
        // The shared session is given the same TLS configuration as the API parts, since both have
        // to accept the loopback server's certificate.
        parts.sharedSession = kivo::session::LumoraHttpSession::make([this] {
            kivo::session::LumoraSessionConfiguration configuration;
            configuration.tls = cloud.clientConfiguration();
            return configuration;
        }());
        api = kivo::api::KivoAPI::make(std::move(parts));
        signIn();
        library = std::make_unique<MediaLibrary>(
            root, MediaLibrary::Services{disk,
                                         std::make_shared<kivo::library::VideoLibraryState>(
                                             std::make_shared<kivo::library::VideoThumbnailStore>()),
                                         nullptr});
        run(library->load(owner));
    }
    // Runs even when SetUp ends early, hence the null check. The stores are closed while the
    // library still exists, and only then is it released.
    void TearDown() override {
        if (library)
            kivo::library::testing::closeStores(*library);
        library.reset();
        api.reset();
    }

    // Also called in the middle of a test, after the keychain was cleared, to put fresh tokens for
    // the same owner in place.
    void signIn() {
        const auto tokens = cloud.signIn(owner);
        keychain->save(kivo::api::KivoCoding::decoder().decode<kivo::api::Credentials>(FakeCloud::credentialsJson(tokens)));
    }
    // Leaves what a deleted project leaves behind: a row with its jobs and a folder that is not
    // empty, so removing it takes a recursive delete.
    base::Uuid deletion(std::vector<std::string> jobs) {
        const base::Uuid id = base::Uuid::random();
        fs::create_directories(root / owner / id.toString() / "leftover");
        run(disk->recordDeletion(owner, id, std::move(jobs)));
        return id;
    }
    // Asks the disk store rather than the library, so it also works while no owner is loaded. A
    // set is used because the row order is not fixed.
    std::set<base::Uuid> pending() {
        std::set<base::Uuid> ids;
        for (const auto& row : run(disk->pendingDeletions(owner)))
            ids.insert(row.id);
        return ids;
    }
    // Hands the task back instead of running it, so a test can either run it to the end or watch
    // it while a request is held.
    QCoro::Task<void> drainTask() {
        return kivo::library::drainDeletions(*library, *disk, kivo::library::cloudJobDeleter(api));
    }
};

TEST_F(CloudDrainFixture, JobsGoOutAsOneSegmentAndOnlyRowsWithEveryJobGoneAreDone) {
    const base::Uuid gone = deletion({"gone"});
    const base::Uuid partial = deletion({"j1", "j2", "j3"});
    const base::Uuid dotted = deletion({"a/../b"});
    const base::Uuid empty = deletion({});
    route.missing = {"gone"};
    route.failing = {"j2"};
    run(drainTask());

    EXPECT_EQ(pending(), std::set<base::Uuid>{partial});
    // The folder of the partial row is gone as well: removing files does not wait for the jobs,
    // only the row does.
    for (const base::Uuid& id : {gone, partial, dotted, empty})
        EXPECT_FALSE(fs::exists(root / owner / id.toString()));
    // Every job went out once under the owner's token, the failing one's neighbours included; the job id
    // with a slash and dot segments stayed one segment of the route.
    EXPECT_THAT(route.jobs(), ::testing::UnorderedElementsAre("gone", "j1", "j2", "j3", "a%2F..%2Fb"));
    for (const auto& entry : route.received())
        EXPECT_EQ(entry.first, owner);
    EXPECT_FALSE(library->isDeleting());
    EXPECT_FALSE(library->error()); // a failed job is not a library error

    // The next pass sends the pending row's jobs again and finishes it.
    route.failing.clear();
    run(drainTask());
    EXPECT_TRUE(pending().empty());
    // The first pass sent j2 and got a 500, the second sent it again, which makes two. The row of
    // "gone" was finished by its 404, so its count stays at one.
    const std::vector<std::string> all = route.jobs();
    EXPECT_EQ(std::count(all.begin(), all.end(), "j2"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "gone"), 1);
}

TEST_F(CloudDrainFixture, SigningOutDuringARequestLeavesTheRowsForTheNextSignIn) {
    const base::Uuid first = deletion({"x1", "x2"});
    const base::Uuid second = deletion({"y1", "y2"});
    const auto rows = run(disk->pendingDeletions(owner));
    route.held = rows.front().jobs.front(); // the row order is SQLite's

    auto running = observe(drainTask());
    ASSERT_TRUE(spinUntil([&] { return route.received().size() == 1; }));
    // The handler records a request before its held reply is returned, so the count above does not
    // yet show that the reply is parked. This second wait asks the cloud itself.
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    EXPECT_TRUE(library->isDeleting());
    // A second drain meanwhile returns at once without a request.
    run(drainTask());

    // The account goes away while the request is still unanswered; the reply is released only
    // afterwards, so the drain resumes with nobody signed in.
    keychain->clear();
    run(library->load(std::nullopt));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return running->done; }));
    EXPECT_FALSE(running->error);
    // The row's other job could not be sent without an account, and the drain stopped before the next row.
    EXPECT_EQ(route.jobs(), std::vector<std::string>{route.held});
    EXPECT_FALSE(library->isDeleting());
    EXPECT_EQ(pending(), (std::set<base::Uuid>{first, second}));
    // The second row was not reached, so its folder is untouched too.
    EXPECT_TRUE(fs::exists(root / owner / rows.back().id.toString()));

    signIn();
    run(library->load(owner));
    route.held.clear();
    run(drainTask());
    EXPECT_TRUE(pending().empty());
    // One request before signing out plus all four jobs afterwards. The held job is sent again
    // although its answer was a 200, because its row was not finished.
    EXPECT_EQ(route.jobs().size(), 5u);
}

TEST_F(CloudDrainFixture, ARemovedAccountLeavesNothingForTheDrainToSend) {
    std::vector<base::Uuid> cancelledUploads;
    const auto savedUploads = kivo::library::uploadCancellation();
    const auto savedDrain = kivo::library::deletionDrainStarter();
    kivo::library::uploadCancellation() = [&](const base::Uuid& id) { cancelledUploads.push_back(id); };
    kivo::library::deletionDrainStarter() = [](MediaLibrary&) {}; // drained by hand below
    // The hooks outlive this test, and the upload hook refers to a local vector, so the saved ones
    // are put back however the test ends.
    const auto restore = qScopeGuard([&] {
        kivo::library::uploadCancellation() = savedUploads;
        kivo::library::deletionDrainStarter() = savedDrain;
    });

    // With a job id the record has something to delete in the cloud; without one it is a purely
    // local project.
    const auto create = [&](std::optional<std::string> job) {
        LocalProject record = LocalProject::initial("en");
        record.owner = owner;
        record.name = "p";
        record.videoFilename = "original.mp4";
        record.fingerprint = std::string(64, 'c');
        record.durationMs = 1000;
        if (job) {
            record.job = kivo::api::SubtitleJob{};
            record.job->id = *job;
        }
        run(library->createStore(record));
        return record.id;
    };
    const base::Uuid deleted = create("old-job");
    const base::Uuid open = create(std::nullopt);
    run(library->deleteProject(*library->project(deleted)));
    // This row must exist before the account is removed, or the check at the end that nothing is
    // sent would prove nothing.
    ASSERT_EQ(pending(), std::set<base::Uuid>{deleted});
    ASSERT_TRUE(library->hasStore(open));
    // Starts unset, so a final false shows that the subscriber was called with no value, not
    // merely that it was never called.
    std::optional<bool> present;
    const auto subscription =
        library->channel(open)->subscribe([&](const std::optional<LocalProject>& value) { present = value.has_value(); });

    // Forgets any cancellation caused by deleting the first project, so only those made by
    // removing the account are counted.
    cancelledUploads.clear();
    run(library->removeAccount(owner));
    EXPECT_EQ(cancelledUploads, std::vector<base::Uuid>{open});
    EXPECT_FALSE(library->hasStore(open));
    EXPECT_EQ(present, std::optional<bool>(false));
    EXPECT_TRUE(library->projects().empty());
    EXPECT_FALSE(fs::exists(root / owner));

    // The account's deletion rows went with it: the drain finds nothing and sends nothing.
    run(drainTask());
    EXPECT_TRUE(route.received().empty());
    EXPECT_TRUE(pending().empty());
}

} // namespace
