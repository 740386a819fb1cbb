// The refresh flights with the credentials record: every waiter gets the flight's value, not only the
// first (a shared result must be copied for each joiner).
#include "TestSupport.h"

#include "app/api/Credentials.h"

#include <app/async/Awaits.h>
#include <app/session/LumoraRefreshFlights.h>

#include <gtest/gtest.h>

namespace kivo::api {
namespace {

TEST(CredentialFlights, EveryWaiterGetsTheFlightsCredentials) {
    session::LumoraRefreshFlights<Credentials> flights;
    bool release = false;
    int started = 0;
    session::LumoraRefreshFlights<Credentials>::Operation operation = [&]() -> QCoro::Task<Credentials> {
        ++started;
        while (!release)
            co_await async::yield();
        Credentials credentials;
        credentials.userIdentifier = "user-7";
        credentials.accessToken = "new-access";
        co_return credentials;
    };
    auto first = async::testing::observe(flights.run("user-7:L", operation));
    auto second = async::testing::observe(flights.run("user-7:L", operation));
    auto third = async::testing::observe(flights.run("user-7:L", operation));
    async::testing::spinRounds(5);
    release = true;
    ASSERT_TRUE(async::testing::spinUntil([&] { return first->done && second->done && third->done; }));
    EXPECT_EQ(started, 1);
    for (const auto& outcome : {first, second, third}) {
        ASSERT_TRUE(outcome->succeeded());
        EXPECT_EQ(outcome->value->userIdentifier, "user-7");
        EXPECT_EQ(outcome->value->accessToken, "new-access");
    }
}

} // namespace
} // namespace kivo::api
