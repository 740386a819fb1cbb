/*
 * Turns bundled images, theme colours and stored text into what the editor's widgets need; colours
 * are read from the theme at the call, so a widget that keeps one must ask again after a scheme
 * change.
 */
#include "ViewSupport.h"

// Resources of a static library must be registered by hand.
static void registerEditorResources() {
    static const bool registered = [] {
        // Q_INIT_RESOURCE cannot be used inside a namespace, hence this function at file level.
        Q_INIT_RESOURCE(editor);
        return true;
    }();
    (void)registered;
}

namespace kivo::editor::views {

QIcon icon(const QString& name, const QColor& tint, int size) {
    registerEditorResources();
    QIcon result;
    // One pixmap for each ratio keeps the icon sharp on high-density screens.
    for (qreal ratio : {1.0, 2.0})
        result.addPixmap(shell::iconPixmap(name, size, tint, ratio));
    return result;
}

QColor primary(qreal alpha) {
    QColor color = shell::Theme::colors().textPrimary;
    // Scales the theme's own opacity: 0.8 at alpha 0.5 gives 0.4.
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

QColor errorRed() { return shell::Theme::colors().error; }

QString plainTitle(const std::string& text) { return shell::escapeMnemonic(QString::fromStdString(text)); }

} // namespace kivo::editor::views
