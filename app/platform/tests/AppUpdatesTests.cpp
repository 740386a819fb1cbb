/*
 * Drives the update model through a fake updater and a fake clock, so neither a network nor an
 * installation is needed. The fixture's factory gives the model a FakeUpdater and keeps a raw
 * pointer to it. The tests call the model's driver and delegate methods in the order an updater
 * would, then check the phase, the texts and the choices that came back through Replies. Steps
 * that wait need the clock advanced and the event loop turned by settle.
 */
#include "app/async/FakeClock.h"
#include "app/platform/AppUpdates.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <limits>
#include <vector>

namespace kivo::platform {
namespace {

using Phase = AppUpdates::Phase;

// An updater that records what the model asks of it; the test fires the driver and delegate callbacks.
struct FakeUpdater : Updater {
    bool canCheck = true;
    bool automatic = true;
    int started = 0;
    int checks = 0;
    std::vector<bool> automaticWrites;
    std::function<void(bool)> canCheckChanged;
    std::function<void(bool)> automaticChanged;

    void start() override { ++started; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override {
        automaticWrites.push_back(on);
        automatic = on;
        // Reports the write back at once, so the model's mirrored value follows the updater.
        // setObservers must have run first, because calling an empty std::function throws.
        automaticChanged(on);
    }
    void setObservers(std::function<void(bool)> c, std::function<void(bool)> a) override {
        canCheckChanged = std::move(c);
        automaticChanged = std::move(a);
    }
};

struct Replies {
    // Empty means that the prompt is still unanswered; comparing the whole vector also catches a
    // prompt that was answered twice.
    std::vector<UpdateChoice> choices;
    std::function<void(UpdateChoice)> reply() {
        // The callback holds a bare pointer to this object, which must therefore outlive any call
        // the model makes through it.
        return [this](UpdateChoice choice) { choices.push_back(choice); };
    }
};

class AppUpdatesTest : public ::testing::Test {
protected:
    AppUpdatesTest()
        : updates({QStringLiteral("Restarting Kivo\u2026"), QStringLiteral("Finish your translation or export first."),
                   QStringLiteral("org.kivo.update")},
                  [this](UpdaterDriver&, UpdaterDelegate&) {
                      auto fake = std::make_unique<FakeUpdater>();
                      // Ownership goes to the model with the return below, so this pointer is good
                      // only while the model keeps its updater.
                      updater = fake.get();
                      ++made;
                      return fake;
                  },
                  &clock, [this](const QUrl& url) { opened.push_back(url); }) {
        updates.busy = [this] { return isBusy; };
        updates.reveal = [this] { ++reveals; };
    }

    // A test that reads updater has to call this first, since the pointer is null until start has
    // run the factory.
    void started() {
        updates.start(true);
        ASSERT_NE(updater, nullptr);
    }

    // Lets queued task steps run.
    void settle() {
        // Several passes, so that a step which queues a further step gets that one run too.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    async::FakeClock clock;
    FakeUpdater* updater = nullptr;
    int made = 0;
    int reveals = 0;
    bool isBusy = false;
    std::vector<QUrl> opened;
    // Declared last, so it is built after the clock it points to and destroyed before the members
    // its callbacks write to.
    AppUpdates updates;
};

TEST_F(AppUpdatesTest, StartMakesOneUpdaterAndMirrorsItsValues) {
    // With false no updater is made; a check then only reveals the window side and leaves the
    // phase idle.
    updates.start(false);
    EXPECT_EQ(made, 0);
    updates.checkForUpdates();
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(updates.phase(), Phase::idle);

    updater = nullptr;
    started();
    updates.start(true);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(updater->started, 1);
    EXPECT_TRUE(updates.canCheck());
    updater->canCheckChanged(false);
    EXPECT_FALSE(updates.canCheck());
    updates.setAutomaticChecks(false);
    EXPECT_FALSE(updates.automaticallyChecks());
    // Both begin as true, so the two false values prove that the reply was called: the first
    // mirrors the setting just turned off, the second says that no profile is sent.
    bool asked = true, profile = true;
    updates.showUpdatePermissionRequest([&](bool automatic, bool sendProfile) {
        asked = automatic;
        profile = sendProfile;
    });
    EXPECT_FALSE(asked);
    EXPECT_FALSE(profile);
}

TEST(AppUpdatesEnvironment, UnderTheTestRunnerNoUpdaterIsMade) {
    // Has to be set before start, and is removed right after it so that it does not leak into
    // later tests.
    qputenv(AppUpdates::testRunnerVariable, "1");
    int made = 0;
    AppUpdates updates({}, [&](UpdaterDriver&, UpdaterDelegate&) {
        ++made;
        return std::make_unique<FakeUpdater>();
    });
    updates.start(true);
    qunsetenv(AppUpdates::testRunnerVariable);
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(updates.canCheck());
}

TEST_F(AppUpdatesTest, UserCheckFindsDownloadsExtractsAndInstalls) {
    started();
    updates.checkForUpdates();
    EXPECT_EQ(updates.phase(), Phase::checking);
    EXPECT_EQ(updater->checks, 1);
    EXPECT_EQ(updates.status(), QStringLiteral("Checking for updates\u2026"));
    updates.checkForUpdates(); // active: only reveals
    EXPECT_EQ(updater->checks, 1);

    Replies found;
    updates.showUpdateFound("2.0", false, QUrl(), true, found.reply());
    EXPECT_EQ(updates.phase(), Phase::available);
    EXPECT_EQ(updates.availableVersion(), QString("2.0"));
    EXPECT_TRUE(found.choices.empty()); // the user decides
    EXPECT_TRUE(updates.canInstall());
    updates.checkForUpdates(); // a prompt is pending
    EXPECT_EQ(updater->checks, 1);

    // Answers the stored prompt instead of starting another check, and moves the phase on without
    // waiting for the updater.
    updates.install();
    EXPECT_EQ(found.choices, std::vector<UpdateChoice>{UpdateChoice::install});
    EXPECT_EQ(updates.phase(), Phase::downloading);
    int cancelled = 0;
    updates.showDownloadInitiated([&] { ++cancelled; });
    EXPECT_TRUE(updates.canCancel());
    updates.showDownloadDidStartExtractingUpdate();
    EXPECT_EQ(updates.phase(), Phase::extracting);
    EXPECT_FALSE(updates.canCancel());
    // Once extraction has begun a cancel has no effect: the earlier callback is not run and the
    // phase holds.
    updates.cancel();
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(updates.phase(), Phase::extracting);

    // The user asked to install, so the ready prompt is answered at once.
    Replies ready;
    updates.showReadyToInstallAndRelaunch(ready.reply());
    EXPECT_EQ(ready.choices, std::vector<UpdateChoice>{UpdateChoice::install});
    EXPECT_EQ(updates.phase(), Phase::installing);
    EXPECT_TRUE(updates.installing());
    int retried = 0;
    // The callback given here is what retryRelaunch runs later; receiving it is what makes a retry
    // possible.
    updates.showInstallingUpdate(false, [&] { ++retried; });
    EXPECT_TRUE(updates.canRetryRelaunch());
    EXPECT_EQ(updates.status(), QStringLiteral("Restarting Kivo\u2026"));
    updates.retryRelaunch();
    EXPECT_EQ(retried, 1);
    int acknowledged = 0;
    // A finished installation is acknowledged without the user, and the offered version is
    // cleared. The dismissal that follows must not take the up-to-date phase away.
    updates.showUpdateInstalledAndRelaunched(true, [&] { ++acknowledged; });
    EXPECT_EQ(updates.phase(), Phase::upToDate);
    EXPECT_FALSE(updates.availableVersion());
    EXPECT_EQ(acknowledged, 1);
    updates.dismissUpdateInstallation();
    EXPECT_EQ(updates.phase(), Phase::upToDate);
}

TEST_F(AppUpdatesTest, AReadyPromptFromTheUpdaterWaitsForTheUser) {
    started();
    Replies ready;
    // No install was requested beforehand, so this prompt stays open until install is called,
    // unlike the one in the test above.
    updates.showReadyToInstallAndRelaunch(ready.reply());
    EXPECT_EQ(updates.phase(), Phase::ready);
    EXPECT_EQ(updates.actionTitle(), "Restart to update");
    EXPECT_EQ(updates.status(), "Ready to restart");
    EXPECT_TRUE(updates.canInstall());
    EXPECT_TRUE(ready.choices.empty());
    updates.install();
    EXPECT_EQ(ready.choices, std::vector<UpdateChoice>{UpdateChoice::install});
    EXPECT_EQ(updates.phase(), Phase::installing);
    EXPECT_TRUE(updates.installing());
}

TEST_F(AppUpdatesTest, BackgroundCheckDismissesAtOnceAndUpdateNowInstallsWithoutPrompts) {
    started();
    Replies background;
    // The fourth argument is false for a check the user did not start. The prompt is answered with
    // dismiss at once, yet the version stays on offer for a later install.
    updates.showUpdateFound("2.0", false, QUrl(), false, background.reply());
    EXPECT_EQ(background.choices, std::vector<UpdateChoice>{UpdateChoice::dismiss});
    EXPECT_EQ(updates.phase(), Phase::available);
    EXPECT_EQ(updates.actionTitle(), "Update now");
    EXPECT_TRUE(updates.needsAttention());

    updates.install(); // nothing pending: checks with the install requested
    EXPECT_EQ(updates.phase(), Phase::checking);
    EXPECT_EQ(updater->checks, 1);
    Replies found, ready;
    // The request made by install carries over the whole run: both this prompt and the ready
    // prompt are answered without another call.
    updates.showUpdateFound("2.0", false, QUrl(), true, found.reply());
    EXPECT_EQ(found.choices, std::vector<UpdateChoice>{UpdateChoice::install});
    updates.showDownloadInitiated([] {});
    updates.showDownloadDidStartExtractingUpdate();
    updates.showReadyToInstallAndRelaunch(ready.reply());
    EXPECT_EQ(ready.choices, std::vector<UpdateChoice>{UpdateChoice::install});
    EXPECT_EQ(updates.phase(), Phase::installing);
}

TEST_F(AppUpdatesTest, InformationOnlyOpensOnlyHttpsPagesAndAlwaysDismisses) {
    struct Case {
        const char* url;
        bool opens;
    };
    // The model is not started here, so opening a page does not depend on an updater. Only the
    // https address is opened, but in all three cases the prompt is dismissed and the offer
    // cleared.
    for (const Case& c : {Case{"https://kivo.example/release", true}, Case{"http://kivo.example/release", false},
                          Case{"file:///etc/passwd", false}}) {
        opened.clear();
        Replies found;
        updates.showUpdateFound("3.0", true, QUrl(c.url), true, found.reply());
        EXPECT_EQ(updates.actionTitle(), "View update");
        updates.install();
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
        EXPECT_EQ(found.choices, std::vector<UpdateChoice>{UpdateChoice::dismiss}) << c.url;
        EXPECT_EQ(updates.phase(), Phase::idle);
        EXPECT_FALSE(updates.availableVersion());
    }
}

TEST_F(AppUpdatesTest, DownloadProgressIsThrottledToHalfPercentsAndSaturates) {
    started();
    updates.showDownloadInitiated([] {});
    EXPECT_FALSE(updates.progress());
    updates.showDownloadDidReceiveData(3); // no length yet
    EXPECT_FALSE(updates.progress());
    // A new download starts counting from zero. If the 3 bytes from before were kept, the fraction
    // below would be 0.006 instead of 0.003.
    updates.showDownloadInitiated([] {});
    updates.showDownloadDidReceiveData(3);
    // The length may arrive after the first data; the bytes already counted are then included,
    // giving 3 / 1000.
    updates.showDownloadDidReceiveExpectedContentLength(1000);
    EXPECT_DOUBLE_EQ(*updates.progress(), 0.003);
    // Now 7 of 1000 bytes are in, but 0.007 is only 0.004 above the last reported value, less than
    // the half-percent step, so 0.003 stays.
    updates.showDownloadDidReceiveData(4);
    EXPECT_DOUBLE_EQ(*updates.progress(), 0.003);
    // The 4 bytes that were not shown still count: 3 + 4 + 993 = 1000, which is exactly 1.
    updates.showDownloadDidReceiveData(993);
    EXPECT_EQ(*updates.progress(), 1.0);
    updates.showDownloadDidReceiveData(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*updates.progress(), 1.0); // saturated, not wrapped around to a small count

    updates.showDownloadInitiated([] {});
    // A length of zero gives no usable fraction and is treated like an unknown one.
    updates.showDownloadDidReceiveExpectedContentLength(0);
    EXPECT_FALSE(updates.progress());
}

TEST_F(AppUpdatesTest, ExtractionProgressIsClampedAndNaNIsIndeterminate) {
    // Finite values are clamped to the range 0 to 1, while infinity is treated like NaN and not as
    // 1. The 0.25 after 1.5 also shows that progress may fall from 1.0 and still be reported.
    const std::vector<std::pair<double, std::optional<double>>> cases = {
        {std::nan(""), std::nullopt}, {-0.5, 0.0}, {1.5, 1.0}, {0.25, 0.25},
        {std::numeric_limits<double>::infinity(), std::nullopt}};
    updates.showDownloadDidStartExtractingUpdate();
    for (const auto& [given, expected] : cases) {
        updates.showExtractionReceivedProgress(given);
        EXPECT_EQ(updates.progress(), expected) << given;
    }
}

TEST_F(AppUpdatesTest, ReadyWhileBusyResumesWithinOnePollAfterBusyEndsUnlessDismissed) {
    started();
    for (bool dismissInBetween : {false, true}) {
        SCOPED_TRACE(dismissInBetween ? "dismissed while waiting" : "resumed");
        Replies found, ready;
        updates.showUpdateFound("2.0", false, QUrl(), true, found.reply());
        updates.install();
        updates.showDownloadInitiated([] {});
        updates.showDownloadDidStartExtractingUpdate();
        isBusy = true;
        updates.showReadyToInstallAndRelaunch(ready.reply());
        EXPECT_EQ(updates.phase(), Phase::waiting);
        EXPECT_TRUE(updates.installing());
        EXPECT_EQ(updates.status(), QStringLiteral("Waiting for your current task to finish\u2026"));
        // The loop is turned before and after the clock moves, so that the wait is in place first
        // and its wake-up is handled afterwards.
        settle();
        clock.advance(std::chrono::milliseconds(250));
        settle();
        EXPECT_TRUE(ready.choices.empty());

        if (dismissInBetween)
            updates.dismissUpdateInstallation();
        isBusy = false;
        clock.advance(std::chrono::milliseconds(250));
        settle();
        if (dismissInBetween) {
            // Two seconds are eight times the step that resumes the other round, enough to show
            // that a dismissed wait does not answer late.
            clock.advance(std::chrono::seconds(2));
            settle();
            EXPECT_TRUE(ready.choices.empty());
            // The dismissal ends the waiting but not the offer, so the phase goes back to
            // available and not to idle.
            EXPECT_EQ(updates.phase(), Phase::available);
            EXPECT_FALSE(updates.installing());
        } else {
            EXPECT_EQ(ready.choices, std::vector<UpdateChoice>{UpdateChoice::install});
            EXPECT_EQ(updates.phase(), Phase::installing);
            // Ends the installation, because the next round uses the same model and needs it free
            // to take a new offer.
            updates.showUpdateInstalledAndRelaunched(true, [] {});
        }
    }
}

TEST_F(AppUpdatesTest, RelaunchPostponementHoldsTheModelWeakly) {
    started();
    // Without a factory there is no updater, and none is needed: postponing rests only on busy and
    // the clock.
    auto owned = std::make_unique<AppUpdates>(AppUpdates::Configuration{}, nullptr, &clock);
    bool busyNow = true;
    owned->busy = [&] { return busyNow; };
    bool resumed = false;
    EXPECT_TRUE(owned->shouldPostponeRelaunch([&] { resumed = true; }));
    settle();
    owned.reset(); // the waiting task does not keep it alive, and never resumes for it
    busyNow = false;
    clock.advance(std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(resumed);
    // The fixture's isBusy is still false, so the relaunch may go ahead at once; the model counts
    // as installing from here on.
    EXPECT_FALSE(updates.shouldPostponeRelaunch([] {})); // idle: no wait
    EXPECT_TRUE(updates.installing());
}

TEST_F(AppUpdatesTest, NoUpdateReasonsAndErrors) {
    started();
    struct Case {
        // Reasons 1 and 2 mean up to date. Reason 3, or no reason at all, is a failure that shows
        // the error's own text.
        std::optional<int> reason;
        Phase phase;
    };
    for (const Case& c : {Case{1, Phase::upToDate}, Case{2, Phase::upToDate}, Case{3, Phase::failed},
                          Case{std::nullopt, Phase::failed}}) {
        // From the second round on, this check starts from up to date or failed, so neither phase
        // may block a new one.
        updates.checkForUpdates();
        int acknowledged = 0;
        updates.showUpdateNotFound(UpdaterError("no_update", "No update is offered.", c.reason),
                                   [&] { ++acknowledged; });
        EXPECT_EQ(updates.phase(), c.phase);
        EXPECT_EQ(acknowledged, 1);
        if (c.phase == Phase::failed) {
            EXPECT_EQ(updates.status(), "No update is offered.");
            EXPECT_EQ(updates.actionTitle(), "Retry update");
        } else {
            EXPECT_EQ(updates.status(), "You're up to date");
        }
        updates.dismissUpdateInstallation();
        EXPECT_EQ(updates.phase(), c.phase); // failed and up to date survive a dismissal
    }
}

TEST_F(AppUpdatesTest, BusyRefusesChecksLocallyAndThroughTheDelegate) {
    started();
    isBusy = true;
    // Busy is tested before the updater is asked, so the phase fails with the configured text and
    // the updater counts no check.
    updates.checkForUpdates();
    EXPECT_EQ(updates.phase(), Phase::failed);
    EXPECT_EQ(updates.status(), "Finish your translation or export first.");
    EXPECT_EQ(updater->checks, 0);
    // Caught by hand because the domain, number and text of the error are checked, not just its
    // type.
    try {
        updates.mayPerformUpdateCheck();
        ADD_FAILURE() << "a check while busy was allowed";
    } catch (const UpdaterError& error) {
        EXPECT_EQ(error.domain(), "org.kivo.update");
        EXPECT_EQ(error.number(), 1);
        EXPECT_EQ(error.localizedDescription(), "Finish your translation or export first.");
    }
    isBusy = false;
    EXPECT_NO_THROW(updates.mayPerformUpdateCheck());
}

TEST_F(AppUpdatesTest, CancelAndAbort) {
    started();
    int cancelled = 0;
    updates.showUserInitiatedUpdateCheck([&] { ++cancelled; });
    EXPECT_TRUE(updates.canCancel());
    // Runs the callback that came with the check and returns to idle by itself, without a
    // dismissal from the updater.
    updates.cancel();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(updates.phase(), Phase::idle);

    // An abort while not active keeps phase and text, but clears the prompt.
    Replies found;
    updates.showUpdateFound("2.0", false, QUrl(), true, found.reply());
    updates.updaterDidAbort(UpdaterError("aborted", "Stopped."));
    EXPECT_EQ(updates.phase(), Phase::available);
    EXPECT_FALSE(updates.failure());
    // An install may still be offered by way of a new check, but it must not rest on the prompt
    // that was just cleared.
    EXPECT_FALSE(updates.canInstall() && !updates.canCheck());

    // With the prompt gone this starts a new check, so the second abort meets an active phase and
    // fails it. The offered version is kept, so the user can try again.
    updates.install();
    updates.updaterDidAbort(UpdaterError("aborted", "Stopped."));
    EXPECT_EQ(updates.phase(), Phase::failed);
    EXPECT_EQ(updates.failure(), QString("Stopped."));
    EXPECT_EQ(updates.availableVersion(), QString("2.0"));
    EXPECT_TRUE(updates.needsAttention());
}

} // namespace
} // namespace kivo::platform
