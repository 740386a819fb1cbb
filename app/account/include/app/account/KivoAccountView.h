#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/account/UserViewModel.h"
#include "app/async/TaskHandle.h"

#include <QScrollArea>

#include <functional>

class QComboBox;
class QLabel;
class QMessageBox;
class QDialog;

namespace kivo::shell {
class AppUpdates;
class Appearance;
} // namespace kivo::shell

namespace kivo::account {

class KivoSpinner;

// The account page: the translation-time balance and membership end, the appearance, feedback, the
// invitation link, the signed-in devices, the user id with sign-out and deletion behind confirmations,
// the update status and the about line. It keeps no account data of its own: everything comes from the
// account model.
class KivoAccountView : public QScrollArea {
    Q_OBJECT

public:
    struct Parts {
        // The signed-in devices screen, made fresh for each opening of its sheet.
        std::function<QWidget*(QWidget* parent)> devicesScreen;
        // Opens the feedback sheet (shown, window-modal, made fresh each time); none: the row is disabled.
        std::function<QWidget*(QWidget* parent)> openFeedback;
        // Writes "kivo.appearance" and repaints; none: only the setting is written.
        shell::Appearance* appearance = nullptr;
        // Removes the deleted account's local data.
        AccountRemoval removeAccount;
    };

    KivoAccountView(UserViewModel& account, shell::AppUpdates& updates, Parts parts, QWidget* parent = nullptr);
    ~KivoAccountView() override;

    // The sheets and dialogs currently shown (null when none), for the window and for checks.
    QDialog* devicesSheet() const { return devicesSheet_; }
    QMessageBox* confirmation() const { return confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refreshBalance();
    void openDevices();
    void confirmSignOut();
    void confirmDeletion();
    void copyUserID();

    UserViewModel& account_;
    shell::AppUpdates& updates_;
    Parts parts_;
    async::TaskHandle<> pageTask_;

    QLabel* title_;
    QLabel* balance_;
    QLabel* caption_;
    KivoSpinner* progress_;
    QLabel* expiry_;
    QComboBox* appearance_;
    QLabel* userID_;
    QDialog* devicesSheet_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};

} // namespace kivo::account
