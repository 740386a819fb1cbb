#include "app/ui/KivoStyle.h"

#include <QDialog>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>

#include <utility>

namespace kivo::shell {

namespace {

// An icon that asks its style for the standard icon the first time it is drawn or measured. The question is
// asked as the style would have been asked at once; the layout direction is read then.
class DeferredStandardIcon : public QIconEngine {
public:
    DeferredStandardIcon(QPointer<const QStyle> style, QStyle::StandardPixmap which)
        : style_(std::move(style)), which_(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    // Engines are asked in device pixels; the icon that asks sets the pixel ratio on what comes back.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal) override {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return icon().isNull(); }
    QString key() const override { return QStringLiteral("kivo.deferredStandardIcon"); }
    QIconEngine* clone() const override {
        auto* copy = new DeferredStandardIcon(style_, which_);
        copy->icon_ = icon_;
        copy->resolved_ = resolved_;
        return copy;
    }

private:
    const QIcon& icon() {
        if (!resolved_) {
            resolved_ = true;
            if (style_)
                icon_ = style_->standardIcon(which_);
        }
        return icon_;
    }

    QPointer<const QStyle> style_;
    QStyle::StandardPixmap which_;
    QIcon icon_;
    bool resolved_ = false;
};

} // namespace

KivoStyle::KivoStyle() : KivoStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

KivoStyle::KivoStyle(QStyle* base) : QProxyStyle(base) {}

QIcon KivoStyle::standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const {
    if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
        return QIcon(new DeferredStandardIcon(QPointer<const QStyle>(baseStyle()), which));
    return QProxyStyle::standardIcon(which, option, widget);
}

void KivoStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // Inside a dialog the dialog decides (a search field's Return must not press Cancel).
    if (auto* button = qobject_cast<QPushButton*>(widget); button && !qobject_cast<QDialog*>(button->window()))
        button->setAutoDefault(true);
}

} // namespace kivo::shell
