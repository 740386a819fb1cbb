#pragma once

// What the feedback page's parts share: the list's width, the empty task, and the plain labels and their
// colour.

#include <qcoro/qcorotask.h>

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <QWidget>

namespace kivo::feedback {

constexpr int listWidth = 220;

inline QCoro::Task<void> nothing() { co_return; }

inline QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

inline void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace kivo::feedback
