#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/library/MediaLibrary.h"
#include "app/shell/Services.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::library {
class LibraryDiskStore;
class VideoLibraryState;
} // namespace kivo::library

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

// The library module's media library as the app model uses it.
class MediaLibraryService final : public ProjectLibrary {
    Q_OBJECT

public:
    // The application's library over `root` (the library's default root when none is given): its disk
    // store, and the list state the pages show, made here so the service holds it by its own type.
    explicit MediaLibraryService(std::optional<std::filesystem::path> root = std::nullopt, QObject* parent = nullptr);
    // The disk store over `root`, opening its database, and the read ahead of the last account's projects
    // (library::MediaLibrary::beginReadAhead): what the service begins with, begun by a program that starts
    // before it makes its services.
    struct Start {
        std::shared_ptr<library::LibraryDiskStore> disk;
        std::shared_ptr<library::MediaLibrary::ReadAhead> ahead;
    };
    static Start begin(std::optional<std::filesystem::path> root = std::nullopt);
    explicit MediaLibraryService(Start start, QObject* parent = nullptr);
    ~MediaLibraryService() override;

    library::MediaLibrary& mediaLibrary() const { return *library_; }

    LibraryCatalog& catalog() override { return *catalog_; }
    QCoro::Task<void> load(std::optional<QString> owner) override;
    QCoro::Task<base::Uuid> importVideo(QString path) override;
    QCoro::Task<void> refreshFromEditor(base::Uuid id) override;
    QCoro::Task<bool> deleteProject(base::Uuid id) override;
    bool hasUploadingProject() const override;
    QCoro::Task<void> close(base::CancellationToken token) override;
    std::optional<QString> error() const override;
    void setError(std::optional<QString> text) override;

private:
    std::shared_ptr<library::VideoLibraryState> state_;
    std::unique_ptr<library::MediaLibrary> library_;
    std::unique_ptr<VideoLibraryCatalog> catalog_;
};

} // namespace kivo::shell
