// Runs the GoogleTest cases of an application module inside the Qt application object they need.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef KIVO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    TestApplication app(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
