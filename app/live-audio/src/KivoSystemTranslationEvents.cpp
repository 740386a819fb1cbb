/*
 * Turns reports from the voice engine and the messaging client into changes of the running
 * translation: a flag set, a cue stored, or the run ended. A report counts when the serial it
 * carries matches the engine or client now held; stopping clears both handles, so late reports
 * from an earlier run fall through. Result texts go from onMessage through parsing to
 * handleMessage, which hands them to the cue list and stops the run on a failure or a finish.
 */
#include "app/live-audio/KivoSystemTranslation.h"

#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/VoiceChannel.h"

#include <app/api/KivoFailure.h>

#include <exception>
#include <optional>
#include <string>

namespace kivo::live_audio {

// ---------------------------------------------------------------------------------------------------------
// Realtime callbacks, on the main thread

void KivoSystemTranslation::onJoined(std::uint64_t engine, const std::string& channel) {
    if (!engine_ || engine_->serial() != engine || !session_ || session_->channelName != channel)
        return;
    // connectSteps polls this flag together with loggedIn_ before it subscribes to the result
    // channel.
    joined_ = true;
}

void KivoSystemTranslation::onEngineError(std::uint64_t engine) {
    if (!engine_ || engine_->serial() != engine)
        return;
    failure_ = std::make_exception_ptr(api::KivoFailure("request_failed", 0));
    endWithRequestFailure();
}

// A lost link or engine ends the run with the generic request failure shown.
void KivoSystemTranslation::endWithRequestFailure() {
    // Stopping leaves the error text alone, so it stays visible after the run has ended.
    setError(api::KivoFailure("request_failed", 0).userMessage());
    stopInBackground();
}

void KivoSystemTranslation::onConnectionChanged(std::uint64_t engine, int state) {
    if (state != 1 && state != 5)
        return;
    if (!engine_ || engine_->serial() != engine)
        return;
    endWithRequestFailure();
}

void KivoSystemTranslation::onLinkState(std::uint64_t client, int state) {
    if (state != 4 && state != 5)
        return;
    if (!rtm_ || rtm_->serial() != client)
        return;
    endWithRequestFailure();
}

void KivoSystemTranslation::onMessage(std::uint64_t client, const std::string& channel, const std::string& text) {
    if (!rtm_ || rtm_->serial() != client || !session_ || session_->rtmChannel != channel)
        return;
    const std::optional<nlohmann::json> message = parseResultMessage(text);
    if (message)
        handleMessage(*message);
}

void KivoSystemTranslation::handleMessage(const nlohmann::json& message) {
    // The namespace qualifier is needed: a plain handleMessage would find this member and not the
    // free function.
    const LiveMessageOutcome outcome = live_audio::handleMessage(message, target_.toStdString(), *cues_);
    switch (outcome.kind) {
    case LiveMessageOutcome::Kind::failed:
        setError(api::KivoFailure(outcome.errorCode, 0).userMessage());
        stopInBackground();
        break;
    case LiveMessageOutcome::Kind::finished:
        stopInBackground();
        break;
    case LiveMessageOutcome::Kind::ignored:
    case LiveMessageOutcome::Kind::applied:
        break;
    }
}

} // namespace kivo::live_audio
