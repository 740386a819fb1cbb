// bench_startup --minimal            a minimal QApplication + QMainWindow that prints "first-paint" and quits
// bench_startup KIVO [runs]          times both programs from exec to that line, alternating, median of runs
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

// Milliseconds from starting `program` to its "first-paint" line; negative when it never came.
double timeToFirstPaint(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    double elapsed = -1;
    while (process.waitForReadyRead(30000)) {
        if (process.canReadLine() && process.readLine().trimmed() == "first-paint") {
            elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
    const int runs = argc >= 3 ? std::max(1, QByteArray(argv[2]).toInt()) : 10;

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
    environment.insert(QStringLiteral("KIVO_BENCH_FIRST_PAINT"), QStringLiteral("1"));

    const QString self = QCoreApplication::applicationFilePath();
    // One warm-up run of each, so both find their libraries in the page cache.
    timeToFirstPaint(kivo, {}, environment);
    timeToFirstPaint(self, {QStringLiteral("--minimal")}, environment);
    std::vector<double> ours;
    std::vector<double> minimal;
    for (int i = 0; i < runs; ++i) {
        const double a = timeToFirstPaint(kivo, {}, environment);
        const double b = timeToFirstPaint(self, {QStringLiteral("--minimal")}, environment);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a program did not report its first paint\n");
            return 1;
        }
        ours.push_back(a);
        minimal.push_back(b);
    }
    const double oursMedian = median(ours);
    const double minimalMedian = median(minimal);
    std::printf("exec to first painted main window, offscreen, median of %d runs each\n", runs);
    std::printf("%-32s %10s\n", "program", "ms");
    std::printf("%-32s %10.1f\n", "kivo", oursMedian);
    std::printf("%-32s %10.1f\n", "QApplication + QMainWindow", minimalMedian);
    std::printf("ratio: %.3f\n", oursMedian / minimalMedian);
    return 0;
}
