// The real `kivo` executable over a private secret store, library and API endpoint: what a signed-in user
// sees at startup, read from the state lines the program writes with KIVO_DUMP_STATE set.
#include "KivoProcess.h"

#include "kivo/test/FakeAccountService.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace kivo::e2e;

// A loopback port with nothing listening on it: bound once to learn a free number, then released.
quint16 refusingPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A stored sign-in of `user` that no start-up in these tests outlives, so none asks the cloud to refresh it.
kivo::api::Credentials longLivedCredentials(const std::string& user) {
    kivo::api::Credentials credentials;
    credentials.accessToken = "access-token";
    credentials.refreshToken = "refresh-token";
    credentials.expiresAt = "2099-01-01T00:00:00Z";
    credentials.refreshExpiresAt = "2099-01-01T00:00:00Z";
    credentials.userIdentifier = QString::fromStdString(user);
    credentials.generation = base::Uuid::random();
    credentials.loginID = credentials.generation;
    return credentials;
}

} // namespace

TEST(KivoExecutable, ASignedInUserSeesTheStoredProjectsWithoutARepeatedAlert) {
    auto& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::test::TempDir dir("kivo-e2e");
    const Home home(dir.path());
    const std::string user = "e2e-user";

    ASSERT_NO_FATAL_FAILURE(storeCredentials(home, longLivedCredentials(user)));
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

// One process per library: while the running program cannot answer (busy, here stopped), a second launch
// neither starts on the same library nor sweeps what the first is writing there (an import whose folder has
// no store yet); it says so and ends.
TEST(KivoExecutable, ASecondLaunchLeavesTheRunningProgramsLibraryAlone) {
    auto& secrets = kivo::test::PrivateSecretService::processWide();
    kivo::test::TempDir dir("kivo-e2e-library");
    const Home home(dir.path());
    const std::string user = "e2e-library-user";
    ASSERT_NO_FATAL_FAILURE(storeCredentials(home, longLivedCredentials(user)));
    const std::set<std::string> names = {"Harbour at dawn"};
    ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));
    const quint16 port = refusingPort();
    ASSERT_NE(port, 0);
    const auto program = installKivo(home, "http://127.0.0.1:" + std::to_string(port) + "/v1");

    kivo::test::BackgroundProcess first(kivoOptions(home, program, secrets.busAddress()));
    StateReader reader{first};
    ASSERT_TRUE(reader.readUntil([&] { return reader.showsLibraryWith(names); }, std::chrono::seconds(60)))
        << "last state: " << reader.latest.state;
    ::kill(first.pid(), SIGSTOP);
    // The first program's import in progress: the copy is being written, the store comes after the probe.
    const auto importing = home.data / "Kivo" / "EditorProjects" / user / base::Uuid::random().toString();
    std::filesystem::create_directories(importing);
    std::ofstream(importing / "original.mp4", std::ios::binary) << std::string(4096, '\0');

    auto options = kivoOptions(home, program, secrets.busAddress());
    options.errorLog = home.root / "second-stderr.log";
    options.captureOutput = false;
    kivo::test::BackgroundProcess second(options);
    std::optional<int> ended;
    for (int i = 0; i < 600 && !(ended = second.exitStatus()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(first.pid(), SIGCONT);
    ASSERT_TRUE(ended.has_value()) << "the second launch kept running beside the first";
    EXPECT_EQ(*ended, 1);
    std::ifstream said(home.root / "second-stderr.log");
    const std::string error((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_NE(error.find("another Kivo is running but does not answer"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(importing / "original.mp4")) << "the second launch swept the first's import";
    first.stop();
}
