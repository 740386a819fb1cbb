// Subtitle jobs the cloud no longer has, in the real window of the installed program: a cancel the cloud
// answers without the job, and a job lost while its upload waits to be resumed. Each must leave the project
// usable: Create subtitles works again and brings subtitles. Screenshots go to build/screenshots/jobs/. The
// cases run in order and share one afternoon.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kivo::road;
using Answer = kivo::test::FakeCloud::Answer;

Road* road = nullptr;

class RoadJobs : public RoadSuite<RoadJobs, road> {
public:
    static Road* makeRoad() { return new Road("jobs"); }

protected:
    void TearDown() override {
        if (road)
            road->cloud.cloud().clearScripts();
    }

    static StateReader& reader() { return *road->reader; }

    // Hands `video` to the open window by a second launch; its project opens.
    static void openByLaunch(const std::string& video, const std::string& title) {
        kivo::test::BackgroundProcess second(road->options({(road->videos / video).string()}));
        EXPECT_EQ(second.wait(), 0);
        ASSERT_TRUE(road->waitFor([&] {
            const auto shown = reader().read("titleLabel");
            return shown && *shown == title;
        }, 120s)) << "last state: " << road->state();
    }

    // The newest job once the cloud holds more than `before` jobs and `ready` holds for the newest.
    static std::string newestJob(std::size_t before, const std::function<bool(const kivo::test::LocalCloud::Job&)>& ready) {
        std::string id;
        road->waitFor([&] {
            const auto jobs = road->cloud.jobs();
            if (jobs.size() <= before || !ready(jobs.back()))
                return false;
            id = jobs.back().id;
            return true;
        }, 180s);
        return id;
    }

    // Each job the cloud holds with its status, for a failure's message.
    static std::string jobsSeen() {
        std::string seen;
        for (const auto& job : road->cloud.jobs())
            seen += job.status + (job.uploadCompleted ? "/uploaded " : "/not uploaded ");
        return seen;
    }

    // Create subtitles is offered again, and pressed it brings the project its subtitles.
    static void createsSubtitlesAgain(std::size_t jobsBefore) {
        EXPECT_TRUE(road->waitFor([] { return reader().status("createSubtitlesButton").value_or("") == "enabled=1 checked=0"; }, 30s))
            << "last state: " << road->state();
        ASSERT_TRUE(road->createSubtitles("en", "de"));
        ASSERT_TRUE(road->waitFor([] { return reader().rows("editor.clips", 2s).value_or(0) >= road->expectedCues; }, 180s))
            << "last state: " << road->state();
        EXPECT_EQ(road->cloud.jobs().size(), jobsBefore + 1);
        EXPECT_FALSE(reader().status("subtitles.task.progress").has_value());
    }
};

TEST_F(RoadJobs, J1ACancelTheCloudAnswersWithoutTheJobLeavesTheProjectUsable) {
    road->start();
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=page.signIn "); })) << "last state: " << road->state();
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(reader().type("signIn.email", demo.email));
    ASSERT_TRUE(reader().type("signIn.password", demo.password));
    ASSERT_TRUE(reader().click("signIn.submit"));
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=split "); })) << "last state: " << road->state();
    openByLaunch("Harbour walk.mp4", "Harbour walk");

    road->cloud.setStepDelay(std::chrono::minutes(10)); // the job waits in the queue
    const std::size_t before = road->cloud.jobs().size();
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    const std::string job = newestJob(before, [](const auto& held) { return held.uploadCompleted; });
    ASSERT_FALSE(job.empty()) << "last state: " << road->state();
    const QString cancelRoute = QStringLiteral("kivo/subtitle-jobs/%1/cancel").arg(QString::fromStdString(job));
    road->cloud.cloud().script("POST", cancelRoute, Answer::json(404, R"({"error_code":"JOB_NOT_FOUND"})"), 5);

    ASSERT_TRUE(road->waitFor([] { return reader().status("subtitles.task.options").has_value(); }, 30s));
    ASSERT_TRUE(reader().trigger("subtitles.task.cancel"));
    // Not "Could not cancel" for ever: the task is gone and Create subtitles is back.
    EXPECT_TRUE(road->waitFor([] {
        return !reader().status("subtitles.task.progress").has_value() &&
               reader().status("createSubtitlesButton").value_or("") == "enabled=1 checked=0";
    }, 60s)) << "task: " << reader().read("subtitles.task.title").value_or("") << "; last state: " << road->state();
    road->shot("01-cancel-answered-without-the-job");
    EXPECT_EQ(road->cloud.cloud().requestsTo(cancelRoute).size(), 1u);
    EXPECT_FALSE(reader().status("subtitles.task.retry_cancellation").has_value());

    road->cloud.setStepDelay(std::chrono::milliseconds(300));
    createsSubtitlesAgain(before + 1);
    road->shot("02-subtitles-after-the-lost-cancel");
}

TEST_F(RoadJobs, J2AJobLostWhileItsUploadWaitsEndsUsable) {
    ASSERT_TRUE(road->reader);
    ASSERT_TRUE(reader().click("backButton"));
    openByLaunch("Quay at noon.mp4", "Quay at noon");
    road->cloud.interruptNextUpload();
    const std::size_t before = road->cloud.jobs().size();
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    // The upload stops with the interrupted sentence and offers to continue.
    std::string failure;
    ASSERT_TRUE(road->waitFor([&] {
        failure = reader().read("subtitles.task.failure").value_or("");
        return reader().status("subtitles.task.retry").has_value();
    }, 180s)) << "task: " << reader().read("subtitles.task.title").value_or("") << "; jobs: " << jobsSeen()
              << "; last state: " << road->state();
    EXPECT_EQ(failure, "Upload interrupted. Tap to resume.");
    EXPECT_EQ(reader().read("subtitles.task.retry").value_or(""), "Continue upload");
    const std::string job = newestJob(before, [](const auto&) { return true; });
    ASSERT_FALSE(job.empty());
    ASSERT_FALSE(road->cloud.job(job)->uploadCompleted);
    road->shot("03-upload-interrupted");

    // The cloud loses the job; the user continues the upload.
    road->cloud.forgetJob(job);
    ASSERT_TRUE(reader().click("subtitles.task.retry"));
    EXPECT_TRUE(road->waitFor([&] {
        failure = reader().read("subtitles.task.failure").value_or("");
        return failure.find("no longer") != std::string::npos;
    }, 60s)) << "shown: " << failure << "; last state: " << road->state();
    EXPECT_TRUE(isUserSentence(failure)) << failure;
    EXPECT_FALSE(reader().status("subtitles.task.retry").has_value()) << "no Continue that can never succeed";
    road->shot("04-job-lost-during-its-upload");

    createsSubtitlesAgain(before + 1);
    road->shot("05-subtitles-after-the-lost-upload");
    ASSERT_TRUE(reader().click("backButton"));
    EXPECT_TRUE(road->waitFor([] { return reader().shows(" detail=library:"); }));
    road->shot("06-library-after-the-lost-jobs");
    EXPECT_EQ(road->quit(), 0);
}

} // namespace
