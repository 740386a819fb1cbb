/*
 * Builds the rows of the track list and turns clicks in them into requests on the edit session.
 * The list keeps a reader on the session's tracks slice and hands its values to showTracks, which
 * discards the old rows and builds new ones, so a row never updates itself. Clicks travel the
 * other way: a row calls the session, and rows change only when a new slice value comes back. A
 * theme change goes through the same showTracks with the reader's current value.
 */
#include "TrackList.h"

#include "ViewSupport.h"
#include "app/editor/PreparedSubtitleState.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/PlaybackPosition.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kivo::editor::views {

// The click handlers keep references to editor and player, so both must outlive the row. The track
// is only read during construction, and the handlers get copies of what they need from it.
TrackRow::TrackRow(SubtitleEditSession& editor, PlaybackPosition& player, const EditorTrackInfo& track, bool selected,
                   QWidget* parent)
    : QWidget(parent), selected_(selected) {
    // The names of the row's controls are built from this one, so a track with id T1 has its eye
    // button at editor.track.T1.visibility.
    const QString area = QStringLiteral("editor.track.%1").arg(QString::fromStdString(track.id));
    setObjectName(area);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    const QColor tint = primary();

    auto* name = new QToolButton(this);
    name->setObjectName(area + QStringLiteral(".name"));
    name->setAutoRaise(true);
    // The visible text is escaped so that an ampersand in a track name does not become a shortcut
    // marker; assistive tools get the name as stored.
    name->setText(plainTitle(track.name));
    name->setAccessibleName(QString::fromStdString(track.name));
    auto* visibility = new QToolButton(this);
    visibility->setObjectName(area + QStringLiteral(".visibility"));
    visibility->setAutoRaise(true);
    visibility->setIcon(icon(track.hidden ? QStringLiteral("editor-eye-slash") : QStringLiteral("editor-eye"), tint));
    visibility->setToolTip(tr("Show or hide track"));
    auto* lock = new QToolButton(this);
    lock->setObjectName(area + QStringLiteral(".lock"));
    lock->setAutoRaise(true);
    lock->setIcon(icon(track.locked ? QStringLiteral("editor-lock") : QStringLiteral("editor-lock-open"), tint));
    lock->setToolTip(tr("Lock track"));
    auto* more = new QToolButton(this);
    more->setObjectName(area + QStringLiteral(".menu"));
    more->setAutoRaise(true);
    more->setIcon(icon(QStringLiteral("editor-ellipsis"), tint));
    // A click opens the menu at once, and the style sheet below removes the arrow Qt would draw
    // beside the ellipsis.
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(more);
    menu->setObjectName(area + QStringLiteral(".menu.items"));
    more->setMenu(menu);

    row->addWidget(name);
    row->addStretch(1);
    row->addWidget(visibility);
    row->addWidget(lock);
    row->addWidget(more);

    // Every control sends one request with the values it was drawn with; the session decides.
    const std::string id = track.id;
    // The buttons ask for the opposite of the state shown here. Two quick clicks before the row is
    // rebuilt therefore request the same state twice instead of switching it back.
    const bool hidden = track.hidden;
    const bool locked = track.locked;
    connect(name, &QToolButton::clicked, this, [&editor, &player, id] {
        // A position that is no number selects the track at its start.
        editor.selectTrack(id, millisecondsFromSeconds(player.position()).value_or(0));
    });
    connect(visibility, &QToolButton::clicked, this, [&editor, id, hidden] { editor.setTrackHidden(id, !hidden); });
    connect(lock, &QToolButton::clicked, this, [&editor, id, locked] { editor.setTrackLocked(id, !locked); });
    // The helper's own captures by reference are used only while the constructor runs. The run
    // function is moved into the connection and lives on, which is why the handlers below copy id.
    const auto item = [&](const QString& title, const char* suffix, std::function<void()> run) {
        QAction* action = menu->addAction(title);
        action->setObjectName(area + QLatin1String(suffix));
        connect(action, &QAction::triggered, this, std::move(run));
    };
    item(tr("Duplicate"), ".duplicate", [&editor, id] { editor.duplicateTrack(id); });
    // The offset counts places in the track order, so -1 goes towards the first row. A move past
    // either end queues nothing, so the menu needs no check of its own.
    item(tr("Move up"), ".moveUp", [&editor, id] { editor.moveTrack(id, -1); });
    item(tr("Move down"), ".moveDown", [&editor, id] { editor.moveTrack(id, 1); });
    item(tr("Delete"), ".delete", [&editor, id] { editor.deleteTrack(id); });
}

void TrackRow::paintEvent(QPaintEvent*) {
    // selected_ is fixed at construction; a changed selection appears because the list builds new
    // rows.
    if (!selected_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shell::Theme::colors().track);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

// The list shares ownership of the session but only borrows the player, which must outlive it.
TrackList::TrackList(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player, QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)), player_(player) {
    setObjectName(QStringLiteral("editor.tracks"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    // The rows get a container of their own, so showTracks can empty its layout without touching
    // the add button or the link switch.
    rows_ = new QWidget(this);
    rows_->setObjectName(QStringLiteral("editor.tracks.rows"));
    auto* rowStack = new QVBoxLayout(rows_);
    rowStack->setContentsMargins(0, 0, 0, 0);
    rowStack->setSpacing(12);
    auto* add = new QPushButton(tr("Add track"), this);
    add->setObjectName(QStringLiteral("editor.tracks.add"));
    add->setFlat(true);
    link_ = new QCheckBox(tr("Link subtitle timing"), this);
    link_->setObjectName(QStringLiteral("editor.tracks.link"));
    stack->addWidget(rows_);
    stack->addWidget(add, 0, Qt::AlignLeft);
    stack->addWidget(link_);
    stack->addStretch(1);

    connect(add, &QPushButton::clicked, this, [this] { editor_->addTrack(); });
    // clicked: only the user's toggles, never the value shown from the slice.
    connect(link_, &QCheckBox::clicked, this, [this](bool checked) { editor_->setLinkTiming(checked); });
    // Created after rows_ and link_, because showTracks uses both as soon as a value arrives.
    reader_ = std::make_unique<async::StateReader<SubtitleEditorState::Tracks>>(
        editor_->presentation().tracks, [this](const auto& value) { showTracks(value); });
    // Icons are tinted while a row is built, so a new colour scheme needs new rows even though the
    // tracks are the same.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this,
            [this] { showTracks(reader_->state()->value()); });
}

TrackList::~TrackList() = default;

void TrackList::showTracks(const SubtitleEditorState::Tracks& value) {
    auto* stack = static_cast<QVBoxLayout*>(rows_->layout());
    // A row's buttons may be the sender of the change being shown: let them finish before they go, out of
    // the tree already.
    while (QLayoutItem* item = stack->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Old and new rows of one track carry the same object names; detaching the old one
            // keeps a search by name from finding it.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt hands the layout item to the caller. Deleting it frees the item alone, not the
        // widget it held.
        delete item;
    }
    for (const auto& track : value.tracks)
        stack->addWidget(new TrackRow(*editor_, player_, track, value.selectedTrackID == track.id, rows_));
    // setChecked emits toggled, though not clicked; with signals blocked, a value from the session
    // moves the switch without telling listeners.
    const QSignalBlocker blocker(link_);
    link_->setChecked(value.linked);
}

} // namespace kivo::editor::views
