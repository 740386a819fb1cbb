/*
 * Builds a project's page and wires it to the controller it owns. The constructor makes the
 * controller first, then the toolbar, settings card, workspace and export row around it, and leads
 * change signals from the controller, model and services into refresh(). Choices travel the other
 * way: the pickers store source_, target_ and audio_ at once, and the buttons hand those values to
 * the controller's flows when pressed. Teardown removes what observes the controller before the
 * controller goes.
 */
#include "app/workspace/KivoProjectView.h"

#include "app/export/SubtitleExports.h"
#include "app/jobs/VideoLanguageField.h"
#include "app/jobs/VideoLanguages.h"
#include "app/live-video/LiveVideoTranslation.h"
#include "app/ui/Accessibility.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/KivoModel.h"
#include "app/ui/Theme.h"
#include "app/workspace/PlayerControls.h"
#include "app/workspace/PlayerSurface.h"

#include "ProjectViewSupport.h"
#include "WorkspaceResources.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace kivo::workspace {

namespace {

QToolButton* iconButton(const QString& name, const QString& icon, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    shell::showIcon(button, icon, 18, primaryText);
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Starts hidden, so it takes no room in the layout until there is a message. Plain text keeps
// markup characters in an error message literal.
QLabel* redLine(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    shell::tintText(label, [](const shell::ThemeColors& colours) { return colours.error; });
    label->setVisible(false);
    return label;
}

} // namespace

KivoProjectView::KivoProjectView(ProjectPageServices services, base::Uuid id, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), id_(id) {
    registerWorkspaceResources();
    setObjectName(QStringLiteral("projectView"));
    // The page follows the appearance in force like every other page: its colours come from the
    // application palette and the theme, never from a palette of its own.
    setAutoFillBackground(true);

    // A default target given with the services wins; an empty one falls back to the language
    // list's own default. settingsChosen_ stays untouched, so this does not count as the user's
    // choice.
    target_ = (services_.defaultTarget.isEmpty() ? jobs::VideoLanguages::defaultTarget() : services_.defaultTarget).toStdString();
    // Has to exist before the builders run: makeWorkspace() dereferences it for the surface and
    // controls, and position_ wraps its player.
    controller_ = std::make_unique<ProjectController>(services_.controller, id_);
    position_ = std::make_unique<editor::PlayerPlaybackPosition<ProjectPlayer>>(controller_->player());

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 20, 20, 20);
    page->setSpacing(14);
    page->addWidget(makeToolbar());
    page->addWidget(makeSettingsCard());
    error_ = redLine(QStringLiteral("errorLabel"), this);
    page->addWidget(error_);
    liveWait_ = new QLabel(this);
    liveWait_->setObjectName(QStringLiteral("liveWaitLabel"));
    liveWait_->setTextFormat(Qt::PlainText);
    liveWait_->setVisible(false);
    page->addWidget(liveWait_);
    page->addWidget(makeWorkspace(), 1);
    exportFailure_ = redLine(QStringLiteral("exportFailureLabel"), this);
    page->addWidget(exportFailure_);
    page->addWidget(makeExportRow());

    shell::KivoModel& model = controller_->model();
    ProjectController& controller = *controller_;
    // refresh() is given no hint of what changed and has to read the current state itself, so
    // these signals may arrive in any order.
    connect(&controller, &ProjectController::projectChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::editorChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::readyChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::configuringChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::errorChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::tracksChanged, this, &KivoProjectView::refresh);
    connect(&model.live(), &shell::LiveVideoTranslation::activeChanged, this, &KivoProjectView::refresh);
    connect(&model.updates(), &shell::AppUpdates::changed, this, &KivoProjectView::refresh);
    connect(&model, &shell::KivoModel::importPurposeChanged, this, &KivoProjectView::refresh);
    if (services_.live) {
        // The error of a live translation the page shows is one of this visit: an earlier visit's stays behind.
        earlierLiveError_ = services_.live->error().has_value();
        // The flag drops before refresh() runs, so the redraw already treats the new error as
        // belonging to this visit.
        connect(services_.live, &live::LiveVideoTranslation::errorChanged, this, [this] {
            earlierLiveError_ = false;
            refresh();
        });
        connect(services_.live, &live::LiveVideoTranslation::acknowledgementWaitChanged, this,
                &KivoProjectView::refreshErrorLine);
    }
    if (services_.exports)
        connect(&services_.exports->availability(), &async::ViewStateSignals::changed, this,
                &KivoProjectView::refresh);
    refresh();

    // The task holds a QPointer, which turns null when the page is destroyed, so a flow resumed
    // late can notice that the page is gone. Keeping the handle in opening_ lets the destructor
    // cancel it.
    opening_ = async::TaskHandle<void>::start([page = QPointer<KivoProjectView>(this)](base::CancellationToken token) {
        return openFlow(page, std::move(token));
    });
}

// Members such as controller_ are destroyed right after this body, but child widgets live on until
// the QWidget base destructor. Whatever still refers to the controller therefore has to be removed
// here by hand.
KivoProjectView::~KivoProjectView() {
    const bool wasClosed = std::exchange(closed_, true); // from here on refresh() draws nothing
    opening_.cancel();
    // QObject cuts its connections only in the base destructor, when this class's members are
    // already gone, so a late signal from the confirmation is cut off here.
    if (confirmation_)
        confirmation_->disconnect(this);
    // Views that observe the controller's session and player go before the controller.
    failureReader_.reset();
    progressReader_.reset();
    // The splitter owns the player surface and the controls, which were given references to the
    // controller and its player. Left to Qt's child cleanup, they would outlive controller_.
    delete split_;
    split_ = nullptr;
    // closed_ may have been set before destruction began; the controller is then not closed a
    // second time.
    if (!wasClosed)
        controller_->close();
}

// --- Building ---

QWidget* KivoProjectView::makeToolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("projectToolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);

    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setAutoRaise(true);
    back->setText(tr("Back"));
    shell::showIcon(back, QStringLiteral("workspace-chevron-backward"), 14, primaryText);
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setCursor(Qt::PointingHandCursor);
    // Going back only clears the model's opened project; the page does not close or delete itself
    // here.
    connect(back, &QToolButton::clicked, this, [this] { controller_->model().setOpened(std::nullopt); });
    row->addWidget(back);

    auto* title = new ElidedLabel(bar);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont headline = title->font();
    headline.setPixelSize(15);
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    title_ = title;
    row->addWidget(title_, 1);

    settingsButton_ = iconButton(QStringLiteral("settingsButton"), QStringLiteral("workspace-sliders"),
                                 tr("Translation settings"), bar);
    settingsButton_->setCheckable(true);
    // The click flips showSettings_ and ignores the button's own checked state, which Qt has
    // already toggled by the time clicked arrives.
    connect(settingsButton_, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings_); });
    row->addWidget(settingsButton_);

    versionsButton_ = iconButton(QStringLiteral("versionsButton"), QStringLiteral("workspace-clock-arrow"),
                                 tr("Previous subtitle versions"), bar);
    versionsMenu_ = new QMenu(versionsButton_);
    versionsMenu_->setObjectName(QStringLiteral("versionsMenu"));
    versionsButton_->setMenu(versionsMenu_);
    versionsButton_->setPopupMode(QToolButton::InstantPopup);
    versionsButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    versionsButton_->setVisible(false);
    row->addWidget(versionsButton_);

    exportButton_ = new QToolButton(bar);
    exportButton_->setObjectName(QStringLiteral("exportButton"));
    exportButton_->setText(tr("Export"));
    exportButton_->setIcon(shell::iconPixmap(QStringLiteral("workspace-share"), 16, Qt::black, devicePixelRatioF()));
    exportButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    exportButton_->setPopupMode(QToolButton::InstantPopup);
    exportButton_->setCursor(Qt::PointingHandCursor);
    exportButton_->setProperty(shell::primaryProperty, true);
    exportButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* exportMenu = new QMenu(exportButton_);
    exportMenu->setObjectName(QStringLiteral("exportMenu"));
    // The lambda captures kind by value because the loop variable is gone when an entry is chosen.
    // The object name ends in the kind's raw value, so it does not change with the interface
    // language.
    for (library::SubtitleExportKind kind : library::allSubtitleExportKinds) {
        QAction* action = exportMenu->addAction(QCoreApplication::translate("SubtitleExportKind", library::title(kind)));
        action->setObjectName(QStringLiteral("exportAction.%1").arg(QString::fromLatin1(library::rawValue(kind))));
        connect(action, &QAction::triggered, this, [this, kind] { exportAs(kind); });
    }
    shell::keepMenuInWindow(exportMenu);
    exportButton_->setMenu(exportMenu);
    row->addWidget(exportButton_);
    return bar;
}

QWidget* KivoProjectView::makeSettingsCard() {
    card_ = new SurfaceFrame(22, this);
    card_->setObjectName(QStringLiteral("settingsCard"));
    auto* row = new QHBoxLayout(card_);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);

    // The picker reads and writes source_ through this getter and setter. The setter also sets
    // settingsChosen_, as the other two pickers do, which tells a user's choice from values the
    // page filled in itself.
    sourcePicker_ = jobs::makeSourceLanguagePicker(
        {[this] { return plain(source_); },
         [this](const QString& value) {
             source_ = value.toStdString();
             settingsChosen_ = true;
         }},
        card_);
    sourcePicker_->setObjectName(QStringLiteral("sourcePicker"));
    row->addWidget(sourcePicker_);
    targetPicker_ = jobs::makeLanguagePicker(
        {[this] { return plain(target_); },
         [this](const QString& value) {
             target_ = value.toStdString();
             settingsChosen_ = true;
         }},
        true,
        card_);
    targetPicker_->setObjectName(QStringLiteral("targetPicker"));
    row->addWidget(targetPicker_);

    audioPicker_ = new QComboBox(card_);
    audioPicker_->setObjectName(QStringLiteral("audioPicker"));
    audioPicker_->setAccessibleName(tr("Audio"));
    audioPicker_->setToolTip(tr("Audio"));
    audioPicker_->setMaximumWidth(250);
    audioPicker_->setVisible(false);
    // activated fires only when the user picks an entry, not when code changes the index, so
    // filling the box cannot pass for a choice.
    connect(audioPicker_, &QComboBox::activated, this, [this](int index) {
        // The entry's data carries the audio track's id. An entry without data gives an invalid
        // QVariant and leaves audio_ as it was.
        const QVariant id = audioPicker_->itemData(index);
        if (id.isValid()) {
            audio_ = id.toInt();
            settingsChosen_ = true;
        }
    });
    row->addWidget(audioPicker_);
    row->addStretch(1);

    apply_ = new QPushButton(tr("Apply"), card_);
    apply_->setObjectName(QStringLiteral("applyButton"));
    apply_->setDefault(true);
    // The members are read at the moment of the click, so the flow gets the latest choices.
    // Nothing here waits for the task, hence the discarded result.
    connect(apply_, &QPushButton::clicked, this, [this] {
        (void)applyFlow(QPointer<KivoProjectView>(this), source_, target_, audio_);
    });
    row->addWidget(apply_);
    return card_;
}

QWidget* KivoProjectView::makeWorkspace() {
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName(QStringLiteral("workspaceSplitter"));
    split_->setChildrenCollapsible(false);

    auto* main = new QWidget(split_);
    main->setObjectName(QStringLiteral("mainColumn"));
    main->setMinimumWidth(mainMinimumWidth);
    column_ = new QVBoxLayout(main);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    column_->setAlignment(Qt::AlignTop);

    ProjectController& controller = *controller_;
    surface_ = new PlayerSurface(controller, controller.player(), main);
    column_->addWidget(surface_, 1);

    // Live translation starts with the settings chosen so far, just as subtitle creation does
    // below; the two differ only in the controller method they name. Capturing this is enough
    // because the destructor deletes the controls along with split_.
    auto start = [this] {
        (void)applyThen(QPointer<KivoProjectView>(this), source_, target_, audio_, &ProjectController::startLiveTranslation);
    };
    // The QPointer turns a call into a no-op once the controller is gone, so the callback may
    // outlive it.
    auto seek = [controller = QPointer<ProjectController>(&controller)](double seconds) {
        if (controller)
            controller->seek(seconds);
    };
    auto toggle = [controller = QPointer<ProjectController>(&controller)] {
        if (controller)
            controller->togglePlayback();
    };
    // The import purpose is read once for this argument; later changes reach the page through
    // importPurposeChanged and refresh().
    controls_ = new PlayerControls(controller.player(), controller.model().live(), start, seek, toggle,
                                   controller.model().importPurpose() == shell::KivoImportPurpose::video, main);
    column_->addWidget(controls_);

    auto* createRow = new QHBoxLayout();
    create_ = new shell::KivoActionButton(tr("Create subtitles"), main);
    create_->setObjectName(QStringLiteral("createSubtitlesButton"));
    create_->setProperty(shell::initialFocusProperty, true); // where the keyboard starts on this page
    connect(create_, &QAbstractButton::clicked, this, [this] {
        (void)applyThen(QPointer<KivoProjectView>(this), source_, target_, audio_, &ProjectController::createSubtitles);
    });
    createRow->addWidget(create_);
    createRow->addStretch(1);
    column_->addLayout(createRow);

    jobSlot_ = new QWidget(main);
    jobSlot_->setObjectName(QStringLiteral("jobProgressSlot"));
    auto* jobLayout = new QVBoxLayout(jobSlot_);
    jobLayout->setContentsMargins(0, 0, 0, 0);
    jobSlot_->setVisible(false);
    column_->addWidget(jobSlot_);

    split_->addWidget(main);
    // A wider window gives its extra width to the video column. The side column has stretch 0 and
    // keeps its width, which the user can drag between sideMinimumWidth and 440.
    split_->setStretchFactor(0, 1);
    sideColumn_ = new QWidget(split_);
    sideColumn_->setObjectName(QStringLiteral("sideColumn"));
    sideColumn_->setMinimumWidth(sideMinimumWidth);
    sideColumn_->setMaximumWidth(440);
    auto* side = new QVBoxLayout(sideColumn_);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(12);
    // QSplitter gives a hidden pane no width, so the main column fills the page until this one is
    // shown.
    sideColumn_->setVisible(false);
    split_->addWidget(sideColumn_);
    split_->setStretchFactor(1, 0);
    return split_;
}

} // namespace kivo::workspace
