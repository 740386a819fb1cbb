#include "app/ui/DialogTitle.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSpacerItem>

namespace kivo::shell {

namespace {

// The row that holds a box open to its title's width, told apart from the box's own items.
class TitleWidth final : public QSpacerItem {
public:
    explicit TitleWidth(int width) : QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed) {}
};

} // namespace

void fitWindowTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    // The title as the platform gives it to the window manager: the box's own, then the program's name.
    const QString name = QGuiApplication::applicationDisplayName();
    QString title = box.windowTitle();
    if (!name.isEmpty() && !title.endsWith(name))
        title = title.isEmpty() ? name : title + QStringLiteral(" \u2014 ") + name;
    // Window managers draw titles in a bold face, beside an icon and three buttons of about a line's
    // height each, with some padding.
    QFont bold = box.font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const int needed = metrics.horizontalAdvance(title) + 7 * metrics.height();
    const QMargins margins = grid->contentsMargins();
    const int inside = needed - margins.left() - margins.right();
    if (inside <= 0)
        return;
    for (int index = 0; index < grid->count(); ++index) {
        if (auto* held = dynamic_cast<TitleWidth*>(grid->itemAt(index))) {
            held->changeSize(inside, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
            grid->invalidate();
            return;
        }
    }
    // A row of its own under everything else, holding the width open; the box sizes itself to its layout.
    grid->addItem(new TitleWidth(inside), grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace kivo::shell
