#include "Fakes.h"
#include "TestSupport.h"

#include "app/shell/KivoApp.h"
#include "app/shell/KivoRoot.h"
#include "app/shell/MainWindow.h"
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StandIns.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QAction>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace kivo::shell;

namespace {

QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The window's central widget when it shows a failure, else null.
QLabel* failureOf(MainWindow& window) {
    auto* label = qobject_cast<QLabel*>(window.centralWidget());
    return label && label->objectName() == "window.failure" ? label : nullptr;
}

} // namespace

// The program's window before, with and after the app: only the canvas and the menus while there is no
// app, the app's pages and account work while there is one.
TEST(BareMainWindow, ShowsTheCanvasUntilTheAppAttachesAndAgainAfterItGoes) {
    MainWindow window;
    window.show();
    kivo::async::testing::spinRounds();
    EXPECT_EQ(window.size(), QSize(1120, 760));
    EXPECT_EQ(window.centralWidget()->objectName(), "window.canvas");
    EXPECT_EQ(window.root(), nullptr);
    EXPECT_FALSE(window.importAction()->isEnabled());
    EXPECT_EQ(window.checkForUpdatesAction()->text(), "Check for Updates…");

    kivo::async::FakeClock clock;
    auto account = std::make_unique<kivo::shell::testing::FakeAccount>();
    account->user = QStringLiteral("alice");
    auto factory = std::make_unique<kivo::shell::testing::FakeFactory>(clock);
    kivo::shell::testing::FakeFactory* services = factory.get();
    auto app = std::make_unique<KivoApp>(std::move(account), std::move(factory), placeholderPages(), window);
    // The window was shown before: the account switch starts at once.
    ASSERT_TRUE(kivo::async::testing::spinUntil([&] {
        const auto& log = services->log.entries;
        return std::find(log.begin(), log.end(), "library.loaded(alice)") != log.end() && !app->model().switchingAccount();
    }));
    ASSERT_NE(window.root(), nullptr);
    EXPECT_EQ(window.centralWidget(), window.root());
    EXPECT_EQ(&app->window(), &window);
    EXPECT_TRUE(window.importAction()->isEnabled());

    // The pages go with the app, not on a later turn of the loop: by then the model they read is gone.
    QPointer<QWidget> root = window.root();
    app.reset();
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(window.findChildren<kivo::shell::KivoRoot*>().isEmpty());
    EXPECT_EQ(window.root(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), "window.canvas");
    EXPECT_FALSE(window.importAction()->isEnabled());
    EXPECT_TRUE(window.isVisible());
}

TEST(ServicesLoader, LooksBesideTheProgramThenInItsInstallTree) {
    EXPECT_EQ(ServicesLoader::candidates(QStringLiteral("/opt/kivo/bin")),
              QStringList({"/opt/kivo/bin/libkivo_services.so", "/opt/kivo/lib/kivo/libkivo_services.so"}));
}

TEST(ServicesLoader, RefusesWhatIsNotItsModuleWithAMessageInTheWindow) {
    kivo::test::TempDir dir("loader");
    const auto notALibrary = dir.path() / "libkivo_services.so";
    std::ofstream(notALibrary) << "not a shared object\n";
    struct Case {
        const char* name;
        QStringList candidates;
        QStringList arguments;
        QString expected; // part of the detail
        bool damaged;     // the installation's sentence, else the general one
    };
    const std::vector<Case> cases = {
        {"missing", {text(dir.path() / "bin/none.so"), text(dir.path() / "lib/none.so")}, {}, "was not found", true},
        {"not a library", {text(notALibrary)}, {}, "could not be loaded", true},
        {"no entry", {QStringLiteral(KIVO_LIBRARY_WITHOUT_ENTRY)}, {}, "has no entry kivo_start_services_v1", true},
        {"entry fails", {QStringLiteral(KIVO_FAKE_SERVICES_MODULE)}, {"--fail"}, "the fake services refused to start.", false},
    };
    for (const Case& c : cases) for (const bool preloaded : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(preloaded ? "loaded ahead on a worker" : "loaded at start");
        MainWindow window;
        window.show();
        SingleInstance instance(QStringLiteral("kivo-loader-test"));
        ServicesLoader loader(BootContext{&window, &instance, nullptr, c.arguments, QStringLiteral("/"), {}, {}});
        // A module that failed on the worker fails the same way, with the same sentence, when started.
        std::optional<ServicesPreload> preload;
        if (preloaded) {
            preload.emplace(c.candidates);
            preload->wait();
        }
        EXPECT_FALSE(loader.load(c.candidates));
        EXPECT_FALSE(loader.isStarted());
        EXPECT_TRUE(loader.detail().contains(c.expected)) << loader.detail().toStdString();
        // The window says a sentence of ours: no path, no loader's or module's own text.
        if (c.damaged) {
            EXPECT_EQ(loader.error(), ServicesLoader::damagedInstallation());
        } else {
            EXPECT_TRUE(loader.error().startsWith("Kivo could not start.")) << loader.error().toStdString();
        }
        EXPECT_FALSE(loader.error().contains('/')) << loader.error().toStdString();
        EXPECT_FALSE(loader.error().contains(c.expected)) << loader.error().toStdString();
        QLabel* shown = failureOf(window);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text(), loader.error());
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        // Without services the window still closes at once.
        QSignalSpy closed(&window, &MainWindow::closed);
        window.close();
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(window.isVisible());
    }
}

TEST(ServicesLoader, HandOversBeforeTheServicesStartReachThemInOrder) {
    MainWindow window;
    window.show();
    SingleInstance instance(QStringLiteral("kivo-loader-test"));
    ServicesLoader loader(BootContext{&window, &instance, nullptr, {"own.mp4"}, QStringLiteral("/"), {}, {}});
    emit instance.argumentsReceived({"one.mp4"}, QStringLiteral("/a"));
    // A failed load drops nothing: what comes in meanwhile is queued as well.
    EXPECT_FALSE(loader.load({QStringLiteral("/nonexistent/libkivo_services.so")}));
    emit instance.argumentsReceived({"two.mp4", "three.mp4"}, QStringLiteral("/b"));
    ASSERT_EQ(loader.pending().size(), 2);

    // The first candidate that exists is the one loaded.
    ASSERT_TRUE(loader.load({QStringLiteral("/nonexistent/libkivo_services.so"), QStringLiteral(KIVO_FAKE_SERVICES_MODULE)}))
        << loader.detail().toStdString();
    EXPECT_TRUE(loader.isStarted());
    EXPECT_TRUE(loader.pending().isEmpty());
    QObject* services = loader.services();
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->property("arguments").toStringList(), QStringList({"own.mp4"}));
    EXPECT_EQ(services->property("queued").toStringList(), QStringList({"one.mp4", "two.mp4", "three.mp4"}));
    EXPECT_EQ(services->property("prepared").toString(), "none"); // nothing loaded it ahead

    // Later hand-overs go to the services only, once.
    emit instance.argumentsReceived({"four.mp4"}, QStringLiteral("/c"));
    EXPECT_EQ(services->property("later").toStringList(), QStringList({"four.mp4"}));
    EXPECT_TRUE(loader.pending().isEmpty());

    QSignalSpy stopped(services, &QObject::destroyed);
    loader.stop();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(loader.isStarted());
}

// The program loads its module while it makes the window: the module's reads begin there, off the window's
// thread, and have begun before the services start. As the program ends, the module settles what it began.
TEST(ServicesLoader, APreloadPreparesTheModuleOnAWorkerBeforeItStarts) {
    MainWindow window;
    window.show();
    SingleInstance instance(QStringLiteral("kivo-loader-test"));
    const QStringList candidates = {QStringLiteral("/nonexistent/libkivo_services.so"),
                                    QStringLiteral(KIVO_FAKE_SERVICES_MODULE)};
    {
        // The module tells each start of what came before it: this start takes what earlier tests left.
        ServicesLoader earlier(BootContext{&window, &instance, nullptr, {}, QStringLiteral("/"), {}, {}});
        ASSERT_TRUE(earlier.load(candidates)) << earlier.detail().toStdString();
    }
    {
        ServicesPreload preload(candidates);
        ServicesLoader loader(BootContext{&window, &instance, nullptr, {}, QStringLiteral("/"), {}, {}});
        preload.wait();
        ASSERT_TRUE(loader.load(candidates)) << loader.detail().toStdString();
        ASSERT_NE(loader.services(), nullptr);
        EXPECT_EQ(loader.services()->property("prepared").toString(), "worker");
        EXPECT_EQ(loader.services()->property("settled").toInt(), 0);
        loader.stop();
    }
    // The preload went after the services: it settled the module, once.
    ServicesLoader next(BootContext{&window, &instance, nullptr, {}, QStringLiteral("/"), {}, {}});
    ASSERT_TRUE(next.load(candidates)) << next.detail().toStdString();
    EXPECT_EQ(next.services()->property("prepared").toString(), "none");
    EXPECT_EQ(next.services()->property("settled").toInt(), 1);
    next.stop();
}

// The program itself starts with Qt and its own first-frame code only: the media, storage and network
// code comes with the services module after the first paint.
TEST(KivoProgram, LoadsNoneOfTheHeavyLibrariesAtStart) {
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(KIVO_EXECUTABLE)});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString loaded = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    ASSERT_TRUE(loaded.contains("libQt6Widgets")) << loaded.toStdString();
    ASSERT_TRUE(loaded.contains("libkivo_shell_frame")) << loaded.toStdString();
    for (const char* heavy : {"LumoraFFmpegKit", "libavformat", "libavcodec", "libvlc", "libsecret",
                              "libarchive", "libpulse", "libcrypto", "libQt6Svg", "libQt6Concurrent", "not found"})
        EXPECT_FALSE(loaded.contains(QLatin1String(heavy))) << heavy << " in\n" << loaded.toStdString();
}

#if defined(__x86_64__)
// FFmpeg, and the hundred libraries it needs, are mapped at the first media work, not with the services.
TEST(KivoProgram, ItsServicesModuleMapsNoFFmpegLibraryAtLoad) {
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"),
              {QFileInfo(QStringLiteral(KIVO_EXECUTABLE)).absolutePath() + QStringLiteral("/libkivo_services.so")});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString loaded = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    ASSERT_TRUE(loaded.contains("LumoraFFmpegKit")) << loaded.toStdString();
    for (const char* ffmpeg : {"libavformat", "libavcodec", "libavutil", "libswresample", "libswscale", "not found"})
        EXPECT_FALSE(loaded.contains(QLatin1String(ffmpeg))) << ffmpeg << " in\n" << loaded.toStdString();
}
#endif

TEST(KivoProgram, WithoutItsServicesModuleItSaysSoAndKeepsRunning) {
    kivo::test::TempDir dir("no-services");
    for (const char* folder : {"bin", "home", "run", "cache", "config", "data"})
        std::filesystem::create_directories(dir.path() / folder);
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto program = dir.path() / "bin" / "kivo";
    std::filesystem::copy_file(KIVO_EXECUTABLE, program);

    QProcess kivo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("HOME", text(dir.path() / "home"));
    environment.insert("XDG_RUNTIME_DIR", text(dir.path() / "run"));
    environment.insert("XDG_CACHE_HOME", text(dir.path() / "cache"));
    environment.insert("XDG_CONFIG_HOME", text(dir.path() / "config"));
    environment.insert("XDG_DATA_HOME", text(dir.path() / "data"));
    kivo.setProcessEnvironment(environment);
    kivo.setReadChannel(QProcess::StandardError);
    kivo.start(text(program), {});
    ASSERT_TRUE(kivo.waitForStarted(30000));
    QString errors;
    while (!errors.contains("Kivo cannot start:") && kivo.waitForReadyRead(30000))
        errors += QString::fromLocal8Bit(kivo.readAllStandardError());
    EXPECT_TRUE(errors.contains("its services module was not found")) << errors.toStdString();
    EXPECT_TRUE(errors.contains(text(dir.path() / "lib/kivo/libkivo_services.so"))) << errors.toStdString();
    EXPECT_EQ(kivo.state(), QProcess::Running) << "exit code " << kivo.exitCode();
    kivo.terminate();
    EXPECT_TRUE(kivo.waitForFinished(30000));
}
