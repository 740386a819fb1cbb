// The real `kivo` executable over a private secret store, library and API endpoint: what a signed-in user
// sees at startup, read from the state lines the program writes with KIVO_DUMP_STATE set.
#include "TestSupport.h"

#include "app/api/Credentials.h"
#include "app/api/KivoKeychain.h"
#include "app/library/LocalProject.h"
#include "app/library/MediaLibrary.h"
#include "app/session/LibsecretBackend.h"
#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

template <typename T>
void runToEnd(QCoro::Task<T>&& task) {
    auto outcome = observe(std::move(task));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(60)));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// A loopback port with nothing listening on it: bound once to learn a free number, then released.
quint16 refusingPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// One "state ..." line and the "row ..." lines that follow it.
struct Snapshot {
    std::string state;
    std::vector<std::string> rows;
    int alerts = -1; // times the alert was shown so far
};

int fieldOf(const std::string& state, const std::string& key) {
    const auto at = state.find(" " + key + "=");
    if (at == std::string::npos)
        return -1;
    return std::stoi(state.substr(at + key.size() + 2));
}

} // namespace

TEST(KivoExecutable, ASignedInUserSeesTheStoredProjectsWithoutARepeatedAlert) {
    auto& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::test::TempDir dir("kivo-e2e");
    const auto root = dir.path();
    const auto data = root / "data";
    for (const auto& folder : {root / "home", data, root / "cache", root / "config", root / "run"})
        makePrivateFolder(folder);
    const std::string user = "e2e-user";

    // The signed-in user, stored where and how the app reads it.
    {
        auto backend = std::make_shared<kivo::session::LibsecretBackend>([data] {
            const auto folder = data / "Kivo" / "KivoSession";
            makePrivateFolder(folder);
            return folder;
        });
        kivo::api::KivoKeychain keychain(kivo::api::KivoKeychain::Parts{backend, data / "Kivo"});
        kivo::api::Credentials credentials;
        credentials.accessToken = "access-token";
        credentials.refreshToken = "refresh-token";
        credentials.expiresAt = "2099-01-01T00:00:00Z";
        credentials.refreshExpiresAt = "2099-01-01T00:00:00Z";
        credentials.userIdentifier = QString::fromStdString(user);
        credentials.generation = base::Uuid::random();
        credentials.loginID = credentials.generation;
        keychain.save(credentials);
        ASSERT_TRUE(keychain.load().has_value());
        ASSERT_EQ(keychain.load()->userIdentifier, QString::fromStdString(user));
    }

    // Two projects of that user, made through the library itself in the app's default place.
    const std::set<std::string> names = {"Harbour at dawn", "Interview take two"};
    {
        kivo::library::MediaLibrary library(data / "Kivo" / "EditorProjects");
        runToEnd(library.load(user));
        for (const auto& name : names) {
            auto record = kivo::library::LocalProject::initial("de");
            record.owner = user;
            record.name = name;
            record.videoFilename = "original.mp4";
            record.fingerprint = std::string(64, 'a');
            record.durationMs = 60'000;
            record.audioStreamIndex = 1;
            runToEnd(library.createStore(record));
        }
        ASSERT_EQ(library.projects().size(), names.size());
    }

    // The program in a tree of its own, so that share/kivo/info.ini beside it names a refusing endpoint.
    const quint16 port = refusingPort();
    ASSERT_NE(port, 0);
    const auto install = root / "install";
    std::filesystem::create_directories(install / "bin");
    std::filesystem::create_directories(install / "share" / "kivo");
    std::filesystem::copy_file(KIVO_EXECUTABLE, install / "bin" / "kivo");
    {
        std::ofstream info(install / "share" / "kivo" / "info.ini");
        info << "KivoAPIURL=http://127.0.0.1:" << port << "/v1\n";
    }

    kivo::test::BackgroundProcess::Options options;
    options.arguments = {(install / "bin" / "kivo").string()};
    options.captureOutput = true;
    options.errorLog = root / "kivo-stderr.log";
    options.environment = {
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", data.string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", secrets.busAddress()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"KIVO_DUMP_STATE", "1"},
    };
    kivo::test::BackgroundProcess app(options);

    // Reads state lines until `done` holds for the latest one, the program ends or the time is up.
    Snapshot latest;
    int maxAlerts = 0;
    int ticks = 0;
    const auto readUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Snapshot building;
        bool inState = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = app.readLine();
            if (!line)
                return false; // the program ended
            if (line->rfind("state ", 0) == 0) {
                building = Snapshot{*line, {}, fieldOf(*line, "alerts")};
                inState = true;
            } else if (line->rfind("row ", 0) == 0 && inState) {
                building.rows.push_back(line->substr(4));
            } else if (*line == "tick") {
                ++ticks;
                if (inState) {
                    latest = building;
                    inState = false;
                    maxAlerts = std::max(maxAlerts, latest.alerts);
                }
                if (done())
                    return true;
            }
        }
        return false;
    };

    const auto listsBoth = [&] {
        return latest.state.find(" page=split ") != std::string::npos &&
               latest.state.find(" detail=library:home ") != std::string::npos &&
               std::set<std::string>(latest.rows.begin(), latest.rows.end()) == names;
    };
    const bool listed = readUntil(listsBoth, std::chrono::seconds(60));
    const std::string seen = latest.state;
    ASSERT_TRUE(listed) << "last state: " << seen;
    EXPECT_EQ(latest.rows.size(), names.size());

    // Watch on for fifty more of the program's 100 ms ticks: the account check and the refused endpoint
    // may report a problem once, never again and again.
    const int until = ticks + 50;
    ASSERT_TRUE(readUntil([&] { return ticks >= until; }, std::chrono::seconds(60))) << "last state: " << latest.state;
    EXPECT_LE(maxAlerts, 1) << "last state: " << latest.state;
    EXPECT_TRUE(listsBoth()) << "last state: " << latest.state;

    app.stop();
}
