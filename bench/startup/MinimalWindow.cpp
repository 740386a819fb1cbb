// The startup benchmark's reference: a minimal QApplication + QMainWindow that prints "first-paint" once its
// window's content has been painted, and quits.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <cstdio>

namespace {

// Reports after the label's first paint event. The window's first update request comes before the window
// is exposed and draws nothing, so it cannot mark the first paint; kivo's side is likewise marked by a
// paint event of the list it shows.
class PaintWatch : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QMetaObject::invokeMethod(qApp, [] {
                std::fputs("first-paint\n", stdout);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool painted_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1120, 760);
    // A main window as people write it: two menus and a line of text, so it also sets up fonts.
    window.menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Open…"));
    window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("About"));
    auto* label = new QLabel(QStringLiteral("Hello"));
    PaintWatch watch;
    label->installEventFilter(&watch);
    window.setCentralWidget(label);
    window.show();
    return application.exec();
}
