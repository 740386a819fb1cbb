// The messages a user meets when something goes wrong, in the real window of the installed program: the
// account page's failures (a refresh the server refuses, a rate limit), sign-out and a revocation at the
// server, live system-audio translation in a build without it, live video translation refused, a job the
// cloud lost, playing again after the end, and a player that cannot start. Every message is read through
// the state channel and must be a sentence of ours; each message state leaves a screenshot in
// build/screenshots/messages/. The cases run in order and share one afternoon.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kivo::road;
using Answer = kivo::test::FakeCloud::Answer;

Road* road = nullptr;

const std::string rateLimited = "Too many requests right now. Please wait a moment and try again.";
const QString sessionsRoute = QStringLiteral("kivo/video-translation-sessions");

class RoadMessages : public RoadSuite<RoadMessages, road> {
public:
    static Road* makeRoad() { return new Road("messages"); }

protected:
    void TearDown() override {
        if (road)
            road->cloud.cloud().clearScripts();
    }

    static StateReader& reader() { return *road->reader; }

    static int requestsTo(const QString& path, const QByteArray& method = "GET") {
        const auto all = road->cloud.cloud().requestsTo(path);
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method; }));
    }

    // The text of the shown label, button or field named `name` once it is not empty.
    static std::string shownText(const std::string& name, std::chrono::seconds limit = 60s) {
        std::string text;
        road->waitFor([&] {
            text = reader().read(name).value_or("");
            return !text.empty();
        }, limit);
        return text;
    }

    // The alert's text once it is up, then the alert is closed with its button.
    static std::string alertText(const std::string& shot) {
        EXPECT_TRUE(road->waitFor([] { return reader().shows(" alert=1"); })) << "last state: " << road->state();
        const std::string text = reader().read("qt_msgbox_label").value_or("");
        road->shot(shot);
        EXPECT_TRUE(reader().click("alert.ok"));
        EXPECT_TRUE(road->waitFor([] { return reader().shows(" alert=0"); }));
        return text;
    }

    static void signIn() {
        ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=page.signIn "); })) << "last state: " << road->state();
        const auto demo = road->cloud.demoAccount();
        ASSERT_TRUE(reader().type("signIn.email", demo.email));
        ASSERT_TRUE(reader().type("signIn.password", demo.password));
        ASSERT_TRUE(reader().click("signIn.submit"));
        ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=split "); })) << "last state: " << road->state();
    }

    static void visitAccount() {
        ASSERT_TRUE(reader().click("sidebar.account"));
        ASSERT_TRUE(road->waitFor([] { return reader().shows(" detail=page.account "); })) << "last state: " << road->state();
    }

    static void goHome() {
        ASSERT_TRUE(reader().click("sidebar.home"));
        ASSERT_TRUE(road->waitFor([] { return reader().shows(" detail=library:home "); })) << "last state: " << road->state();
    }

    // Hands `video` to the open window by a second launch; its project opens.
    static void openByLaunch(const std::string& video, const std::string& title) {
        kivo::test::BackgroundProcess second(road->options({(road->videos / video).string()}));
        EXPECT_EQ(second.wait(), 0);
        ASSERT_TRUE(road->waitFor([&] {
            const auto shown = reader().read("titleLabel");
            return shown && *shown == title;
        }, 120s)) << "last state: " << road->state();
    }
};

TEST_F(RoadMessages, M1AccountFiguresOnceAndARefreshTheServerRefuses) {
    road->start();
    signIn();
    // The account page asks for its figures once per visit.
    road->waitTicks(20);
    const int benefits = requestsTo("kivo/benefits");
    const int info = requestsTo("users/info");
    visitAccount();
    road->waitTicks(30);
    EXPECT_EQ(requestsTo("kivo/benefits") - benefits, 1);
    EXPECT_EQ(requestsTo("users/info") - info, 1);

    // A refresh the user asked for, answered 500: a sentence, not a dead button.
    road->cloud.cloud().script("GET", "kivo/benefits", Answer::json(500, R"({"error_code":"INTERNAL_ERROR"})"), 5);
    ASSERT_TRUE(reader().click("account.refresh"));
    const std::string text = alertText("01-balance-refresh-failed");
    EXPECT_TRUE(isUserSentence(text)) << text;
}

TEST_F(RoadMessages, M2DevicesListRateLimited) {
    ASSERT_TRUE(road->reader);
    road->cloud.cloud().script("GET", "identity/sessions",
                               Answer::json(429, R"({"error_code":"RATE_LIMITED"})", {{"Retry-After", "1"}}), 20);
    ASSERT_TRUE(reader().click("account.devices"));
    const std::string text = shownText("devices.failure");
    road->shot("02-devices-rate-limited");
    EXPECT_EQ(text, rateLimited);
    EXPECT_TRUE(isUserSentence(text)) << text;
    ASSERT_TRUE(reader().click("account.devicesSheet.done"));
}

TEST_F(RoadMessages, M3SignOutBringsBackAnEmptyPasswordField) {
    ASSERT_TRUE(road->reader);
    // Sign out sits in the account management section, closed at first.
    if (!reader().status("account.signOut")) {
        ASSERT_TRUE(reader().click("account.management"));
    }
    ASSERT_TRUE(reader().click("account.signOut"));
    ASSERT_TRUE(reader().click("account.signOutDialog.confirm"));
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=page.signIn "); })) << "last state: " << road->state();
    EXPECT_EQ(reader().read("signIn.password"), std::optional<std::string>(""));
    road->shot("03-signed-out");
}

TEST_F(RoadMessages, M4RevocationAtTheServerSaysWhyAndEmptiesThePassword) {
    ASSERT_TRUE(road->reader);
    signIn();
    goHome();
    road->cloud.cloud().revokeSessionsOf(road->cloud.demoAccount().userID);
    // The next request finds the session ended.
    ASSERT_TRUE(reader().click("sidebar.account"));
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=page.signIn ") && reader().shows(" alert=1"); }))
        << "last state: " << road->state();
    EXPECT_EQ(reader().read("signIn.password"), std::optional<std::string>(""));
    const std::string text = alertText("04-session-revoked");
    EXPECT_TRUE(isUserSentence(text)) << text;
    EXPECT_NE(text.find("sign in again"), std::string::npos) << text;
}

TEST_F(RoadMessages, M5SystemAudioStartSaysThisBuildHasNoneAndOpensNoSession) {
    ASSERT_TRUE(road->reader);
    signIn();
    goHome();
    ASSERT_TRUE(reader().click("library.entry.live"));
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" detail=live.page "); })) << "last state: " << road->state();
    const std::size_t before = road->cloud.requests().size();
    ASSERT_TRUE(reader().click("live.session"));
    const std::string text = shownText("live.error");
    road->shot("05-system-audio-unavailable");
    EXPECT_TRUE(isUserSentence(text)) << text;
    EXPECT_EQ(text.find("try again"), std::string::npos) << text;
    // Not a server session opened and cancelled: nothing about live sessions reached the cloud.
    const auto requests = road->cloud.requests();
    for (std::size_t at = before; at < requests.size(); ++at)
        EXPECT_EQ(requests[at].target.indexOf("session"), -1) << requests[at].target.toStdString();
    EXPECT_TRUE(road->cloud.liveSessions().empty());
    EXPECT_EQ(reader().read("live.session").value_or(""), "Start");
}

TEST_F(RoadMessages, M6LiveVideoStartRefusedForProAndRateLimited) {
    ASSERT_TRUE(road->reader);
    openByLaunch("Harbour walk.mp4", "Harbour walk");
    // Subtitles first, for the cases after this one. The received parts are asked for once before the upload
    // pass (which is handed them) and once before the completion, which names what storage holds.
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    ASSERT_TRUE(road->waitFor([] { return reader().rows("editor.clips", 2s).value_or(0) >= road->expectedCues; }, 180s))
        << "last state: " << road->state();
    const auto jobs = road->cloud.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(requestsTo(QStringLiteral("kivo/subtitle-jobs/%1/upload").arg(QString::fromStdString(jobs[0].id))), 2);

    struct Refusal {
        const char* shot;
        Answer answer;
        std::string sentence;
    };
    const Refusal refusals[] = {
        {"06-live-start-pro-required", Answer::json(403, R"({"error_code":"pro_required"})"),
         "This needs a Pro membership. Upgrade your account to continue."},
        {"07-live-start-rate-limited", Answer::json(429, R"({"error_code":"RATE_LIMITED"})", {{"Retry-After", "1"}}),
         rateLimited},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.shot);
        road->cloud.cloud().clearScripts();
        road->cloud.cloud().script("POST", sessionsRoute, refusal.answer, 20);
        ASSERT_TRUE(reader().click("translationButton"));
        std::string text;
        EXPECT_TRUE(road->waitFor([&] {
            text = reader().read("errorLabel").value_or("");
            return text == refusal.sentence;
        })) << "shown: " << text;
        road->shot(refusal.shot);
        EXPECT_TRUE(isUserSentence(text)) << text;
        ASSERT_TRUE(road->waitFor([] {
            return reader().status("translationButton").value_or("").rfind("enabled=1", 0) == 0 &&
                   reader().read("translationButton").value_or("") == "Translate live";
        })) << "last state: " << road->state();
    }
    EXPECT_TRUE(road->cloud.liveSessions().empty());
}

TEST_F(RoadMessages, M7PlayAfterTheEndPlaysAgain) {
    ASSERT_TRUE(road->reader);
    const auto time = [] { return reader().read("timeLabel").value_or(""); };
    const auto atEnd = [&] {
        const std::string shown = time();
        const auto slash = shown.find(" / ");
        return slash != std::string::npos && shown.substr(0, slash) == shown.substr(slash + 3);
    };
    // The page's error line may still hold the refused live start's sentence; playing adds none.
    const std::optional<std::string> shownBefore = reader().read("errorLabel");
    // Playing from where the page left the player (the refused live starts may have started it).
    const std::string before = time();
    road->waitTicks(15);
    if (time() == before) {
        ASSERT_TRUE(reader().click("playPauseButton"));
    }
    ASSERT_TRUE(road->waitFor(atEnd, 60s)) << "time: " << time();
    const std::string end = time();
    ASSERT_TRUE(reader().click("playPauseButton"));
    // Playing again from the start: the time leaves the end and moves on.
    std::string first;
    ASSERT_TRUE(road->waitFor([&] {
        first = time();
        return first != end;
    }, 30s)) << "time: " << time();
    EXPECT_TRUE(road->waitFor([&] { return time() != first && time() != end; }, 30s)) << "time: " << time();
    road->shot("08-playing-after-the-end");
    EXPECT_EQ(reader().read("errorLabel"), shownBefore);
    ASSERT_TRUE(reader().click("playPauseButton"));
}

TEST_F(RoadMessages, M7bAStreamNeverAcknowledgedShowsItsWaitThenASentence) {
    ASSERT_TRUE(road->reader);
    road->cloud.holdNextAcknowledgement();
    ASSERT_TRUE(reader().click("translationButton"));
    const std::string waiting = shownText("liveWaitLabel");
    EXPECT_NE(waiting.find("Waiting for the live translation service"), std::string::npos) << waiting;
    EXPECT_TRUE(isUserSentence(waiting)) << waiting;
    road->shot("09-live-waiting-for-acknowledgement");
    // The wait moves on while it lasts, then ends in a sentence.
    EXPECT_TRUE(road->waitFor([&] {
        const auto now = reader().read("liveWaitLabel");
        return !now || *now != waiting;
    }, 10s));
    const std::string text = shownText("errorLabel", 40s);
    EXPECT_TRUE(isUserSentence(text)) << text;
    road->shot("10-live-never-acknowledged");
    EXPECT_FALSE(reader().status("liveWaitLabel").has_value());
    ASSERT_TRUE(road->waitFor([] { return reader().read("translationButton").value_or("") == "Translate live"; }, 30s))
        << "last state: " << road->state();
}

TEST_F(RoadMessages, M8AJobTheCloudLostIsShownOnceAndNotPolledAgain) {
    ASSERT_TRUE(road->reader);
    openByLaunch("Market morning.mp4", "Market morning");
    road->cloud.setStepDelay(std::chrono::minutes(10)); // the job waits in the queue
    ASSERT_TRUE(road->createSubtitles("en", "de"));
    std::string job;
    ASSERT_TRUE(road->waitFor([&] {
        const auto jobs = road->cloud.jobs();
        if (jobs.size() < 2 || !jobs.back().uploadCompleted)
            return false;
        job = jobs.back().id;
        return true;
    }, 180s)) << "last state: " << road->state();
    road->cloud.forgetJob(job);
    const QString route = QStringLiteral("kivo/subtitle-jobs/") + QString::fromStdString(job);
    const int pollsBefore = requestsTo(route);

    std::string title;
    ASSERT_TRUE(road->waitFor([&] {
        title = reader().read("subtitles.task.failure").value_or("");
        return title.find("no longer") != std::string::npos;
    }, 60s)) << "title: " << title << "; last state: " << road->state();
    EXPECT_TRUE(isUserSentence(title)) << title;
    road->shot("11-job-lost");
    // The failure of the other project's live start is not this page's.
    EXPECT_FALSE(reader().status("errorLabel").has_value()) << reader().read("errorLabel").value_or("");
    const int polls = requestsTo(route);
    EXPECT_GT(polls, pollsBefore);
    const int alerts = reader().maxAlerts;
    // Two polling periods later: not asked again, and not shown again.
    road->waitTicks(110);
    EXPECT_EQ(requestsTo(route), polls);
    EXPECT_EQ(reader().maxAlerts, alerts);
    EXPECT_EQ(reader().read("subtitles.task.failure").value_or(""), title);
    road->cloud.setStepDelay(std::chrono::milliseconds(300));
    ASSERT_TRUE(reader().click("backButton"));
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(RoadMessages, M9APlayerThatCannotStartLeavesEditingAndExports) {
    // libVLC finds its plugins beside its core library; a copy of the core elsewhere finds none and the
    // player cannot start.
    const auto listed = kivo::test::runProgram({"/sbin/ldconfig", "-p"});
    std::string core;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("libvlccore.so.9 ") != std::string::npos && line.find("=> ") != std::string::npos)
            core = line.substr(line.find("=> ") + 3);
    ASSERT_FALSE(core.empty()) << "libVLC's core library was not found";
    const fs::path lonely = road->dir.path() / "lonely-vlc";
    fs::create_directories(lonely);
    fs::copy_file(core, lonely / "libvlccore.so.9", fs::copy_options::overwrite_existing);

    auto options = road->options();
    options.environment["LD_LIBRARY_PATH"] = lonely.string();
    road->app = std::make_unique<kivo::test::BackgroundProcess>(options);
    road->reader = std::make_unique<StateReader>(*road->app);
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" detail=library:"); })) << "last state: " << road->state();
    ASSERT_TRUE(road->openProject("Harbour walk")) << "last state: " << road->state();
    const std::string text = shownText("errorLabel");
    EXPECT_NE(text.find("player could not start"), std::string::npos) << text;
    EXPECT_TRUE(isUserSentence(text)) << text;
    road->shot("12-player-cannot-start");
    EXPECT_FALSE(road->app->exitStatus().has_value()) << "the program ended";

    // The editor and an SRT export still work.
    EXPECT_TRUE(road->waitFor([] { return reader().rows("editor.clips", 2s).value_or(0) == road->expectedCues; }));
    const fs::path out = road->dir.path() / "Exports" / "without-player.srt";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(reader().trigger("exportAction.srt")) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([] { return reader().status("exportSaveButton").value_or("") == "enabled=1 checked=0"; }, 120s));
    ASSERT_TRUE(reader().click("exportSaveButton"));
    ASSERT_TRUE(road->chooseInDialog(out));
    ASSERT_TRUE(road->waitFor([&] { return fs::exists(out); }, 60s));
    EXPECT_TRUE(road->waitFor([] { return reader().status("exportSavedNotice").has_value(); }, 30s));
    road->desktop.key("Return");
    EXPECT_EQ(countCues(readFile(out)), road->expectedCues);
    EXPECT_FALSE(road->app->exitStatus().has_value()) << "the program ended";
    ASSERT_TRUE(reader().click("backButton"));
    EXPECT_EQ(road->quit(), 0);
}

TEST_F(RoadMessages, M10NoAddressOrHomePathInStandardErrorOrDiagnostics) {
    ASSERT_FALSE(road->reader) << "the program is still running";
    const std::string home = (road->home.root / "home").string();
    std::vector<fs::path> files{road->home.root / "kivo-stderr.log"};
    for (const auto& entry : fs::recursive_directory_iterator(road->home.root))
        if (entry.is_regular_file() && entry.path().string().find("Diagnostics") != std::string::npos)
            files.push_back(entry.path());
    ASSERT_GT(files.size(), 1u) << "no diagnostics file was written";
    for (const fs::path& file : files) {
        std::istringstream lines(readFile(file));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("http"), std::string::npos) << file.filename() << ": " << line;
            EXPECT_EQ(line.find(home), std::string::npos) << file.filename() << ": " << line;
        }
    }
}

} // namespace
