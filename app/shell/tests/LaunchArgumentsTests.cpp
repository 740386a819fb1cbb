// What a launch's arguments ask for, and when a file given to the first launch is imported.
#include "app/shell/StandIns.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "app/shell/KivoApp.h"
#include "app/shell/KivoModel.h"
#include "app/shell/SingleInstance.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::testing::spinUntil;

namespace {

// Serves as both the user id and the group id of the child process that plays another user. Taking
// it on needs root, so the case that uses it is added for root alone.
constexpr uid_t strangerUid = 65534;

} // namespace

TEST(LaunchArguments, FilesCallbacksAndEverythingElse) {
    kivo::test::TempDir dir("launch");
    // The name also parses as a URL whose scheme is "odd", so the file is really created: the case
    // is about an existing file in the working directory that must win over that reading.
    QFile named(QString::fromStdString(dir.file("odd:name.mp4")));
    ASSERT_TRUE(named.open(QIODevice::WriteOnly));
    named.close();
    const QString cwd = QString::fromStdString(dir.path().string());
    struct Case {
        const char* argument;
        LaunchRequest::Kind kind;
        QString path;
    };
    // Relative paths are joined to cwd and cleaned, so "clips/../b.mp4" becomes cwd + "/b.mp4",
    // and a file URL is percent-decoded. The callback scheme matches in either case. A file URL
    // that names another host is ignored, since its path would not mean a file on this machine.
    const std::vector<Case> cases = {
        {"/videos/a.mp4", LaunchRequest::Kind::file, "/videos/a.mp4"},
        {"clips/../b.mp4", LaunchRequest::Kind::file, cwd + "/b.mp4"},
        {"file:///videos/with%20space.mp4", LaunchRequest::Kind::file, "/videos/with space.mp4"},
        {"odd:name.mp4", LaunchRequest::Kind::file, cwd + "/odd:name.mp4"},
        {"com.halvorine.kivomacos://callback?code=1&state=2", LaunchRequest::Kind::callback, {}},
        {"COM.HALVORINE.KIVOMACOS:/callback", LaunchRequest::Kind::callback, {}},
        {"https://example.com/video.mp4", LaunchRequest::Kind::ignored, {}},
        {"file://otherhost/videos/a.mp4", LaunchRequest::Kind::ignored, {}},
        {"--some-option", LaunchRequest::Kind::ignored, {}},
        {"", LaunchRequest::Kind::ignored, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto request = classifyLaunchArgument(QString::fromUtf8(c.argument), cwd);
        EXPECT_EQ(request.kind, c.kind);
        if (c.kind == LaunchRequest::Kind::file) {
            EXPECT_EQ(request.path, c.path);
        }
        // Compared with QUrl's own reading rather than the raw text, because QUrl lowercases the
        // scheme: the upper-case callback would not equal its argument letter for letter.
        if (c.kind == LaunchRequest::Kind::callback) {
            EXPECT_EQ(request.url.toString(), QUrl(QString::fromUtf8(c.argument)).toString());
        }
    }
}

// Each case hands over the file before the window shows, then plays a series of account changes
// and looks in the services' log for the import. The file waits while the stored account is still
// unread; once the account is known to be signed out, the file is dropped, and a later sign-in
// does not bring it back.
TEST(LaunchArguments, AFileBelongsToTheAccountReadAtLaunchAndIsDroppedWhileSignedOut) {
    struct Case {
        const char* name;
        bool resolvedAtLaunch;
        std::vector<std::optional<QString>> users; // each set after the previous switch ended
        bool imported;
    };
    const std::vector<Case> cases = {
        {"stored account read as signed in", false, {QStringLiteral("alice")}, true},
        {"signed out at launch, signs in later", true, {QStringLiteral("alice")}, false},
        {"stored account read as signed out, signs in later", false, {std::nullopt, QStringLiteral("alice")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo::async::FakeClock clock;
        auto account = std::make_unique<FakeAccount>();
        account->resolved = c.resolvedAtLaunch;
        // Ownership moves into the app below, so these plain pointers are kept to steer the fakes;
        // they hold for as long as the app lives.
        FakeAccount* user = account.get();
        auto factory = std::make_unique<FakeFactory>(clock);
        FakeFactory* services = factory.get();
        KivoApp app(std::move(account), std::move(factory), placeholderPages());
        int switchesEnded = 0;
        // The signal comes with true at a switch's start and false at its end; adding !on counts
        // the ends alone.
        QObject::connect(&app.model(), &KivoModel::switchingAccountChanged, [&](bool on) { switchesEnded += !on; });
        app.handleLaunchArguments({QStringLiteral("/videos/clip.mp4")}, QStringLiteral("/videos"));
        app.window().show();
        int expectedEnds = 1; // the switch to nobody when the window first shows
        ASSERT_TRUE(spinUntil([&] { return switchesEnded == expectedEnds; }));
        std::optional<QString> current;
        for (const auto& next : c.users) {
            // A switch is expected only when the user differs from the one before. In the third
            // case nullopt equals the initial value, so the count stays at 1, and "alice" then
            // raises it to 2. Waiting for a switch that does not come would time out.
            expectedEnds += next != current;
            current = next;
            user->setUser(next);
            ASSERT_TRUE(spinUntil([&] { return switchesEnded == expectedEnds && !app.model().switchingAccount(); }));
        }
        // Gives a late import the chance to reach the log, so that a count of 0 means dropped and
        // not merely still to come.
        kivo::async::testing::spinRounds();
        const auto& log = services->log.entries;
        EXPECT_EQ(std::count(log.begin(), log.end(), "library.import(/videos/clip.mp4)"), c.imported ? 1 : 0);
        if (c.imported) {
            // Imported into that account's library: the switch to it had loaded it first. An import begun
            // before would find the library with no owner ("Please sign in again.").
            const auto imported = std::find(log.begin(), log.end(), "library.import(/videos/clip.mp4)");
            // The search stops at the import, so getting that end back would mean the library was
            // not loaded before it.
            EXPECT_NE(std::find(log.begin(), imported, "library.loaded(alice)"), imported);
        }
    }
}

TEST(LaunchArguments, TheReplacingArgumentIsTakenOutAndNamesAProcess) {
    struct Case {
        QStringList given;
        std::optional<qint64> processID;
        QStringList left;
    };
    // In the last case the values are empty, negative and not a number. None gives a process id,
    // yet the arguments are still taken out, so they cannot be mistaken for files later on.
    const std::vector<Case> cases = {
        {{replacingArgument(4242), "/v/a.mp4"}, 4242, {"/v/a.mp4"}},
        {{"/v/a.mp4"}, std::nullopt, {"/v/a.mp4"}},
        {{"--replacing=", "--replacing=-3", "--replacing=x"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A copy, because takeReplacingArgument edits the list it is given.
        QStringList arguments = c.given;
        EXPECT_EQ(takeReplacingArgument(arguments), c.processID) << c.given.join(' ').toStdString();
        EXPECT_EQ(arguments, c.left);
    }
    EXPECT_EQ(classifyLaunchArgument(replacingArgument(4242), "/").kind, LaunchRequest::Kind::ignored);
}

TEST(LaunchArguments, OnlyAnotherProcessOfThisProgramOfThisUserIsTakenForTheOneReplaced) {
    kivo::test::TempDir dir("replaced");
    // A program file named as this test program is (what an update's relaunch finds running).
    const QString ownName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString namesake = QString::fromStdString(dir.file(ownName.toStdString()));
    ::chmod(dir.path().c_str(), 0711); // another user runs it too
    // A copy of sleep under this program's name shows that the name decides: the same binary
    // started as /bin/sleep is refused in the second case.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), namesake));
    QFile::setPermissions(namesake, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther |
                                        QFileDevice::ReadOther);
    struct Case {
        const char* name;
        QString program;
        bool asNobody;
        bool taken;
    };
    std::vector<Case> cases = {
        {"this program, this user", namesake, false, true},
        {"another program", QStringLiteral("/bin/sleep"), false, false},
    };
    // Changing to another user id needs root; without it this case is left out instead of failing.
    if (::geteuid() == 0)
        cases.push_back({"this program, another user", namesake, true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        if (c.asNobody) {
            // Runs in the child before the program starts. The group goes first, because after
            // setuid the process may no longer change it. A failed change ends the child, so it
            // does not go on as root.
            process.setChildProcessModifier([] {
                if (::setgid(strangerUid) != 0 || ::setuid(strangerUid) != 0)
                    ::_exit(1);
            });
        }
        // Sleeps for 600 seconds, long enough to be still running when it is examined; it is
        // killed right after.
        process.start(c.program, {QStringLiteral("600")});
        ASSERT_TRUE(process.waitForStarted());
        EXPECT_EQ(isOwnProgramProcess(process.processId()), c.taken);
        process.kill();
        process.waitForFinished();
    }
    // This process matches in both program name and user, so its own id has to be ruled out
    // separately.
    EXPECT_FALSE(isOwnProgramProcess(QCoreApplication::applicationPid())) << "this process replaces nothing";
    EXPECT_FALSE(isOwnProgramProcess(0));
    EXPECT_FALSE(isOwnProgramProcess(-1));
}

TEST(DesktopEntry, PassesDesktopFileValidate) {
    const QString validator = QStringLiteral(KIVO_DESKTOP_FILE_VALIDATE);
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (scripts/setup installs it)";
    QProcess process;
    process.start(validator, {QStringLiteral(KIVO_DESKTOP_FILE)});
    // Also false if the validator could not be started, so the exit code below comes from a
    // finished run.
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString()
                                     << process.readAllStandardError().toStdString();
    QFile entry(QStringLiteral(KIVO_DESKTOP_FILE));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    // The validator judges the form of the entry, not its content. This is the scheme that
    // classifyLaunchArgument takes as a callback, and %U lets the desktop pass several files or
    // URLs in one launch.
    EXPECT_TRUE(text.contains("x-scheme-handler/com.halvorine.kivomacos;"));
    EXPECT_TRUE(text.contains("Exec=kivo %U"));
}
