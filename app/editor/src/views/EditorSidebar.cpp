/*
 * Lays out the editor's sidebar as three tabbed pages: the clip list with the form for the
 * selected clip, the style panel and the track list. Choosing a row selects the clip in the
 * session and seeks the player to its start. The session's published states then come back through
 * the readers: the timeline refills the list, the selection creates, updates or removes the form,
 * and the preview redraws changed texts. focusEditor_ carries a keyboard request for focus from
 * openClip to the moment the form exists.
 */
#include "app/editor/views/EditorSidebar.h"

#include "ClipList.h"
#include "TrackList.h"
#include "ViewSupport.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/ClipEditor.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/editor/views/StylePanel.h"
#include "app/ui/Accessibility.h"

#include <QButtonGroup>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

namespace kivo::editor {

EditorSidebar::EditorSidebar(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player,
                             std::function<void(double)> seek, QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)), player_(player), seek_(std::move(seek)) {
    setObjectName(QStringLiteral("editor.sidebar"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 0, 0, 0);
    stack->setSpacing(12);

    auto* tabBar = new QWidget(this);
    tabBar->setObjectName(QStringLiteral("editor.tabs"));
    tabBar->setAccessibleName(tr("Editor"));
    tabBar->setProperty(shell::segmentedProperty, true);
    auto* tabRow = new QHBoxLayout(tabBar);
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(0);
    tabs_ = new QButtonGroup(this);
    tabs_->setExclusive(true);
    const QString titles[] = {tr("Subtitles"), tr("Style"), tr("Tracks")};
    const QString names[] = {QStringLiteral("editor.tab.subtitles"), QStringLiteral("editor.tab.style"),
                             QStringLiteral("editor.tab.tracks")};
    // The button ids 0 to 2 double as page indexes, so the titles, the names and the order of the
    // addWidget calls on pages_ must agree.
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(titles[i], tabBar);
        button->setObjectName(names[i]);
        button->setCheckable(true);
        // A tab of the sidebar, selected when its page shows.
        shell::AccessibleDescription description;
        description.role = QAccessible::PageTab;
        description.selected = [button] { return button->isChecked(); };
        shell::describeAccessibly(button, std::move(description));
        // Checking one tab unchecks another in the exclusive group, so both buttons report a
        // changed state.
        connect(button, &QAbstractButton::toggled, button,
                [button] { shell::notifyAccessibleChange(button, QAccessible::StateChanged); });
        tabs_->addButton(button, i);
        tabRow->addWidget(button);
    }
    stack->addWidget(tabBar);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("editor.sidebar.pages"));
    stack->addWidget(pages_, 1);

    auto* subtitlesPage = new QWidget(pages_);
    subtitlesPage->setObjectName(QStringLiteral("editor.subtitles"));
    subtitles_ = new QVBoxLayout(subtitlesPage);
    subtitles_->setContentsMargins(0, 0, 0, 0);
    subtitles_->setSpacing(12);
    clips_ = new QListView(subtitlesPage);
    clips_->setObjectName(QStringLiteral("editor.clips"));
    clips_->setAccessibleName(tr("Subtitles"));
    clips_->installEventFilter(this);
    clips_->setFrameShape(QFrame::NoFrame);
    clips_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    clips_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view keeps no selection of its own: the highlighted row comes from the model's
    // SelectedRole, which follows the session. The current index still serves the keyboard.
    clips_->setSelectionMode(QAbstractItemView::NoSelection);
    clips_->setResizeMode(QListView::Adjust);
    clips_->setWordWrap(true);
    clips_->viewport()->setAutoFillBackground(false);
    model_ = new views::ClipListModel(editor_, clips_);
    clips_->setModel(model_);
    clips_->setItemDelegate(new views::ClipRowDelegate(clips_));
    hint_ = new QLabel(tr("Create subtitles or add your own to start editing."), subtitlesPage);
    hint_->setObjectName(QStringLiteral("editor.clips.hint"));
    hint_->setWordWrap(true);
    hint_->setContentsMargins(20, 20, 20, 20);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    subtitles_->addWidget(clips_, 1);
    subtitles_->addWidget(hint_);
    pages_->addWidget(subtitlesPage);

    style_ = new StylePanel(editor_, pages_);
    pages_->addWidget(style_);
    tracks_ = new views::TrackList(editor_, player_, pages_);
    pages_->addWidget(tracks_);

    connect(tabs_, &QButtonGroup::idClicked, this, &EditorSidebar::setTab);
    // A click leaves focus where it is; opening from the keyboard moves it into the text field.
    connect(clips_, &QListView::clicked, this, [this](const QModelIndex& index) { openClip(index, false); });
    // Return and Enter; Space comes through the event filter.
    connect(clips_, &QListView::activated, this, [this](const QModelIndex& index) { openClip(index, true); });
    // The hint's colour is stored in its palette and must be set again for a new scheme. The rows
    // read their colours while painting, so a repaint is enough for them.
    const auto applyTheme = [this] {
        QPalette palette = hint_->palette();
        palette.setColor(QPalette::WindowText, shell::Theme::colors().textSecondary);
        hint_->setPalette(palette);
        clips_->viewport()->update();
    };
    applyTheme();
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, applyTheme);

    timeline_ = std::make_unique<async::StateReader<SubtitleEditorState::Timeline>>(
        editor_->presentation().timeline, [this](const auto& value) { showTimeline(value); });
    selection_ = std::make_unique<async::StateReader<SubtitleEditorState::Selection>>(
        editor_->presentation().selection, [this](const auto& value) { showSelection(value); });
    // A queued text edit changes only the preview; the rows show it before the library confirms it.
    preview_ = std::make_unique<async::StateReader<SubtitleEditorState::Preview>>(
        editor_->presentation().preview, [this](const auto&) {
            // The preview also changes for other reasons; comparing with the text last shown
            // avoids redrawing the rows for those.
            if (editor_->pendingText() == shownText_)
                return;
            shownText_ = editor_->pendingText();
            model_->textsChanged();
        });
    setTab(0);
}

EditorSidebar::~EditorSidebar() = default;

bool EditorSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == clips_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Handled before the list sees the key, and returning true keeps it from the list. Space
        // with a modifier, or with no current row, passes through.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && clips_->currentIndex().isValid()) {
            openClip(clips_->currentIndex(), true);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void EditorSidebar::openClip(const QModelIndex& index, bool fromKeyboard) {
    if (!index.isValid())
        return;
    // Both values are read before select, which can lead to a model reset that leaves the index
    // stale.
    const std::string id = index.data(views::ClipListModel::IdRole).toString().toStdString();
    const QVariant start = index.data(views::ClipListModel::StartRole);
    // Set before select, since showSelection may run during that call and uses up the flag when it
    // shows the form.
    focusEditor_ = fromKeyboard;
    editor_->select(id);
    // Seeks even when the session kept the old selection.
    if (seek_ && start.isValid())
        seek_(static_cast<double>(start.toLongLong()) / 1000.0);
    // Opening the clip that is already shown may publish no new selection, so the form takes focus
    // here. Clearing the flag first keeps a later selection change from taking focus again. If the
    // form is not there yet, the flag stays set for showSelection.
    if (focusEditor_ && clipEditor_ && clipEditor_->clipID() == id) {
        focusEditor_ = false;
        clipEditor_->focusText();
    }
}

int EditorSidebar::tab() const { return pages_->currentIndex(); }

// Used both for clicks and for calls from code, so it sets the button as well as the page. A
// number outside 0 to 2 has no button and changes nothing.
void EditorSidebar::setTab(int tab) {
    if (tab < 0 || tab > 2)
        return;
    tabs_->button(tab)->setChecked(true);
    pages_->setCurrentIndex(tab);
}

void EditorSidebar::showTimeline(const SubtitleEditorState::Timeline& value) {
    model_->refilter(value.selectedTrackID, value.selectedID);
    // Depends on the whole document, not on the filtered rows: a selected track without clips
    // shows an empty list but no hint.
    hint_->setVisible(editor_->document().clips.empty());
}

// The form is kept as long as the clip's id stays the same, so cursor and focus survive updates to
// that clip. Another id, or no clip, removes it.
void EditorSidebar::showSelection(const SubtitleEditorState::Selection& value) {
    if (clipEditor_ && (!value.clip || value.clip->id != clipEditor_->clipID())) {
        // The editor may be the sender of the change being shown: let it finish before it goes.
        clipEditor_->hide();
        // Taken out of the layout and the page at once, so a new form can fill the place below,
        // while deletion waits for the event loop.
        subtitles_->removeWidget(clipEditor_);
        clipEditor_->setParent(nullptr);
        clipEditor_->deleteLater();
        clipEditor_ = nullptr;
    }
    if (!value.clip)
        return;
    if (!clipEditor_) {
        clipEditor_ = new ClipEditor(editor_, *value.clip, subtitles_->parentWidget());
        subtitles_->addWidget(clipEditor_);
    } else {
        clipEditor_->setClip(*value.clip);
    }
    // Reads and clears the flag in one step, so one keyboard request moves the focus once.
    if (std::exchange(focusEditor_, false))
        clipEditor_->focusText();
}

} // namespace kivo::editor
