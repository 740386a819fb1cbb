// One instance per user: the lock, the socket that carries hand-overs, and the real program's launches.
#include "app/shell/StandIns.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "app/shell/KivoApp.h"
#include "app/shell/SingleInstance.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::testing::spinUntil;

namespace {

// A private runtime folder, home and caches for launched copies of kivo.
struct LaunchEnvironment {
    // Each test makes its LaunchEnvironment before the processes and instances that work in it, so
    // the folder outlives them when the test's objects are destroyed in reverse order.
    kivo::test::TempDir dir{"instance"};
    QString runtime() const { return QString::fromStdString(dir.path().string()) + "/run"; }

    LaunchEnvironment() {
        QDir().mkpath(runtime());
        // Mode 0700 matters: a runtime folder that others may enter is passed over for one in the
        // temporary folder, and the tests would then wait at the wrong path for the socket.
        QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QProcessEnvironment environment() const {
        // Starting from the inherited environment keeps what the program needs to run at all, such
        // as the search paths; the entries below replace just what must be private.
        auto env = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(dir.path().string());
        env.insert("XDG_RUNTIME_DIR", runtime());
        env.insert("HOME", root);
        // The XDG variables take precedence over the defaults under HOME, so values inherited from
        // the session would lead the launched copy out of the private folder if they were not
        // replaced too.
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
        // Relative arguments are resolved against this folder: "clip.mp4" handed over by a
        // launched copy arrives in the first test as <dir>/clip.mp4.
        process->setWorkingDirectory(QString::fromStdString(dir.path().string()));
        // start() returns before the program runs, so callers follow with waitForStarted(),
        // finishes() or a wait for the socket.
        process->start(QStringLiteral(KIVO_EXECUTABLE), arguments);
        return process;
    }
};

// Keeps this thread's event loop turning while it waits. A blocking wait would stall a
// SingleInstance listening here, and the launched process could be waiting for that very listener.
// Returns false if the process still runs after 20 seconds.
bool finishes(QProcess& process) {
    return spinUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
}

// Hands over from a thread of its own while this thread's event loop serves the listener.
SingleInstance::Delivery deliverServed(const QString& name, const QStringList& arguments) {
    // The name and arguments are captured by value, and the sending SingleInstance is made and
    // destroyed on the worker thread, so the two threads share no instance.
    auto delivery = std::async(std::launch::async, [name, arguments] {
        return SingleInstance(name).deliver(arguments, QStringLiteral("/"), 5000);
    });
    // A wait of zero seconds just asks whether the worker is done, which leaves this thread free
    // to serve the listener between checks.
    spinUntil([&] { return delivery.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return delivery.get();
}

// Sets (or, with none, removes) an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // The old value is read before set() overwrites it. An unset variable is kept as nullopt and
    // an empty one as an empty array, so the destructor can remove the first and restore the
    // second.
    ScopedEnvironment(const char* name, std::optional<QByteArray> value)
        : name_(name), old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(std::move(value));
    }
    ~ScopedEnvironment() { set(old_); }

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    // Just the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object; the callers pass string literals.
    const char* name_;
    std::optional<QByteArray> old_;
};

// A process of its own that does `work` (plain system calls only) and then waits until it is ended by its
// pid, which the object does when it goes. `started` is false when `work` failed.
class Forked {
public:
    // The constructor blocks until the child has reported over the pipe, so whatever `work` set
    // up, such as a bound or connected socket, is in place once the object exists. If pipe()
    // fails, pid_ stays -1 and started() is false.
    explicit Forked(const std::function<bool()>& work) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // One byte carries the result: 1 when `work` succeeded, 0 when it failed. The child
            // stays alive either way, and the destructor ends it.
            const char done = work() ? 1 : 0;
            (void)!::write(ready[1], &done, 1);
            // The child must not leave this branch: it is a copy of the test process and would
            // otherwise go on running the test and its destructors a second time. Staying alive
            // also keeps the sockets opened by `work` open.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies before reporting, read()
        // meets end of file and returns 0 instead of blocking, and started_ becomes false.
        char done = 0;
        started_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 1;
        ::close(ready[0]);
    }
    // The guard keeps kill() from being called with -1, which would signal every process this user
    // may signal. SIGKILL ends the child whatever it is doing, and waitpid() reaps it so that no
    // zombie stays behind.
    ~Forked() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time.
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

sockaddr_un addressOf(const QString& path) {
    // The empty braces zero the whole structure, so the path copied in below is followed by zero
    // bytes that end it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return address;
}

// The same number serves as the group id in the setgid() and chown() calls below.
constexpr uid_t nobodyUid = 65534;

} // namespace

TEST(SingleInstanceHandOver, ASecondLaunchHandsAFileAndACallbackToTheRunningAppAndExits) {
    LaunchEnvironment launch;
    // This process plays the running instance.
    SingleInstance running(launch.runtime() + "/kivo");
    // Listening has to start before the launch; otherwise the launched copy finds nobody to hand
    // over to, becomes the running instance itself and does not exit.
    ASSERT_TRUE(running.listen());
    kivo::async::FakeClock clock;
    auto account = std::make_unique<FakeAccount>();
    account->user = QStringLiteral("alice");
    auto factory = std::make_unique<FakeFactory>(clock);
    // Taken before the factory is moved into the app, because the test reads the service log
    // through it afterwards.
    FakeFactory* services = factory.get();
    KivoApp app(std::move(account), std::move(factory), placeholderPages());
    QObject::connect(&running, &SingleInstance::argumentsReceived, &app, &KivoApp::handleArguments);
    // A spy records just what is emitted after it is made, so it stands ready before the second
    // launch.
    QSignalSpy callbacks(&app, &KivoApp::callbackURLReceived);

    auto second = launch.launch({"clip.mp4", "com.halvorine.kivomacos://callback?code=abc", "https://example.com/x"});
    ASSERT_TRUE(finishes(*second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    ASSERT_TRUE(spinUntil([&] { return callbacks.count() == 1; }));
    EXPECT_EQ(callbacks.at(0).at(0).toUrl().toString(), "com.halvorine.kivomacos://callback?code=abc");
    // "clip.mp4" was relative to the working folder of the launched copy, not of this process.
    // With the folder /tmp/x the entry reads "library.import(/tmp/x/clip.mp4)".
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
    // waitForStarted() tells no more than that the process exists; the socket file appearing is
    // the sign that it has claimed the name and takes hand-overs.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(launch.runtime() + "/kivo"); }, std::chrono::seconds(20)));
    const auto socket = QFileInfo(launch.runtime() + "/kivo");
    // Masks out the read and write bits of group and others and expects none of them to be set;
    // the execute bits are not looked at.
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
    // Each read returns just the bytes that came since the last one, and the message may arrive in
    // pieces, so the output is gathered before it is searched.
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
            said += relaunched->readAllStandardError();
            // Stopping when the process ends as well makes a wrong exit show up at once rather
            // than after the full 20 seconds; the assertion after it tells the two outcomes apart.
            return said.contains("waiting for the previous instance") || relaunched->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(relaunched->state(), QProcess::Running)
        << "it handed its launch to the instance it replaces and ended: " << said.toStdString();

    // terminate() sends SIGTERM, on which the program quits normally and gives up the name.
    previous->terminate();
    ASSERT_TRUE(finishes(*previous));
    // The relaunched program is now the running instance: a later launch hands over to it.
    const QString cwd = QString::fromStdString(launch.dir.path().string());
    // Retried because the relaunched program needs time to claim the name after the previous one
    // has ended; until then a hand-over finds nobody and returns false. The empty list gives the
    // receiver nothing to open.
    ASSERT_TRUE(spinUntil([&] { return SingleInstance(name).handOver({}, cwd, 500); }, std::chrono::seconds(20)));
    EXPECT_EQ(relaunched->state(), QProcess::Running);
    relaunched->kill();
    relaunched->waitForFinished();
}

TEST(SingleInstanceListen, ALeftoverFileIsReplacedButAFolderInTheWayIsLeftAndNamedOnlyInTheDetail) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    QFile leftover(name);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly)) << "what a crashed instance leaves: nobody answers on it";
    leftover.close();
    {
        // Both instances live in this block, so the checks after it see the name once its holder
        // has gone.
        SingleInstance next(name);
        EXPECT_TRUE(next.listen());
        EXPECT_TRUE(next.failure().isEmpty());
        // While it listens, another instance of the same name stands back without a failure to show.
        SingleInstance again(name);
        EXPECT_FALSE(again.listen());
        EXPECT_TRUE(again.failure().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(name)) << "the socket goes with the instance that made it";
    // The temporary claims the name and gives it up again within this one statement.
    EXPECT_TRUE(SingleInstance(name).listen());

    const QString blocked = launch.runtime() + "/blocked";
    // The folder inside makes the obstacle non-empty, so a plain removal of it would fail, and its
    // presence at the end shows that nothing was cleared out.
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

TEST(SingleInstanceListen, OneHolderOfTheNameAtATimeAndItsSocketGoesOnlyWithIt) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    // Held in an optional so that reset() can end the first instance in the middle of the test
    // while the second lives on.
    std::optional<SingleInstance> first(std::in_place, name);
    ASSERT_TRUE(first->listen());
    SingleInstance second(name);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::taken) << "a second listener while the first listens";
    EXPECT_TRUE(second.failure().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(name));

    // Closing: the first takes no more hand-overs, yet the name stays its own until it has gone.
    first->stopListening();
    EXPECT_FALSE(QFileInfo::exists(name));
    // The socket has gone although the lock is still held. These two answers together, nobody to
    // deliver to and a name that is taken, are what a new launch meets while the running instance
    // closes.
    EXPECT_EQ(deliverServed(name, {"a.mp4"}), SingleInstance::Delivery::nobody);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::taken);

    first.reset();
    // A claim that succeeds also listens: the socket exists and "b.mp4" arrives below without a
    // call to listen(). The same object may claim again after having been told `taken`.
    ASSERT_EQ(second.claim(), SingleInstance::Claim::owner);
    QSignalSpy received(&second, &SingleInstance::argumentsReceived);
    {
        // One that could not claim the name goes without taking the holder's socket along.
        SingleInstance late(name);
        EXPECT_FALSE(late.listen());
    }
    EXPECT_TRUE(QFileInfo::exists(name));
    EXPECT_EQ(deliverServed(name, {"b.mp4"}), SingleInstance::Delivery::taken);
    // The sender can have its answer before the signal is seen here, so the test waits for the
    // signal as well.
    ASSERT_TRUE(spinUntil([&] { return received.count() == 1; }));
    EXPECT_EQ(received.at(0).at(0).toStringList(), QStringList({"b.mp4"}));
}

// The real program holds the name against another process for as long as it runs; SIGTERM (a session
// ending) and SIGINT close it as File > Quit does: it ends normally and its socket goes with it.
TEST(SingleInstanceListen, TheRealAppHoldsTheNameUntilItQuitsAndTheQuitSignalsQuitIt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        LaunchEnvironment launch;
        const QString name = launch.runtime() + "/kivo";
        auto running = launch.launch({});
        ASSERT_TRUE(running->waitForStarted());
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(name); }, std::chrono::seconds(20)));
        SingleInstance other(name);
        EXPECT_EQ(other.claim(), SingleInstance::Claim::taken);
        EXPECT_TRUE(QFile::exists(name)) << "the running program's socket is left alone";

        ::kill(static_cast<pid_t>(running->processId()), signal);
        ASSERT_TRUE(finishes(*running));
        // A process that dies of an unhandled signal is reported as CrashExit, so NormalExit shows
        // that the program caught the signal and closed in its own way.
        EXPECT_EQ(running->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(running->exitCode(), 0);
        EXPECT_FALSE(QFile::exists(name));
        EXPECT_EQ(other.claim(), SingleInstance::Claim::owner);
    }
}

// A launch while the running instance is closing (it holds the lock but takes no hand-overs) waits for it
// to end, then starts and takes later launches itself.
TEST(SingleInstanceHandOver, ALaunchWhileTheRunningInstanceClosesWaitsForItThenStarts) {
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    std::optional<SingleInstance> closing(std::in_place, name);
    ASSERT_TRUE(closing->listen());
    // Gives up the socket but keeps the lock, the state of an instance that is on its way out.
    closing->stopListening();

    auto launched = launch.launch({});
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
            said += launched->readAllStandardError();
            return said.contains("waiting for the previous instance") || launched->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(launched->state(), QProcess::Running) << said.toStdString();
    EXPECT_FALSE(QFile::exists(name)) << "it does not listen before the closing instance has gone";

    // Destroying the instance releases the lock, which is what the launched program is waiting
    // for.
    closing.reset();
    const QString cwd = QString::fromStdString(launch.dir.path().string());
    EXPECT_TRUE(spinUntil([&] { return SingleInstance(name).handOver({}, cwd, 500); }, std::chrono::seconds(20)));
    EXPECT_EQ(launched->state(), QProcess::Running);
    launched->kill();
    launched->waitForFinished();
}

TEST(SingleInstanceHandOver, AReplacingArgumentForAProcessThatIsNotKivoIsNotWaitedFor) {
    LaunchEnvironment launch;
    SingleInstance running(launch.runtime() + "/kivo");
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::argumentsReceived);
    // A live process with a valid pid that is not kivo. It sleeps for 600 seconds, far beyond the
    // 20 that finishes() allows, so a launch that waited for it would fail the test.
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted());

    auto launched = launch.launch({replacingArgument(other.processId()), "clip.mp4"});
    ASSERT_TRUE(finishes(*launched)) << "it waited for a process that is not the one it replaces";
    EXPECT_EQ(launched->exitCode(), 0);
    ASSERT_TRUE(spinUntil([&] { return received.count() == 1; }));
    // The replacing argument is meant for the launched copy alone and is not passed on with the
    // file.
    EXPECT_EQ(received.at(0).at(0).toStringList(), QStringList({"clip.mp4"}));
    other.kill();
    other.waitForFinished();
}

// Without $XDG_RUNTIME_DIR (or with one others may enter) the lock and socket live in "kivo-<uid>" in the
// temporary folder, made private; one that is not this user's alone is refused with a sentence, never used.
TEST(SingleInstanceListen, WithoutAPrivateRuntimeFolderItKeepsToAFolderOfItsOwn) {
    kivo::test::TempDir dir("runtime");
    const QString temp = QString::fromStdString(dir.path().string());
    // For user id 1000 this is <temp>/kivo-1000. It is found there because TMPDIR is pointed at
    // the same folder below.
    const QString own = temp + QStringLiteral("/kivo-%1").arg(::geteuid());
    const QString open = temp + "/open-runtime";
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0755);
    enum class Made { nothing, openFolder, symbolicLink, othersFolder };
    struct Case {
        const char* name;
        std::optional<QByteArray> runtime;
        Made made;
        bool listens;
    };
    std::vector<Case> cases = {
        {"no runtime folder", std::nullopt, Made::nothing, true},
        {"a runtime folder others may enter", QFile::encodeName(open), Made::nothing, true},
        {"its folder left open to others", std::nullopt, Made::openFolder, false},
        {"its folder a symbolic link", std::nullopt, Made::symbolicLink, false},
    };
    // Giving a folder to another user takes root, so this case is added just for such a run.
    if (::geteuid() == 0)
        cases.push_back({"its folder of another user", std::nullopt, Made::othersFolder, false});
    ScopedEnvironment tmp("TMPDIR", QFile::encodeName(temp));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
        // Clears what the previous case made. For a symbolic link this removes the link and not
        // the folder it points to.
        std::filesystem::remove_all(own.toStdString());
        const QByteArray folder = QFile::encodeName(own);
        switch (c.made) {
        case Made::nothing:
            break;
        case Made::openFolder:
            ASSERT_EQ(::mkdir(folder.constData(), 0777), 0);
            // The umask cuts the mode given to mkdir(), for example 0777 to 0755 with a umask of
            // 022; chmod() is not subject to it.
            ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
            break;
        case Made::symbolicLink:
            // The target is a private folder of this user, so the link itself is the one thing
            // left to refuse.
            ASSERT_TRUE(QDir().mkpath(temp + "/elsewhere"));
            ::chmod(QFile::encodeName(temp + "/elsewhere").constData(), 0700);
            ASSERT_EQ(::symlink(QFile::encodeName(temp + "/elsewhere").constData(), folder.constData()), 0);
            break;
        case Made::othersFolder:
            ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
            ASSERT_EQ(::chown(folder.constData(), nobodyUid, nobodyUid), 0);
            break;
        }
        // Made after the environment and the folder are in place, since without a name it has to
        // find its folder from them.
        SingleInstance instance;
        EXPECT_EQ(instance.listen(), c.listens);
        if (c.listens) {
            struct stat info {};
            // lstat() does not follow a symbolic link, so the check below proves that a real
            // folder is there.
            ASSERT_EQ(::lstat(folder.constData(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_TRUE(QFileInfo::exists(own + "/kivo"));
            EXPECT_TRUE(QFileInfo::exists(own + "/kivo.lock"));
        } else {
            EXPECT_FALSE(instance.failure().isEmpty());
            EXPECT_FALSE(instance.failure().contains('/')) << instance.failure().toStdString();
            EXPECT_TRUE(instance.failureDetail().contains(own)) << instance.failureDetail().toStdString();
            EXPECT_FALSE(QFileInfo::exists(own + "/kivo")) << "nothing is made in a folder others may reach";
            // The refused folder is not used for sending either: the delivery finds nobody.
            EXPECT_EQ(instance.deliver({"a.mp4"}, "/", 500), SingleInstance::Delivery::nobody);
        }
    }
}

// Neither end talks to a process of another user: a listener of another user at the name is not handed
// anything, and a hand-over from another user is dropped unread.
TEST(SingleInstanceHandOver, NeitherEndTalksToAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to run a process as another user";
    LaunchEnvironment launch;
    const QString name = launch.runtime() + "/kivo";
    {
        // Bound where the name is, then listening as another user.
        const sockaddr_un address = addressOf(name);
        // Binding comes first, while still root, because the runtime folder is closed to others.
        // The group is changed before the user, as the right to do so goes with root. listen()
        // comes last because Linux records a listener's credentials for its peers at that call.
        const Forked stranger([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                   ::setgid(nobodyUid) == 0 && ::setuid(nobodyUid) == 0 && ::listen(fd, 4) == 0;
        });
        ASSERT_TRUE(stranger.started());
        EXPECT_EQ(SingleInstance(name).deliver({"a.mp4"}, "/", 2000), SingleInstance::Delivery::nobody);
    }

    SingleInstance running(name);
    // The stranger was killed at the end of the block, but its socket file still lies at the name;
    // listen() replaces it like any leftover.
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::argumentsReceived);
    // Opened to others only while the stranger connects, so that another user can reach the socket at all.
    const QByteArray folders[] = {QByteArray(launch.dir.path().c_str()), QFile::encodeName(launch.runtime())};
    // 0711 lets others pass through a folder without listing it, and both folders on the way to
    // the socket need it.
    for (const QByteArray& folder : folders)
        ::chmod(folder.constData(), 0711);
    ::chmod(QFile::encodeName(name).constData(), 0666);
    const sockaddr_un address = addressOf(name);
    // The newline that ends the message stands in an ordinary literal, since inside the raw string
    // it would stay a backslash and an n.
    const QByteArray message = R"({"arguments":["from-stranger.mp4"],"cwd":"/"})" "\n";
    const Forked stranger([&] {
        // The user is changed before connecting, because the credentials the listener sees are
        // those held at connect().
        if (::setgid(nobodyUid) != 0 || ::setuid(nobodyUid) != 0)
            return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The kernel completes the connection and buffers the message before the listener accepts
        // it, so this succeeds although the test's event loop is not running at that moment.
        return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::write(fd, message.constData(), static_cast<std::size_t>(message.size())) == message.size();
    });
    // Permissions are checked when connecting, so closing the folders again leaves the stranger's
    // open connection as it is.
    for (const QByteArray& folder : folders)
        ::chmod(folder.constData(), 0700);
    ASSERT_TRUE(stranger.started());
    // The stranger's connection came first; this user's hand-over after it is the only one taken.
    kivo::async::testing::spinRounds();
    EXPECT_EQ(deliverServed(name, {"own.mp4"}), SingleInstance::Delivery::taken);
    ASSERT_TRUE(spinUntil([&] { return received.count() >= 1; }));
    kivo::async::testing::spinRounds();
    // The rounds before this give a late second signal time to arrive; checking right after the
    // first would miss the stranger's message if it came through afterwards.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(), QStringList({"own.mp4"}));
}
