#pragma once

// Small pieces every editor view shares: the bundled icons, the theme's primary colour at an opacity, and
// plain-text titles for buttons.

#include "app/ui/Theme.h"

#include <QColor>
#include <QIcon>
#include <QString>

#include <string>

namespace kivo::editor::views {

// The editor's bundled icon `name` (editor-undo, editor-eye, ...) in `tint`.
QIcon icon(const QString& name, const QColor& tint, int size = 16);

// The theme's primary text colour at `alpha` opacity.
QColor primary(qreal alpha = 1.0);

// The red of error lines.
QColor errorRed();

// Stored text for a button title: never a mnemonic, never translated.
QString plainTitle(const std::string& text);

} // namespace kivo::editor::views
