// Simple pages for tests of the shell that need the window without the real pages.
#include "app/ui/CardFrame.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/KivoModel.h"
#include "app/shell/KivoRoot.h"
#include "app/ui/KivoWordmark.h"
#include "app/shell/StandIns.h"
#include "app/ui/Theme.h"
#include "app/shell/UpdateStatusView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo::shell {

namespace {

// Free functions have no QObject::tr to inherit, so the translation context is passed by hand and
// the texts built in this namespace are looked up under that one name.
QString tr(const char* text) { return QCoreApplication::translate("PlaceholderPages", text); }

// Every text goes in as plain text, so a project name or user id that contains markup is shown
// literally instead of being rendered. The label belongs to `parent`, which deletes it.
QLabel* label(const QString& text, int pixels, QFont::Weight weight, QWidget* parent, bool secondary = false) {
    auto* made = new QLabel(text, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    QFont font = made->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    made->setFont(font);
    if (secondary) {
        // The colour is copied into the label's own palette, so a scheme switch would not reach it
        // by itself. `paint` runs once now and again on each schemeChanged; passing `made` as the
        // context object ends the connection when the label is destroyed.
        auto paint = [made] {
            QPalette palette = made->palette();
            palette.setColor(QPalette::WindowText, Theme::colors().textSecondary);
            made->setPalette(palette);
        };
        paint();
        QObject::connect(&Theme::instance(), &Theme::schemeChanged, made, paint);
    }
    return made;
}

// A page of the detail column with a title and a card under it.
QWidget* page(const QString& objectName, const QString& title, QWidget* parent, QVBoxLayout** cardLayout) {
    // The caller gets the page back and, through `cardLayout`, the still empty layout inside the
    // card to fill. The card takes its height from whatever is added there later.
    auto* made = new QWidget(parent);
    made->setObjectName(objectName);
    auto* column = new QVBoxLayout(made);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(28);
    column->addWidget(label(title, 24, QFont::DemiBold, made));
    auto* card = new CardFrame(made);
    *cardLayout = new QVBoxLayout(card);
    (*cardLayout)->setContentsMargins(16, 16, 16, 16);
    (*cardLayout)->setSpacing(12);
    column->addWidget(card);
    // This stretch must stay the last item of the column: it keeps title and card at the top, and
    // the account page inserts its extra widget just before it by counting from the end.
    column->addStretch(1);
    return made;
}

} // namespace

// Returns factories rather than widgets, so nothing is built until one is called. Each made page
// belongs to the `parent` given then; with a null parent the caller owns it. The model is captured
// by reference in some signal handlers, so it has to outlive the pages.
PageFactories placeholderPages(std::function<QWidget*(QWidget*)> devices) {
    PageFactories pages;
    pages.signIn = [](KivoModel& model, QWidget* parent) -> QWidget* {
        auto* made = new QWidget(parent);
        made->setObjectName(QStringLiteral("page.signIn"));
        // A child widget does not paint a background by default; without this, whatever lies
        // behind the page would show through around the card.
        made->setAutoFillBackground(true);
        auto* outer = new QVBoxLayout(made);
        outer->addStretch(1);
        auto* card = new CardFrame(made);
        card->setFixedWidth(460); // a fixed width lets the wrapped texts take their full height
        auto* column = new QVBoxLayout(card);
        // Ties the card's minimum size to that of its layout, so the window cannot squeeze the
        // card below what its contents need.
        column->setSizeConstraint(QLayout::SetMinimumSize);
        column->setContentsMargins(16, 16, 16, 16); // inside the card's own 16
        column->setSpacing(16);
        column->addWidget(new KivoWordmark(false, card));
        column->addWidget(label(tr("Translate your videos and edit their subtitles."), 14, QFont::Normal, card));
        column->addWidget(label(tr("Signing in from this window is not available in this build yet. An account "
                                   "already signed in on this computer is picked up at start."),
                                12, QFont::Normal, card, true));
        auto* updates = new UpdateStatusView(model.updates(), true, card);
        column->addWidget(updates);
        // The signal only reports later changes, so `follow` is also called once directly to set
        // the first visibility. The view is the context object, which ends the connection together
        // with it.
        auto follow = [updates, &model] { updates->setVisible(model.updates().needsAttention()); };
        follow();
        QObject::connect(&model.updates(), &AppUpdates::changed, updates, follow);
        // Centred by stretches, not by alignment, so the card gets the height its wrapped texts need.
        auto* centre = new QHBoxLayout;
        centre->addStretch(1);
        centre->addWidget(card);
        centre->addStretch(1);
        outer->addLayout(centre);
        // One part of stretch above and two below put the card in the upper part of the page: of
        // 300 spare pixels, 100 go above it and 200 below.
        outer->addStretch(2);
        return made;
    };
    // `devices` is captured by value, so the factory still works after placeholderPages has
    // returned and its argument is gone.
    pages.account = [devices](KivoModel& model, QWidget* parent) -> QWidget* {
        QVBoxLayout* card = nullptr;
        auto* made = page(QStringLiteral("page.account"), tr("Account"), parent, &card);
        // Read once while the page is built. No account signal is connected here, so the label
        // keeps the user of that moment, and a missing user gives an empty line.
        const auto user = model.account().userID();
        card->addWidget(label(tr("Signed in"), 13, QFont::Bold, made));
        card->addWidget(label(user.value_or(QString()), 12, QFont::Normal, made, true));
        card->addSpacing(8);
        card->addWidget(label(tr("Updates"), 13, QFont::Bold, made));
        card->addWidget(new UpdateStatusView(model.updates(), false, made));
        if (devices) {
            // The cast holds because page() always installs a QVBoxLayout. The column has three
            // items at this point, title, card and stretch, so count() - 1 is index 2 and the
            // devices widget lands between the card and the stretch, sharing the spare height with
            // the latter.
            auto* column = static_cast<QVBoxLayout*>(made->layout());
            column->insertWidget(column->count() - 1, devices(made), 1);
        }
        return made;
    };
    pages.live = [](KivoModel&, QWidget* parent) -> QWidget* {
        QVBoxLayout* card = nullptr;
        auto* made = page(QStringLiteral("page.live"), tr("Live stream translation"), parent, &card);
        card->addWidget(label(tr("Live translation of the sound your computer plays is not available in this build "
                                 "yet."),
                              13, QFont::Normal, made, true));
        return made;
    };
    pages.project = [](KivoModel& model, base::Uuid id, QWidget* parent) -> QWidget* {
        QString name;
        std::int64_t duration = 0;
        // The row is looked up once, at build time. An id that is not in the catalog is no error:
        // the title stays empty and the duration is formatted from 0.
        for (const auto& row : model.library().catalog().rows()) {
            if (row.id == id) {
                name = row.name;
                duration = row.durationMs;
            }
        }
        QVBoxLayout* card = nullptr;
        auto* made = page(QStringLiteral("page.project"), name, parent, &card);
        card->addWidget(label(formatDuration(duration), 12, QFont::Normal, made, true));
        card->addWidget(label(tr("The project workspace is not available in this build yet."), 13, QFont::Normal, made));
        auto* back = new KivoActionButton(tr("Back to videos"), false, 36, made);
        back->setObjectName(QStringLiteral("page.project.close"));
        // The handler only sets the model's opened project to none; it does not close or delete
        // the page from here.
        QObject::connect(back, &QAbstractButton::clicked, made, [&model] { model.setOpened(std::nullopt); });
        card->addWidget(back, 0, Qt::AlignLeft);
        return made;
    };
    return pages;
}

} // namespace kivo::shell
