#pragma once

// The session model's test bench: the fake cloud with its live-session routes, the loopback realtime layer
// accepting exactly the sessions the cloud issued, a capture over a given backend, the fake clock, a
// scripted account and recording floating panels.

#include "app/async/FakeClock.h"
#include "app/live-audio/KivoSystemTranslation.h"
#include "app/live-audio/LiveCueList.h"
#include "app/platform/SystemAudioCapture.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/api/KivoKeychain.h>
#include <app/session/InMemorySecretBackend.h>

#include "CloudTestEnvironment.h"
#include "FakeCloudClient.h"
#include "TestSupport.h"
#include "kivo/test/FakeCloud.h"
#include "kivo/test/FakeLiveSessionService.h"
#include "kivo/test/LoopbackRealtime.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::live_audio::testing {

using namespace std::chrono_literals;
using async::testing::spinRounds;
using async::testing::spinUntil;

// A floating window that records what the model asks of it.
struct FakePanel final : FloatingSubtitlePanel {
    struct Record {
        std::vector<std::optional<std::string>> cues; // ids shown, in order
        int keptOnScreen = 0;
        int presented = 0;
        int closed = 0;
        bool destroyed = false;
        std::function<void()> onClose;
    };
    explicit FakePanel(std::shared_ptr<Record> record) : record(std::move(record)) {}
    ~FakePanel() override { record->destroyed = true; }
    void setCue(std::optional<media::SubtitleCue> cue) override {
        record->cues.push_back(cue ? std::optional<std::string>(cue->id) : std::nullopt);
    }
    void setOnClose(std::function<void()> onClose) override { record->onClose = std::move(onClose); }
    void keepOnScreen() override { ++record->keptOnScreen; }
    void present() override { ++record->presented; }
    void close() override { ++record->closed; }
    // The window's own close sequence (close button, Escape): runs onClose at most once.
    static void closeByUser(const std::shared_ptr<Record>& record) {
        auto onClose = std::move(record->onClose);
        record->onClose = nullptr;
        if (onClose)
            onClose();
    }
    std::shared_ptr<Record> record;
};

class LiveAudioBench {
public:
    explicit LiveAudioBench(std::shared_ptr<platform::CaptureBackend> captureBackend, std::string user = "user-live-a")
        : backend(std::move(captureBackend)), currentUser(QString::fromStdString(user)) {
        auto& environment = api::testing::CloudTestEnvironment::instance();
        environment.start();
        sessions.onIssued([this](const test::FakeLiveSessionService::Session& issued) {
            const auto& r = issued.record;
            realtime->acceptSession({r["agora_app_id"], r["agora_token"], r["channel_name"], r["uid"].get<std::uint64_t>(),
                                     r["rtm_token"], r["rtm_user_id"], r["rtm_channel"]});
            std::vector<QByteArray> secrets;
            for (const char* key : {"agora_token", "channel_name", "rtm_token", "rtm_channel"})
                secrets.push_back(QByteArray::fromStdString(r[key].get<std::string>()));
            api::testing::CloudTestEnvironment::instance().addSecrets(secrets);
        });
        auto secretBackend = std::make_shared<session::InMemorySecretBackend>();
        keychain = std::make_shared<api::KivoKeychain>(
            api::KivoKeychain::Parts{secretBackend, std::filesystem::path(data.path().toStdString())});
        api = api::KivoAPI::make(api::testing::fakeCloudParts(cloud, keychain));
        signInAs(user);
    }

    ~LiveAudioBench() {
        api::testing::CloudTestEnvironment::instance().addSecrets(cloud.secrets());
        model.reset();
        api.reset();
    }

    void signInAs(const std::string& user) {
        const auto tokens = cloud.signIn(user);
        keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(test::FakeCloud::credentialsJson(tokens)));
        currentUser = QString::fromStdString(user);
    }

    KivoSystemTranslation::Parts parts() {
        KivoSystemTranslation::Parts parts;
        parts.account.userID = [this] { return currentUser; };
        parts.account.checkBalance = [this](std::int64_t ms) -> QCoro::Task<bool> {
            balanceChecks.push_back(ms);
            if (holdNextBalance) {
                holdNextBalance = false;
                heldBalance.emplace();
                heldBalance->start();
                QFuture<bool> answer = heldBalance->future();
                co_return co_await answer;
            }
            co_return hasBalance;
        };
        parts.account.refreshBenefits = [this](bool showError) -> QCoro::Task<void> {
            benefitRefreshes.push_back(showError);
            co_return;
        };
        parts.api = api;
        parts.voice = realtime;
        parts.messaging = realtime;
        parts.makeCapture = [this](std::function<std::exception_ptr()> unavailable) {
            return std::make_unique<platform::SystemAudioCapture>(std::move(unavailable), backend);
        };
        parts.clock = &clock;
        parts.defaultTarget = [] { return QStringLiteral("fr"); };
        parts.makePanel = [this](std::optional<media::SubtitleCue> cue) {
            auto record = std::make_shared<FakePanel::Record>();
            panels.push_back(record);
            auto panel = std::make_unique<FakePanel>(record);
            panel->setCue(std::move(cue));
            return panel;
        };
        return parts;
    }

    KivoSystemTranslation& make() {
        model = std::make_unique<KivoSystemTranslation>(parts());
        return *model;
    }

    // Runs the event loop until `done`, moving the fake clock on by `step` whenever the model waits on it
    // and nothing else is under way. False when `steps` moves did not get there.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds step = 100ms, int steps = 400) {
        for (int moved = 0;;) {
            if (!spinUntil([&] { return done() || idle(); }, 20s))
                return false;
            if (done())
                return true;
            if (moved++ == steps)
                return false;
            clock.advance(step);
            ++advances;
        }
    }

    // Nothing runs but timers of the fake clock: no request at the cloud, no realtime event on its way.
    bool idle() {
        realtime->drain();
        QCoreApplication::processEvents();
        return cloud.inFlight() == 0 && clock.pendingTimers() > 0;
    }

    // The watchdog sleeps on the fake clock and nothing else runs.
    bool watchdogWaiting() {
        return spinUntil([this] { return clock.pendingTimers() == 1 && cloud.inFlight() == 0; });
    }

    // Runs until the model stopped (or settled in another way) and nothing is left to do.
    bool stopped() {
        return settle([this] { return !model->active() && !model->connecting() && !model->stopping(); });
    }

    QTemporaryDir data;
    test::FakeCloud cloud;
    test::FakeLiveSessionService sessions{cloud};
    std::shared_ptr<test::LoopbackRealtime> realtime = std::make_shared<test::LoopbackRealtime>();
    async::FakeClock clock;
    std::shared_ptr<platform::CaptureBackend> backend;
    std::shared_ptr<api::KivoKeychain> keychain;
    std::shared_ptr<api::KivoAPI> api;
    std::optional<QString> currentUser;
    bool hasBalance = true;
    // When set, the next balance check waits until the test answers it through `heldBalance`.
    bool holdNextBalance = false;
    std::optional<QPromise<bool>> heldBalance;
    std::vector<std::int64_t> balanceChecks;
    std::vector<bool> benefitRefreshes;
    std::vector<std::shared_ptr<FakePanel::Record>> panels;
    std::unique_ptr<KivoSystemTranslation> model;
    int advances = 0;
};

// A result message of sentence `id` with a translation into `lang`.
inline std::string resultMessage(std::int64_t id, const std::string& original, const std::string& translation,
                                 const std::string& lang = "fr", std::int64_t begin = 1000, std::int64_t end = 2000) {
    nlohmann::json message = {
        {"header", {{"event", "result-generated"}}},
        {"payload",
         {{"output",
           {{"transcription", {{"sentence_id", id}, {"begin_time", begin}, {"end_time", end}, {"text", original}}},
            {"translations", nlohmann::json::array({{{"lang", lang}, {"sentence_id", id}, {"text", translation}}})}}}}}};
    return message.dump();
}

} // namespace kivo::live_audio::testing
