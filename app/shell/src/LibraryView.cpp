/*
 * Builds the library page in two forms: home, with entry cards, a tasks section and recent videos,
 * and the videos page, with a search field. Catalog changes and search text both lead to
 * refreshRows, and the list model feeds a delegate that paints each row as a card. While painting,
 * the delegate asks for the picture it needs, and a loaded picture causes its rows to be painted
 * again. The page scrolls as a whole in one outer scroll area; the list inside has no scroll bars
 * of its own. Import and navigation go through the shared model.
 */
#include "app/shell/LibraryView.h"

#include "app/ui/Accessibility.h"
#include "app/ui/CardFrame.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/KivoModel.h"
#include "app/shell/LibraryListModel.h"
#include "app/ui/Theme.h"
#include "app/shell/ThumbnailRequests.h"
#include "app/jobs/SubtitleTaskStatus.h"

#include "LibraryCardMetrics.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace kivo::shell {

namespace {

// Sizes are in pixels, not points, because the cards place their text by fixed pixel distances.
// Family and other traits come from the base font.
QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Sets the roles for both labels and buttons on a copy of the palette, so the widget's other
// colours stay as they are.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// A card that is a button: the entry cards of the home page and the rows of the tasks section.
class CardButton : public QAbstractButton {
public:
    // The title is kept as the button's text, which is also what accessibility reads when there is
    // no trailing text. Entry cards are painted as a tall tile, the others as a single line with
    // the trailing text at the right.
    CardButton(QString iconName, QString title, QString trailing, bool entry, QWidget* parent)
        : QAbstractButton(parent), iconName_(std::move(iconName)), trailing_(std::move(trailing)), entry_(entry) {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(entry ? 112 : 56);
        connect(&Theme::instance(), &Theme::schemeChanged, this, qOverload<>(&QWidget::update));
        if (!trailing_.isEmpty())
            setAccessibleName(title + QStringLiteral(", ") + trailing_); // a task reads its state too
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        const ThemeColors& colors = Theme::colors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The opacity holds for everything painted after it, so the whole card dims while pressed.
        if (isDown())
            painter.setOpacity(0.8);
        CardFrame::paintCard(painter, QRectF(rect()));
        if (hovered_ || hasFocus()) {
            // The inset is half the pen's width: a 1.5 wide line centred on the widget's edge
            // would lose its outer half.
            painter.setPen(QPen(colors.border, 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 21, 21);
        }
        const QRect inner = rect().adjusted(16, 16, -16, -16);
        if (entry_) {
            painter.drawPixmap(inner.topLeft(), iconPixmap(iconName_, 24, colors.iconPrimary, devicePixelRatioF()));
            painter.setFont(pixelFont(font(), 13, QFont::Bold));
            painter.setPen(colors.textPrimary);
            // A title longer than the card is wide (a narrow window) wraps onto a second line above the
            // chevron's, where the card has room, instead of running under the chevron.
            const int titleWidth = inner.width() - 20;
            // In a card 112 high, inner runs from 16 to 95. One line puts the title's top at 75,
            // two lines at 55, still clear of the icon, which ends at 40.
            const int lines = QFontMetrics(painter.font()).horizontalAdvance(text()) > titleWidth ? 2 : 1;
            const QRect titleRect(inner.left(), inner.bottom() - 20 * lines, titleWidth, 20 * lines);
            painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, text());
            // Centred on the last 20 pixel line of the title: 10 up to the middle of that line,
            // then half of the chevron's 11. The title stops 20 short of the inner width, which
            // leaves a gap before the chevron.
            painter.drawPixmap(QPointF(inner.right() - 11, inner.bottom() - 10 - 5.5),
                               iconPixmap(QStringLiteral("chevron-forward"), 11, colors.textTertiary, devicePixelRatioF()));
            if (hasFocus())
                paintFocusRing(painter, QRectF(rect()), 21);
            return;
        }
        painter.drawPixmap(QPointF(inner.left(), rect().center().y() - 9),
                           iconPixmap(iconName_, 18, colors.iconPrimary, devicePixelRatioF()));
        painter.setFont(pixelFont(font(), 12));
        const QFontMetrics trailingMetrics(painter.font());
        // Measured before the name, because the trailing text is shown whole and the name is
        // elided to what remains. An empty text measures 0.
        const int trailingWidth = trailingMetrics.horizontalAdvance(trailing_);
        painter.setPen(colors.textSecondary);
        painter.drawText(QRect(inner.right() - trailingWidth, 0, trailingWidth, height()), Qt::AlignVCenter, trailing_);
        painter.setFont(pixelFont(font(), 13));
        painter.setPen(colors.textPrimary);
        const int nameLeft = inner.left() + 28;
        // For a row 400 wide with 100 of trailing text: inner.right() is 383 and nameLeft 44, so
        // the name gets 383 - 100 - 16 - 44 = 223.
        const int nameWidth = inner.right() - trailingWidth - 16 - nameLeft;
        const QString name = QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, qMax(0, nameWidth));
        painter.drawText(QRect(nameLeft, 0, nameWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, name);
        if (hasFocus())
            paintFocusRing(painter, QRectF(rect()), 21);
    }

private:
    QString iconName_;
    QString trailing_;
    bool entry_;
    bool hovered_ = false;
};

} // namespace

// Paints one video row as a card: thumbnail, name, duration, subtitle status, chevron.
class VideoCardDelegate : public QStyledItemDelegate {
public:
    // Model and thumbnails are held by reference, so both must exist before the delegate;
    // LibraryView creates the three in that order.
    VideoCardDelegate(LibraryListModel& model, ThumbnailRequests& thumbnails, QObject* parent)
        : QStyledItemDelegate(parent), model_(model), thumbnails_(thumbnails) {}

    // 102 + 12 = 114 pixels for each row, whatever its content. The list's uniform item sizes rely
    // on this: a height that varied by row would break its layout.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {qMax(200, option.rect.width()), cardHeight + rowGap};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The row is read straight from the model because data() offers only texts, while the card
        // also needs the path, the phase and the flags.
        const LibraryRow& row = model_.row(index.row());
        const ThemeColors& colors = Theme::colors();
        const qreal dpr = painter->device()->devicePixelRatioF();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The card takes only cardHeight of the item's rectangle; the rowGap below it stays
        // unpainted and separates the cards.
        const QRectF card(option.rect.left(), option.rect.top(), option.rect.width(), cardHeight);
        CardFrame::paintCard(*painter, card);
        if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus)) {
            painter->setPen(QPen(colors.border, 1.5));
            painter->drawRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 21, 21);
        }
        if (option.state & QStyle::State_HasFocus)
            paintFocusRing(*painter, card, 21);

        // Thumbnail: black under the picture, or a play symbol while there is none.
        const QRectF thumb(card.left() + 16, card.top() + 16, 112, 70);
        QPainterPath clip;
        clip.addRoundedRect(thumb, 12, 12);
        // A second save, so that the rounded clip ends with the thumbnail and does not cut off the
        // text and the chevron.
        painter->save();
        painter->setClipPath(clip);
        painter->fillRect(thumb, QColor::fromRgbF(0, 0, 0, 0.85));
        // Asked on each paint, so pictures are requested for rows that come into view. When one is
        // loaded the view repaints the rows with that path, and this line asks again.
        const auto image = thumbnails_.want(row.videoPath);
        if (image && !image->isNull()) {
            // Fills the frame and lets the clip cut off the excess. A 1920 by 1080 picture becomes
            // about 124.4 by 70 in the 112 by 70 frame, so roughly 6 pixels are lost on each side.
            const QSizeF scaled = QSizeF(image->size()).scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target(thumb.center().x() - scaled.width() / 2, thumb.center().y() - scaled.height() / 2,
                                scaled.width(), scaled.height());
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(target, *image);
        } else {
            painter->drawPixmap(QPointF(thumb.center().x() - 9, thumb.center().y() - 9),
                                iconPixmap(QStringLiteral("play-fill"), 18, Qt::white, dpr));
        }
        painter->restore();

        const qreal textLeft = thumb.right() + 16;
        const qreal chevronLeft = card.right() - 16 - 8;
        // For a card 600 wide starting at 0: the text begins at 144, the chevron at 576, and 576 -
        // 16 - 144 leaves 416. A very narrow card gives 0, never a negative width.
        const qreal textWidth = qMax<qreal>(0, chevronLeft - 16 - textLeft);
        const QFont nameFont = pixelFont(option.font, 13, QFont::Bold);
        const QFont calloutFont = pixelFont(option.font, 12);
        const QFont captionFont = pixelFont(option.font, 11);
        const QFontMetricsF nameMetrics(nameFont);

        // The name on at most two lines, elided at the end of the second.
        QString name = row.name;
        // Eliding works on a single line, so the name is cut to the length of two lines put
        // together. Two average characters are held back because a line broken between words
        // rarely fills its full width.
        const qreal twoLines = textWidth * 2 - nameMetrics.averageCharWidth() * 2;
        if (nameMetrics.horizontalAdvance(name) > twoLines)
            name = nameMetrics.elidedText(name, Qt::ElideRight, twoLines);
        // The 1000 is only a box tall enough to measure the wrapped text in. The cap counts two
        // lines at most, even if the wrapping gives a third, so the duration and status are not
        // pushed down.
        const qreal nameHeight = qMin(nameMetrics.boundingRect(QRectF(0, 0, textWidth, 1000), Qt::TextWordWrap, name).height(),
                                      nameMetrics.lineSpacing() * 2);
        const bool hasStatus = row.hasPendingSubtitleTask || row.subtitlesFailed || row.hasCompleteSubtitles;
        // The status line counts only when there is one, so the texts stay centred on the card
        // either way. If name, duration and status were 16, 15 and 13 high, the block would be 60
        // and start 51 - 30 = 21 below the card's top.
        const qreal blockHeight = nameHeight + 8 + QFontMetricsF(calloutFont).height() +
                                  (hasStatus ? 8 + QFontMetricsF(captionFont).height() : 0);
        qreal y = card.center().y() - blockHeight / 2;
        painter->setFont(nameFont);
        painter->setPen(colors.textPrimary);
        painter->drawText(QRectF(textLeft, y, textWidth, nameHeight), Qt::TextWordWrap | Qt::AlignLeft, name);
        y += nameHeight + 8;
        painter->setFont(calloutFont);
        painter->setPen(colors.textSecondary);
        const qreal calloutHeight = QFontMetricsF(calloutFont).height();
        painter->drawText(QRectF(textLeft, y, textWidth, calloutHeight), Qt::AlignLeft, formatDuration(row.durationMs));
        y += calloutHeight + 8;
        painter->setFont(captionFont);
        const qreal captionHeight = QFontMetricsF(captionFont).height();
        // One status at most, a pending task before a failure and a failure before finished
        // subtitles. LibraryListModel::spokenText tests in the same order; change both together,
        // or the card and the screen reader will disagree.
        if (row.hasPendingSubtitleTask) {
            painter->drawText(QRectF(textLeft, y, textWidth, captionHeight), Qt::AlignLeft,
                              jobs::SubtitleTaskStatus::rowTitle(row.taskPhase));
        } else if (row.subtitlesFailed) {
            painter->drawText(QRectF(textLeft, y, textWidth, captionHeight), Qt::AlignLeft,
                              VideoCardDelegate::tr("Could not save subtitles"));
        } else if (row.hasCompleteSubtitles) {
            // The icon is centred on the caption's height, and the text starts 16 to the right: 12
            // for the icon and a gap of 4.
            painter->drawPixmap(QPointF(textLeft, y + (captionHeight - 12) / 2),
                                iconPixmap(QStringLiteral("captions-bubble"), 12, colors.textSecondary, dpr));
            painter->drawText(QRectF(textLeft + 16, y, textWidth - 16, captionHeight), Qt::AlignLeft,
                              VideoCardDelegate::tr("Subtitles ready"));
        }
        painter->drawPixmap(QPointF(chevronLeft, card.center().y() - 6),
                            iconPixmap(QStringLiteral("chevron-forward"), 12, colors.textSecondary, dpr));
        painter->restore();
    }

    // Hides the inherited tr(): without Q_OBJECT this class has no translation context of its own
    // and would look texts up under its base class. The context named here is also the one
    // LibraryListModel uses for the spoken states.
    static QString tr(const char* text) { return QCoreApplication::translate("VideoCardDelegate", text); }

private:
    LibraryListModel& model_;
    ThumbnailRequests& thumbnails_;
};

// The home flag decides which widgets exist: search_ is created only on the videos page, tasks_
// and tasksLayout_ only on the home page. Code that serves both pages must respect that before
// using them.
LibraryView::LibraryView(KivoModel& model, LibraryCatalog& catalog, bool home, QWidget* parent)
    : QWidget(parent), model_(model), catalog_(catalog), home_(home) {
    setObjectName(home ? QStringLiteral("library.home") : QStringLiteral("library.videos"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("library.scroll"));
    // The canvas takes the viewport's width, so the page reflows with the window and needs no
    // horizontal scroll bar.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus); // the page's controls take the focus, not the frame around them
    outer->addWidget(scroll_);

    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("library.canvas"));
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(canvas);
    // In a wider window the layout splits the surplus on both sides: a canvas 1200 wide leaves 80
    // left and right of the content.
    content->setMaximumWidth(1040);
    centring->addWidget(content);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(28);
    scroll_->setWidget(canvas);

    // Header
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(home ? tr("Home") : tr("Videos"), content);
    title->setObjectName(QStringLiteral("library.title"));
    title->setFont(pixelFont(title->font(), 24, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    importButton_ = new KivoActionButton(tr("Import video"), true, 36, content);
    importButton_->setObjectName(QStringLiteral("library.import"));
    importButton_->setIconName(QStringLiteral("plus"));
    connect(importButton_, &QAbstractButton::clicked, this, [this] { model_.beginImport(KivoImportPurpose::video); });
    header->addWidget(importButton_);
    stack->addLayout(header);

    if (home) {
        stack->addWidget(makeEntryCards());
    } else {
        search_ = new QLineEdit(content);
        search_->setObjectName(QStringLiteral("library.search"));
        search_->setPlaceholderText(tr("Search videos"));
        search_->setAccessibleName(tr("Search videos"));
        search_->setClearButtonEnabled(true);
        search_->setMinimumHeight(32);
        // Filters while typing; the clear button changes the text too and so brings the whole list
        // back the same way.
        connect(search_, &QLineEdit::textChanged, this, &LibraryView::refreshRows);
        stack->addWidget(search_);
    }

    // While a video is imported
    importingCard_ = new CardFrame(content);
    importingCard_->setObjectName(QStringLiteral("library.importing"));
    {
        auto* row = new QHBoxLayout(importingCard_);
        row->setContentsMargins(16, 16, 16, 16);
        auto* spinner = new QProgressBar(importingCard_);
        // An empty range makes the bar a busy indicator, as no progress figure is available here.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(80, 6);
        spinner->setAccessibleName(tr("Importing video…"));
        row->addWidget(spinner);
        row->addSpacing(8);
        row->addWidget(new QLabel(tr("Importing video…"), importingCard_));
        row->addStretch(1);
    }
    stack->addWidget(importingCard_);

    if (home) {
        tasks_ = new QWidget(content);
        tasks_->setObjectName(QStringLiteral("library.tasks"));
        tasksLayout_ = new QVBoxLayout(tasks_);
        tasksLayout_->setContentsMargins(0, 0, 0, 0);
        tasksLayout_->setSpacing(12);
        auto* heading = new QLabel(tr("Tasks"), tasks_);
        heading->setObjectName(QStringLiteral("library.tasks.heading"));
        heading->setFont(pixelFont(heading->font(), 15, QFont::DemiBold));
        // The heading must stay the first item of this layout: rebuildTasks removes everything
        // after index 0.
        tasksLayout_->addWidget(heading);
        stack->addWidget(tasks_);

        auto* recent = new QHBoxLayout;
        auto* recentTitle = new QLabel(tr("Recent videos"), content);
        recentTitle->setFont(pixelFont(recentTitle->font(), 16, QFont::DemiBold));
        recent->addWidget(recentTitle);
        recent->addStretch(1);
        auto* seeAll = new QPushButton(tr("See all"), content);
        seeAll->setObjectName(QStringLiteral("library.seeAll"));
        seeAll->setFlat(true);
        seeAll->setCursor(Qt::PointingHandCursor);
        connect(seeAll, &QPushButton::clicked, this, [this] { model_.setSelection(QStringLiteral("videos")); });
        recent->addWidget(seeAll);
        stack->addLayout(recent);
    }

    // Empty state
    empty_ = new QWidget(content);
    empty_->setObjectName(QStringLiteral("library.empty"));
    {
        auto* column = new QVBoxLayout(empty_);
        column->setContentsMargins(0, 48, 0, 48);
        column->setSpacing(16);
        auto* symbol = new QLabel(empty_);
        symbol->setObjectName(QStringLiteral("library.empty.symbol"));
        symbol->setAlignment(Qt::AlignCenter);
        // Decoration only; the text below it carries the message for a screen reader.
        hideFromAccessibility(symbol);
        column->addWidget(symbol);
        emptyText_ = new QLabel(empty_);
        emptyText_->setObjectName(QStringLiteral("library.emptyText"));
        emptyText_->setAlignment(Qt::AlignCenter);
        emptyText_->setFont(pixelFont(emptyText_->font(), 13, QFont::Bold));
        column->addWidget(emptyText_);
        // The pixmap has its colour baked in, so it is made now and again on each scheme change.
        // The label is the connection's context, which ends the connection when the label is
        // destroyed.
        auto paintSymbol = [symbol] {
            symbol->setPixmap(iconPixmap(QStringLiteral("play-rectangle"), 32, Theme::colors().textSecondary,
                                         symbol->devicePixelRatioF()));
        };
        paintSymbol();
        connect(&Theme::instance(), &Theme::schemeChanged, symbol, paintSymbol);
    }
    stack->addWidget(empty_);

    // The list
    listModel_ = new LibraryListModel(this);
    thumbnails_ = new ThumbnailRequests(catalog_, this);
    delegate_ = new VideoCardDelegate(*listModel_, *thumbnails_, this);
    list_ = new QListView(content);
    list_->setObjectName(QStringLiteral("library.list"));
    list_->setAccessibleName(home ? tr("Recent videos") : tr("Videos"));
    list_->setModel(listModel_);
    list_->setItemDelegate(delegate_);
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    // The wheel and the scroll bar belong to the outer scroll area, which moves header, sections
    // and list together.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list paints no background of its own, so the page shows through the gaps between the
    // cards.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setAttribute(Qt::WA_TranslucentBackground);
    list_->setCursor(Qt::PointingHandCursor);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { open(listModel_->row(index.row())); });
    connect(list_, &QListView::activated, this, [this](const QModelIndex& index) { open(listModel_->row(index.row())); });
    connect(list_, &QWidget::customContextMenuRequested, this, &LibraryView::showRowMenu);
    stack->addWidget(list_);
    stack->addStretch(1);

    // The search does not stop at the first match, since several rows may show the same file. Only
    // the matching rows are repainted.
    connect(thumbnails_, &ThumbnailRequests::loaded, this, [this](const QString& path) {
        for (int i = 0; i < listModel_->rowCount(); ++i) {
            if (listModel_->row(i).videoPath == path)
                list_->update(listModel_->index(i));
        }
    });
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &LibraryView::retainVisibleThumbnails);
    connect(&catalog_, &LibraryCatalog::rowsChanged, this, &LibraryView::refreshRows);
    connect(&model_, &KivoModel::importingChanged, this, &LibraryView::refreshImporting);
    // A colour set through a widget's palette does not follow the theme by itself and is set
    // again. The delegate reads the colours while painting, so the list only needs a repaint.
    connect(&Theme::instance(), &Theme::schemeChanged, this, [this] {
        setTextColor(emptyText_, Theme::colors().textPrimary);
        list_->viewport()->update();
    });

    // The signals connected above report changes only, so the present state is fetched once here.
    // This comes last because it needs the widgets and the model built before it.
    refreshImporting();
    refreshRows();
}

LibraryView::~LibraryView() = default;

// The row is created without a parent; the caller's layout adopts it when it is added.
QWidget* LibraryView::makeEntryCards() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("library.entries"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    struct Entry {
        const char* name;
        QString title;
        const char* icon;
        std::function<void()> action;
    };
    const std::vector<Entry> entries = {
        {"library.entry.video", tr("Video translation"), "play-rectangle",
         [this] { model_.beginImport(KivoImportPurpose::video); }},
        {"library.entry.subtitles", tr("Subtitle translation"), "captions-bubble",
         [this] { model_.beginImport(KivoImportPurpose::subtitles); }},
        {"library.entry.live", tr("Live stream translation"), "rectangles",
         [this] { model_.setSelection(QStringLiteral("live")); }},
    };
    for (const auto& entry : entries) {
        // No trailing text, so the accessible name is just the title.
        auto* card = new CardButton(QString::fromLatin1(entry.icon), entry.title, {}, true, row);
        card->setObjectName(QString::fromLatin1(entry.name));
        // The connection keeps its own copy of the action, which matters because the entries
        // vector is gone when this method returns.
        connect(card, &QAbstractButton::clicked, this, entry.action);
        layout->addWidget(card);
    }
    return row;
}

// The pending list points into the caller's rows and must not outlive this call; whatever a button
// needs later is copied.
void LibraryView::rebuildTasks(const std::vector<LibraryRow>& rows) {
    std::vector<const LibraryRow*> pending;
    for (const auto& row : rows) {
        if (row.hasPendingSubtitleTask)
            pending.push_back(&row);
    }
    // Done before the early return below, so the section with its heading disappears when no task
    // is pending.
    tasks_->setVisible(!pending.empty());
    // Rebuilt only when the rows or their names changed.
    std::vector<base::Uuid> ids;
    for (const auto* row : pending)
        ids.push_back(row->id);
    QStringList names;
    for (const auto* row : pending)
        names << row->name;
    // Leaving the buttons alone keeps keyboard focus and hover where they are. On the first call
    // the property is unset and reads as an empty list, so with nothing pending this returns at
    // once.
    if (ids == taskIDs_ && tasks_->property("names").toStringList() == names)
        return;
    taskIDs_ = ids;
    tasks_->setProperty("names", names);
    // Each removal shifts the rest down, so index 1 is taken until only the heading remains.
    // takeAt hands over the layout item but not its widget, hence the two deletions.
    while (tasksLayout_->count() > 1) {
        auto* item = tasksLayout_->takeAt(1);
        delete item->widget();
        delete item;
    }
    for (const auto* row : pending) {
        auto* button = new CardButton(QStringLiteral("captions-bubble"), row->name,
                                      jobs::SubtitleTaskStatus::rowTitle(row->taskPhase), false, tasks_);
        button->setObjectName(QStringLiteral("library.task.") + QString::fromStdString(row->id.toString()));
        // Captured by value because the rows may have been replaced by the time of the click; the
        // button opens the row as it was when the button was made.
        const LibraryRow copy = *row;
        connect(button, &QAbstractButton::clicked, this, [this, copy] { open(copy); });
        tasksLayout_->addWidget(button);
    }
}

} // namespace kivo::shell
