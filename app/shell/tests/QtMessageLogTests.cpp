/*
 * Checks that Qt's messages reach the terminal only with web addresses and paths below the home
 * folder replaced. The first tests call scrub and consoleLine directly, with the home folder as an
 * argument, so they do not depend on the user running them. The later ones install the real
 * handler and look at what arrives on stderr, once in a running process and once while a process
 * is exiting.
 */
#include "app/shell/QtMessageLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace kivo::shell {
namespace {

// An address ends at a quote or a space, so the words after it are kept. A path without quotes may
// hold spaces and its end cannot be told, so the rest of the line goes with it: " now" after
// holiday.mp4 is lost.
TEST(QtMessageLog, AddressesAndHomePathsNeverReachTheTerminal) {
    const QString home = QStringLiteral("/home/ann");
    const struct {
        const char* message;
        const char* line;
    } cases[] = {
        {"Unable to detect a web browser to launch 'https://files.example/a.json?X-Sig=SECRET&exp=1'",
         "kivo: Qt warning: Unable to detect a web browser to launch '<address>'"},
        {"QFSFileEngine::open: No file name specified for /home/ann/Videos/holiday.mp4 now",
         "kivo: Qt warning: QFSFileEngine::open: No file name specified for <path>"},
        {"wss://stream.example/v1?token=abc closed", "kivo: Qt warning: <address> closed"},
        {"/home/annabel/file stays (another user's folder is not ours)",
         "kivo: Qt warning: /home/annabel/file stays (another user's folder is not ours)"},
        {"plain warning", "kivo: Qt warning: plain warning"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtMessageLog::consoleLine(QtWarningMsg, QString::fromUtf8(c.message), home), QString::fromUtf8(c.line))
            << c.message;
    // An empty result means that nothing is printed. Debug and info messages get it whatever their
    // text.
    EXPECT_TRUE(QtMessageLog::consoleLine(QtDebugMsg, QStringLiteral("https://x.example/?sig=1"), home).isEmpty());
    EXPECT_TRUE(QtMessageLog::consoleLine(QtInfoMsg, QStringLiteral("info"), home).isEmpty());
}

// Names below the home folder may hold spaces; no part of such a path reaches the terminal.
TEST(QtMessageLog, PathsWithSpacesAreTakenOutWhole) {
    // A path inside quotes ends at the closing quote, so the text behind it stays. Without quotes,
    // or with the closing one missing, it ends at the line break or at the end of the message,
    // which is why "(busy)" disappears and "second line" does not.
    const struct {
        // Matched as a whole folder name: with "/home/ann smith" as home, "/home/ann smithers" is
        // left alone. A slash at the end of the home folder makes no difference.
        const char* home;
        const char* message;
        const char* scrubbed;
    } cases[] = {
        {"/home/ann", "Cannot open /home/ann/My Videos/holiday 2024.mp4", "Cannot open <path>"},
        {"/home/ann", "QIODevice::read (QFile, \"/home/ann/My Videos/a b.mp4\"): device not open",
         "QIODevice::read (QFile, \"<path>\"): device not open"},
        {"/home/ann", "rename '/home/ann/old name.srt' to '/home/ann/new name.srt' failed",
         "rename '<path>' to '<path>' failed"},
        {"/home/ann", "no closing quote '/home/ann/a b c", "no closing quote '<path>"},
        {"/home/ann", "cannot read /home/ann/a b\nsecond line", "cannot read <path>\nsecond line"},
        {"/home/ann smith", "failed: /home/ann smith/Videos/x y.mp4 (busy)", "failed: <path>"},
        {"/home/ann smith/", "in '/home/ann smith' now", "in '<path>' now"},
        {"/home/ann smith", "/home/ann smithers/file stays", "/home/ann smithers/file stays"},
        {"/home/ann", "/home/annabel/My Videos/a b stays", "/home/annabel/My Videos/a b stays"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtMessageLog::scrub(QString::fromUtf8(c.message), QString::fromUtf8(c.home)), QString::fromUtf8(c.scrubbed))
            << c.message;
}

TEST(QtMessageLog, TheInstalledHandlerHandsTheKindToTheSinkAndWritesOnlyTheScrubbedLine) {
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    // Text still buffered from earlier tests must go to the real stderr and not into the file.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Redirecting the descriptor, and not the stream, catches the output however the handler
    // writes it.
    ASSERT_GE(::dup2(captured.handle(), STDERR_FILENO), 0);

    std::vector<QtMsgType> kinds;
    QtMessageLog::install();
    QtMessageLog::setSink([&kinds](QtMsgType type) { kinds.push_back(type); });
    qWarning("Unable to detect a web browser to launch 'https://files.example/r?sig=SECRET'");
    qDebug("debug https://files.example/r?sig=SECRET");
    // The sink refers to the local vector, so it is removed before the test ends. The null handler
    // below gives Qt its default one back.
    QtMessageLog::setSink({});
    qInstallMessageHandler(nullptr);

    // Pushes out what is still buffered while the descriptor points at the file; after the next
    // step it would go to the terminal.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile written(captured.fileName());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // The sink hears of the debug message too, although no line is printed for it.
    EXPECT_EQ(kinds, (std::vector<QtMsgType>{QtWarningMsg, QtDebugMsg}));
    EXPECT_TRUE(text.contains("kivo: Qt warning: Unable to detect a web browser to launch '<address>'")) << text.data();
    EXPECT_FALSE(text.contains("SECRET")) << text.data();
    EXPECT_FALSE(text.contains("https")) << text.data();
}

// A plain function, since std::atexit takes no lambda that captures and passes no arguments.
void warnAtExit() { qWarning("late warning from https://example.com/end"); }

// Threads that end after main still warn while the process's statics are torn down. A warning after every
// static the handler uses was made (and so after it was destroyed) is still written, scrubbed.
TEST(QtMessageLogDeathTest, AWarningAfterTheStaticsAreTornDownIsStillWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: its statics are made in this order
    // At exit, registered functions and destructors of statics run in reverse order. Registering
    // warnAtExit before install() and the first warning puts it behind the statics those two make.
    // The check needs both exit code 0 and the scrubbed line on stderr, so a crash in the late
    // warning fails it.
    EXPECT_EXIT(
        {
            std::atexit(warnAtExit); // runs after the destructors of statics made later
            QtMessageLog::install();
            qWarning("first warning");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "kivo: Qt warning: late warning from <address>");
}

} // namespace
} // namespace kivo::shell
