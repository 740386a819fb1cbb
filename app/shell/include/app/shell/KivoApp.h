#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/shell/KivoRoot.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Services.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace kivo::shell {

class KivoModel;

// The application: the account model, the app model with its services, and the main window. Launch
// arguments (its own, and those that later launches hand over) import files and deliver sign-in callbacks.
class KivoApp : public QObject {
    Q_OBJECT

public:
    KivoApp(std::unique_ptr<UserViewModel> account, std::unique_ptr<ServiceFactory> factory, PageFactories pages,
            QObject* parent = nullptr);
    // Over a window shown already (bare until now); the window outlives the app, which takes its content
    // away again when it goes.
    KivoApp(std::unique_ptr<UserViewModel> account, std::unique_ptr<ServiceFactory> factory, PageFactories pages,
            MainWindow& window, QObject* parent = nullptr);
    ~KivoApp() override;

    UserViewModel& account() const { return *account_; }
    KivoModel& model() const { return *model_; }
    MainWindow& window() const { return *window_; }

    // Files are imported as videos (ignored while signed out or busy, as any import), callback URLs are
    // emitted, anything else is ignored.
    void handleArguments(const QStringList& arguments, const QString& workingDirectory);
    // The launch's own arguments: handled once the stored account has been read and switched to; files are
    // dropped when nobody is signed in then.
    void handleLaunchArguments(const QStringList& arguments, const QString& workingDirectory);

signals:
    void callbackURLReceived(const QUrl& url);

private:
    std::unique_ptr<UserViewModel> account_;
    std::unique_ptr<ServiceFactory> factory_;
    std::unique_ptr<KivoModel> model_;
    std::unique_ptr<MainWindow> ownedWindow_;
    QPointer<MainWindow> window_;
};

} // namespace kivo::shell
