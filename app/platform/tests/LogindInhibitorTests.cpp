/*
 * Checks that an activity begun on LogindInhibitor holds a logind lock for as long as the activity
 * lives. The fixture puts a fake logind and the inhibitor on two connections to one private bus,
 * so a request and its answer need turns of the event loop. The lock is watched through a pipe:
 * end of file at the read end means that no copy of the descriptor is open any longer.
 */
#include "app/platform/LogindInhibitor.h"

#include "FakeLogind.h"
#include "TestSupport.h"

#include <kivo/test/SecretService.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <unistd.h>

#include <vector>

namespace kivo::platform {
namespace {

// True once every copy of the pipe's write end is closed.
bool released(int readEnd) {
    char byte;
    // A read of 0 is end of file. An error gives -1 and so counts as still held.
    return ::read(readEnd, &byte, 1) == 0;
}

class LogindInhibitorTest : public testing::Test {
protected:
    void SetUp() override {
        // Qt keeps connections by name, so two names are needed to make the fake and the client
        // separate peers.
        service = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("logind"));
        client = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("client"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override {
        // The names are process-wide: without this, the next test's connectToBus would get the old
        // connection back instead of one to its own bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }
    void startLogind() {
        // The object goes up before the service name, so whoever sees the name also finds the
        // object.
        ASSERT_TRUE(service.registerObject(LogindInhibitor::path, &logind, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(LogindInhibitor::service));
    }

    test::PrivateSessionBus bus;
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
    test::FakeLogind logind;
};

TEST_F(LogindInhibitorTest, HoldsASleepIdleBlockLockUntilTheActivityEnds) {
    startLogind();
    LogindInhibitor inhibitor(client);
    auto activity = inhibitor.begin(QStringLiteral("Video translation and subtitle export"));
    ASSERT_TRUE(async::testing::spinUntil([&] { return logind.calls.size() == 1; }));
    const test::FakeLogind::Call& call = logind.calls[0];
    EXPECT_EQ(call.what, "sleep:idle");
    EXPECT_EQ(call.who, "Kivo");
    EXPECT_EQ(call.why, "Video translation and subtitle export");
    EXPECT_EQ(call.mode, "block");

    async::testing::spinRounds(20); // the reply reaches the inhibitor, which keeps the descriptor
    EXPECT_FALSE(released(call.readEnd));
    activity.reset();
    EXPECT_TRUE(async::testing::spinUntil([&] { return released(call.readEnd); }));
}

TEST_F(LogindInhibitorTest, AnActivityEndedBeforeTheAnswerDropsTheLock) {
    startLogind();
    LogindInhibitor inhibitor(client);
    auto activity = inhibitor.begin(QStringLiteral("work"));
    // The event loop has not turned since begin, so the descriptor arrives when the activity is
    // already gone and has to be closed on arrival.
    activity.reset();
    ASSERT_TRUE(async::testing::spinUntil([&] { return logind.calls.size() == 1; }));
    EXPECT_TRUE(async::testing::spinUntil([&] { return released(logind.calls[0].readEnd); }));
}

TEST_F(LogindInhibitorTest, WithoutLogindOrABusActivitiesStillBeginAndEnd) {
    LogindInhibitor noService(client); // nothing owns login1 on this bus
    auto first = noService.begin(QStringLiteral("work"));
    EXPECT_NE(first, nullptr);
    async::testing::spinRounds(20);
    first.reset();

    LogindInhibitor noBus(QDBusConnection(QStringLiteral("never-connected")));
    auto second = noBus.begin(QStringLiteral("work"));
    EXPECT_NE(second, nullptr);
}

} // namespace
} // namespace kivo::platform
