/*
 * Lets the user pick a language: a button shows a caption and the current value, and a click opens
 * a searchable sheet of rows. Both widgets work on a LanguageBinding, whose getter and setter may
 * each be empty, and keep no chosen value of their own. A click on a row calls the setter and then
 * accepts the sheet, whose finished signal makes the button repaint and announce its new name. The
 * rows are rebuilt from scratch on a new query or a new locale. Matching, sorting and language
 * names come from VideoLanguages.
 */
#include "app/jobs/VideoLanguageField.h"

#include "app/jobs/VideoLanguages.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kivo::jobs {

namespace {

constexpr int rowHeight = 44;

// The context is given by hand, as a free function has no tr() of its own. The sheet's rows and
// the field share these titles.
QString automaticTitle() {
    return QCoreApplication::translate("VideoLanguages", "Detect automatically");
}

QString originalTitle() {
    return QCoreApplication::translate("VideoLanguages", "Original subtitles only");
}

QLabel* plainLabel(const QString& text, const QColor& colour, QWidget* parent, bool small = false) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps a character such as < from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    // Every name starts at the row's leading edge, also one in a script written right to left (which is
    // still shaped right to left).
    const Qt::Alignment leading = parent->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    // QLabel mirrors left and right in a right-to-left layout; without AlignAbsolute the
    // AlignRight chosen above would end up on the left.
    label->setAlignment(leading | Qt::AlignAbsolute | Qt::AlignVCenter);
    // The labels lie on top of the row button, so a press on the text has to pass through them to
    // reach it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// One language row: title, native name under it when it differs, a check mark on the current choice.
class LanguageRow : public QAbstractButton {
public:
    LanguageRow(QWidget* parent) : QAbstractButton(parent) {
        setMinimumHeight(rowHeight);
        setCursor(Qt::PointingHandCursor);
    }
    // The layout of child labels decides the size, with 44 as the least height: a hint of 30
    // becomes 44, one of 58 stays.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint().expandedTo({0, rowHeight}) : QSize(0, rowHeight); }

protected:
    // Draws only the pressed background and the focus ring; the child labels paint themselves on
    // top.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (isDown())
            painter.fillRect(rect(), shell::Theme::colors().track);
        if (hasFocus())
            shell::paintFocusRing(painter, QRectF(rect()), 6);
    }
};

} // namespace

// Builds the sheet from top to bottom and fills the list once. The binding is moved into
// language_, so later code must use the member and not the parameter.
VideoLanguageSheet::VideoLanguageSheet(LanguageBinding language, bool source, bool allowsOriginalOnly,
                                       QWidget* parent)
    : QDialog(parent), language_(std::move(language)), source_(source), allowsOriginalOnly_(allowsOriginalOnly) {
    setObjectName(QStringLiteral("languages.sheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(source ? tr("Video language") : tr("Translate to"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, shell::Theme::colors().canvas);
    setPalette(palette);
    resize(420, 560);

    auto* column = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("languages.cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    cancel->setAutoDefault(false); // Enter in the search field must not cancel
    top->addWidget(cancel);
    top->addStretch(1);
    column->addLayout(top);

    query_ = new QLineEdit(this);
    query_->setObjectName(QStringLiteral("languages.search"));
    query_->setPlaceholderText(tr("Search languages"));
    query_->setClearButtonEnabled(true);
    column->addWidget(query_);

    auto* scroll = new QScrollArea(this);
    // The rows widget follows the width of the viewport, which lets long names wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // its rows take the focus, not the frame around them
    rows_ = new QWidget(scroll);
    rows_->setObjectName(QStringLiteral("languages.rows"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    scroll->setWidget(rows_);
    column->addWidget(scroll, 1);

    connect(query_, &QLineEdit::textChanged, this, [this] { rebuildRows(); });
    // rebuildRows() reads query_ and empties rowsLayout_, so the first call has to wait until both
    // exist.
    rebuildRows();
    // Typing searches at once: the field, not the first button, has the focus when the sheet shows.
    query_->setFocus(Qt::OtherFocusReason);
}

// Makes the row for one value and leaves it to the caller to put it in the layout. The value
// becomes part of the object name, from which shownRows() reads it back.
QAbstractButton* VideoLanguageSheet::makeRow(const QString& value, const QString& title, const QString& subtitle) {
    const auto& colours = shell::Theme::colors();
    auto* row = new LanguageRow(rows_);
    row->setObjectName(QStringLiteral("languages.row.") + value);
    row->setAccessibleName(title);
    // Read once per build; without a getter no row is selected.
    const bool selected = language_.get && language_.get() == value;
    // Must come before setChecked(), which does nothing on a button that is not checkable. The
    // visible tick is the separate label added below.
    row->setCheckable(true);
    row->setChecked(selected);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 4, 12, 4);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(plainLabel(title, colours.textPrimary, row));
    if (!subtitle.isEmpty())
        texts->addWidget(plainLabel(subtitle, colours.textSecondary, row, true));
    line->addLayout(texts, 1);
    if (selected) {
        auto* check = plainLabel(QStringLiteral("\u2713"), colours.iconPrimary, row);
        check->setObjectName(QStringLiteral("languages.checkmark"));
        line->addWidget(check);
    }
    // The choice is stored before the sheet closes: accept() emits finished, and the field then
    // reads the binding again for its repaint and its accessible name.
    connect(row, &QAbstractButton::clicked, this, [this, value] {
        if (language_.set)
            language_.set(value);
        accept();
    });
    return row;
}

void VideoLanguageSheet::rebuildRows() {
    // takeAt() hands the layout item over, so it is deleted here, while its widget stays a child
    // of rows_ until the deferred deletion. The closing stretch is an item without a widget.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide(); // gone from the picture now, freed once its events are through
            widget->deleteLater();
        }
        delete item;
    }
    const QLocale locale = this->locale();
    const auto& colours = shell::Theme::colors();
    // The raw text decides: a query of spaces hides the special rows yet matches every language.
    if (query_->text().isEmpty() && (source_ || allowsOriginalOnly_)) {
        if (source_)
            rowsLayout_->addWidget(makeRow(QString::fromLatin1(VideoLanguages::automatic.data()), automaticTitle(), {}));
        // The footer explains the row above it. Its object name lacks the row prefix, so
        // shownRows() passes over it.
        if (allowsOriginalOnly_) {
            rowsLayout_->addWidget(makeRow(QString::fromLatin1(VideoLanguages::original.data()), originalTitle(), {}));
            auto* footer = plainLabel(tr("Transcribe the video without translating it."), colours.textSecondary, rows_, true);
            footer->setObjectName(QStringLiteral("languages.footer"));
            rowsLayout_->addWidget(footer);
        }
    }
    const QStringList codes = VideoLanguages::sortedMatches(query_->text(), locale);
    // Only a query with visible characters can lead here, as an empty one matches the whole table.
    if (codes.isEmpty()) {
        auto* empty = plainLabel(tr("No languages found"), colours.textSecondary, rows_);
        empty->setObjectName(QStringLiteral("languages.empty"));
        rowsLayout_->addWidget(empty);
    }
    for (const QString& code : codes) {
        const QString title = VideoLanguages::displayName(code, locale);
        const QString native = VideoLanguages::nativeName(code);
        // A name that is the same in both languages is shown once: under an English locale English
        // has no second line, while German gets Deutsch below it.
        rowsLayout_->addWidget(makeRow(code, title, native != title ? native : QString()));
    }
    // Takes up the spare height, so that a short list stays at the top instead of spreading out.
    rowsLayout_->addStretch(1);
}

// choose() sets the locale after the constructor has filled the list; when that changes the
// sheet's locale, the rows are built again here before the sheet opens.
void VideoLanguageSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Names and order follow the sheet's locale.
    if (event->type() == QEvent::LocaleChange)
        rebuildRows();
}

// Reads the layout and not the children of rows_, since replaced rows remain children until their
// deferred deletion. The values come in the order shown; the name languages.row.pt-BR gives pt-BR.
QStringList VideoLanguageSheet::shownRows() const {
    QStringList values;
    const QString prefix = QStringLiteral("languages.row.");
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        QWidget* widget = rowsLayout_->itemAt(i)->widget();
        if (widget && widget->objectName().startsWith(prefix))
            values.push_back(widget->objectName().mid(prefix.size()));
    }
    return values;
}

VideoLanguageField::VideoLanguageField(LanguageBinding language, bool source, bool allowsOriginalOnly,
                                       QWidget* parent)
    : QAbstractButton(parent), language_(std::move(language)), source_(source),
      allowsOriginalOnly_(allowsOriginalOnly) {
    setObjectName(source ? QStringLiteral("languages.source") : QStringLiteral("languages.target"));
    setMinimumHeight(rowHeight);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(this, &QAbstractButton::clicked, this, &VideoLanguageField::choose);
    // Colours are looked up at each paint, so a repaint is enough to follow a new scheme.
    // qOverload<>() picks the update() without arguments.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    // A button that reads its caption and its value, as the eye reads them.
    shell::AccessibleDescription description;
    description.role = QAccessible::Button;
    // A function rather than a fixed string, because caption and value both depend on what the
    // binding returns at the time.
    description.name = [this] { return captionText() + QStringLiteral(": ") + valueText(); };
    shell::describeAccessibly(this, std::move(description));
}

// The target field changes its caption with its value: with original subtitles only, nothing is
// translated and "Translate to" would be untrue.
QString VideoLanguageField::captionText() const {
    if (source_)
        return tr("Video language");
    const QString current = language_.get ? language_.get() : QString();
    return current == QLatin1String(VideoLanguages::original.data()) ? tr("Subtitles") : tr("Translate to");
}

// The two special values are compared first and get the titles of their rows in the sheet;
// whatever remains is named as a language code.
QString VideoLanguageField::valueText() const {
    const QString current = language_.get ? language_.get() : QString();
    if (current == QLatin1String(VideoLanguages::automatic.data()))
        return automaticTitle();
    if (current == QLatin1String(VideoLanguages::original.data()))
        return originalTitle();
    return VideoLanguages::displayName(current, locale());
}

// The width leaves 48 beside the value for chevron and gap; the height fits two lines and the 6
// between them. A font height of 17 gives 40, so the floor of 44 wins, while 22 gives 50.
QSize VideoLanguageField::sizeHint() const {
    const QFontMetrics metrics(font());
    return {std::max(160, metrics.horizontalAdvance(valueText()) + 48),
            std::max(rowHeight, metrics.height() * 2 + 6)};
}

void VideoLanguageField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto& colours = shell::Theme::colors();
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    const QFontMetrics smallMetrics(small);
    const QFontMetrics metrics(font());
    const int captionHeight = smallMetrics.height();
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const Qt::Alignment leading = rightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    painter.setFont(small);
    painter.setPen(colours.textSecondary);
    painter.drawText(QRect(0, 0, width(), captionHeight), leading | Qt::AlignVCenter, captionText());
    const int chevronWidth = smallMetrics.horizontalAdvance(QStringLiteral("\u2195")) + 4;
    // At width 200 with a chevronWidth of 12, the value takes 0 to 176 and the chevron 188 to 200,
    // a gap of 12 between them. Right to left, the chevron sits at 0 and the value starts at 24.
    const QRect valueRect(rightToLeft ? chevronWidth + 12 : 0, captionHeight + 6, width() - chevronWidth - 12,
                          height() - captionHeight - 6);
    painter.setFont(font());
    painter.setPen(colours.iconPrimary);
    painter.drawText(valueRect, leading | Qt::AlignVCenter | Qt::TextWordWrap, valueText());
    painter.setFont(small);
    painter.setPen(colours.textSecondary);
    const QRect chevronRect(rightToLeft ? 0 : width() - chevronWidth, captionHeight + 6, chevronWidth,
                            height() - captionHeight - 6);
    painter.drawText(chevronRect, Qt::AlignCenter, QStringLiteral("\u2195"));
    (void)metrics;
    if (hasFocus())
        shell::paintFocusRing(painter, QRectF(rect()), 6);
}

// Keeps at most one sheet open: sheet_ is set while one is up, and a further click returns at
// once. open() does not block, so the outcome arrives through the finished signal.
void VideoLanguageField::choose() {
    if (sheet_)
        return;
    sheet_ = new VideoLanguageSheet(language_, source_, allowsOriginalOnly_, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setLocale(locale());
    // Runs after a cancel as well as after a choice. Unless sheet_ is cleared here, the field
    // would ignore later clicks.
    connect(sheet_, &QDialog::finished, this, [this] {
        sheet_ = nullptr;
        update();
        shell::notifyAccessibleChange(this, QAccessible::NameChanged);
    });
    sheet_->open();
}

// For the spoken language: the sheet offers automatic detection but no original-only row.
VideoLanguageField* makeSourceLanguagePicker(LanguageBinding language, QWidget* parent) {
    return new VideoLanguageField(std::move(language), true, false, parent);
}

// For the target: no detection row, and the original-only row with its footer only if the caller
// allows it.
VideoLanguageField* makeLanguagePicker(LanguageBinding language, bool allowsOriginalOnly, QWidget* parent) {
    return new VideoLanguageField(std::move(language), false, allowsOriginalOnly, parent);
}

} // namespace kivo::jobs
