#include "app/shell/ThumbnailRequests.h"

#include "base/Error.h"

#include <QPointer>

namespace kivo::shell {

ThumbnailRequests::ThumbnailRequests(LibraryCatalog& catalog, QObject* parent) : QObject(parent), catalog_(catalog) {}

std::optional<QImage> ThumbnailRequests::want(const QString& videoPath) {
    if (auto hit = images_.constFind(videoPath); hit != images_.constEnd())
        return *hit;
    if (running_.contains(videoPath))
        return std::nullopt;
    QPointer<ThumbnailRequests> self(this);
    LibraryCatalog* catalog = &catalog_;
    auto handle = async::TaskHandle<>::start(
        [self, catalog, videoPath](base::CancellationToken token) -> QCoro::Task<void> {
            std::optional<QImage> image;
            try {
                image = co_await catalog->thumbnail(videoPath, token);
            } catch (const base::Cancelled&) {
                co_return; // the row left the screen; it asks again when it comes back
            } catch (const std::exception&) {
                // An unreadable video keeps its placeholder.
            }
            if (!self || token.isCancelled())
                co_return;
            self->images_.insert(videoPath, image.value_or(QImage()));
            emit self->loaded(videoPath);
            // Dropping our own handle only marks the finishing task as cancelled.
            self->running_.erase(videoPath);
        });
    running_.emplace(videoPath, std::move(handle));
    return std::nullopt;
}

void ThumbnailRequests::retainRunning(const QSet<QString>& visible) {
    for (auto it = running_.begin(); it != running_.end();) {
        if (visible.contains(it->first))
            ++it;
        else
            it = running_.erase(it); // the handle's destruction cancels the request
    }
}

void ThumbnailRequests::forgetExcept(const QSet<QString>& listed) {
    for (auto it = images_.begin(); it != images_.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = images_.erase(it);
    }
}

} // namespace kivo::shell
