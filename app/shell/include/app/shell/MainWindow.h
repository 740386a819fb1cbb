#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/Clock.h"
#include "app/shell/KivoRoot.h"

#include <QMainWindow>

#include <functional>

class QAction;

namespace kivo::shell {

class KivoModel;

// What the main window runs once the app's services are there: the account switch and the refresh loop,
// and the work that closing waits for.
class WindowContent : public QObject {
public:
    using QObject::QObject;
    ~WindowContent() override = default;

    // The window is shown (called once, at once when it was shown before the content came).
    virtual void windowShown() = 0;
    // The window is closing: end the work, then call `done`, which closes it.
    virtual void windowClosing(std::function<void()> done) = 0;
};

// The one main window: 1120×760, at least 880×640, with the File and Help menus. It can be shown bare —
// menus over the app's canvas — and get its content later, so the first frame comes before the services
// are loaded. While its content is shown it runs the account switch (restarted when the signed-in user
// changes) and the refresh loop (restarted when the signed-in state flips). Closing it stops live video,
// waits at most 5 s for the system-audio translation to stop, then closes.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The bare window; attach() installs its content.
    explicit MainWindow(QWidget* parent = nullptr);
    // The window over the app model at once.
    MainWindow(KivoModel& model, PageFactories pages, async::Clock& clock = async::Clock::steady(),
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Installs the root view over the model and starts following its account (once).
    void attach(KivoModel& model, PageFactories pages, async::Clock& clock = async::Clock::steady());
    // Takes the content away again, before its model goes.
    void detach();
    // Shows `message` in place of the content, which could not be made.
    void showFailure(const QString& message);

    KivoRoot* root() const { return root_; }
    QAction* importAction() const { return importAction_; }
    QAction* checkForUpdatesAction() const { return checkAction_; }
    bool isClosing() const { return closing_; }

signals:
    // Emitted once the first paint of the window has happened.
    void firstPainted();
    // Closing has begun (it may wait for work to stop before `closed`).
    void closing();
    // Closing has finished; the window is gone.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setContent(KivoRoot* root, WindowContent* content);
    void showCanvas();
    void finishClosing();

    KivoRoot* root_ = nullptr;
    WindowContent* content_ = nullptr;
    QAction* importAction_;
    QAction* checkAction_;
    bool shown_ = false;
    bool painted_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

} // namespace kivo::shell
