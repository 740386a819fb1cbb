/*
 * Brings the library page in line with the catalogue and the search text. A refresh filters the
 * rows, hands them to the list model, then adjusts thumbnails, list height and the notice for an
 * empty list. Resizing and showing the page only work out anew which rows are on screen.
 */
#include "app/shell/LibraryView.h"

#include "app/ui/KivoActionButton.h"
#include "app/shell/KivoModel.h"
#include "app/shell/LibraryListModel.h"
#include "app/shell/ThumbnailRequests.h"

#include "LibraryCardMetrics.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>

namespace kivo::shell {

// Splits accented letters into a base letter and marks, drops the marks and folds case: "Café"
// becomes "cafe", so either spelling finds the other.
QString searchKey(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString kept;
    kept.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (!c.isMark())
            kept.append(c);
    }
    return kept.toCaseFolded();
}

std::vector<LibraryRow> LibraryView::visibleRecords() const {
    const QString query = search_ ? search_->text() : QString();
    std::vector<LibraryRow> shown;
    const QString key = searchKey(query);
    for (const auto& row : catalog_.rows()) {
        if (query.isEmpty() || searchKey(row.name).contains(key))
            shown.push_back(row);
    }
    // The home page shows eight rows at most: 9 matches are cut to the first 8, while 8 stay as
    // they are.
    if (home_ && shown.size() >= 9)
        shown.resize(8);
    return shown;
}

void LibraryView::refreshRows() {
    const auto shown = visibleRecords();
    listModel_->setRows(shown);
    QSet<QString> listed;
    for (const auto& row : shown)
        listed.insert(row.videoPath);
    thumbnails_->forgetExcept(listed);
    // Tall enough for all rows: three take 3 * (cardHeight + rowGap).
    list_->setFixedHeight(static_cast<int>(shown.size()) * (cardHeight + rowGap));
    list_->setVisible(!shown.empty());
    empty_->setVisible(shown.empty());
    const bool searching = search_ && !search_->text().isEmpty();
    emptyText_->setText(searching ? tr("No videos found") : tr("Your videos will appear here"));
    if (home_)
        rebuildTasks(catalog_.rows());
    // Comes last, since it reads the rows, height and visibility set above.
    retainVisibleThumbnails();
}

void LibraryView::refreshImporting() {
    importButton_->setEnabled(!model_.importing());
    importingCard_->setVisible(model_.importing());
}

void LibraryView::retainVisibleThumbnails() {
    if (!list_->isVisible()) {
        thumbnails_->retainRunning({});
        return;
    }
    // The visible region leaves out what parent widgets clip, so rows scrolled out of an enclosing
    // area do not count.
    const QRect visible = list_->viewport()->visibleRegion().boundingRect();
    QSet<QString> paths;
    for (int i = 0; i < listModel_->rowCount(); ++i) {
        if (list_->visualRect(listModel_->index(i)).intersects(visible))
            paths.insert(listModel_->row(i).videoPath);
    }
    thumbnails_->retainRunning(paths);
}

void LibraryView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    retainVisibleThumbnails();
}

void LibraryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    retainVisibleThumbnails();
}

} // namespace kivo::shell
