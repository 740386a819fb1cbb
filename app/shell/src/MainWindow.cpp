#include "app/shell/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>

namespace kivo::shell {

// The bare window holds no code of the app model's: the program paints it before the services are loaded.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(tr("Quorvia Video Translator"));
    resize(1120, 760);
    setMinimumSize(880, 640);
    showCanvas();

    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("menu.file"));
    importAction_ = file->addAction(tr("Import video…"));
    importAction_->setObjectName(QStringLiteral("action.import"));
    importAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    importAction_->setEnabled(false); // nobody is signed in until the account is read
    file->addSeparator();
    QAction* quit = file->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("action.quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("menu.help"));
    checkAction_ = help->addAction(tr("Check for Updates…"));
    checkAction_->setObjectName(QStringLiteral("action.checkUpdates"));
}

MainWindow::~MainWindow() {
    delete content_; // its tasks end before the root view goes
}

void MainWindow::showCanvas() {
    // Until the content comes, the app's canvas colour and nothing else, so no wrong page flashes.
    auto* canvas = new QWidget(this);
    canvas->setObjectName(QStringLiteral("window.canvas"));
    setCentralWidget(canvas);
}

void MainWindow::setContent(KivoRoot* root, WindowContent* content) {
    root_ = root;
    content_ = content;
    setCentralWidget(root_); // deletes the canvas or the failure text
    if (shown_)
        content_->windowShown();
}

void MainWindow::detach() {
    delete content_;
    content_ = nullptr;
    // The root view and its pages go now, while the model they use is still there: the central widget a
    // new one replaces is only deleted later, after the model, and a page's close reads the library.
    QWidget* root = takeCentralWidget();
    root_ = nullptr;
    delete root;
    showCanvas();
    importAction_->setEnabled(false);
}

void MainWindow::showFailure(const QString& message) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("window.failure"));
    label->setTextFormat(Qt::PlainText);
    label->setText(message);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(48, 48, 48, 48);
    setCentralWidget(label);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_) {
        shown_ = true;
        if (content_)
            content_->windowShown();
    }
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::UpdateRequest && !painted_) {
        painted_ = true;
        emit firstPainted();
    }
    return handled;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    if (!content_ && !closing_) {
        // Nothing runs that closing must wait for.
        closing_ = closed_ = true;
        event->accept();
        emit closing();
        emit closed();
        return;
    }
    event->ignore();
    if (closing_)
        return;
    closing_ = true;
    emit closing();
    QPointer<MainWindow> self(this);
    content_->windowClosing([self] {
        if (self)
            self->finishClosing();
    });
}

void MainWindow::finishClosing() {
    closed_ = true;
    close();
    emit closed();
}

} // namespace kivo::shell
