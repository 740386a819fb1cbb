#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/shell/Services.h"

#include <memory>
#include <vector>

namespace kivo::library {
class VideoLibraryState;
}

namespace kivo::shell {

// The library module's list state as the library pages read it.
class VideoLibraryCatalog final : public LibraryCatalog {
    Q_OBJECT

public:
    explicit VideoLibraryCatalog(library::VideoLibraryState& state, QObject* parent = nullptr);

    const std::vector<LibraryRow>& rows() const override { return rows_; }
    QCoro::Task<std::optional<QImage>> thumbnail(QString videoPath, base::CancellationToken token) override;

private:
    void reload();

    library::VideoLibraryState& state_;
    std::vector<LibraryRow> rows_;
};

} // namespace kivo::shell
