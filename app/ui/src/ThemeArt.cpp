// The theme's pictures (icons and the logo, drawn from SVG resources): kept apart from the colours, which
// the program needs for its first frame without the SVG renderer.
#include "app/ui/Theme.h"

#include <QAbstractButton>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// Resources of a static library must be registered by hand.
static void registerShellResources() {
    // A function-local static runs its initialiser on the first call alone, so repeated calls
    // register nothing twice. The function stands outside the namespace because Q_INIT_RESOURCE
    // cannot be used inside one.
    static const bool registered = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    (void)registered;
}

namespace kivo::shell {

namespace {

QString iconPath(const QString& name) { return QStringLiteral(":/kivo/icons/%1.svg").arg(name); }

} // namespace

// The cache has no lock: QPixmap belongs to the GUI thread, so call this from there.
QPixmap iconPixmap(const QString& name, int size, const QColor& tint, qreal devicePixelRatio) {
    // Drawn in device pixels: size 24 at ratio 1.5 gives 36. The minimum of 1 keeps a size of 0
    // from making a null image.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    // Icons are drawn often with the same few tints; keep them.
    static QHash<QString, QPixmap> cache;
    // rgba() keeps the alpha, so tints that differ only in opacity get separate entries; opaque
    // red ends the key in ffff0000.
    const QString key = QStringLiteral("%1/%2/%3").arg(name).arg(pixels).arg(tint.rgba(), 0, 16);
    if (auto hit = cache.constFind(key); hit != cache.constEnd())
        return *hit;
    registerShellResources();
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, and the tinting below relies on alpha being 0
    // wherever the SVG draws nothing.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(iconPath(name));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn keeps the alpha already drawn and replaces the colour, so the SVG's own colours
        // vanish and its soft edges stay.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // Empties the whole cache rather than ageing entries; pixmaps already handed out share their
    // data and stay valid.
    if (cache.size() > 256)
        cache.clear();
    cache.insert(key, pixmap);
    return pixmap;
}

void showIcon(QLabel* target, const QString& name, int size, ThemeToken tint) {
    // Captured by value, because the lambda runs again long after this call has returned.
    auto paint = [target, name, size, tint = std::move(tint)] {
        target->setPixmap(iconPixmap(name, size, tint(Theme::colors()), target->devicePixelRatioF()));
    };
    paint();
    // The target is the connection's context, so Qt drops the connection when the label dies and
    // the raw pointer is not used afterwards.
    QObject::connect(&Theme::instance(), &Theme::schemeChanged, target, paint);
}

void showIcon(QAbstractButton* target, const QString& name, int size, ThemeToken tint) {
    auto paint = [target, name, size, tint = std::move(tint)] {
        target->setIcon(QIcon(iconPixmap(name, size, tint(Theme::colors()), target->devicePixelRatioF())));
    };
    paint();
    QObject::connect(&Theme::instance(), &Theme::schemeChanged, target, paint);
}

void tintText(QWidget* target, ThemeToken tint) {
    auto paint = [target, tint = std::move(tint)] {
        const QColor colour = tint(Theme::colors());
        QPalette palette = target->palette();
        // Labels, text fields and buttons take their text colour from different roles; setting all
        // three makes one function serve them.
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(role, colour);
        target->setPalette(palette);
    };
    paint();
    QObject::connect(&Theme::instance(), &Theme::schemeChanged, target, paint);
}

QPixmap brandLogo(int size, qreal radius, qreal devicePixelRatio) {
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    registerShellResources();
    QSvgRenderer renderer(QStringLiteral(":/kivo/brand-logo.svg"));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        // The path is in device pixels, so the radius is scaled too: 13 at ratio 2 rounds by 26.
        clip.addRoundedRect(QRectF(0, 0, pixels, pixels), radius * devicePixelRatio, radius * devicePixelRatio);
        painter.setClipPath(clip);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

} // namespace kivo::shell
