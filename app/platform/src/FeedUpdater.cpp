/*
 * Checks an update feed, downloads the archive it announces, verifies and extracts it, and swaps
 * it in for the install folder, with the network steps driven by the Qt event loop. check() leads
 * to finishFeed(), an install choice to startDownload() and finishDownload(), and a second choice
 * to install(). Feed and archive requests share `reply_` and `running_`, so one runs at a time,
 * and a cancel is an abort of that reply. Files wait in two temporary folders, `staging_` and
 * `extracted_`, which cleanUp() removes.
 */
#include "app/platform/FeedUpdater.h"

#include "app/session/TlsTrust.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto automaticKey = "updates.automaticChecks";
constexpr auto lastCheckKey = "updates.lastCheck";
// Holds the build number that install() has just put in place. The next process compares it with
// its own build in start().
constexpr auto installingKey = "updates.installingBuild";

UpdaterError unreachableError() { return UpdaterError("update_unreachable", "Could not reach the update server."); }

bool isLoopback(const QUrl& url) {
    const QHostAddress address(url.host());
    return url.host() == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
}

// Plain http only for a server on this machine.
bool addressAllowed(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == QLatin1String("https") || (url.scheme() == QLatin1String("http") && isLoopback(url));
}

} // namespace

FeedUpdater::FeedUpdater(Options options, UpdaterDriver& driver, UpdaterDelegate& delegate, QObject* parent)
    : QObject(parent), options_(std::move(options)), driver_(driver), delegate_(delegate) {
    daily_.setInterval(std::chrono::hours(24));
    connect(&daily_, &QTimer::timeout, this, [this] {
        // The setting is read at each tick, so switching automatic checks off or on needs no
        // change to the timer.
        if (automaticallyChecksForUpdates())
            check(false);
    });
}

FeedUpdater::~FeedUpdater() {
    // Aborting emits finished() before abort() returns, so the reply's handler runs here, while
    // the members it uses still exist. cleanUp() then removes what is left on disk.
    if (reply_)
        reply_->abort();
    cleanUp();
}

// Reports a finished installation, starts the daily timer and runs an overdue check. A missing
// installing key reads as 0, so a current build of 0 must not count as just installed. A last
// check 25 hours ago leads to a new one from the event loop; one 23 hours ago leaves it to the
// timer, which first fires 24 hours from now.
void FeedUpdater::start() {
    // The process started by an installation reports it once.
    if (options_.settings && options_.settings->value(installingKey).toLongLong() == options_.currentBuild &&
        options_.currentBuild > 0) {
        options_.settings->remove(installingKey);
        driver_.showUpdateInstalledAndRelaunched(true, [] {});
    }
    daily_.start();
    if (automaticallyChecksForUpdates()) {
        const auto last = options_.settings ? options_.settings->value(lastCheckKey).toDateTime() : QDateTime();
        if (!last.isValid() || last.secsTo(QDateTime::currentDateTimeUtc()) >= 24 * 3600)
            QTimer::singleShot(0, this, [this] { check(false); });
    }
}

bool FeedUpdater::feedAddressAllowed() const { return addressAllowed(options_.feedURL); }

bool FeedUpdater::canCheckForUpdates() const { return !options_.feedURL.isEmpty() && !running_; }

// Automatic checks are on until the user turns them off, but off altogether without a settings
// store, where neither the choice nor the last check could be kept.
bool FeedUpdater::automaticallyChecksForUpdates() const {
    return options_.settings ? options_.settings->value(automaticKey, true).toBool() : false;
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on) {
    if (options_.settings)
        options_.settings->setValue(automaticKey, on);
    if (automaticChanged_)
        automaticChanged_(on);
}

void FeedUpdater::setObservers(std::function<void(bool)> canCheckChanged, std::function<void(bool)> automaticChanged) {
    canCheckChanged_ = std::move(canCheckChanged);
    automaticChanged_ = std::move(automaticChanged);
}

// Tells the observer about real changes only. The flag is set first, because canCheckForUpdates()
// reads it.
void FeedUpdater::setRunning(bool running) {
    if (running_ == running)
        return;
    running_ = running;
    if (canCheckChanged_)
        canCheckChanged_(canCheckForUpdates());
}

void FeedUpdater::check(bool userInitiated) {
    if (running_ || options_.feedURL.isEmpty())
        return;
    try {
        // The delegate refuses a check by throwing. The user sees the reason only after asking for
        // the check; a scheduled one ends silently.
        delegate_.mayPerformUpdateCheck();
    } catch (const UpdaterError& error) {
        if (userInitiated)
            driver_.showUpdaterError(error, [] {});
        return;
    }
    if (!feedAddressAllowed()) {
        if (userInitiated)
            driver_.showUpdaterError(unreachableError(), [] {});
        return;
    }
    setRunning(true);
    // Recorded when the check begins, whatever its outcome, so restarting after a failed check
    // does not repeat it within 24 hours.
    if (options_.settings)
        options_.settings->setValue(lastCheckKey, QDateTime::currentDateTimeUtc());
    QNetworkRequest request(options_.feedURL);
    request.setTransferTimeout(static_cast<int>(options_.timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (options_.tls)
        request.setSslConfiguration(*options_.tls);
    feedBytes_.clear();
    feedTooLarge_ = false;
    session::trustCertificateFileFromEnvironment();
    reply_ = network_.get(request);
    if (userInitiated)
        driver_.showUserInitiatedUpdateCheck([this] {
            if (reply_)
                reply_->abort();
        });
    connect(reply_, &QNetworkReply::readyRead, this, [this] {
        feedBytes_ += reply_->readAll();
        if (feedBytes_.size() > options_.maxFeedBytes) {
            // Set before the abort, because finishFeed() runs inside abort() and needs the flag to
            // tell an oversized feed from a cancel. `reply_` is null once abort() returns, so
            // nothing after it may use the reply.
            feedTooLarge_ = true;
            reply_->abort();
        }
    });
    connect(reply_, &QNetworkReply::finished, this, [this, userInitiated] { finishFeed(userInitiated); });
}

void FeedUpdater::finishFeed(bool userInitiated) {
    QNetworkReply* reply = reply_;
    // Cleared before the driver is called: a cancel callback the driver still holds then finds no
    // reply and does nothing. The reply itself is deleted later, since its own signal is still
    // running.
    reply_ = nullptr;
    reply->deleteLater();
    setRunning(false);
    const bool cancelled = reply->error() == QNetworkReply::OperationCanceledError && !feedTooLarge_;
    if (cancelled && userInitiated)
        return; // the user cancelled the check
    std::optional<FeedEntry> newest;
    try {
        if (feedTooLarge_)
            throw feedUnreadableError();
        if (reply->error() != QNetworkReply::NoError ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            throw unreachableError();
        // Bytes that no readyRead handler has taken are still in the reply. They are added without
        // a size check here, so the parser receives the limit as well.
        feedBytes_ += reply->readAll();
        newest = parseUpdateFeed(feedBytes_, options_.maxFeedBytes);
    } catch (const UpdaterError& error) {
        if (userInitiated) // a failed scheduled check shows nothing
            driver_.showUpdaterError(error, [] {});
        return;
    }
    if (!newest || newest->announcement.build <= options_.currentBuild) {
        if (!userInitiated)
            return;
        // Reason 2 means the feed is behind this build, reason 1 that it is level or has no entry.
        // With current build 120, a feed at 118 gives 2; a feed at 120 or an empty one gives 1.
        const int reason = newest && newest->announcement.build < options_.currentBuild ? 2 : 1;
        driver_.showUpdateNotFound(UpdaterError("no_update", "You're up to date", reason), [] {});
        return;
    }
    entry_ = newest;
    // A folder that a system package owns is not ours to replace: the entry then only shows its page.
    const bool informationOnly = newest->informationOnly() || !installFolderReplaceable(options_.installFolder);
    driver_.showUpdateFound(newest->announcement.displayVersion, informationOnly, newest->informationURL, userInitiated,
                            [this, informationOnly](UpdateChoice choice) {
                                // The download starts from the event loop, after the driver's
                                // choice callback has returned. Choosing install on an entry that
                                // is for information only does nothing.
                                if (choice == UpdateChoice::install && !informationOnly)
                                    QTimer::singleShot(0, this, [this] { startDownload(); });
                            });
}

void FeedUpdater::startDownload() {
    if (!entry_ || running_)
        return;
    cleanUp();
    std::error_code ignored;
    fs::create_directories(options_.stagingRoot, ignored);
    // mkdtemp() replaces the six X characters in this string in place, so after the call it holds
    // the path of the new folder.
    std::string pattern = (options_.stagingRoot / "kivo-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) // 0700
        return fail(updateIncompleteError());
    staging_ = pattern;
    // The file must be new: O_EXCL refuses an existing name and O_NOFOLLOW a symbolic link. Mode
    // 0600 keeps other users out.
    file_ = ::open((staging_ / "update.archive").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file_ < 0)
        return fail(updateIncompleteError());
    written_ = 0;
    overLong_ = false;
    writeFailed_ = false;
    setRunning(true);
    QNetworkRequest request(entry_->archiveURL);
    request.setTransferTimeout(static_cast<int>(options_.timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (options_.tls)
        request.setSslConfiguration(*options_.tls);
    session::trustCertificateFileFromEnvironment();
    reply_ = network_.get(request);
    driver_.showDownloadInitiated([this] {
        if (reply_)
            reply_->abort();
    });
    driver_.showDownloadDidReceiveExpectedContentLength(entry_->announcement.length);
    connect(reply_, &QNetworkReply::readyRead, this, [this] {
        const QByteArray chunk = reply_->readAll();
        // Never past the announced length.
        if (written_ + static_cast<std::uint64_t>(chunk.size()) > entry_->announcement.length) {
            // With 1000 bytes announced and 900 written, a chunk of 200 is dropped whole. The flag
            // comes before the abort, which runs finishDownload() at once and would otherwise be
            // taken for a user's cancel.
            overLong_ = true;
            reply_->abort();
            return;
        }
        // A short write counts as a failure too; the rest of the chunk is not retried.
        if (::write(file_, chunk.constData(), static_cast<size_t>(chunk.size())) != chunk.size()) {
            writeFailed_ = true;
            reply_->abort();
            return;
        }
        written_ += static_cast<std::uint64_t>(chunk.size());
        driver_.showDownloadDidReceiveData(static_cast<std::uint64_t>(chunk.size()));
    });
    connect(reply_, &QNetworkReply::finished, this, [this] { finishDownload(); });
}

void FeedUpdater::finishDownload() {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->deleteLater();
    ::close(file_);
    file_ = -1;
    setRunning(false);
    if (reply->error() == QNetworkReply::OperationCanceledError && !overLong_ && !writeFailed_) {
        cleanUp();
        driver_.dismissUpdateInstallation();
        return;
    }
    if (overLong_ || writeFailed_)
        return fail(updateIncompleteError());
    // An error before the first byte reads as an unreachable server. After some bytes the length
    // decides: 600 of 1000 is an incomplete update.
    if (reply->error() != QNetworkReply::NoError && written_ == 0)
        return fail(unreachableError());
    if (written_ != entry_->announcement.length)
        return fail(updateIncompleteError());
    try {
        // The archive is checked against the announcement and the public key before anything is
        // unpacked from it.
        verifyUpdateArchive(staging_ / "update.archive", entry_->announcement, options_.publicKey);
        driver_.showDownloadDidStartExtractingUpdate();
        // The new folder is made beside the install folder, normally on the same file system,
        // where a folder can be moved by a rename instead of a copy.
        std::string pattern = (options_.installFolder.parent_path() / ".kivo-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw updateNotInstalledError();
        fs::remove(pattern); // extraction makes it again and refuses one that exists
        // Stored before extraction starts, so that cleanUp() also removes a half-extracted tree
        // when extraction throws.
        extracted_ = pattern;
        extractUpdateArchive(staging_ / "update.archive", extracted_);
        driver_.showExtractionReceivedProgress(1.0);
    } catch (const UpdaterError& error) {
        return fail(error);
    }
    driver_.showReadyToInstallAndRelaunch([this](UpdateChoice choice) {
        if (choice != UpdateChoice::install) {
            cleanUp();
            return;
        }
        // If the delegate answers true, the installation waits until it calls the function it was
        // given. The extracted folder stays on disk until then.
        if (!delegate_.shouldPostponeRelaunch([this] { install(); }))
            install();
    });
}

void FeedUpdater::install() {
    try {
        swapInstallFolder(options_.installFolder, extracted_);
    } catch (const UpdaterError& error) {
        return fail(error);
    }
    // Forgotten before cleanUp(), which then removes the staging folder alone.
    extracted_.clear();
    if (options_.settings) {
        options_.settings->setValue(installingKey, static_cast<qlonglong>(entry_->announcement.build));
        // Written out before the launch, because the new process looks for this key in start().
        options_.settings->sync();
    }
    cleanUp();
    const QString program = QString::fromStdString((options_.installFolder / "bin" / "kivo").string());
    if (options_.launch)
        options_.launch(program);
    driver_.showInstallingUpdate(false, [this] {
        if (options_.quit)
            options_.quit();
    });
    if (options_.quit)
        options_.quit();
}

// Ends a failed download or installation. It closes the archive file if one is open (-1 means
// none), removes both temporary folders and clears the running flag before the driver hears of the
// error, so the driver may start a new check from there.
void FeedUpdater::fail(const UpdaterError& error, bool show) {
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    cleanUp();
    setRunning(false);
    if (show)
        driver_.showUpdaterError(error, [] {});
}

// Can be called at any stage and repeatedly: an empty path means there is nothing to remove.
// Removal errors are ignored.
void FeedUpdater::cleanUp() {
    std::error_code ignored;
    if (!staging_.empty())
        fs::remove_all(staging_, ignored);
    staging_.clear();
    if (!extracted_.empty())
        fs::remove_all(extracted_, ignored);
    extracted_.clear();
}

} // namespace kivo::platform
