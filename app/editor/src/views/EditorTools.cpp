/*
 * Builds a card of editing controls: a toolbar, the timeline and two message lines. Button clicks
 * go to the shared edit session, with the playback position turned into milliseconds for adding
 * and splitting. The session's state comes back through two readers, which enable undo and redo
 * and show or hide the messages. The zoom slider drives the timeline directly and hands its value
 * to an optional save callback. Theme changes recolour the icons and texts, and resizing decides
 * whether the add button has room for its name.
 */
#include "app/editor/views/EditorTools.h"

#include "ViewSupport.h"
#include "app/editor/PreparedSubtitleState.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/EditorTimeline.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/editor/views/TimelineGeometry.h"
#include "app/ui/Accessibility.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kivo::editor {

namespace {

// Tab focus without click focus means a mouse press leaves the keyboard focus where it was, while
// the button stays reachable by keyboard.
QToolButton* toolButton(const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Plain text makes markup inside a message appear literally. The label starts hidden and takes no
// room in the card until showLine gives it a message.
QLabel* feedbackLabel(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->hide();
    return label;
}

// Presence decides visibility, not content: an empty string that is present still shows a blank
// line, while nullopt hides the label and clears its old text.
void showLine(QLabel& label, const std::optional<QString>& text) {
    label.setVisible(text.has_value());
    label.setText(text.value_or(QString()));
}

} // namespace

EditorTools::EditorTools(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player,
                         std::function<void(double)> seek, double zoom, std::function<void(double)> saveZoom,
                         QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)), player_(player), saveZoom_(std::move(saveZoom)) {
    setObjectName(QStringLiteral("editor.tools"));
    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(12, 12, 12, 12);
    card->setSpacing(10);

    auto* toolbar = new QHBoxLayout();
    toolbar_ = toolbar;
    undo_ = toolButton(QStringLiteral("editor.undo"), this);
    // Icon-only buttons: the help text is also what assistive tools read out.
    undo_->setToolTip(tr("Undo"));
    undo_->setAccessibleName(tr("Undo"));
    redo_ = toolButton(QStringLiteral("editor.redo"), this);
    redo_->setToolTip(tr("Redo"));
    redo_->setAccessibleName(tr("Redo"));
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(18);
    add_ = toolButton(QStringLiteral("editor.addSubtitle"), this);
    add_->setText(tr("Add subtitle"));
    add_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add_->setToolTip(tr("Add subtitle")); // also where its name shows when the row is narrow
    auto* split = toolButton(QStringLiteral("editor.split"), this);
    split->setText(tr("Split"));
    auto* merge = toolButton(QStringLiteral("editor.merge"), this);
    merge->setText(tr("Merge"));
    zoomOut_ = new QLabel(this);
    zoomOut_->setObjectName(QStringLiteral("editor.zoomOutMark"));
    zoomSlider_ = new QSlider(Qt::Horizontal, this);
    zoomSlider_->setObjectName(QStringLiteral("editor.zoom"));
    zoomSlider_->setAccessibleName(tr("Zoom"));
    // The magnifiers either side only picture what the slider's name says.
    shell::hideFromAccessibility(zoomOut_);
    zoomSlider_->setMinimumWidth(48);
    zoomSlider_->setMaximumWidth(90);
    // A slider holds integers, so it runs over zoom times zoomSliderFactor. The bounds are cut to
    // whole numbers before the multiplication: a lower bound of 1.5 would start the range at 1
    // times the factor.
    zoomSlider_->setRange(static_cast<int>(timeline::minZoom) * zoomSliderFactor,
                          static_cast<int>(timeline::maxZoom) * zoomSliderFactor);
    zoomSlider_->setSingleStep(zoomSliderFactor);
    zoomSlider_->setPageStep(10 * zoomSliderFactor);
    // The slider and the timeline both start from this one value, so they agree before the first
    // move. Rounding matters for the slider: a product of 149.6 becomes 150, where a plain cast
    // would give 149.
    const double startZoom = timeline::initialZoom(zoom);
    zoomSlider_->setValue(static_cast<int>(std::lround(startZoom * zoomSliderFactor)));
    zoomIn_ = new QLabel(this);
    zoomIn_->setObjectName(QStringLiteral("editor.zoomInMark"));
    shell::hideFromAccessibility(zoomIn_);
    for (QWidget* widget : std::initializer_list<QWidget*>{undo_, redo_, divider, add_, split, merge})
        toolbar->addWidget(widget);
    toolbar->addStretch(1);
    toolbar->addWidget(zoomOut_);
    toolbar->addWidget(zoomSlider_);
    toolbar->addWidget(zoomIn_);
    card->addLayout(toolbar);

    timeline_ = new EditorTimeline(editor_, player_, std::move(seek), startZoom, this);
    card->addWidget(timeline_);

    error_ = feedbackLabel(QStringLiteral("editor.error"), this);
    notice_ = feedbackLabel(QStringLiteral("editor.notice"), this);
    card->addWidget(error_);
    card->addWidget(notice_);

    connect(undo_, &QToolButton::clicked, this, [this] { editor_->undo(); });
    connect(redo_, &QToolButton::clicked, this, [this] { editor_->redo(); });
    // Adding and splitting differ only in the session method, so both pass it as a member pointer
    // and share the position check.
    connect(add_, &QToolButton::clicked, this, [this] { addAtPosition(&SubtitleEditSession::addClip); });
    connect(split, &QToolButton::clicked, this, [this] { addAtPosition(&SubtitleEditSession::splitClip); });
    connect(merge, &QToolButton::clicked, this, [this] { editor_->mergeWithNext(); });
    // Connected after the first value is set, so showing the panel never saves a zoom.
    connect(zoomSlider_, &QSlider::valueChanged, this, [this](int value) {
        const double zoom = static_cast<double>(value) / zoomSliderFactor;
        timeline_->setZoom(zoom);
        if (saveZoom_)
            saveZoom_(zoom);
    });

    // The callbacks of both readers write to widgets, so the readers are created after the buttons
    // and labels exist.
    history_ = std::make_unique<async::StateReader<SubtitleEditorState::History>>(
        editor_->presentation().history, [this](const auto& value) {
            undo_->setEnabled(value.canUndo);
            redo_->setEnabled(value.canRedo);
        });
    feedback_ = std::make_unique<async::StateReader<SubtitleEditorState::Feedback>>(
        editor_->presentation().feedback, [this](const auto& value) {
            showLine(*error_, value.error);
            showLine(*notice_, value.notice);
        });
    // Needs the buttons, magnifiers and labels in place. The direct call colours them for the
    // current theme; the connection repeats it when the scheme changes.
    applyTheme();
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &EditorTools::applyTheme);
}

// Icons are made with a tint taken at call time, so a new scheme needs them made again. The final
// update() repaints the card, whose surface colour is read in paintEvent.
void EditorTools::applyTheme() {
    const QColor tint = views::primary();
    undo_->setIcon(views::icon(QStringLiteral("editor-undo"), tint));
    redo_->setIcon(views::icon(QStringLiteral("editor-redo"), tint));
    add_->setIcon(views::icon(QStringLiteral("editor-plus"), tint));
    zoomOut_->setPixmap(views::icon(QStringLiteral("editor-zoom-out"), shell::Theme::colors().textSecondary).pixmap(16, 16));
    zoomIn_->setPixmap(views::icon(QStringLiteral("editor-zoom-in"), shell::Theme::colors().textSecondary).pixmap(16, 16));
    QPalette errorPalette = error_->palette();
    errorPalette.setColor(QPalette::WindowText, views::errorRed());
    error_->setPalette(errorPalette);
    QPalette noticePalette = notice_->palette();
    noticePalette.setColor(QPalette::WindowText, shell::Theme::colors().textSecondary);
    notice_->setPalette(noticePalette);
    update();
}

EditorTools::~EditorTools() = default;

void EditorTools::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitToolbar();
}

void EditorTools::fitToolbar() {
    // Too narrow for every name, "Add subtitle" shows its icon only rather than a cut-off row.
    const bool iconOnly = add_->toolButtonStyle() == Qt::ToolButtonIconOnly;
    const int textRoom = add_->fontMetrics().horizontalAdvance(add_->text()) + 6;
    const QMargins margins = layout()->contentsMargins();
    // The width is worked out for the row with its text in both states; otherwise hiding the text
    // would make it seem to fit and the button would flip back. With a minimum of 300 without
    // text, 80 of text room and margins of 12 on each side, 404 is needed, so at a width of 400
    // the icon stays alone.
    const int needed = toolbar_->minimumSize().width() + (iconOnly ? textRoom : 0) + margins.left() + margins.right();
    add_->setToolButtonStyle(needed <= width() ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
}

void EditorTools::addAtPosition(void (SubtitleEditSession::*command)(std::int64_t)) {
    // The session works in whole milliseconds; a position that is no number places nothing.
    const auto ms = millisecondsFromSeconds(player_.position());
    if (!ms)
        return;
    ((*editor_).*command)(*ms);
}

void EditorTools::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shell::Theme::colors().surface);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

} // namespace kivo::editor
