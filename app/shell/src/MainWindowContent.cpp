// The main window's content over the app model: kept apart from the bare window, which the program shows
// before the services are loaded.
#include "app/shell/MainWindow.h"

#include "app/async/Awaits.h"
#include "app/async/TaskHandle.h"
#include "app/shell/KivoModel.h"

#include <QAction>
#include <QPointer>

#include <chrono>
#include <optional>

namespace kivo::shell {

using namespace std::chrono_literals;

namespace {

class ModelContent : public WindowContent {
public:
    ModelContent(MainWindow& window, KivoModel& model, async::Clock& clock)
        : WindowContent(&window), window_(window), model_(model), clock_(clock) {
        QAction* import = window_.importAction();
        connect(import, &QAction::triggered, this, [this] { model_.beginImport(KivoImportPurpose::video); });
        connect(window_.checkForUpdatesAction(), &QAction::triggered, this, [this] { model_.updates().checkForUpdates(); });
        connect(&model_.account(), &UserViewModel::userChanged, this, &ModelContent::followAccount);
        connect(&model_, &KivoModel::activationRequested, this, [this] {
            if (window_.isMinimized())
                window_.showNormal();
            window_.raise();
            window_.activateWindow();
        });
        import->setEnabled(model_.account().isSignedIn());
    }

    void windowShown() override {
        started_ = true;
        followAccount();
    }

    void windowClosing(std::function<void()> done) override {
        closing_ = true;
        switch_.cancel();
        loop_.cancel();
        model_.live().stop();
        QPointer<ModelContent> self(this);
        shutdown_ = async::TaskHandle<>::start([self, done](base::CancellationToken token) -> QCoro::Task<void> {
            if (self)
                co_await self->shutDown(token);
            if (self)
                done();
        });
    }

private:
    void followAccount() {
        window_.importAction()->setEnabled(model_.account().isSignedIn());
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

    QCoro::Task<void> shutDown(base::CancellationToken) {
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
        co_await closeLibrary();
    }

    // While the event loop still runs: the open project closes (its page goes on a later turn), and the
    // writes it leaves (its viewport, its pending edits) end before the library is destroyed with the
    // services; the library refuses any later one. Never longer than 10 s.
    QCoro::Task<void> closeLibrary() {
        model_.setOpened(std::nullopt);
        base::CancellationSource limit;
        auto timer = clock_.schedule(10s, [&limit] { limit.cancel(); });
        try {
            while (model_.projectControllerID)
                co_await async::yield(limit.token());
        } catch (const base::Cancelled&) {
        }
        try {
            co_await model_.library().close(limit.token());
        } catch (...) {
            // The window closes whatever the library says.
        }
        timer.reset();
    }

    MainWindow& window_;
    KivoModel& model_;
    async::Clock& clock_;
    bool started_ = false;
    bool closing_ = false;
    std::optional<std::optional<QString>> switchKey_;
    std::optional<bool> loopKey_;
    async::TaskHandle<> switch_;
    async::TaskHandle<> loop_;
    async::TaskHandle<> shutdown_;
};

} // namespace

MainWindow::MainWindow(KivoModel& model, PageFactories pages, async::Clock& clock, QWidget* parent)
    : MainWindow(parent) {
    attach(model, std::move(pages), clock);
}

void MainWindow::attach(KivoModel& model, PageFactories pages, async::Clock& clock) {
    if (content_)
        return;
    auto* root = new KivoRoot(model, std::move(pages), this);
    setContent(root, new ModelContent(*this, model, clock));
}

} // namespace kivo::shell
