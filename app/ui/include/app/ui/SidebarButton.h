#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QAbstractButton>

namespace kivo::shell {

// A 38-point row of the sidebar: icon, title and, when checked, a faint rounded fill with the icon in the
// accent colour and the title in semibold.
class SidebarButton : public QAbstractButton {
    Q_OBJECT

public:
    SidebarButton(const QString& title, const QString& iconName, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString iconName_;
    bool hovered_ = false;
};

} // namespace kivo::shell
