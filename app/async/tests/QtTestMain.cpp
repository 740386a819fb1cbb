// Runs the GoogleTest cases of an application module inside the Qt application object they need.
#include "base/DetachedWorkers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QThreadPool>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef KIVO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace {

// Lets the work a finished test left behind end now: pool jobs finish and the resumptions they posted run,
// so a task cancelled with its owner ends instead of staying suspended for the rest of the process.
void drainLeftWork() {
    for (int round = 0; round < 3; ++round) {
        QThreadPool::globalInstance()->waitForDone(2000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

class DrainAfterEachTest : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { drainLeftWork(); }
};

} // namespace

int main(int argc, char** argv) {
    // Outside a login session Qt makes $TMPDIR/runtime-<user> for its runtime folder and leaves it behind:
    // the run gets a private one instead, removed at the end.
    std::string runtime;
    if (const char* given = std::getenv("XDG_RUNTIME_DIR"); !given || !*given) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-runtime-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            runtime = pattern;
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
    }
    int result = 0;
    {
        TestApplication app(argc, argv);
        testing::InitGoogleMock(&argc, argv);
        testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachTest);
        result = RUN_ALL_TESTS();
#ifdef __SANITIZE_ADDRESS__
        // The leak check runs at exit: requests the last tests left on the network get a moment to end.
        const QDeadlineTimer settle(1000);
        while (!settle.hasExpired()) {
            drainLeftWork();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
#endif
    }
    // Stores closed by the last tests may still be closing on their detached workers.
    if (!base::waitForDetachedWorkers(std::chrono::seconds(30)))
        std::fprintf(stderr, "detached queue workers were still running at exit\n");
    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    return result;
}
