#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/TaskHandle.h"
#include "app/shell/Services.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <optional>

namespace kivo::shell {

// The thumbnails of one list: a picture is requested the first time its row is painted, and a request
// still running is cancelled once its row has left the visible part of the list.
class ThumbnailRequests : public QObject {
    Q_OBJECT

public:
    explicit ThumbnailRequests(LibraryCatalog& catalog, QObject* parent = nullptr);

    // The loaded picture (a null image when the video gives none); none while it is not loaded, in which
    // case it is requested unless a request already runs.
    std::optional<QImage> want(const QString& videoPath);
    // Cancels the running requests of paths not in `visible`.
    void retainRunning(const QSet<QString>& visible);
    // Forgets the pictures of paths no longer listed.
    void forgetExcept(const QSet<QString>& listed);

    bool isRunning(const QString& videoPath) const { return running_.contains(videoPath); }

signals:
    void loaded(const QString& videoPath);

private:
    LibraryCatalog& catalog_;
    QHash<QString, QImage> images_;
    std::map<QString, async::TaskHandle<>> running_;
};

} // namespace kivo::shell
