#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/platform/AppUpdates.h"
#include "app/shell/Services.h"

#include <memory>

namespace kivo::app {

// The platform's self-update model behind the shell's update interface: every value and action is the
// platform model's; the shell's busy and reveal hooks are asked at the moment the platform model asks.
class PlatformUpdates final : public shell::AppUpdates {
    Q_OBJECT

public:
    PlatformUpdates(const Configuration& configuration, platform::UpdaterFactory makeUpdater, QObject* parent = nullptr);
    ~PlatformUpdates() override;

    platform::AppUpdates& platformUpdates() const { return *updates_; }

    void start(bool enabled) override { updates_->start(enabled); }
    Phase phase() const override;
    bool installing() const override { return updates_->installing(); }
    bool canCheck() const override { return updates_->canCheck(); }
    bool automaticallyChecks() const override { return updates_->automaticallyChecks(); }
    std::optional<double> progress() const override { return updates_->progress(); }
    bool needsAttention() const override { return updates_->needsAttention(); }
    bool canCancel() const override { return updates_->canCancel(); }
    bool canInstall() const override { return updates_->canInstall(); }
    QString status() const override { return updates_->status(); }
    QString actionTitle() const override { return updates_->actionTitle(); }

    void checkForUpdates() override { updates_->checkForUpdates(); }
    void install() override { updates_->install(); }
    void cancel() override { updates_->cancel(); }
    void setAutomaticChecks(bool enabled) override { updates_->setAutomaticChecks(enabled); }

private:
    std::unique_ptr<platform::AppUpdates> updates_;
};

// The feed updater of this installation: the feed address and its Ed25519 key come from the installation's
// info file ("KivoUpdateFeedURL", "KivoUpdatePublicKey" in base64); without both, checks are unavailable.
platform::UpdaterFactory feedUpdaterFactory();

} // namespace kivo::app
