#include "app/shell/StandIns.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "app/shell/KivoApp.h"
#include "app/shell/KivoModel.h"
#include "app/shell/SingleInstance.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::testing::spinUntil;

TEST(LaunchArguments, FilesCallbacksAndEverythingElse) {
    kivo::test::TempDir dir("launch");
    QFile named(QString::fromStdString(dir.file("odd:name.mp4")));
    ASSERT_TRUE(named.open(QIODevice::WriteOnly));
    named.close();
    const QString cwd = QString::fromStdString(dir.path().string());
    struct Case {
        const char* argument;
        LaunchRequest::Kind kind;
        QString path;
    };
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
        if (c.kind == LaunchRequest::Kind::callback) {
            EXPECT_EQ(request.url.toString(), QUrl(QString::fromUtf8(c.argument)).toString());
        }
    }
}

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
        FakeAccount* user = account.get();
        auto factory = std::make_unique<FakeFactory>(clock);
        FakeFactory* services = factory.get();
        KivoApp app(std::move(account), std::move(factory), placeholderPages());
        int switchesEnded = 0;
        QObject::connect(&app.model(), &KivoModel::switchingAccountChanged, [&](bool on) { switchesEnded += !on; });
        app.handleLaunchArguments({QStringLiteral("/videos/clip.mp4")}, QStringLiteral("/videos"));
        app.window().show();
        int expectedEnds = 1; // the switch to nobody when the window first shows
        ASSERT_TRUE(spinUntil([&] { return switchesEnded == expectedEnds; }));
        std::optional<QString> current;
        for (const auto& next : c.users) {
            expectedEnds += next != current;
            current = next;
            user->setUser(next);
            ASSERT_TRUE(spinUntil([&] { return switchesEnded == expectedEnds && !app.model().switchingAccount(); }));
        }
        kivo::async::testing::spinRounds();
        const auto& log = services->log.entries;
        EXPECT_EQ(std::count(log.begin(), log.end(), "library.import(/videos/clip.mp4)"), c.imported ? 1 : 0);
    }
}

namespace {

// A private runtime folder, home and caches for launched copies of kivo.
struct LaunchEnvironment {
    kivo::test::TempDir dir{"instance"};
    QString runtime() const { return QString::fromStdString(dir.path().string()) + "/run"; }

    LaunchEnvironment() {
        QDir().mkpath(runtime());
        QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QProcessEnvironment environment() const {
        auto env = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(dir.path().string());
        env.insert("XDG_RUNTIME_DIR", runtime());
        env.insert("HOME", root);
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DBUS_SESSION_BUS_ADDRESS"); // no desktop services for the launched copy
        return env;
    }
    std::unique_ptr<QProcess> launch(const QStringList& arguments) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(QString::fromStdString(dir.path().string()));
        process->start(QStringLiteral(KIVO_EXECUTABLE), arguments);
        return process;
    }
};

bool finishes(QProcess& process) {
    return spinUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
}

} // namespace

TEST(SingleInstanceHandOver, ASecondLaunchHandsAFileAndACallbackToTheRunningAppAndExits) {
    LaunchEnvironment launch;
    // This process plays the running instance.
    SingleInstance running(launch.runtime() + "/kivo");
    ASSERT_TRUE(running.listen());
    kivo::async::FakeClock clock;
    auto account = std::make_unique<FakeAccount>();
    account->user = QStringLiteral("alice");
    auto factory = std::make_unique<FakeFactory>(clock);
    FakeFactory* services = factory.get();
    KivoApp app(std::move(account), std::move(factory), placeholderPages());
    QObject::connect(&running, &SingleInstance::argumentsReceived, &app, &KivoApp::handleArguments);
    QSignalSpy callbacks(&app, &KivoApp::callbackURLReceived);

    auto second = launch.launch({"clip.mp4", "com.halvorine.kivomacos://callback?code=abc", "https://example.com/x"});
    ASSERT_TRUE(finishes(*second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    ASSERT_TRUE(spinUntil([&] { return callbacks.count() == 1; }));
    EXPECT_EQ(callbacks.at(0).at(0).toUrl().toString(), "com.halvorine.kivomacos://callback?code=abc");
    const QString expected = "library.import(" + QString::fromStdString(launch.dir.path().string()) + "/clip.mp4)";
    ASSERT_TRUE(spinUntil([&] {
        const auto& log = services->log.entries;
        return std::find(log.begin(), log.end(), expected.toStdString()) != log.end();
    }));
}

TEST(SingleInstanceHandOver, TheRealAppListensAndASecondLaunchExitsAtOnce) {
    LaunchEnvironment launch;
    auto first = launch.launch({});
    ASSERT_TRUE(first->waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(launch.runtime() + "/kivo"); }, std::chrono::seconds(20)));
    const auto socket = QFileInfo(launch.runtime() + "/kivo");
    EXPECT_EQ(socket.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup |
                                      QFileDevice::WriteGroup),
              QFileDevice::Permissions());

    auto second = launch.launch({"/nowhere/video.mp4"});
    ASSERT_TRUE(finishes(*second));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(first->state(), QProcess::Running) << "the first instance keeps running";
    first->kill();
    first->waitForFinished();
}

TEST(SingleInstanceHandOver, AnUpdateRelaunchWaitsForTheInstanceItReplacesAndThenTakesOver) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    auto previous = launch.launch({});
    ASSERT_TRUE(previous->waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(name); }, std::chrono::seconds(20)));

    // The updater starts the new program while it is still running itself.
    auto relaunched = launch.launch({replacingArgument(previous->processId())});
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
            said += relaunched->readAllStandardError();
            return said.contains("waiting for the previous instance") || relaunched->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(relaunched->state(), QProcess::Running)
        << "it handed its launch to the instance it replaces and ended: " << said.toStdString();

    previous->terminate();
    ASSERT_TRUE(finishes(*previous));
    // The relaunched program is now the running instance: a later launch hands over to it.
    const QString cwd = QString::fromStdString(launch.dir.path().string());
    ASSERT_TRUE(spinUntil([&] { return SingleInstance(name).handOver({}, cwd, 500); }, std::chrono::seconds(20)));
    EXPECT_EQ(relaunched->state(), QProcess::Running);
    relaunched->kill();
    relaunched->waitForFinished();
}

TEST(LaunchArguments, TheReplacingArgumentIsTakenOutAndNamesAProcess) {
    struct Case {
        QStringList given;
        std::optional<qint64> processID;
        QStringList left;
    };
    const std::vector<Case> cases = {
        {{replacingArgument(4242), "/v/a.mp4"}, 4242, {"/v/a.mp4"}},
        {{"/v/a.mp4"}, std::nullopt, {"/v/a.mp4"}},
        {{"--replacing=", "--replacing=-3", "--replacing=x"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        QStringList arguments = c.given;
        EXPECT_EQ(takeReplacingArgument(arguments), c.processID) << c.given.join(' ').toStdString();
        EXPECT_EQ(arguments, c.left);
    }
    EXPECT_EQ(classifyLaunchArgument(replacingArgument(4242), "/").kind, LaunchRequest::Kind::ignored);
}

TEST(SingleInstanceListen, ALeftoverFileIsReplacedButAFolderInTheWayIsLeftAndNamedOnlyInTheDetail) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    QFile leftover(name);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly)) << "what a crashed instance leaves: nobody answers on it";
    leftover.close();
    SingleInstance next(name);
    EXPECT_TRUE(next.listen());
    EXPECT_TRUE(next.failure().isEmpty());

    const QString blocked = launch.runtime() + "/blocked";
    ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
    SingleInstance stuck(blocked);
    EXPECT_FALSE(stuck.listen());
    EXPECT_FALSE(stuck.failure().isEmpty());
    EXPECT_FALSE(stuck.failure().contains('/')) << "the sentence a user sees names no path: " << stuck.failure().toStdString();
    EXPECT_TRUE(stuck.failureDetail().contains(blocked)) << stuck.failureDetail().toStdString();
    EXPECT_TRUE(QFileInfo(blocked + "/inside").isDir()) << "what is in the way is left alone";
}

TEST(SingleInstanceListen, TheRealAppSaysWhatIsInTheWayAndExitsInsteadOfEndingSilently) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    ASSERT_TRUE(QDir().mkpath(name + "/inside"));
    auto process = launch.launch({});
    ASSERT_TRUE(finishes(*process));
    EXPECT_EQ(process->exitCode(), 1);
    const QString error = QString::fromUtf8(process->readAllStandardError());
    EXPECT_TRUE(error.contains("Kivo cannot start because a file is in the way")) << error.toStdString();
    EXPECT_TRUE(error.contains(name)) << "the log says where: " << error.toStdString();
}

TEST(DesktopEntry, PassesDesktopFileValidate) {
    const QString validator = QStringLiteral(KIVO_DESKTOP_FILE_VALIDATE);
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (scripts/setup installs it)";
    QProcess process;
    process.start(validator, {QStringLiteral(KIVO_DESKTOP_FILE)});
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString()
                                     << process.readAllStandardError().toStdString();
    QFile entry(QStringLiteral(KIVO_DESKTOP_FILE));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.contains("x-scheme-handler/com.halvorine.kivomacos;"));
    EXPECT_TRUE(text.contains("Exec=kivo %U"));
}
