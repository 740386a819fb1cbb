/*
 * Builds the form that edits one subtitle clip: its text, its start and end in seconds, and
 * buttons to save, duplicate and delete it. Typed text goes to the session as a draft on each
 * change, while typed times stay in start_ and end_ until Save. Save checks the times, then
 * commits the draft and trims the clip. New data for the clip comes in through setClip, which
 * leaves the fields alone while the session holds a draft.
 */
#include "app/editor/views/ClipEditor.h"

#include "ViewSupport.h"
#include "app/api/KivoFailure.h"
#include "app/editor/PreparedSubtitleState.h"
#include "app/editor/SubtitleEditSession.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace kivo::editor {

namespace {

// Leaves out fields such as the style, so a clip that differs only there does not make setClip
// reload the form and reset times being typed.
bool sameClip(const media::SubtitleClip& a, const media::SubtitleClip& b) {
    return a.id == b.id && a.trackID == b.trackID && a.startMs == b.startMs && a.endMs == b.endMs && a.text == b.text;
}

} // namespace

ClipEditor::ClipEditor(std::shared_ptr<SubtitleEditSession> editor, media::SubtitleClip clip, QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)), clip_(std::move(clip)) {
    setObjectName(QStringLiteral("editor.clip"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(10);

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("editor.clip.text"));
    text_->setFixedHeight(85);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setAccessibleName(tr("Text"));
    text_->setTabChangesFocus(true); // a line of subtitle holds no tabs; Tab moves on to the times
    stack->addWidget(text_);

    auto* times = new QHBoxLayout();
    startField_ = new QLineEdit(this);
    startField_->setObjectName(QStringLiteral("editor.clip.start"));
    startField_->setAccessibleName(tr("Start"));
    auto* dash = new QLabel(QStringLiteral("\u2013"), this);
    endField_ = new QLineEdit(this);
    endField_->setObjectName(QStringLiteral("editor.clip.end"));
    endField_->setAccessibleName(tr("End"));
    times->addWidget(startField_);
    times->addWidget(dash);
    times->addWidget(endField_);
    stack->addLayout(times);

    auto* buttons = new QHBoxLayout();
    save_ = new QPushButton(tr("Save"), this);
    save_->setObjectName(QStringLiteral("editor.clip.save"));
    duplicate_ = new QPushButton(tr("Duplicate"), this);
    duplicate_->setObjectName(QStringLiteral("editor.clip.duplicate"));
    delete_ = new QToolButton(this);
    delete_->setObjectName(QStringLiteral("editor.clip.delete"));
    delete_->setAutoRaise(true);
    delete_->setToolTip(tr("Delete"));
    delete_->setAccessibleName(tr("Delete"));
    buttons->addWidget(save_);
    buttons->addWidget(duplicate_);
    buttons->addStretch(1);
    buttons->addWidget(delete_);
    stack->addLayout(buttons);

    // Only what the user types counts: loading sets the text with this guard up.
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        if (!loading_)
            textEdited();
    });
    // A field keeps the unrounded loaded value until the user edits it, so an untouched Save moves nothing.
    connect(startField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        // Read in the widget's locale, so "1,50" is 1.5 where the comma is the decimal sign. Text
        // that is no number becomes NaN instead of leaving the last good value, which the field no
        // longer shows.
        const double value = locale().toDouble(text.trimmed(), &ok);
        start_ = ok ? value : std::numeric_limits<double>::quiet_NaN();
    });
    connect(endField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const double value = locale().toDouble(text.trimmed(), &ok);
        end_ = ok ? value : std::numeric_limits<double>::quiet_NaN();
    });
    connect(save_, &QPushButton::clicked, this, &ClipEditor::save);
    connect(duplicate_, &QPushButton::clicked, this, [this] { editor_->duplicateClip(); });
    connect(delete_, &QToolButton::clicked, this, [this] { editor_->deleteClip(); });

    applyTheme();
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &ClipEditor::applyTheme);
    load();
    refreshEnabled();
}

// Colours are written into the style sheet and the icon as fixed values, so this has to run again
// whenever the scheme changes.
void ClipEditor::applyTheme() {
    // Its own frame; focused, the ring takes the frame's place and one pixel of the padding.
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; padding: 1px; }"
                                        "QPlainTextEdit:focus { border: 2px solid %2; padding: 0px; }")
                             .arg(views::primary(0.10).name(QColor::HexArgb),
                                  shell::Theme::colors().focusRing.name(QColor::HexArgb)));
    delete_->setIcon(views::icon(QStringLiteral("editor-trash"), views::errorRed()));
    update();
}

ClipEditor::~ClipEditor() = default;

void ClipEditor::focusText() {
    text_->setFocus(Qt::OtherFocusReason);
    text_->selectAll(); // typing replaces the line, as in any field reached at the keyboard
}

// clip_ is replaced even when the fields are not reloaded, so later comparisons and drafts build
// on the newest clip. The enabled state is refreshed each time because the track's lock can change
// while the clip stays the same.
void ClipEditor::setClip(const media::SubtitleClip& clip) {
    const bool changed = !sameClip(clip, clip_);
    clip_ = clip;
    if (changed && !editor_->textDraft())
        load();
    refreshEnabled();
}

void ClipEditor::load() {
    loading_ = true;
    const QString text = QString::fromStdString(clip_.text);
    // Setting equal text again would still move the cursor to the start and clear the undo
    // history.
    if (text_->toPlainText() != text)
        text_->setPlainText(text);
    loading_ = false;
    // Kept at full precision: a start of 1234 ms is held as 1.234 and shown as 1.23. setText does
    // not emit textEdited, so showing the rounded text leaves start_ alone.
    start_ = static_cast<double>(clip_.startMs) / 1000.0;
    end_ = static_cast<double>(clip_.endMs) / 1000.0;
    showTimes();
}

void ClipEditor::showTimes() {
    const auto shown = [this](double value) {
        return std::isfinite(value) ? locale().toString(value, 'f', 2) : QString();
    };
    startField_->setText(shown(start_));
    endField_->setText(shown(end_));
}

// Typing "Hi!" over a stored "Hi" sets a draft; deleting the "!" again withdraws it. A draft that
// belongs to another clip is left in place.
void ClipEditor::textEdited() {
    const std::string text = text_->toPlainText().toStdString();
    if (text == clip_.text) {
        const auto& draft = editor_->textDraft();
        if (draft && draft->id == clip_.id)
            editor_->setTextDraft(std::nullopt);
        return;
    }
    // The draft starts from the stored clip, so times typed but not yet saved are not part of it.
    media::SubtitleClip draft = clip_;
    draft.text = text;
    editor_->setTextDraft(std::move(draft));
}

void ClipEditor::save() {
    // Checked in whole milliseconds, as they are sent: a float comparison of seconds refuses clips that end
    // exactly at the video's end for some durations.
    const auto startMs = millisecondsFromSeconds(start_);
    const auto endMs = millisecondsFromSeconds(end_);
    // The end must lie after the start and may equal the duration: with 10000 ms of video, 9.5 to
    // 10 passes, while 4 to 4 is refused. A refusal sets an error and leaves both draft and clip
    // as they were.
    const bool valid = startMs && endMs && *startMs >= 0 && *endMs > *startMs && *endMs <= editor_->durationMs();
    if (!valid) {
        editor_->setError(api::KivoFailure("invalid_subtitles").userMessage());
        return;
    }
    // The id and both times are held in locals before the commit. If committing publishes a new
    // selection, setClip replaces clip_ and may reload start_ and end_.
    const std::string id = clip_.id;
    editor_->commitTextDraft();
    editor_->trimClip(id, *startMs, *endMs);
}

// Disables the whole form, buttons included, while the selected track is locked.
void ClipEditor::refreshEnabled() { setEnabled(!editor_->isSelectedTrackLocked()); }

void ClipEditor::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Writes the held numbers again with the new locale's decimal sign. A time held as NaN has no
    // number to show, so its field becomes empty.
    if (event->type() == QEvent::LocaleChange)
        showTimes();
}

void ClipEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shell::Theme::colors().surface);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

} // namespace kivo::editor
