#pragma once

#include "app/platform/UpdatePackage.h"
#include "app/platform/Updater.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

class QNetworkReply;

namespace kivo::platform {

// Our updater: an HTTPS feed whose newest entry names a signed archive. The archive is downloaded into a
// private staging folder, checked (length, SHA-256, Ed25519 signature) and only then extracted beside the
// install folder and swapped with it.
class FeedUpdater : public QObject, public Updater {
    Q_OBJECT
public:
    struct Options {
        QUrl feedURL;
        QByteArray publicKey; // raw Ed25519; a setting, never built in
        std::int64_t currentBuild = 0;
        std::filesystem::path installFolder; // holds bin/kivo
        std::filesystem::path stagingRoot;   // private download folders go here
        std::optional<QSslConfiguration> tls;
        std::chrono::milliseconds timeout{30000};
        qsizetype maxFeedBytes = 256 * 1024;
        QSettings* settings = nullptr; // automatic checks, last check, the build being installed
        std::function<bool(const QString& program)> launch; // starts the new program detached
        std::function<void()> quit;
    };

    FeedUpdater(Options options, UpdaterDriver& driver, UpdaterDelegate& delegate, QObject* parent = nullptr);
    ~FeedUpdater() override;

    void start() override;
    void checkForUpdates() override { check(true); }
    bool canCheckForUpdates() const override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    void setObservers(std::function<void(bool)> canCheckChanged, std::function<void(bool)> automaticChecksChanged) override;

    void check(bool userInitiated);

private:
    void finishFeed(bool userInitiated);
    void startDownload();
    void finishDownload();
    void install();
    void fail(const UpdaterError& error, bool show = true);
    void cleanUp();
    void setRunning(bool running);
    bool feedAddressAllowed() const;

    Options options_;
    UpdaterDriver& driver_;
    UpdaterDelegate& delegate_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    QTimer daily_;
    bool running_ = false;
    std::function<void(bool)> canCheckChanged_;
    std::function<void(bool)> automaticChanged_;
    std::optional<FeedEntry> entry_;
    QByteArray feedBytes_;
    bool feedTooLarge_ = false;
    std::filesystem::path staging_;
    std::filesystem::path extracted_;
    int file_ = -1;
    std::uint64_t written_ = 0;
    bool overLong_ = false;
    bool writeFailed_ = false;
};

} // namespace kivo::platform
