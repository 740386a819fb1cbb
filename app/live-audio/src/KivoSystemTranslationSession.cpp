/*
 * Carries one live translation of system audio from start to stop. start gives the run a new
 * generation_ and launches connect, which goes through connectSteps: balance check, audio capture,
 * server session, voice channel, messaging login, result subscription, server start, then audio.
 * After that watchSession asks the server for the session's status until the run ends. stopBody
 * replaces generation_, moves the handles out of the model and releases them, then cancels the
 * server session. Coroutines hold the model through a QPointer and compare generation_ after
 * waiting, so leftovers of an earlier run can be told from the present one.
 */
#include "app/live-audio/KivoSystemTranslation.h"

#include "RealtimeRelay.h"

#include <QCoreApplication>

#include "app/async/Awaits.h"
#include "app/async/Guards.h"
#include "app/async/Hops.h"
#include "app/live-audio/CapturedAudioPush.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/VoiceChannel.h"
#include "app/platform/SystemAudioCapture.h"

#include <app/api/KivoAPI.h>
#include <app/api/UserMessage.h>
#include <app/api/KivoEnvelope.h>
#include <app/api/KivoFailure.h>
#include <app/jobs/VideoLanguages.h>
#include <base/Cancellation.h>
#include <diagnostics/Diagnostics.h>

#include <chrono>

#define LIVE_AUDIO_SOURCE "Kivo/KivoSystemTranslation"

namespace kivo::live_audio {

namespace {

using diagnostics::DiagnosticCategory;

using namespace std::chrono_literals;

constexpr auto pollInterval = 100ms;
// 150 naps of 100 ms make a wait of about 15 seconds; connectSteps waits twice, and both waits
// count from zero.
constexpr int pollLimit = 150;
constexpr auto watchInterval = 10s;
constexpr auto cancelPause = 500ms;
// Three attempts have two pauses between them, so retrying adds about one second to the time of
// the requests themselves.
constexpr int cancelAttempts = 3;

const api::ApiPath sessionsPath("kivo/live-translation-sessions");

// Left without a token, the request is not tied to the caller's cancellation; creating and
// cancelling a session rely on that.
api::KivoAPI::RequestOptions post(std::optional<api::Json> body, base::CancellationToken token = {}) {
    api::KivoAPI::RequestOptions options;
    options.method = "POST";
    options.body = std::move(body);
    options.token = std::move(token);
    return options;
}

} // namespace


// ---------------------------------------------------------------------------------------------------------
// Start

void KivoSystemTranslation::start() {
    // A run that is still being torn down also blocks a new one, since its server session may not
    // be cancelled yet.
    if (active_ || connecting_ || stopping_)
        return;
    if (!canBeginWork())
        return;
    // A missing voice part passes this check and fails later in connectSteps as
    // configuration_missing.
    if (parts_.voice && !parts_.voice->isAvailable()) {
        // Trying again cannot help: no server session is opened and the text offers no retry.
        setError(QCoreApplication::translate("KivoSystemTranslation",
                                             "This version of Kivo has no live translation of system audio."));
        return;
    }
    setConnecting(true);
    setError(std::nullopt);
    cues_->clear();
    // Set before the task starts, because connect and its steps compare their own copy with this
    // member.
    generation_ = base::Uuid::random();
    const base::Uuid generation = generation_;
    operation_ = async::TaskHandle<void>::start(
        [this, generation](base::CancellationToken token) { return connect(generation, std::move(token)); });
}

QCoro::Task<void> KivoSystemTranslation::connect(base::Uuid generation, base::CancellationToken token) {
    QPointer<KivoSystemTranslation> self(this);
    // C++ forbids co_await inside a catch handler, so the exception is kept here and dealt with
    // after it.
    std::exception_ptr error;
    try {
        co_await connectSteps(generation, token);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error || !self || base::isCancellation(error))
        co_return;
    if (self->generation_ != generation)
        co_return; // a later start or stop owns the model now
    LUMORA_FAILURE(DiagnosticCategory::subtitles, "live_audio.start_failed", error, LIVE_AUDIO_SOURCE);
    self->setError(messageFor(error));
    co_await self->stop();
}

// Throws Cancelled when the task was cancelled or another start or stop has replaced generation_.
// It does not look at owner_, so it can run before the owner is recorded.
void KivoSystemTranslation::ensureGeneration(const base::Uuid& generation,
                                             const base::CancellationToken& token) const {
    token.throwIfCancelled();
    if (generation_ != generation)
        throw base::Cancelled();
}

// Adds two checks to ensureGeneration: the signed-in user must still be the one recorded in
// owner_, and a failure left by a callback is rethrown here. Before owner_ is set, a signed-in
// user would look like a change of user, hence the plain generation check after the balance check.
void KivoSystemTranslation::ensureCurrent(const base::Uuid& generation, const base::CancellationToken& token) const {
    ensureGeneration(generation, token);
    const std::optional<QString> user = parts_.account.userID ? parts_.account.userID() : std::nullopt;
    if (owner_ != user)
        throw base::Cancelled();
    if (failure_)
        std::rethrow_exception(failure_);
}

// Polls ready, asking once before the first nap, so a flag that is already set costs no delay.
// ensureCurrent runs before ready, which makes a stored failure win over a set flag. After the
// 150th nap it throws without asking ready again.
QCoro::Task<void> KivoSystemTranslation::waitUntil(base::Uuid generation, base::CancellationToken token,
                                                   std::function<bool()> ready) {
    QPointer<KivoSystemTranslation> self(this);
    async::Clock& timer = clock();
    for (int naps = 0;;) {
        if (!self)
            throw base::Cancelled();
        self->ensureCurrent(generation, token);
        if (ready())
            co_return;
        co_await async::sleep(timer, pollInterval, token);
        if (++naps == pollLimit)
            throw api::KivoFailure("request_failed", 0);
    }
}

QCoro::Task<MacLiveSession> KivoSystemTranslation::createSession(base::Uuid generation) {
    api::Json body = api::Json::object();
    body["idempotency_key"] = idempotencyKey(generation).toStdString();
    body["source_language"] = source_.toStdString();
    body["target_language"] = target_.toStdString();
    // Not cancellable: the reply carries the id that must be cancelled when the start was abandoned.
    auto options = post(std::move(body));
    // The local pointer keeps the client alive while the request is pending, even if the model
    // goes away.
    const std::shared_ptr<api::KivoAPI> client = apiClient();
    MacLiveSession session = co_await client->request<MacLiveSession>(sessionsPath, std::move(options));
    co_return session;
}

// Stores the handles in the model as soon as they exist, so stopBody can release what a failed or
// abandoned start has already opened. After an await the model is reached through alive or a check
// of self, since it may have been destroyed meanwhile.
QCoro::Task<void> KivoSystemTranslation::connectSteps(base::Uuid generation, base::CancellationToken token) {
    QPointer<KivoSystemTranslation> self(this);
    const auto alive = [&self]() -> KivoSystemTranslation& {
        if (!self)
            throw base::Cancelled();
        return *self;
    };

    // 1. Admission.
    bool admitted = false;
    // Without a checkBalance function admitted stays false and the start is refused.
    if (parts_.account.checkBalance) {
        auto check = parts_.account.checkBalance(1);
        admitted = co_await std::move(check);
    }
    // A start abandoned during the check must not take the owner or the capture of a later one.
    alive().ensureGeneration(generation, token);
    const std::optional<QString> user = parts_.account.userID ? parts_.account.userID() : std::nullopt;
    // canBeginWork is asked again because its answer may have changed during the balance check.
    if (!admitted || !canBeginWork() || !user)
        throw api::KivoFailure("kivo_access_unavailable", 0);

    // 2-3. Owner and capture.
    owner_ = user;
    const auto unavailable = [] { return std::make_exception_ptr(platform::SystemAudioCaptureError()); };
    std::shared_ptr<platform::SystemAudioCapture> capture =
        parts_.makeCapture ? std::shared_ptr<platform::SystemAudioCapture>(parts_.makeCapture(unavailable))
                           : std::make_shared<platform::SystemAudioCapture>(unavailable);
    // Kept in the model before prepare runs, so a stop during that wait finds the capture and
    // tears it down.
    capture_ = capture;
    co_await capture->prepare();
    alive().ensureCurrent(generation, token);

    // 5. The server session.
    const std::optional<QString> owner = owner_;
    // Owner and client are copied before the await: a stop meanwhile clears owner_, and the
    // abandoned session still has to be cancelled under that user.
    const std::shared_ptr<api::KivoAPI> client = apiClient();
    MacLiveSession created = co_await createSession(generation);
    if (!self || self->generation_ != generation || token.isCancelled()) {
        // Abandoned meanwhile: nobody else knows this session, so cancel it here, silently.
        auto cancel = async::TaskHandle<void>::start([self, client, id = created.id, owner] {
            return cancelServerSession(self, client, id, owner.value_or(QString()));
        });
        co_await cancel.finished();
        throw base::Cancelled();
    }
    // From here on stopBody finds the session and sends its cancel request.
    session_ = created;

    // 6. Voice channel.
    if (!parts_.voice)
        throw api::KivoFailure("configuration_missing", 0);
    VoiceChannel channel;
    try {
        setUpAndJoin(*parts_.voice, created, relay_, channel);
    } catch (...) {
        // setUpAndJoin may have filled part of the channel before throwing; storing it lets the
        // stop that follows tear it down.
        engine_ = channel.engine;
        track_ = channel.track;
        throw;
    }
    engine_ = channel.engine;
    track_ = channel.track;

    // 7. Messaging client.
    if (!parts_.messaging)
        throw api::KivoFailure("configuration_missing", 0);
    std::exception_ptr clientError;
    auto rtm = parts_.messaging->makeClient({created.agoraAppId, created.rtmUserId}, relay_, clientError);
    if (!rtm) {
        // A null client comes with its own error or with none; the second case gets the general
        // failure.
        if (clientError)
            std::rethrow_exception(clientError);
        throw api::KivoFailure("request_failed", 0);
    }
    rtm_ = rtm;

    // 8-9. Login, then both confirmations. Each step's answer comes back on the GUI thread and counts only
    // for this start: a failure, or its flag set.
    const std::shared_ptr<RealtimeRelay> relay = relay_;
    // Builds the callback for one flag, given as a pointer to member, so login and subscription
    // share the same handling. A failure is put in failure_, and the waitUntil in progress
    // rethrows it at its next poll, up to about 100 ms later.
    auto confirms = [relay, generation](bool KivoSystemTranslation::*flag) {
        return [relay, generation, flag](std::optional<platform::RealtimeErrorInfo> error) {
            relay->post([generation, flag, failed = error.has_value()](KivoSystemTranslation& model) {
                if (model.generation_ != generation)
                    return;
                if (failed)
                    model.failure_ = std::make_exception_ptr(api::KivoFailure("request_failed", 0));
                else
                    model.*flag = true;
            });
        };
    };
    rtm->loginByToken(created.rtmToken, confirms(&KivoSystemTranslation::loggedIn_));
    // Joining and logging in overlap, so one wait covers both in whichever order they finish. The
    // lambda may use this, because waitUntil checks that the model still exists before it calls
    // ready.
    co_await waitUntil(generation, token, [this] { return joined_ && loggedIn_; });

    // 10-11. Result channel.
    rtm->subscribe(created.rtmChannel, confirms(&KivoSystemTranslation::subscribed_));
    // The subscription is confirmed before the server is told to start, so early results already
    // have a listener.
    co_await waitUntil(generation, token, [this] { return subscribed_; });

    // 12-13. Server start.
    auto startOptions = post(api::Json::object(), token);
    // Unlike the creation request, this one carries the token: session_ already holds the id, so
    // giving up here loses nothing that stopBody needs.
    co_await client->request<api::EmptyResponse>(sessionsPath / std::string_view(created.id) / "start",
                                                 std::move(startOptions));
    alive().ensureCurrent(generation, token);

    // 14-15. Audio.
    installCaptureHandlers(generation);
    // The PCM and failure handlers are installed before this call, so the first chunk already has
    // a receiver.
    co_await capture->start();
    alive().ensureCurrent(generation, token);

    // 16-17. Running.
    setConnecting(false);
    setActive(true);
    watchdog_ = async::TaskHandle<void>::start([self, generation, created](base::CancellationToken watch) {
        return watchSession(self, generation, created, std::move(watch));
    });
}

// The PCM handler owns its CapturedAudioPush and does not touch the model. A capture failure goes
// through the relay instead and is dropped there if generation_ has changed by the time it runs.
void KivoSystemTranslation::installCaptureHandlers(base::Uuid generation) {
    auto push = std::make_shared<CapturedAudioPush>(engine_, track_, CapturedAudioPush::uptimeMs());
    capture_->setOnPCM([push](QByteArray chunk) {
        push->push(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    });
    const std::shared_ptr<RealtimeRelay> relay = relay_;
    capture_->setOnFailure([relay, generation](std::exception_ptr error) {
        relay->post([generation, error](KivoSystemTranslation& model) {
            if (model.generation_ != generation)
                return;
            model.setError(messageFor(error));
            model.stopInBackground();
        });
    });
}

// ---------------------------------------------------------------------------------------------------------
// Watchdog

QCoro::Task<void> KivoSystemTranslation::watchSession(QPointer<KivoSystemTranslation> model, base::Uuid generation,
                                                      MacLiveSession session, base::CancellationToken token) {
    if (!model)
        co_return;
    async::Clock& timer = model->clock();
    const std::shared_ptr<api::KivoAPI> client = model->apiClient();
    try {
        while (!token.isCancelled()) {
            // Sleeping first puts the first status request about 10 seconds after the run began.
            co_await async::sleep(timer, watchInterval, token);
            // Checked between the nap and the request, so a run that ended during the nap is not
            // asked about.
            if (!model || model->generation_ != generation)
                co_return;
            api::KivoAPI::RequestOptions options;
            options.token = token;
            const Status status =
                co_await client->request<Status>(sessionsPath / std::string_view(session.id), std::move(options));
            if (!model)
                co_return;
            if (status.isTerminal()) {
                // A terminal status without an error code stops the run and sets no message.
                if (status.errorCode)
                    model->setError(api::KivoFailure(*status.errorCode, 0).userMessage());
                co_await model->stop();
                co_return;
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (base::isCancellation(error) || !model)
            co_return;
        // The handler stands outside the loop, so a single failed status request ends the run; it
        // is not repeated.
        model->setError(messageFor(error));
        // Through its own task: stop cancels this one.
        model->stopInBackground();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Stop

void KivoSystemTranslation::stopInBackground() {
    // A callback's stop: a detached task that the model's own cancellations do not reach.
    [](QPointer<KivoSystemTranslation> model) -> QCoro::Task<void> {
        if (model)
            co_await model->stop();
    }(this);
}

// The floating subtitles close even when a stop is already running; such a second call then
// returns at once and does not wait for the first to finish.
QCoro::Task<void> KivoSystemTranslation::stop() {
    closeFloatingSubtitles();
    if (stopping_)
        co_return;
    co_await stopBody();
}

// Everything up to the first await happens in one go: stopping_ refuses new starts, the new
// generation_ turns away old callbacks, and the model has given up its handles before the teardown
// begins.
QCoro::Task<void> KivoSystemTranslation::stopBody() {
    QPointer<KivoSystemTranslation> self(this);
    setStopping(true);
    generation_ = base::Uuid::random();
    operation_.cancel();
    operation_ = {};
    watchdog_.cancel();
    watchdog_ = {};
    setActive(false);
    setConnecting(false);

    const std::shared_ptr<platform::SystemAudioCapture> capture = std::move(capture_);
    const std::shared_ptr<platform::RealtimeVoiceEngine> engine = std::move(engine_);
    const std::shared_ptr<platform::RealtimeMessagingClient> rtm = std::move(rtm_);
    const std::optional<MacLiveSession> session = std::move(session_);
    const std::optional<QString> owner = std::move(owner_);
    const int track = track_;
    capture_.reset();
    engine_.reset();
    rtm_.reset();
    // A moved-from std::optional still holds a value, so without the resets session_ and owner_
    // would look set to the next stop.
    session_.reset();
    owner_.reset();
    track_ = -1;
    joined_ = false;
    loggedIn_ = false;
    subscribed_ = false;
    failure_ = nullptr;

    const std::shared_ptr<platform::RealtimeVoice> voice = parts_.voice;
    // Taken before the teardown wait, after which the model may no longer exist.
    const std::shared_ptr<api::KivoAPI> client = session && owner ? apiClient() : nullptr;
    VoiceChannel channel{engine, track};
    co_await tearDown(voice, capture, channel);

    // The empty callback drops the logout result, so the rest of the stop does not depend on it.
    if (rtm)
        rtm->logout([](std::optional<platform::RealtimeErrorInfo>) {});

    if (session && owner) {
        // Its own task, so the cancel request survives a cancelled caller.
        auto cancel = async::TaskHandle<void>::start([self, client, id = session->id, who = *owner] {
            return cancelServerSession(self, client, id, who);
        });
        co_await cancel.finished();
    }
    // Cleared last: until the teardown and the cancel attempts are over, start keeps refusing.
    if (self)
        self->setStopping(false);
}

QCoro::Task<void> KivoSystemTranslation::cancelServerSession(QPointer<KivoSystemTranslation> model,
                                                             std::shared_ptr<api::KivoAPI> client, std::string sessionID,
                                                             QString owner) {
    if (!model)
        co_return;
    async::Clock& timer = model->clock();
    // Copied while the model is known to exist, so the steps after the awaits can work without it.
    const Account account = model->parts_.account;
    std::function<QCoro::Task<std::optional<QString>>()> storedUser = model->parts_.storedUser;
    bool cancelled = false;
    // A failed attempt is logged and followed by a pause, except after the third, when no further
    // attempt would come.
    for (int attempt = 1; attempt <= cancelAttempts && !cancelled; ++attempt) {
        try {
            auto options = post(api::Json::object());
            co_await client->request<api::EmptyResponse>(sessionsPath / std::string_view(sessionID) / "cancel",
                                                         std::move(options));
            cancelled = true;
        } catch (...) {
            LUMORA_FAILURE(DiagnosticCategory::subtitles, "live_audio.cancel_failed", std::current_exception(),
                           LIVE_AUDIO_SOURCE);
        }
        if (!cancelled && attempt < cancelAttempts) {
            try {
                co_await async::sleep(timer, cancelPause);
            } catch (...) {
                // An interrupted pause still leads to the next attempt.
            }
        }
    }
    // The benefits are refreshed after a confirmed cancel; when all three attempts fail, the log
    // is the only trace.
    if (!cancelled)
        co_return;
    // A storedUser function, when given, replaces the keychain lookup.
    std::optional<QString> stored;
    if (storedUser) {
        auto read = storedUser();
        stored = co_await std::move(read);
    } else {
        // A missing keychain or empty credentials leave stored without a value, and the refresh
        // below is then skipped.
        const std::shared_ptr<api::KivoKeychain> keychain = client->keychain();
        auto load = [keychain]() -> std::optional<QString> {
            const auto credentials = keychain ? keychain->load() : std::nullopt;
            if (!credentials)
                return std::nullopt;
            return credentials->userIdentifier;
        };
        stored = co_await async::onPool(std::move(load));
    }
    // If another user has signed in since the session was opened, the names differ and no refresh
    // is made for the newcomer.
    if (stored && *stored == owner && account.refreshBenefits) {
        auto refresh = account.refreshBenefits(false);
        co_await std::move(refresh);
    }
}

QCoro::Task<void> KivoSystemTranslation::reset() {
    QPointer<KivoSystemTranslation> self(this);
    co_await stop();
    if (!self)
        co_return;
    // Unlike stop, which leaves the cues and the error text in place, reset clears both and puts
    // the languages back to their defaults.
    cues_->clear();
    setError(std::nullopt);
    setSource(QStringLiteral("auto"));
    setTarget(defaultTarget());
}

} // namespace kivo::live_audio
