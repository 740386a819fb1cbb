#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QBasicTimer>
#include <QWidget>

namespace kivo::account {

// A small indeterminate progress indicator: an arc turning while the widget is shown.
class KivoSpinner : public QWidget {
    Q_OBJECT

public:
    explicit KivoSpinner(int size, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QBasicTimer timer_;
    int angle_ = 0;
    QColor color_;
};

} // namespace kivo::account
