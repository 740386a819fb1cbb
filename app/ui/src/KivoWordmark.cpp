/*
 * Lays out the logo and the program's name side by side, in a compact or a large size, and
 * presents them to assistive tools under one name.
 */
#include "app/ui/KivoWordmark.h"

#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace kivo::shell {

KivoWordmark::KivoWordmark(bool compact, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wordmark"));
    const int side = compact ? 30 : 48;
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(compact ? 10 : 14);

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("wordmark.logo"));
    logo->setFixedSize(side, side);
    // The pixel ratio is read once, here; the picture is not made again if the widget later moves
    // to a screen with another ratio.
    logo->setPixmap(brandLogo(side, compact ? 8 : 13, devicePixelRatioF()));
    layout->addWidget(logo);
    hideFromAccessibility(logo); // the name beside it says it all

    auto* name = new QLabel(tr("Quorvia Video Translator"), this);
    name->setObjectName(QStringLiteral("wordmark.name"));
    name->setTextFormat(Qt::PlainText);
    QFont font = name->font();
    font.setPixelSize(compact ? 13 : 20);
    font.setWeight(QFont::DemiBold);
    name->setFont(font);
    name->setWordWrap(compact); // a narrow sidebar breaks the name rather than cutting it
    layout->addWidget(name, 1);
    // Taken from the label, so the accessible name follows the same translation.
    setAccessibleName(name->text());
}

} // namespace kivo::shell
