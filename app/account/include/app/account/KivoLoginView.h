#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QLineEdit>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;

namespace kivo::shell {
class AppUpdates;
class KivoActionButton;
} // namespace kivo::shell

namespace kivo::account {

class UserViewModel;
class KivoSpinner;

// The text-field look of the sign-in form: 44 high, 14 inset, the surface colour in a rounded rectangle
// with a 1-pixel border that turns darker while the field has focus.
class KivoAuthField : public QLineEdit {
    Q_OBJECT

public:
    explicit KivoAuthField(const QString& placeholder, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The page shown while nobody is signed in: e-mail sign-in, registration with an e-mailed code, password
// reset, and sign-in with Apple or Google. It keeps only what is typed, the mode and whether a code was
// sent; every request goes through the account model.
class KivoLoginView : public QWidget {
    Q_OBJECT

public:
    enum class Field { email, password, code };

    KivoLoginView(UserViewModel& account, shell::AppUpdates& updates, QWidget* parent = nullptr);

    const QString& mode() const { return mode_; }
    bool codeSent() const { return codeSent_; }
    bool canSubmit() const;

    // The main action and the send action, as the buttons and Return run them.
    void submit();
    void sendCode();

protected:
    // Shown, the page puts the keyboard in the first field still empty: the e-mail, or the password when
    // the e-mail is known (a sign-in that ended keeps it).
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> runSubmit(QString email, QString password, QString code, QString mode);
    QCoro::Task<void> runSend(QString email, QString mode);
    QCoro::Task<void> runProvider(QString provider);
    void setMode(const QString& mode);
    void refresh();
    void passwordReturn();

    UserViewModel& account_;
    shell::AppUpdates& updates_;
    QString mode_ = QStringLiteral("login");
    bool codeSent_ = false;

    QWidget* form_;
    QWidget* providers_;
    KivoAuthField* email_;
    KivoAuthField* password_;
    QWidget* codeRow_;
    KivoAuthField* code_;
    shell::KivoActionButton* send_;
    shell::KivoActionButton* submit_;
    KivoSpinner* spinner_;
    QAbstractButton* modeButton_;
    QAbstractButton* forgot_;
    QWidget* updateStatus_;
};

} // namespace kivo::account
