/*
 * Rebuilds the ticket list from model_ and then makes its highlighted row follow selected_. A
 * signature string kept in listSignature_ decides whether the rows are rebuilt, while the
 * selection is matched again on each call. Ticket rows carry their id in Qt::UserRole, which is
 * how the second part finds them; the button rows carry none. Signals of list_ are blocked in both
 * parts, so a refresh isn't taken for a click by the user.
 */
#include "app/feedback/KivoFeedbackView.h"

#include "FeedbackViewSupport.h"

#include <app/ui/Theme.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo::feedback {

void KivoFeedbackView::refreshList() {
    QString signature = model_->hasMore() ? QStringLiteral("more|") : QStringLiteral("end|");
    for (const FeedbackTicket& ticket : model_->tickets())
        signature += QString::fromStdString(ticket.id.toString()) + ticket.title() +
                     QString::fromStdString(ticket.lastMessage) + u'\x1F';
    // The signature covers the has-more flag and each ticket's id, title and last message. Rows
    // are kept while it stays the same, so a change to some other ticket field doesn't cause a
    // rebuild.
    if (signature != listSignature_) {
        listSignature_ = signature;
        const QSignalBlocker blocker(list_);
        list_->clear();

        auto* newItem = new QListWidgetItem(list_);
        // Without the selectable flag the row can't become the selection; its button takes the
        // clicks.
        newItem->setFlags(Qt::ItemIsEnabled);
        newItem->setData(Qt::AccessibleTextRole, tr("New feedback"));
        auto* newButton = new QPushButton(tr("New feedback"), list_);
        newButton->setObjectName(QStringLiteral("feedback.new"));
        newButton->setFlat(true);
        connect(newButton, &QPushButton::clicked, this, &KivoFeedbackView::startNewFeedback);
        newItem->setSizeHint(newButton->sizeHint());
        list_->setItemWidget(newItem, newButton);

        for (const FeedbackTicket& ticket : model_->tickets()) {
            const QString id = QString::fromStdString(ticket.id.toString());
            auto* item = new QListWidgetItem(list_);
            item->setData(Qt::UserRole, id);
            // Read as the row shows it: the ticket's title, then its last message.
            item->setData(Qt::AccessibleTextRole,
                          ticket.title() + QStringLiteral(", ") + QString::fromStdString(ticket.lastMessage));
            auto* row = new QWidget(list_);
            row->setObjectName(QStringLiteral("feedback.ticket.") + id);
            auto* rowLayout = new QVBoxLayout(row);
            rowLayout->setContentsMargins(8, 6, 8, 6);
            rowLayout->setSpacing(2);
            auto* rowTitle = plainLabel(ticket.title(), row, QStringLiteral("feedback.ticket.title"));
            QFont headline = rowTitle->font();
            headline.setWeight(QFont::DemiBold);
            rowTitle->setFont(headline);
            rowLayout->addWidget(rowTitle);
            auto* last = plainLabel(QString::fromStdString(ticket.lastMessage), row,
                                    QStringLiteral("feedback.ticket.lastMessage"));
            last->setWordWrap(true);
            last->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            const int lines = last->fontMetrics().lineSpacing();
            // With a line spacing of 16, text needing 48 gets 32, and an empty message still gets
            // 16. The width passed is listWidth less the 8 px margins on both sides and 8 px more.
            last->setFixedHeight(std::clamp(last->heightForWidth(listWidth - 24), lines, lines * 2)); // two lines at most
            setTextColor(last, shell::Theme::colors().textSecondary);
            rowLayout->addWidget(last);
            // The height is what counts here; a width of 1 keeps a long title from making the list
            // scroll sideways.
            item->setSizeHint(QSize(1, row->sizeHint().height()));
            list_->setItemWidget(item, row);
        }

        if (model_->hasMore()) {
            auto* moreItem = new QListWidgetItem(list_);
            moreItem->setFlags(Qt::ItemIsEnabled);
            moreItem->setData(Qt::AccessibleTextRole, tr("Load more"));
            auto* more = new QPushButton(tr("Load more"), list_);
            more->setObjectName(QStringLiteral("feedback.loadMore"));
            more->setFlat(true);
            connect(more, &QPushButton::clicked, this, [this] {
                startTask([model = QPointer(model_)] { return model ? model->load(true) : nothing(); });
            });
            moreItem->setSizeHint(more->sizeHint());
            list_->setItemWidget(moreItem, more);
        }
    }
    // Keep the list's selection in step with the page's.
    const QSignalBlocker blocker(list_);
    const QString wanted = selected_ ? QString::fromStdString(selected_->toString()) : QString();
    QListWidgetItem* match = nullptr;
    // Button rows return an empty string for Qt::UserRole, so without the isEmpty test a page with
    // no selection would match one of them.
    for (int i = 0; i < list_->count(); ++i)
        if (!wanted.isEmpty() && list_->item(i)->data(Qt::UserRole).toString() == wanted)
            match = list_->item(i);
    if (match) {
        list_->setCurrentItem(match);
    } else {
        // No current row either: a click on the ticket last read must count as a change.
        list_->setCurrentItem(nullptr);
        list_->clearSelection();
    }
}

} // namespace kivo::feedback
