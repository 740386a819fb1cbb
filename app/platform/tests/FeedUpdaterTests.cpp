/*
 * Runs the feed updater behind the update model from check to relaunch. A loopback HTTPS server
 * offers a signed feed and an archive, and the updater works on an install folder inside a
 * temporary directory. serve decides what the server answers, makeUpdates starts a model on it,
 * and spinUntil turns the event loop until the phase moves on. Launching and quitting are only
 * recorded, so the tests can then compare files, leftovers, texts and counts.
 */
#include "app/platform/AppUpdates.h"
#include "app/platform/FeedUpdater.h"
#include "kivo/test/LoopbackHttpsServer.h"
#include "kivo/test/TempDir.h"

#include "UpdateTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::sha256Hex;
using Phase = AppUpdates::Phase;
using Server = kivo::test::LoopbackHttpsServer;

// Builds a gzip-compressed tar from pairs of name and content by way of a temporary file. Names
// are stored as given, which lets a test make an entry such as ../escaped.
QByteArray tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
    kivo::test::TempDir dir("tar");
    const fs::path path = dir.path() / "a.tar.gz";
    {
        std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
        archive_write_set_format_pax_restricted(writer.get());
        archive_write_add_filter_gzip(writer.get());
        archive_write_open_filename(writer.get(), path.c_str());
        for (const auto& [name, content] : files) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0755);
            // The size is part of the header, so it has to be set before the header is written and
            // match the data that follows.
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
            archive_write_header(writer.get(), entry);
            archive_write_data(writer.get(), content.data(), content.size());
            archive_entry_free(entry);
        }
        // Completes the tar and the gzip stream on disk; reading the file before this would give a
        // cut-off archive.
        archive_write_close(writer.get());
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return QByteArray::fromStdString(s.str());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FeedUpdaterTest : public ::testing::Test {
protected:
    // Puts an old build in place for the updater to replace, and turns automatic checks off so
    // that a model makes only the checks a test asks for.
    void SetUp() override {
        fs::create_directories(dir.path() / "opt" / "kivo" / "bin");
        std::ofstream(dir.path() / "opt" / "kivo" / "bin" / "kivo") << "old build";
        settings = std::make_unique<QSettings>(QString::fromStdString(dir.file("settings.ini")), QSettings::IniFormat);
        settings->setValue("updates.automaticChecks", false);
    }

    // Serves the feed at /feed.json and `served` at /update.tar.gz; the feed announces `archive`.
    void serve(const QByteArray& archive, QByteArray served, std::int64_t build = 43, bool goodSignature = true) {
        UpdateAnnouncement a;
        a.build = build;
        a.displayVersion = "2.0";
        a.length = static_cast<std::uint64_t>(archive.size());
        a.sha256 = sha256Hex(archive);
        // Signed last, because the manifest is made from the fields filled in above.
        a.signature = key.sign(updateManifest(a));
        // Flipping one bit keeps the length and the base64 form intact, so the signature is well
        // formed but wrong.
        if (!goodSignature)
            a.signature[0] = static_cast<char>(a.signature[0] ^ 1);
        // Each arg call fills the lowest-numbered marker left, so the calls below have to keep the
        // order of the markers.
        const QByteArray feed = QStringLiteral(R"({"items": [{"build": %1, "version": "2.0",
            "informationURL": "https://kivo.example/releases/2.0",
            "archive": {"url": "%2", "length": %3, "sha256": "%4", "signature": "%5"}}]})")
                                    .arg(build)
                                    .arg(server.url("/update.tar.gz").toString())
                                    .arg(archive.size())
                                    .arg(QString::fromLatin1(a.sha256), QString::fromLatin1(a.signature.toBase64()))
                                    .toUtf8();
        // The replies are captured by value, since the handler is used long after this method's
        // locals are gone.
        server.setHandler([feed, served](const Server::Request& request) {
            if (request.target == "/feed.json")
                return Server::Reply::with(200, feed);
            if (request.target == "/update.tar.gz")
                return Server::Reply::with(200, served);
            return Server::Reply::with(404);
        });
    }

    // An empty address stands for the server's own feed. The callbacks capture the fixture, so the
    // returned model must not outlive it.
    std::unique_ptr<AppUpdates> makeUpdates(QUrl feedURL = {}) {
        if (feedURL.isEmpty())
            feedURL = server.url("/feed.json");
        auto updates = std::make_unique<AppUpdates>(
            AppUpdates::Configuration{"Restarting\u2026", "Busy.", "org.kivo.update"},
            [this, feedURL](UpdaterDriver& driver, UpdaterDelegate& delegate) {
                FeedUpdater::Options options;
                options.feedURL = feedURL;
                options.publicKey = key.publicKey();
                // One below the default build of serve, so the default feed offers an update,
                // while a feed with build 41 does not.
                options.currentBuild = 42;
                options.installFolder = dir.path() / "opt" / "kivo";
                options.stagingRoot = dir.path() / "staging";
                options.tls = server.clientConfiguration();
                options.settings = settings.get();
                options.launch = [this](const QString& program) {
                    launched.push_back(program);
                    return true;
                };
                options.quit = [this] { ++quits; };
                return std::make_unique<FeedUpdater>(options, driver, delegate);
            });
        // Connected before start so that no change is missed. The raw pointer stays good when the
        // unique_ptr is moved to the caller, and having the model as context ends the connection
        // with it.
        QObject::connect(updates.get(), &AppUpdates::changed, updates.get(), [this, raw = updates.get()] {
            if (raw->progress())
                progress.push_back(*raw->progress());
        });
        updates->start(true);
        return updates;
    }

    // Gives up after 60 seconds and returns false, so a hang becomes a failed assertion.
    bool spinUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    // A staging folder that was never made counts as empty too.
    bool stagingEmpty() const {
        const fs::path staging = dir.path() / "staging";
        return !fs::exists(staging) || fs::is_empty(staging);
    }
    // Only the install folder and the settings beside it: no extracted tree left over.
    bool nothingBesideInstall() const {
        for (const auto& entry : fs::directory_iterator(dir.path() / "opt"))
            if (entry.path().filename() != "kivo")
                return false;
        return true;
    }

    // Declared first and so destroyed last: QSettings may still write its file in this folder when
    // it is destroyed.
    kivo::test::TempDir dir{"feed"};
    Server server;
    SigningKey key;
    std::unique_ptr<QSettings> settings;
    std::vector<QString> launched;
    std::vector<double> progress;
    int quits = 0;
};

TEST_F(FeedUpdaterTest, AGoodUpdateDownloadsVerifiesExtractsSwapsAndRelaunches) {
    const QByteArray archive = tarOf({{"bin/kivo", "new build"}, {"share/kivo/info.ini", "x"}});
    serve(archive, archive);
    auto updates = makeUpdates();
    ASSERT_TRUE(updates->canCheck());
    updates->checkForUpdates();
    // The check runs on the event loop. Waiting for the phase to leave checking also covers a
    // failure, whose text the next assertion prints.
    ASSERT_TRUE(spinUntil([&] { return updates->phase() != Phase::checking; }));
    ASSERT_EQ(updates->phase(), Phase::available) << updates->status().toStdString();
    EXPECT_EQ(updates->availableVersion(), QString("2.0"));
    updates->install();
    // Waits for failed as well, so that an error shows its text at once instead of using up the
    // time limit.
    ASSERT_TRUE(spinUntil([&] { return updates->phase() == Phase::installing || updates->phase() == Phase::failed; }));
    ASSERT_EQ(updates->phase(), Phase::installing) << updates->status().toStdString();
    EXPECT_EQ(readFile(dir.path() / "opt" / "kivo" / "bin" / "kivo"), "new build");
    ASSERT_EQ(launched.size(), 1u);
    // The program is launched from its usual path, which by now holds the new build, and not from
    // the staging folder.
    EXPECT_EQ(launched[0].toStdString(), (dir.path() / "opt" / "kivo" / "bin" / "kivo").string());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(stagingEmpty());
    EXPECT_TRUE(nothingBesideInstall());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    // A step may reach 1.0, rise by at least half a percent, or fall, as when extraction starts
    // over after the download. A rise from 0.500 to 0.503 would fail.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_TRUE(progress[i] == 1.0 || progress[i] - progress[i - 1] >= 0.005 || progress[i] < progress[i - 1]);
    // A retry asks the program to quit a second time.
    updates->retryRelaunch();
    EXPECT_EQ(quits, 2);

    // The relaunched program reports the installation once.
    launched.clear();
    updates.reset();
    auto relaunched = std::make_unique<AppUpdates>(AppUpdates::Configuration{}, [this](UpdaterDriver& d, UpdaterDelegate& g) {
        FeedUpdater::Options options;
        options.feedURL = server.url("/feed.json");
        // Equals the build just installed, as the new program would report it. The shared settings
        // carry the record of the installation over from the first model.
        options.currentBuild = 43;
        options.settings = settings.get();
        return std::make_unique<FeedUpdater>(options, d, g);
    });
    relaunched->start(true);
    // The event loop is not turned after start, so the report has to arrive within start itself
    // and not through a check.
    EXPECT_EQ(relaunched->phase(), Phase::upToDate);
}

TEST_F(FeedUpdaterTest, EveryBadArchiveFailsWithItsTextAndLeavesTheInstallation) {
    const QByteArray good = tarOf({{"bin/kivo", "new build"}});
    const QByteArray escaping = tarOf({{"bin/kivo", "new build"}, {"../escaped", "x"}});
    struct Case {
        const char* name;
        QByteArray announced;
        QByteArray served;
        bool goodSignature;
        const char* text;
    };
    // Each case breaks one thing. The truncated and over-long downloads have a good signature but
    // 7 bytes too few or 4096 too many; the escaping archive is complete and correctly signed, so
    // only its ../escaped entry can fail it.
    const std::vector<Case> cases = {
        {"bad signature", good, good, false, "The update could not be verified."},
        {"truncated", good, good.left(good.size() - 7), true, "The update download was incomplete."},
        {"over-long", good, good + QByteArray(4096, 'x'), true, "The update download was incomplete."},
        {"escaping entry", escaping, escaping, true, "The update could not be verified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.announced, c.served, 43, c.goodSignature);
        // A new model for each case, but the same install folder: damage done by one case would
        // show in the next ones too.
        auto updates = makeUpdates();
        updates->install(); // checks, downloads and installs without prompts
        ASSERT_TRUE(spinUntil([&] { return updates->phase() == Phase::failed || updates->phase() == Phase::installing; }));
        EXPECT_EQ(updates->phase(), Phase::failed);
        EXPECT_EQ(updates->status().toStdString(), c.text);
        EXPECT_EQ(readFile(dir.path() / "opt" / "kivo" / "bin" / "kivo"), "old build");
        EXPECT_TRUE(stagingEmpty());
        EXPECT_TRUE(nothingBesideInstall());
        // Where ../escaped would land if the archive were unpacked in a folder directly under opt.
        EXPECT_FALSE(fs::exists(dir.path() / "opt" / "escaped"));
        EXPECT_TRUE(launched.empty());
    }
}

TEST_F(FeedUpdaterTest, OlderEntriesClosedPortsAndPlainHttpFeeds) {
    const QByteArray archive = tarOf({{"bin/kivo", "new build"}});
    // Build 41 is below the current build 42, so the entry is no update and the check ends as up
    // to date.
    serve(archive, archive, 41);
    {
        auto updates = makeUpdates();
        updates->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return updates->phase() != Phase::checking; }));
        EXPECT_EQ(updates->phase(), Phase::upToDate);
    }
    // A port nobody listens on.
    QTcpServer probe;
    // Listening makes the system pick a free port; once it is closed, a connection to it is
    // refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QUrl closed(QStringLiteral("https://127.0.0.1:%1/feed.json").arg(probe.serverPort()));
    probe.close();
    {
        auto updates = makeUpdates(closed);
        updates->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return updates->phase() != Phase::checking; }));
        EXPECT_EQ(updates->phase(), Phase::failed);
        EXPECT_EQ(updates->status(), "Could not reach the update server.");
    }
    {
        settings->setValue("updates.automaticChecks", true);
        // With no last check on record one is due at once, so this block needs no call to
        // checkForUpdates.
        settings->remove("updates.lastCheck");
        auto updates = makeUpdates(closed);
        // The recorded time shows that the scheduled check was made, and canCheck turning true
        // shows that it has ended.
        ASSERT_TRUE(spinUntil([&] { return settings->contains("updates.lastCheck") && updates->canCheck(); }));
        // Extra turns give a late error report the chance to arrive before the phase is read.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(updates->phase(), Phase::idle); // a failed scheduled check shows nothing
        settings->setValue("updates.automaticChecks", false);
    }
    {
        const int before = server.requestCount();
        auto updates = makeUpdates(QUrl("http://kivo.example/feed.json"));
        updates->checkForUpdates();
        // Read without turning the event loop: a plain http feed is refused within the call
        // itself, before any request is made.
        EXPECT_EQ(updates->phase(), Phase::failed);
        EXPECT_EQ(updates->status(), "Could not reach the update server.");
        EXPECT_EQ(server.requestCount(), before);
    }
}

} // namespace
} // namespace kivo::platform
