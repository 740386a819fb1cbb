/*
 * Holds the published state of a live translation session and manages its floating subtitle panel
 * and export. State changes pass through setters that emit signals, and a change in the cue list
 * sends the newest cue to the open panel. Collaborators come in through Parts, with defaults for
 * several that are left empty. Panel ownership sits in floatingPanel_, and the code that closes a
 * panel empties that field before signalling.
 */
#include "app/live-audio/KivoSystemTranslation.h"

#include "RealtimeRelay.h"

#include <QCoreApplication>

#include "app/async/Guards.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/VoiceChannel.h"
#include "app/platform/SystemAudioCapture.h"

#include <app/api/KivoAPI.h>
#include <app/api/UserMessage.h>
#include <app/api/KivoFailure.h>
#include <app/jobs/VideoLanguages.h>
#include <base/Cancellation.h>

namespace kivo::live_audio {

KivoSystemTranslation::KivoSystemTranslation(Parts parts, QObject* parent)
    : shell::KivoSystemTranslation(parent),
      parts_(std::move(parts)),
      relay_(std::make_shared<RealtimeRelay>(this)),
      cues_(std::make_unique<LiveCueList>()),
      generation_(base::Uuid::random()) {
    target_ = defaultTarget();
    QObject::connect(cues_.get(), &LiveCueList::cuesChanged, this, [this] { cuesReplaced(); });
}

// The relay holds a plain pointer to this object, so it is detached before anything else is torn
// down. The panel's close callback is cleared before close() because its QPointer is still set at
// this point and would let the callback into a half-destroyed object.
KivoSystemTranslation::~KivoSystemTranslation() {
    relay_->detach();
    operation_.cancel();
    watchdog_.cancel();
    if (floatingPanel_) {
        floatingPanel_->setOnClose({});
        floatingPanel_->close();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Published state

void KivoSystemTranslation::setActive(bool value) {
    if (active_ == value)
        return;
    active_ = value;
    emit changed();
}

void KivoSystemTranslation::setConnecting(bool value) {
    if (connecting_ == value)
        return;
    connecting_ = value;
    emit changed();
}

void KivoSystemTranslation::setStopping(bool value) {
    if (stopping_ == value)
        return;
    stopping_ = value;
    emit changed();
}

void KivoSystemTranslation::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    emit errorChanged();
    emit changed();
}

void KivoSystemTranslation::setFloatingPresented(bool value) {
    if (isFloatingPresented_ == value)
        return;
    isFloatingPresented_ = value;
    emit floatingPresentedChanged(value);
    emit changed();
}

void KivoSystemTranslation::setSource(QString code) {
    if (source_ == code)
        return;
    source_ = std::move(code);
    emit changed();
}

void KivoSystemTranslation::setTarget(QString code) {
    if (target_ == code)
        return;
    target_ = std::move(code);
    emit changed();
}

void KivoSystemTranslation::cuesReplaced() {
    if (floatingPanel_)
        floatingPanel_->setCue(cues_->last());
}

QString KivoSystemTranslation::defaultTarget() const {
    return parts_.defaultTarget ? parts_.defaultTarget() : jobs::VideoLanguages::defaultTarget();
}

async::Clock& KivoSystemTranslation::clock() const { return parts_.clock ? *parts_.clock : async::Clock::steady(); }

// The shared client is fetched on first use and kept in parts_, so later calls return the same one
// and an injected client is never replaced.
std::shared_ptr<api::KivoAPI> KivoSystemTranslation::apiClient() {
    if (!parts_.api)
        parts_.api = api::KivoAPI::shared();
    return parts_.api;
}

QString KivoSystemTranslation::idempotencyKey(const base::Uuid& generation) {
    return QString::fromStdString(generation.toString());
}

// Returns nullopt for a cancellation, meaning there is nothing to tell the user. The pointer must
// not be null, as std::rethrow_exception requires an exception.
std::optional<QString> KivoSystemTranslation::messageFor(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return std::nullopt;
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const platform::SystemAudioCaptureError& failure) {
        return failure.localizedDescription();
    } catch (...) {
    }
    return api::userMessage(error);
}

// ---------------------------------------------------------------------------------------------------------
// Floating window

void KivoSystemTranslation::toggleFloatingSubtitles() {
    if (isFloatingPresented_) {
        closeFloatingSubtitles();
        return;
    }
    // Stopping blocks opening a panel but not closing one, which is handled above.
    if (stopping_ || !parts_.makePanel)
        return;
    std::unique_ptr<FloatingSubtitlePanel> panel = parts_.makePanel(cues_->last());
    if (!panel)
        return;
    // Used just to compare identity: a late close from an earlier panel must not release the one
    // now open.
    FloatingSubtitlePanel* raw = panel.get();
    QPointer<KivoSystemTranslation> self(this);
    panel->setOnClose([self, raw] {
        if (!self || self->floatingPanel_.get() != raw)
            return;
        // The window closed itself: only let go of it (the view layer defers the window's deletion).
        std::unique_ptr<FloatingSubtitlePanel> closed = std::move(self->floatingPanel_);
        // The local variable keeps the panel alive until listeners have run, while they already
        // find floatingPanel_ empty.
        self->setFloatingPresented(false);
    });
    floatingPanel_ = std::move(panel);
    setFloatingPresented(true);
    floatingPanel_->keepOnScreen();
    floatingPanel_->present();
}

void KivoSystemTranslation::closeFloatingSubtitles() {
    std::unique_ptr<FloatingSubtitlePanel> panel = std::move(floatingPanel_);
    setFloatingPresented(false);
    if (panel) {
        // The state is already updated here, so the callback is removed to keep close() from
        // reporting the same closing again.
        panel->setOnClose({});
        panel->close();
    }
}

void KivoSystemTranslation::exportSubtitles() {
    const SaveChooser chooser = parts_.saveChooser ? parts_.saveChooser : fileDialogSaveChooser();
    QPointer<KivoSystemTranslation> self(this);
    // The cues are read when the callback runs, not when the export is requested. If this object
    // is gone by then, the list is empty and an error is dropped.
    exportLiveSubtitles(
        chooser, this, [self] { return self ? self->cues_->all() : std::vector<media::SubtitleCue>{}; },
        [self](const QString& error) {
            if (self)
                self->setError(error);
        });
}

} // namespace kivo::live_audio
