#pragma once

#include "app/shell/Services.h"

#include <app/live-video/LiveVideoTranslation.h>

#include <memory>

namespace kivo::app {

// The live video controller in the app model's slot: its `active` for the busy checks and its stop().
class LiveVideoService final : public shell::LiveVideoTranslation {
    Q_OBJECT

public:
    explicit LiveVideoService(std::unique_ptr<live::LiveVideoTranslation> controller, QObject* parent = nullptr);
    ~LiveVideoService() override;

    bool active() const override;
    void stop() override;

    live::LiveVideoTranslation& controller() const { return *controller_; }

private:
    std::unique_ptr<live::LiveVideoTranslation> controller_;
};

} // namespace kivo::app
