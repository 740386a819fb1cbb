#include "PlatformUpdates.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace kivo::app {
namespace {

// An updater that can always check and counts the checks it was asked for.
struct CountingUpdater : platform::Updater {
    int checks = 0;
    void start() override {}
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return true; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    void setObservers(std::function<void(bool)> canCheckChanged, std::function<void(bool)>) override {
        canCheckChanged(true);
    }
};

// The app model installs its busy and reveal hooks after making the service; the platform model must ask
// those, not the ones present at construction.
TEST(PlatformUpdates, HooksSetAfterConstructionGovernChecksAndPhasesPassThrough) {
    CountingUpdater* updater = nullptr;
    PlatformUpdates updates({QStringLiteral("Restarting…"), QStringLiteral("Finish your translation or export first."),
                             QStringLiteral("test.update")},
                            [&](platform::UpdaterDriver&, platform::UpdaterDelegate&) {
                                auto made = std::make_unique<CountingUpdater>();
                                updater = made.get();
                                return made;
                            });
    bool busy = true;
    int reveals = 0;
    updates.busy = [&] { return busy; };
    updates.reveal = [&] { ++reveals; };
    QSignalSpy changed(&updates, &shell::AppUpdates::changed);

    qunsetenv(platform::AppUpdates::testRunnerVariable);
    updates.start(true);
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(updates.canCheck());

    updates.checkForUpdates();
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(updater->checks, 0);
    EXPECT_EQ(updates.phase(), shell::AppUpdates::Phase::failed);
    EXPECT_FALSE(changed.isEmpty());

    busy = false;
    updates.checkForUpdates();
    EXPECT_EQ(updater->checks, 1);
    EXPECT_EQ(updates.phase(), shell::AppUpdates::Phase::checking);
    EXPECT_EQ(updates.status(), updates.platformUpdates().status());
}

} // namespace
} // namespace kivo::app
