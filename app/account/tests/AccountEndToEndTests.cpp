// Signing in and out through the real `kivo` executable over the fake cloud and a private Secret Service:
// with e-mail and password on the sign-in page, and with a provider in the browser, whose callback comes
// back through a second launch of the program.
#include "AuthorizePage.h"
#include "KivoProcess.h"

#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/FakeAccountService.h"
#include "kivo/test/FakeCloud.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace kivo::account::testing {
namespace {

using namespace kivo::e2e;
using std::chrono::seconds;

constexpr const char* benefitsOfPro = R"({"is_pro":true,"available_ms":5400000,"reserved_ms":0,"consumed_ms":0})";

// An X server of its own (Xvfb, no TCP), for the runs that need what the offscreen platform lacks: the
// desktop's URL opener. Ended by its pid.
class VirtualDisplay {
public:
    VirtualDisplay() {
        test::BackgroundProcess::Options options;
        // -displayfd: the server takes the first free display and writes its number to standard output.
        options.arguments = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
        options.captureOutput = true;
        server_ = std::make_unique<test::BackgroundProcess>(options);
        const auto number = server_->readLine();
        if (!number || number->empty())
            throw std::runtime_error("Xvfb did not start");
        name_ = ":" + *number;
    }
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<test::BackgroundProcess> server_;
    std::string name_;
};

// A desktop URL opener first on PATH that only writes down what it was asked to open, one URL a line.
struct RecordingOpener {
    std::filesystem::path folder;
    std::filesystem::path log;

    explicit RecordingOpener(const Home& home) : folder(home.root / "bin"), log(home.root / "opened-urls") {
        makePrivateFolder(folder);
        const auto script = folder / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    std::optional<std::string> firstOpened() const {
        std::ifstream in(log);
        std::string line;
        if (in && std::getline(in, line) && !line.empty())
            return line;
        return std::nullopt;
    }

    std::string path() const {
        const char* inherited = std::getenv("PATH");
        return folder.string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    }
};

// The program over `cloud`, trusting its certificate, reading commands from the test.
test::BackgroundProcess::Options kivoOverCloud(const Home& home, const test::FakeCloud& cloud) {
    auto& secrets = test::PrivateSecretService::processWide();
    const auto program = installKivo(home, cloud.baseURL().toString().toStdString());
    auto options = kivoOptions(home, program, secrets.busAddress());
    options.environment["SSL_CERT_FILE"] = trustFileFor(home, cloud);
    options.standardInput = "";
    options.keepInputOpen = true;
    return options;
}

// Reads the label `name` until it shows `expected`; the last text read.
std::string readUntilShown(StateReader& reader, const std::string& name, const std::string& expected) {
    std::string last;
    for (int attempt = 0; attempt < 300; ++attempt) {
        const auto text = reader.read(name);
        if (!text)
            return last;
        last = *text;
        if (last == expected)
            return last;
        const int until = reader.ticks + 1;
        if (!reader.readUntil([&] { return reader.ticks >= until; }, seconds(30)))
            return last;
    }
    return last;
}

TEST(AccountEndToEnd, EmailSignInOnThePageShowsTheLibraryAndBalanceAndSignOutRevokes) {
    test::FakeCloud cloud;
    test::FakeAccountService accounts(cloud);
    const std::string user = "9C4E2B7A-1D3F-4A5B-8E6C-2F7A9B0C1D3E";
    // The page trims the e-mail (typed with spaces around it) and sends the password as typed.
    accounts.addAccount("mira@example.com", " correct horse 7", user);
    accounts.setBenefits(user, benefitsOfPro);
    test::TempDir dir("kivo-e2e-email");
    const Home home(dir.path());
    const std::set<std::string> names = {"Harbour lights"};
    ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));

    test::BackgroundProcess app(kivoOverCloud(home, cloud));
    StateReader reader{app};
    ASSERT_TRUE(reader.readUntil([&] { return reader.shows(" page=page.signIn "); }, seconds(60)))
        << "last state: " << reader.latest.state;

    ASSERT_TRUE(reader.type("signIn.email", "  mira@example.com "));
    ASSERT_TRUE(reader.type("signIn.password", " correct horse 7"));
    ASSERT_TRUE(reader.click("signIn.submit"));
    ASSERT_TRUE(reader.readUntil([&] { return reader.showsLibraryWith(names); }, seconds(60)))
        << "last state: " << reader.latest.state;
    const auto stored = keychainOf(home).load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->userIdentifier.toStdString(), user);

    ASSERT_TRUE(reader.click("sidebar.account"));
    EXPECT_EQ(readUntilShown(reader, "account.balance", "1:30:00"), "1:30:00");
    EXPECT_EQ(readUntilShown(reader, "account.balance.title", "Pro"), "Pro");

    for (const char* button : {"account.management", "account.signOut", "account.signOutDialog.confirm"})
        ASSERT_TRUE(reader.click(button)) << button << "; last state: " << reader.latest.state;
    EXPECT_TRUE(reader.readUntil([&] { return reader.shows(" page=page.signIn "); }, seconds(60)))
        << "last state: " << reader.latest.state;
    // The only session the cloud issued is the one signed in on the page.
    EXPECT_TRUE(reader.readUntil([&] { return cloud.revokedSessions().size() == 1; }, seconds(60)))
        << "sessions revoked: " << cloud.revokedSessions().size();
    EXPECT_FALSE(keychainOf(home).load().has_value());
    app.stop();
}

TEST(AccountEndToEnd, ProviderSignInInTheBrowserEndsSignedInThroughTheSecondLaunch) {
    test::FakeCloud cloud;
    test::FakeAccountService accounts(cloud);
    const std::string user = "2D8F6A1C-4B3E-4C7D-9A0B-5E1F3C2D4A6B";
    accounts.setProviderUser(user);
    accounts.setBenefits(user, benefitsOfPro);
    test::TempDir dir("kivo-e2e-provider");
    const Home home(dir.path());
    const std::set<std::string> names = {"Lighthouse at dusk"};
    ASSERT_NO_FATAL_FAILURE(makeProjects(home, user, names));

    // The offscreen platform opens no URLs; on an X display Qt hands them to xdg-open from PATH.
    const VirtualDisplay display;
    const RecordingOpener opener(home);
    auto options = kivoOverCloud(home, cloud);
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["DISPLAY"] = display.name();
    options.environment["PATH"] = opener.path();
    test::BackgroundProcess first(options);
    StateReader reader{first};
    ASSERT_TRUE(reader.readUntil([&] { return reader.shows(" page=page.signIn "); }, seconds(60)))
        << "last state: " << reader.latest.state;

    ASSERT_TRUE(reader.click("signIn.google"));
    ASSERT_TRUE(reader.readUntil([&] { return opener.firstOpened().has_value(); }, seconds(60)))
        << "nothing was opened; last state: " << reader.latest.state;
    const QUrl authorize(QString::fromStdString(*opener.firstOpened()));
    EXPECT_EQ(authorize.path(), cloud.baseURL().path() + QStringLiteral("/identity/google/native/authorize"));

    const QString callback = followAuthorize(cloud, authorize);
    ASSERT_TRUE(callback.startsWith(QStringLiteral("com.halvorine.kivomacos://auth/google?")))
        << callback.toStdString();
    // Until the callback arrives the user is still signed out.
    EXPECT_TRUE(reader.shows(" page=page.signIn ")) << "last state: " << reader.latest.state;

    // The scheme handler starts the program again with the callback URL; that launch hands it over and ends.
    auto secondOptions = options;
    secondOptions.arguments = {options.arguments.front(), callback.toStdString()};
    secondOptions.captureOutput = false;
    secondOptions.standardInput.reset();
    secondOptions.keepInputOpen = false;
    secondOptions.environment.erase("KIVO_DUMP_STATE");
    test::BackgroundProcess second(secondOptions);
    ASSERT_TRUE(reader.readUntil([&] { return second.exitStatus().has_value(); }, seconds(60)))
        << "the second launch did not end";
    EXPECT_EQ(second.exitStatus(), 0);

    ASSERT_TRUE(reader.readUntil([&] { return reader.showsLibraryWith(names); }, seconds(60)))
        << "last state: " << reader.latest.state;
    const auto stored = keychainOf(home).load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->userIdentifier.toStdString(), user);
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("identity/google/native/exchange")).size(), 1u);
    EXPECT_FALSE(reader.shows(" alert=1")) << "last state: " << reader.latest.state;
    first.stop();
}

} // namespace
} // namespace kivo::account::testing
