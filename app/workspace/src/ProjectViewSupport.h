#pragma once

// What the project page's source files share: the theme's colours, plain text, the eliding title label and
// the rounded surface of the settings card and the export row.

#include "app/ui/Theme.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QString>

#include <algorithm>
#include <string>

namespace kivo::workspace {

// At the window's minimum size the video column keeps room for the player's controls and the editor's
// toolbar, and the side panel gives way first.
inline constexpr int mainMinimumWidth = 390;
inline constexpr int sideMinimumWidth = 240;

inline const shell::ThemeColors& colors() { return shell::Theme::colors(); }

inline QColor primaryText(const shell::ThemeColors& colours) { return colours.textPrimary; }

inline QString plain(const std::string& text) { return QString::fromStdString(text); }

// A one-line label that elides its text at the end instead of growing the row.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        elide();
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width()))); }
    QString full_;
};

// A QFrame painted as the app's rounded surface: the settings card and the export row.
class SurfaceFrame final : public QFrame {
public:
    SurfaceFrame(qreal radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors().surface);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    qreal radius_;
};

} // namespace kivo::workspace
