#include "app/shell/MainWindow.h"

#include "app/async/Awaits.h"
#include "app/shell/KivoModel.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPointer>

#include <chrono>

namespace kivo::shell {

using namespace std::chrono_literals;

MainWindow::MainWindow(KivoModel& model, PageFactories pages, async::Clock& clock, QWidget* parent)
    : QMainWindow(parent), model_(model), clock_(clock) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(tr("Quorvia Video Translator"));
    resize(1120, 760);
    setMinimumSize(880, 640);

    root_ = new KivoRoot(model_, std::move(pages), this);
    setCentralWidget(root_);

    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("menu.file"));
    importAction_ = file->addAction(tr("Import video…"));
    importAction_->setObjectName(QStringLiteral("action.import"));
    importAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(importAction_, &QAction::triggered, this, [this] { model_.beginImport(KivoImportPurpose::video); });
    file->addSeparator();
    QAction* quit = file->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("action.quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("menu.help"));
    checkAction_ = help->addAction(tr("Check for Updates…"));
    checkAction_->setObjectName(QStringLiteral("action.checkUpdates"));
    connect(checkAction_, &QAction::triggered, this, [this] { model_.updates().checkForUpdates(); });

    connect(&model_.account(), &UserViewModel::userChanged, this, &MainWindow::followAccount);
    connect(&model_, &KivoModel::activationRequested, this, [this] {
        if (isMinimized())
            showNormal();
        raise();
        activateWindow();
    });
    importAction_->setEnabled(model_.account().isSignedIn());
}

MainWindow::~MainWindow() = default;

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!started_) {
        started_ = true;
        followAccount();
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

void MainWindow::followAccount() {
    importAction_->setEnabled(model_.account().isSignedIn());
    if (!started_ || closing_)
        return;
    const std::optional<QString> user = model_.account().userID();
    if (!switchKey_ || *switchKey_ != user) {
        switchKey_ = user;
        KivoModel* model = &model_;
        // Assigning a new handle cancels the switch for the previous user.
        switch_ = async::TaskHandle<>::start(
            [model, user](base::CancellationToken token) { return model->switchAccount(user, token); });
    }
    const bool signedIn = user.has_value();
    if (!loopKey_ || *loopKey_ != signedIn) {
        loopKey_ = signedIn;
        KivoModel* model = &model_;
        loop_ = async::TaskHandle<>::start([model](base::CancellationToken token) { return model->refreshLoop(token); });
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    event->ignore();
    if (closing_)
        return;
    closing_ = true;
    switch_.cancel();
    loop_.cancel();
    model_.live().stop();
    QPointer<MainWindow> self(this);
    shutdown_ = async::TaskHandle<>::start([self](base::CancellationToken token) -> QCoro::Task<void> {
        if (self)
            co_await self->shutDown(token);
    });
}

QCoro::Task<void> MainWindow::shutDown(base::CancellationToken) {
    QPointer<MainWindow> self(this);
    KivoSystemTranslation* system = &model_.system();
    auto stopping = async::TaskHandle<>::start([system] { return system->stop(); });
    // Wait for the system-audio stop, but never longer than 5 s.
    base::CancellationSource limit;
    auto timer = clock_.schedule(5s, [&limit] { limit.cancel(); });
    try {
        co_await stopping.finished(limit.token());
    } catch (const base::Cancelled&) {
    }
    timer.reset();
    if (!self)
        co_return;
    closed_ = true;
    close();
    emit closed();
}

} // namespace kivo::shell
