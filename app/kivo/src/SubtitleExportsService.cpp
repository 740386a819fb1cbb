/*
 * Passes owner switches from the shell's exports slot to the export module as UTF-8, keeping no
 * owner (nullopt) distinct from an empty string.
 */
#include "SubtitleExportsService.h"

namespace kivo::app {

SubtitleExportsService::SubtitleExportsService(library::MediaLibrary& library, QObject* parent)
    : shell::SubtitleExports(parent), exports_(std::make_unique<exports::SubtitleExports>(library)) {}

QCoro::Task<void> SubtitleExportsService::setOwner(std::optional<QString> owner) {
    std::optional<std::string> account;
    if (owner)
        account = owner->toStdString();
    co_await exports_->setOwner(std::move(account));
}

} // namespace kivo::app
