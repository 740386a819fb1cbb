// Launches of the installed program with a video on the command line: after signing in once, every first
// launch with a video (the stored account still being read from the keyring while the window comes up)
// imports it for that account and opens it, without a message. Screenshots land in
// build/screenshots/launch/.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kivo::road;

Road* road = nullptr;

class RoadLaunch : public RoadSuite<RoadLaunch, road> {
public:
    static Road* makeRoad() { return new Road("launch"); }

protected:
};

TEST_F(RoadLaunch, Stage1SignsInOnceAndQuits) {
    road->start();
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=page.signIn "); }))
        << "last state: " << road->state();
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(road->reader->type("signIn.email", demo.email));
    ASSERT_TRUE(road->reader->type("signIn.password", demo.password));
    ASSERT_TRUE(road->reader->click("signIn.submit"));
    ASSERT_TRUE(road->waitFor([] { return road->reader->shows(" page=split ") && road->reader->shows(" detail=library:"); }))
        << "last state: " << road->state();
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(RoadLaunch, Stage2EachFirstLaunchWithAVideoImportsItForTheStoredAccount) {
    const auto demo = road->cloud.demoAccount();
    const fs::path ownerFolder = road->home.data / "Kivo" / "EditorProjects" / demo.userID;
    int launches = 0;
    for (const std::string name : {"Harbour walk", "Market morning", "Quay at noon"}) {
        SCOPED_TRACE(name);
        road->app = std::make_unique<kivo::test::BackgroundProcess>(road->options({(road->videos / (name + ".mp4")).string()}));
        road->reader = std::make_unique<StateReader>(*road->app);
        // The video opens as its project, in the stored account's library.
        ASSERT_TRUE(road->waitFor([&] {
            if (!road->reader->shows(" detail=projectView "))
                return false;
            const auto title = road->reader->read("titleLabel");
            return title && *title == name;
        }, 120s)) << "last state: " << road->state();
        ++launches;
        EXPECT_EQ(road->reader->maxAlerts, 0) << "a message was shown; last state: " << road->state();
        road->shot("launch-" + std::to_string(launches) + "-imported");
        EXPECT_EQ(projectFolders(ownerFolder).size(), static_cast<std::size_t>(launches));
        ASSERT_EQ(road->quit(), 0);
    }
}

} // namespace
