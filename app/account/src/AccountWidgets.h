#pragma once

// Small widget pieces the sign-in and account pages share.

#include <QFont>
#include <QPushButton>
#include <QString>

namespace kivo::account::detail {

inline QFont pixelFont(QFont font, int pixels, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A flat text button with no frame or padding, in the given pixel size.
inline QPushButton* plainTextButton(const QString& text, const QString& name, int pixels, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(pixelFont(button->font(), pixels));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; }"));
    return button;
}

} // namespace kivo::account::detail
