#include "app/shell/KivoApp.h"

#include "app/shell/KivoModel.h"
#include "app/shell/MainWindow.h"
#include "app/shell/SingleInstance.h"

#include <QFileDialog>
#include <QPointer>

#include <memory>
#include <vector>

namespace kivo::shell {

namespace {

// The import chooser: a free-standing dialog for one existing file of any type.
FileChooser dialogChooser(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    return [owner](std::function<void(std::optional<QString>)> done) {
        auto* dialog = new QFileDialog(owner, QFileDialog::tr("Import video"));
        dialog->setObjectName(QStringLiteral("import.dialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setWindowModality(Qt::NonModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
            const QStringList chosen = dialog->selectedFiles();
            if (result != QDialog::Accepted || chosen.isEmpty())
                done(std::nullopt);
            else
                done(chosen.constFirst());
        });
        dialog->show();
    };
}

} // namespace

KivoApp::KivoApp(std::unique_ptr<UserViewModel> account, std::unique_ptr<ServiceFactory> factory, PageFactories pages,
                 QObject* parent)
    : QObject(parent), account_(std::move(account)), factory_(std::move(factory)) {
    model_ = std::make_unique<KivoModel>(*factory_, *account_);
    ownedWindow_ = std::make_unique<MainWindow>(*model_, std::move(pages));
    window_ = ownedWindow_.get();
    model_->setFileChooser(dialogChooser(window_));
}

KivoApp::KivoApp(std::unique_ptr<UserViewModel> account, std::unique_ptr<ServiceFactory> factory, PageFactories pages,
                 MainWindow& window, QObject* parent)
    : QObject(parent), account_(std::move(account)), factory_(std::move(factory)), window_(&window) {
    model_ = std::make_unique<KivoModel>(*factory_, *account_);
    window_->attach(*model_, std::move(pages));
    model_->setFileChooser(dialogChooser(window_));
}

KivoApp::~KivoApp() {
    // The window's content holds the model: it goes first.
    if (ownedWindow_)
        ownedWindow_.reset();
    else if (window_)
        window_->detach();
    model_.reset();
}

void KivoApp::handleArguments(const QStringList& arguments, const QString& workingDirectory) {
    for (const QString& argument : arguments) {
        const LaunchRequest request = classifyLaunchArgument(argument, workingDirectory);
        switch (request.kind) {
        case LaunchRequest::Kind::file:
            (void)model_->importFile(request.path, KivoImportPurpose::video);
            break;
        case LaunchRequest::Kind::callback:
            emit callbackURLReceived(request.url);
            break;
        case LaunchRequest::Kind::ignored:
            break;
        }
    }
}

void KivoApp::handleLaunchArguments(const QStringList& arguments, const QString& workingDirectory) {
    QStringList files;
    QStringList callbacks;
    for (const QString& argument : arguments) {
        switch (classifyLaunchArgument(argument, workingDirectory).kind) {
        case LaunchRequest::Kind::file:
            files << argument;
            break;
        case LaunchRequest::Kind::callback:
            callbacks << argument;
            break;
        case LaunchRequest::Kind::ignored:
            break;
        }
    }
    // Callback URLs need no account.
    if (!callbacks.isEmpty())
        QMetaObject::invokeMethod(this, [this, callbacks, workingDirectory] { handleArguments(callbacks, workingDirectory); },
                                  Qt::QueuedConnection);
    if (files.isEmpty())
        return;
    // Files wait until the stored account has been read and the account switch for it has run to its end:
    // that switch starts on the next turn of the event loop after the account is known, so until it has
    // ended the library holds nobody's projects. They belong to the account signed in then; with nobody
    // signed in they are dropped like any other import, never kept for whoever signs in later.
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    auto decide = [this, connections, files, workingDirectory] {
        if (!account_->isResolved())
            return;
        const bool signedIn = account_->isSignedIn();
        if (signedIn && !model_->serves(account_->userID()))
            return;
        for (const auto& connection : *connections)
            disconnect(connection);
        connections->clear();
        if (signedIn)
            handleArguments(files, workingDirectory);
    };
    connections->push_back(connect(model_.get(), &KivoModel::switchingAccountChanged, this, decide));
    connections->push_back(connect(account_.get(), &UserViewModel::userChanged, this, decide));
    decide();
}

} // namespace kivo::shell
