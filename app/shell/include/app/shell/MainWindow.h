#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/shell/KivoRoot.h"

#include <QMainWindow>

#include <optional>

class QAction;

namespace kivo::shell {

class KivoModel;

// The one main window: 1120×760, at least 880×640, with the File and Help menus. While its content is
// shown it runs the account switch (restarted when the signed-in user changes) and the refresh loop
// (restarted when the signed-in state flips). Closing it stops live video, waits at most 5 s for the
// system-audio translation to stop, then closes.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(KivoModel& model, PageFactories pages, async::Clock& clock = async::Clock::steady(),
               QWidget* parent = nullptr);
    ~MainWindow() override;

    KivoRoot* root() const { return root_; }
    QAction* importAction() const { return importAction_; }
    QAction* checkForUpdatesAction() const { return checkAction_; }
    bool isClosing() const { return closing_; }

signals:
    // Emitted once the first paint of the window has happened.
    void firstPainted();
    // Closing has finished; the window is gone.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void followAccount();
    QCoro::Task<void> shutDown(base::CancellationToken token);

    KivoModel& model_;
    async::Clock& clock_;
    KivoRoot* root_;
    QAction* importAction_;
    QAction* checkAction_;
    bool started_ = false;
    bool painted_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::optional<std::optional<QString>> switchKey_;
    std::optional<bool> loopKey_;
    async::TaskHandle<> switch_;
    async::TaskHandle<> loop_;
    async::TaskHandle<> shutdown_;
};

} // namespace kivo::shell
