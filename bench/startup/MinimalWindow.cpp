// The startup benchmark's reference: a minimal QApplication + QMainWindow that prints "first-paint" once its
// window has been painted, and quits.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv) {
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
