// The real `kivo` executable over a private secret store, library and API endpoint: what a signed-in user
// sees at startup, read from the state lines the program writes with KIVO_DUMP_STATE set.
#include "TestSupport.h"

#include "app/api/Credentials.h"
#include "app/api/KivoKeychain.h"
#include "app/library/LocalProject.h"
#include "app/library/MediaLibrary.h"
#include "app/session/LibsecretBackend.h"
#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/FakeAccountService.h"
#include "kivo/test/FakeCloud.h"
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

// A private home for one run of the program: its data, cache, configuration and runtime folders.
struct Home {
    std::filesystem::path root;
    std::filesystem::path data;

    explicit Home(const std::filesystem::path& at) : root(at), data(at / "data") {
        for (const auto& folder : {root / "home", data, root / "cache", root / "config", root / "run"})
            makePrivateFolder(folder);
    }
};

// The keychain where and as the app reads the signed-in user.
kivo::api::KivoKeychain keychainOf(const Home& home) {
    const auto data = home.data;
    auto backend = std::make_shared<kivo::session::LibsecretBackend>([data] {
        const auto folder = data / "Kivo" / "KivoSession";
        makePrivateFolder(folder);
        return folder;
    });
    return kivo::api::KivoKeychain(kivo::api::KivoKeychain::Parts{backend, data / "Kivo"});
}

void storeCredentials(const Home& home, const kivo::api::Credentials& credentials) {
    auto keychain = keychainOf(home);
    keychain.save(credentials);
    ASSERT_TRUE(keychain.load().has_value());
    ASSERT_EQ(keychain.load()->userIdentifier, credentials.userIdentifier);
}

// Credentials as the app stores them for a sign-in the cloud issued.
kivo::api::Credentials credentialsOf(const kivo::test::FakeCloud::Tokens& tokens) {
    kivo::api::Credentials credentials;
    credentials.accessToken = QString::fromStdString(tokens.accessToken);
    credentials.refreshToken = QString::fromStdString(tokens.refreshToken);
    credentials.expiresAt = QString::fromStdString(tokens.expiresAt);
    credentials.refreshExpiresAt = QString::fromStdString(tokens.refreshExpiresAt);
    credentials.userIdentifier = QString::fromStdString(tokens.userIdentifier);
    credentials.generation = base::Uuid::random();
    credentials.loginID = credentials.generation;
    return credentials;
}

// A file of the certificates to trust, for SSL_CERT_FILE.
std::string trustFileFor(const Home& home, const kivo::test::FakeCloud& cloud) {
    const auto bundle = home.root / "cloud-ca.pem";
    std::ofstream(bundle, std::ios::binary) << cloud.certificate().certificatePem.toStdString();
    return bundle.string();
}

// Projects of `user`, made through the library itself in the app's default place.
void makeProjects(const Home& home, const std::string& user, const std::set<std::string>& names) {
    kivo::library::MediaLibrary library(home.data / "Kivo" / "EditorProjects");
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

// The program in a tree of its own, so that share/kivo/info.ini beside it names the endpoint `apiURL`.
std::filesystem::path installKivo(const Home& home, const std::string& apiURL) {
    const auto install = home.root / "install";
    std::filesystem::create_directories(install / "bin");
    std::filesystem::create_directories(install / "share" / "kivo");
    std::filesystem::copy_file(KIVO_EXECUTABLE, install / "bin" / "kivo");
    std::ofstream info(install / "share" / "kivo" / "info.ini");
    info << "KivoAPIURL=" << apiURL << "\n";
    return install / "bin" / "kivo";
}

kivo::test::BackgroundProcess::Options kivoOptions(const Home& home, const std::filesystem::path& program,
                                                   const std::string& busAddress) {
    kivo::test::BackgroundProcess::Options options;
    options.arguments = {program.string()};
    options.captureOutput = true;
    options.errorLog = home.root / "kivo-stderr.log";
    options.environment = {
        {"HOME", (home.root / "home").string()},
        {"XDG_DATA_HOME", home.data.string()},
        {"XDG_CACHE_HOME", (home.root / "cache").string()},
        {"XDG_CONFIG_HOME", (home.root / "config").string()},
        {"XDG_RUNTIME_DIR", (home.root / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"KIVO_DUMP_STATE", "1"},
    };
    return options;
}

// Follows the state lines of a running program.
struct StateReader {
    kivo::test::BackgroundProcess& app;
    Snapshot latest;
    int maxAlerts = 0;
    int ticks = 0;
    std::vector<std::string> answers; // to click commands

    // Reads state lines until `done` holds at a tick, the program ends or the time is up.
    bool readUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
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
            } else if (line->rfind("clicked ", 0) == 0 || line->rfind("not-clickable ", 0) == 0) {
                answers.push_back(*line);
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
    }

    // Presses the button named `name` once it is shown and enabled; false when it never is.
    bool click(const std::string& name) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            answers.clear();
            app.writeInput("click " + name + "\n");
            if (!readUntil([&] { return !answers.empty(); }, std::chrono::seconds(30)))
                return false;
            if (answers.front() == "clicked " + name)
                return true;
            const int until = ticks + 1; // not shown yet: try again on the next tick
            if (!readUntil([&] { return ticks >= until; }, std::chrono::seconds(30)))
                return false;
        }
        return false;
    }

    bool shows(const std::string& text) const { return latest.state.find(text) != std::string::npos; }

    bool showsLibraryWith(const std::set<std::string>& names) const {
        return latest.state.find(" page=split ") != std::string::npos &&
               latest.state.find(" detail=library:home ") != std::string::npos &&
               std::set<std::string>(latest.rows.begin(), latest.rows.end()) == names;
    }
};

} // namespace

TEST(KivoExecutable, ASignedInUserSeesTheStoredProjectsWithoutARepeatedAlert) {
    auto& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::test::TempDir dir("kivo-e2e");
    const Home home(dir.path());
    const std::string user = "e2e-user";

    kivo::api::Credentials credentials;
    credentials.accessToken = "access-token";
    credentials.refreshToken = "refresh-token";
    credentials.expiresAt = "2099-01-01T00:00:00Z";
    credentials.refreshExpiresAt = "2099-01-01T00:00:00Z";
    credentials.userIdentifier = QString::fromStdString(user);
    credentials.generation = base::Uuid::random();
    credentials.loginID = credentials.generation;
    ASSERT_NO_FATAL_FAILURE(storeCredentials(home, credentials));
    const std::set<std::string> names = {"Harbour at dawn", "Interview take two"};
    ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));

    const quint16 port = refusingPort();
    ASSERT_NE(port, 0);
    const auto program = installKivo(home, "http://127.0.0.1:" + std::to_string(port) + "/v1");
    kivo::test::BackgroundProcess app(kivoOptions(home, program, secrets.busAddress()));
    StateReader reader{app};

    const bool listed = reader.readUntil([&] { return reader.showsLibraryWith(names); }, std::chrono::seconds(60));
    ASSERT_TRUE(listed) << "last state: " << reader.latest.state;
    EXPECT_EQ(reader.latest.rows.size(), names.size());

    // Watch on for fifty more of the program's 100 ms ticks: the account check and the refused endpoint
    // may report a problem once, never again and again.
    const int until = reader.ticks + 50;
    ASSERT_TRUE(reader.readUntil([&] { return reader.ticks >= until; }, std::chrono::seconds(60)))
        << "last state: " << reader.latest.state;
    EXPECT_LE(reader.maxAlerts, 1) << "last state: " << reader.latest.state;
    EXPECT_TRUE(reader.showsLibraryWith(names)) << "last state: " << reader.latest.state;

    app.stop();
}

// The same start over the fake cloud on TLS: the stored sign-in shows the library, and the account's
// refresh reaches the cloud with the stored token. The cloud's certificate is trusted only through
// SSL_CERT_FILE; without it the program must not reach the cloud at all.
TEST(KivoExecutable, AStoredSignInRefreshesTheAccountOverTheCloudItTrusts) {
    struct Case {
        const char* name;
        bool trustCloud;
    };
    for (const Case& c : {Case{"trusted through SSL_CERT_FILE", true}, Case{"certificate not trusted", false}}) {
        SCOPED_TRACE(c.name);
        auto& secrets = kivo::test::PrivateSecretService::processWide();
        kivo::test::FakeCloud cloud;
        kivo::test::FakeAccountService accounts(cloud);
        const std::string user = "7B1D6E2A-3C4F-4E5A-8B9C-0D1E2F3A4B5C";
        accounts.setBenefits(user, R"({"is_pro":true,"available_ms":5400000,"reserved_ms":0,"consumed_ms":0})");
        accounts.setUserInfo(user, R"({"levelEndTime":4102444800})");

        kivo::test::TempDir dir("kivo-e2e-cloud");
        const Home home(dir.path());
        ASSERT_NO_FATAL_FAILURE(storeCredentials(home, credentialsOf(cloud.signIn(user))));
        const std::set<std::string> names = {"Quay at noon"};
        ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));

        const auto program = installKivo(home, cloud.baseURL().toString().toStdString());
        auto options = kivoOptions(home, program, secrets.busAddress());
        if (c.trustCloud)
            options.environment["SSL_CERT_FILE"] = trustFileFor(home, cloud);
        kivo::test::BackgroundProcess app(options);
        StateReader reader{app};

        // Requests to `path` that carried a token the cloud accepted as the user's.
        const auto signedRequestsTo = [&](const char* path) {
            int count = 0;
            for (const auto& request : cloud.requestsTo(QString::fromLatin1(path)))
                count += cloud.userOf(request) == user ? 1 : 0;
            return count;
        };

        const bool listed = reader.readUntil([&] { return reader.showsLibraryWith(names); }, std::chrono::seconds(60));
        ASSERT_TRUE(listed) << "last state: " << reader.latest.state;

        if (c.trustCloud) {
            const bool refreshed = reader.readUntil(
                [&] { return signedRequestsTo("kivo/benefits") > 0 && signedRequestsTo("users/info") > 0; },
                std::chrono::seconds(60));
            EXPECT_TRUE(refreshed) << "requests received: " << cloud.requests().size()
                                   << "; last state: " << reader.latest.state;
            EXPECT_EQ(cloud.refreshCount(), 0) << "the stored access token was still fresh";
        } else {
            // Thirty ticks after the library shows, the account check has long been tried.
            const int until = reader.ticks + 30;
            ASSERT_TRUE(reader.readUntil([&] { return reader.ticks >= until; }, std::chrono::seconds(60)));
            EXPECT_TRUE(cloud.requests().empty()) << "a request passed an untrusted certificate";
        }
        EXPECT_TRUE(reader.showsLibraryWith(names)) << "last state: " << reader.latest.state;
        app.stop();
    }
}

// Signing out through the running program: the account page's sign-out, confirmed, brings the sign-in page
// back, clears the stored sign-in and revokes the session at the cloud.
TEST(KivoExecutable, SigningOutOnTheAccountPageReturnsToSignInAndRevokesTheSession) {
    auto& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::test::FakeCloud cloud;
    kivo::test::FakeAccountService accounts(cloud);
    const std::string user = "3A9F0C1E-5B2D-4C6A-9E8F-7D1B2C3A4E5F";
    kivo::test::TempDir dir("kivo-e2e-sign-out");
    const Home home(dir.path());
    const auto tokens = cloud.signIn(user);
    ASSERT_NO_FATAL_FAILURE(storeCredentials(home, credentialsOf(tokens)));
    const std::set<std::string> names = {"Ferry crossing"};
    ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));

    auto options = kivoOptions(home, installKivo(home, cloud.baseURL().toString().toStdString()), secrets.busAddress());
    options.environment["SSL_CERT_FILE"] = trustFileFor(home, cloud);
    options.standardInput = "";
    options.keepInputOpen = true;
    kivo::test::BackgroundProcess app(options);
    StateReader reader{app};
    ASSERT_TRUE(reader.readUntil([&] { return reader.showsLibraryWith(names); }, std::chrono::seconds(60)))
        << "last state: " << reader.latest.state;

    for (const char* button : {"sidebar.account", "account.management", "account.signOut", "account.signOutDialog.confirm"})
        ASSERT_TRUE(reader.click(button)) << button << "; last state: " << reader.latest.state;

    EXPECT_TRUE(reader.readUntil([&] { return reader.shows(" page=page.signIn "); }, std::chrono::seconds(60)))
        << "last state: " << reader.latest.state;
    EXPECT_TRUE(reader.readUntil([&] { return cloud.revokedSessions().count(tokens.session) == 1; },
                                 std::chrono::seconds(60)))
        << "requests to sign-out routes: " << cloud.requests().size();
    EXPECT_FALSE(keychainOf(home).load().has_value());
    app.stop();
}
