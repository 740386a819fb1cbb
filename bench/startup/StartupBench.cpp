// bench_startup --minimal            a minimal QApplication + QMainWindow that prints "first-paint" and quits
// bench_startup KIVO [runs]          times kivo from exec to its first usable page painted ("first-page ...":
//                                    its services loaded, the sign-in page for an empty home) and the minimal
//                                    program from exec to its first paint, alternating; the ratio is the
//                                    median of the pairs' ratios
#include "../support/Rounds.h"
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

class MinimalWindow : public QMainWindow {
protected:
    bool event(QEvent* event) override {
        const bool handled = QMainWindow::event(event);
        if (event->type() == QEvent::UpdateRequest && !painted_) {
            painted_ = true;
            std::fputs("first-paint\n", stdout);
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        }
        return handled;
    }

private:
    bool painted_ = false;
};

int runMinimal(int argc, char** argv) {
    QApplication application(argc, argv);
    MinimalWindow window;
    window.resize(1120, 760);
    // A main window as people write it: two menus and a line of text, so it also sets up fonts.
    window.menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Open…"));
    window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("About"));
    window.setCentralWidget(new QLabel(QStringLiteral("Hello")));
    window.show();
    return application.exec();
}

// Milliseconds from starting `program` to its first line starting with `marker` (the rest of that line
// goes to `said`); negative when it never came.
double timeToLine(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                  const QByteArray& marker, QByteArray* said = nullptr) {
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    double elapsed = -1;
    while (elapsed < 0 && process.waitForReadyRead(30000)) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith(marker)) {
                elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
                if (said)
                    *said = line.mid(marker.size()).trimmed();
                break;
            }
        }
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && QByteArray(argv[1]) == "--minimal")
        return runMinimal(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup KIVO [runs] | bench_startup --minimal\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    const QString kivo = QString::fromLocal8Bit(argv[1]);
    const int runs = argc >= 3 ? std::max(5, QByteArray(argv[2]).toInt()) : 10;

    // Both programs start from an empty home: kivo then has no settings, no projects and no credentials.
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + "/config");
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + "/cache");
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + "/data");
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + "/run");
    environment.insert(QStringLiteral("KIVO_BENCH_FIRST_PAGE"), QStringLiteral("1"));

    const QString self = QCoreApplication::applicationFilePath();
    QByteArray page;
    const auto runKivo = [&] { return timeToLine(kivo, {}, environment, "first-page", &page); };
    const auto runMinimal = [&] { return timeToLine(self, {QStringLiteral("--minimal")}, environment, "first-paint"); };
    // One warm-up run of each, so both find their libraries in the page cache.
    runKivo();
    runMinimal();
    std::vector<double> ours, minimal, ratios;
    QList<QByteArray> pages;
    for (int i = 0; i < runs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = runKivo();
            b = runMinimal();
        } else {
            b = runMinimal();
            a = runKivo();
        }
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a program did not report its first page or paint\n");
            return 1;
        }
        ours.push_back(a);
        minimal.push_back(b);
        ratios.push_back(a / b);
        pages.append(page);
    }
    std::printf("kivo: exec to its first usable page painted (services loaded); minimal: exec to its first paint;"
                " offscreen, %d alternating runs\n", runs);
    std::printf("page kivo reached in every run: %s\n", pages.count(pages.front()) == pages.size()
                                                           ? pages.front().constData()
                                                           : "NOT always the same");
    std::printf("kivo ms:   %s  median %.1f\n", samples(ours).c_str(), median(ours));
    std::printf("minimal ms:%s  median %.1f\n", samples(minimal).c_str(), median(minimal));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
