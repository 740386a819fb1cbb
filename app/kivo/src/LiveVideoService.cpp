/*
 * Fills the shell's live translation slot by forwarding to a controller it owns, and re-emits the
 * controller's activeChanged as its own signal so shell listeners hear it.
 */
#include "LiveVideoService.h"

namespace kivo::app {

LiveVideoService::LiveVideoService(std::unique_ptr<live::LiveVideoTranslation> controller, QObject* parent)
    : shell::LiveVideoTranslation(parent), controller_(std::move(controller)) {
    connect(controller_.get(), &live::LiveVideoTranslation::activeChanged, this,
            &shell::LiveVideoTranslation::activeChanged);
}

LiveVideoService::~LiveVideoService() = default;

bool LiveVideoService::active() const { return controller_->active(); }

void LiveVideoService::stop() { controller_->stop(); }

} // namespace kivo::app
