#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QAbstractButton>
#include <QString>

namespace kivo::shell {

// The application's one button look: a rounded filled button, orange with dark text when primary and
// enabled, a faint track with primary text when secondary, and a track with secondary text when disabled
// (primary or not). It dims to 0.7 while pressed, and only while enabled. The text is in mnemonic form:
// pass data through escapeMnemonic.
class KivoActionButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit KivoActionButton(const QString& text, QWidget* parent = nullptr);
    KivoActionButton(const QString& text, bool primary, int height = 36, QWidget* parent = nullptr);

    bool isPrimary() const { return primary_; }
    void setPrimary(bool primary);

    // An icon name of iconPixmap drawn before the text; empty for none.
    void setIconName(const QString& name);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
    // Return and Enter press it as Space does: it is a push button to whoever uses the keyboard.
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool primary_ = false;
    int height_ = 36;
    QString iconName_;
};

} // namespace kivo::shell
