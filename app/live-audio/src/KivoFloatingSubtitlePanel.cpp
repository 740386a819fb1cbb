/*
 * Draws a frameless, always-on-top subtitle window and keeps it inside the usable screen area. The
 * view reads cue, mode and font size from the presentation and rebuilds its text labels when one
 * of them signals a change; the mode and size buttons only write to the presentation, so the
 * display follows the same signals. The panel owns the presentation, restores and saves its
 * geometry through QSettings, and hands moving and resizing to the window system. Closing saves
 * the geometry, drops the screen connections, discards the view and runs onClose last, so a closed
 * panel can't be used again.
 */
#include "app/live-audio/KivoFloatingSubtitlePanel.h"

#include "app/live-audio/LiveIcons.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <QtGui/qguiapplication_platform.h>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include <cmath>

namespace kivo::live_audio {

namespace {

constexpr QRect fallbackArea{0, 0, 1200, 800};
// Width in pixels of the band along each window edge where a press resizes the window instead of
// moving it.
constexpr int resizeMargin = 6;

qint64 area(const QRect& rect) {
    // Widened to 64 bits before multiplying, so large rectangles can't overflow int; an empty
    // intersection counts as 0.
    return rect.isEmpty() ? 0 : static_cast<qint64>(rect.width()) * rect.height();
}

std::optional<QRect> primaryArea() {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return std::nullopt;
}

// Truncates instead of rounding, so 17.9 reads 17.
QString fontSizeText(double size) {
    return QString::number(static_cast<long long>(std::trunc(size)));
}

} // namespace

// Fits the frame into the area it overlaps most; on a tie the earlier area wins, and without
// overlap the primary area or else fallbackArea is used. For example, a frame at (1000, 700) of
// 560 x 220 in an area of 1200 x 800 at the origin keeps its size if the minimum is no larger, and
// moves to x = 1200 - 560 = 640 and y = 800 - 220 = 580.
QRect keepOnScreen(const QRect& frame, const QSize& minimum, const std::vector<QRect>& available,
                   std::optional<QRect> primary) {
    std::optional<QRect> target;
    qint64 best = 0;
    for (const QRect& candidate : available) {
        const qint64 overlap = area(candidate.intersected(frame));
        if (overlap > best) {
            best = overlap;
            target = candidate;
        }
    }
    const QRect into = target.value_or(primary.value_or(fallbackArea));
    // The area's size is applied last and beats the minimum, so on a very small screen the result
    // may be smaller than the minimum.
    const int width = std::min(into.width(), std::max(frame.width(), minimum.width()));
    const int height = std::min(into.height(), std::max(frame.height(), minimum.height()));
    // The size no longer exceeds the area, so the upper bound can't fall below the area's left or
    // top edge. The far edge is x + width, because QRect::right() is one less.
    const int x = std::min(into.x() + into.width() - width, std::max(frame.x(), into.x()));
    const int y = std::min(into.y() + into.height() - height, std::max(frame.y(), into.y()));
    return {x, y, width, height};
}

// Centres a 560 x 220 window 60 px above the bottom of the area. In fallbackArea midX is 600 and
// bottom is 800, which gives x = 320 and y = 520.
QRect defaultFloatingFrame(std::optional<QRect> available) {
    const QRect visible = available.value_or(fallbackArea);
    const int midX = visible.x() + visible.width() / 2;
    const int bottom = visible.y() + visible.height();
    return {midX - 280, bottom - 60 - 220, 560, 220};
}

// ---- the view

KivoFloatingSubtitleView::KivoFloatingSubtitleView(KivoFloatingSubtitlePresentation& presentation,
                                                   std::function<void()> close, QWidget* parent)
    : QWidget(parent), presentation_(presentation) {
    setObjectName(QStringLiteral("kivo-floating-subtitles"));
    setAccessibleName(QStringLiteral("kivo-floating-subtitles"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The rules select by object name, so the names given to the buttons below must stay in step
    // with this sheet.
    setStyleSheet(QStringLiteral(
        "QLabel { color: white; background: transparent; }"
        "QToolButton#floatingMode { color: rgba(255,255,255,0.85); background: rgba(255,255,255,0.08);"
        "  border: none; padding: 3px 10px; font-size: 11px; }"
        "QToolButton#floatingMode:checked { background: rgba(255,255,255,0.26); color: white; }"
        "QToolButton#floatingStep, QToolButton#floatingClose { color: white; background: transparent; border: none; }"
        "QToolButton#floatingStep:hover, QToolButton#floatingClose:hover { background: rgba(255,255,255,0.12);"
        "  border-radius: 5px; }"
        "QToolButton:disabled { color: rgba(255,255,255,0.3); }"
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(12);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    auto* segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("floating.mode"));
    segments->setAccessibleName(tr("Subtitle"));
    segments->setMaximumWidth(280);
    auto* segmentsLayout = new QHBoxLayout(segments);
    segmentsLayout->setContentsMargins(0, 0, 0, 0);
    segmentsLayout->setSpacing(1);
    auto* group = new QButtonGroup(this);
    // In an exclusive group a click on the checked button can't uncheck it, so a mode stays
    // selected.
    group->setExclusive(true);
    for (const auto mode : allFloatingSubtitleModes) {
        auto* button = new QToolButton(segments);
        button->setObjectName(QStringLiteral("floatingMode"));
        // showMode compares this value with the presentation's mode to decide which button is
        // checked.
        button->setProperty("mode", rawValue(mode));
        button->setText(label(mode));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        segmentsLayout->addWidget(button);
        modeButtons_.push_back(button);
        connect(button, &QToolButton::clicked, this, [this, mode] { presentation_.setMode(mode); });
    }
    controls->addWidget(segments);
    controls->addStretch(1);

    auto* stepper = new QWidget(this);
    stepper->setObjectName(QStringLiteral("floating.fontSize"));
    stepper->setAccessibleName(tr("Font size"));
    stepper->setFixedWidth(76);
    auto* stepperLayout = new QHBoxLayout(stepper);
    stepperLayout->setContentsMargins(0, 0, 0, 0);
    stepperLayout->setSpacing(0);
    auto* down = new QToolButton(stepper);
    down->setObjectName(QStringLiteral("floatingStep"));
    // The click handlers below use their own constant 2 and don't read this property.
    down->setProperty("step", -2);
    down->setText(QStringLiteral("−"));
    down->setAccessibleName(tr("Decrease font size"));
    fontSizeLabel_ = new QLabel(stepper);
    fontSizeLabel_->setObjectName(QStringLiteral("floating.fontSize.value"));
    fontSizeLabel_->setAlignment(Qt::AlignCenter);
    // Digits of equal width keep the number from shifting as it changes.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(font().pointSizeF());
    fontSizeLabel_->setFont(digits);
    auto* up = new QToolButton(stepper);
    up->setObjectName(QStringLiteral("floatingStep"));
    up->setProperty("step", 2);
    up->setText(QStringLiteral("+"));
    up->setAccessibleName(tr("Increase font size"));
    stepperLayout->addWidget(down);
    stepperLayout->addWidget(fontSizeLabel_, 1);
    stepperLayout->addWidget(up);
    // Clamped so that a step taken near a limit lands on it: one unit above the minimum, a step of
    // 2 gives the minimum, not one below it.
    connect(down, &QToolButton::clicked, this,
            [this] { presentation_.setFontSize(std::max(presentation_.fontSize() - 2, KivoFloatingSubtitlePresentation::minimumFontSize)); });
    connect(up, &QToolButton::clicked, this,
            [this] { presentation_.setFontSize(std::min(presentation_.fontSize() + 2, KivoFloatingSubtitlePresentation::maximumFontSize)); });
    controls->addWidget(stepper);

    auto* closeButton = new QToolButton(this);
    closeButton->setObjectName(QStringLiteral("floatingClose"));
    closeButton->setIcon(liveIcon(QStringLiteral("xmark"), QColor(Qt::white)));
    closeButton->setIconSize(QSize(12, 12));
    closeButton->setFixedSize(24, 24);
    closeButton->setToolTip(tr("Close"));
    closeButton->setAccessibleName(tr("Close"));
    // The callback moves into the connection, so the constructor's parameter must not be used
    // after this.
    connect(closeButton, &QToolButton::clicked, this, [close = std::move(close)] { close(); });
    controls->addWidget(closeButton);
    outer->addLayout(controls);

    auto* divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("floating.divider"));
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.08);"));
    outer->addWidget(divider);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("floating.scroll"));
    // Hidden bars still scroll: the wheel works, and the cue handler below sets the vertical bar's
    // value.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the lines widget take the viewport's width, which is what the word-wrapped labels wrap
    // to.
    scroll_->setWidgetResizable(true);
    linesWidget_ = new QWidget;
    linesWidget_->setObjectName(QStringLiteral("floating.lines"));
    linesLayout_ = new QVBoxLayout(linesWidget_);
    linesLayout_->setContentsMargins(0, 0, 0, 0);
    linesLayout_->setSpacing(9);
    scroll_->setWidget(linesWidget_);
    outer->addWidget(scroll_, 1);

    connect(&presentation_, &KivoFloatingSubtitlePresentation::cueChanged, this, [this] {
        rebuildLines();
        const auto& cue = presentation_.cue();
        // No cue counts as an id of its own, so going from a cue to none, or back, also scrolls to
        // the top.
        std::optional<std::string> id = cue ? std::optional(cue->id) : std::nullopt;
        // A new cue starts at the top; more text for the same cue keeps the reader's place.
        if (id != shownCueId_)
            scroll_->verticalScrollBar()->setValue(0);
        shownCueId_ = std::move(id);
    });
    connect(&presentation_, &KivoFloatingSubtitlePresentation::modeChanged, this, [this] {
        showMode();
        rebuildLines();
    });
    connect(&presentation_, &KivoFloatingSubtitlePresentation::fontSizeChanged, this, [this] {
        showFontSize();
        rebuildLines();
    });
    // Records a cue that was there before the signals were connected; otherwise its next update
    // would pass for a new cue and jump to the top.
    if (presentation_.cue())
        shownCueId_ = presentation_.cue()->id;
    showMode();
    showFontSize();
    rebuildLines();
}

// Reads the texts back from the labels in the order they were added, so with no lines it returns
// the "Listening…" placeholder.
QStringList KivoFloatingSubtitleView::shownTexts() const {
    QStringList texts;
    for (const QLabel* line : linesWidget_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        texts << line->text();
    return texts;
}

void KivoFloatingSubtitleView::showMode() {
    // setChecked doesn't emit clicked, so this can't call back into setMode.
    for (QAbstractButton* button : modeButtons_)
        button->setChecked(button->property("mode").toString() == rawValue(presentation_.mode()));
}

void KivoFloatingSubtitleView::showFontSize() {
    fontSizeLabel_->setText(fontSizeText(presentation_.fontSize()));
}

void KivoFloatingSubtitleView::rebuildLines() {
    // A layout item doesn't own its widget, so both are deleted. The closing stretch has no
    // widget, and deleting null does nothing. Deleting at once, not later, keeps old labels out of
    // shownTexts.
    while (QLayoutItem* item = linesLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QFont font = this->font();
    // Qt wants a pixel size above 0, hence the floor of 1; a size of 17.6 is drawn at 18.
    font.setPixelSize(qMax(1, qRound(presentation_.fontSize())));
    font.setWeight(QFont::Medium);
    auto addLine = [&](const QString& text, const QColor& colour, const QString& name) {
        auto* line = new QLabel(linesWidget_);
        line->setObjectName(name);
        // Keeps characters such as < in a sentence from being read as markup.
        line->setTextFormat(Qt::PlainText);
        line->setText(text);
        line->setWordWrap(true);
        line->setFont(font);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        // The label's own sheet overrides the white set by the view's sheet. HexArgb carries the
        // alpha along: white at alpha 140 becomes #8cffffff.
        line->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
        linesLayout_->addWidget(line);
    };
    const std::vector<FloatingSubtitleLine> lines = presentation_.lines();
    if (lines.empty()) {
        addLine(QStringLiteral("Listening…"), QColor(255, 255, 255, 140), QStringLiteral("floating.listening"));
    } else {
        // The original is dimmed only beside its translation; shown in another mode it stays
        // white. The dimmed alpha is 0.72 * 255 = 183.6, rounded to 184.
        const bool dimOriginal = presentation_.mode() == KivoFloatingSubtitleMode::bilingual;
        for (const auto& line : lines) {
            const QColor colour = line.original && dimOriginal ? QColor(255, 255, 255, qRound(0.72 * 255))
                                                               : QColor(Qt::white);
            addLine(line.text, colour,
                    line.original ? QStringLiteral("floating.line.original") : QStringLiteral("floating.line.translation"));
        }
    }
    // Takes up spare height so that short text stays at the top; the next rebuild removes it with
    // the labels.
    linesLayout_->addStretch(1);
}

void KivoFloatingSubtitleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1 px outline whole and sharp: at a width of 560 the path runs
    // from 0.5 to 559.5, so the pen covers exactly the first and last pixel columns.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, 16, 16);
    painter.fillPath(path, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.96f));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.12f), 1));
    painter.drawPath(path);
}

// ---- the window

KivoFloatingSubtitlePanel::KivoFloatingSubtitlePanel(std::unique_ptr<KivoFloatingSubtitlePresentation> presentation,
                                                     QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      presentation_(std::move(presentation)) {
    setObjectName(QStringLiteral("floatingPanel"));
    setWindowTitle(tr("Subtitle"));
    // Gives the window an alpha channel, so the corners outside the view's rounded shape can show
    // what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
    // Closing only hides the window; its owner deletes it, as WindowPanel does.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(minimumContentSize);
    setMaximumSize(maximumContentSize);

    QPointer<KivoFloatingSubtitlePanel> self(this);
    view_ = new KivoFloatingSubtitleView(*presentation_, [self] {
        if (self)
            self->close();
    }, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // A missing or invalid value falls back to the default frame. A valid one is taken as it is,
    // even if its screen is gone; bringing it back into view is keepOnScreen's work.
    const QVariant saved = QSettings().value(QString::fromLatin1(autosaveName));
    if (saved.canConvert<QRect>() && saved.toRect().isValid())
        setGeometry(saved.toRect());
    else
        setGeometry(defaultFloatingFrame(primaryArea()));
    watchScreens();
}

KivoFloatingSubtitlePanel::~KivoFloatingSubtitlePanel() {
    // Already empty if closeEvent ran; this covers a panel destroyed without being closed.
    for (const auto& connection : screenConnections_)
        disconnect(connection);
}

// Connects the application's screen signals and those of each present screen to keepOnScreen. The
// connections are stored so that closeEvent can end them while the panel still exists.
void KivoFloatingSubtitlePanel::watchScreens() {
    auto* app = qGuiApp;
    if (!app)
        return;
    const auto react = [this] { keepOnScreen(); };
    // Queued: a screen change is acted on once Qt has settled the new layout.
    screenConnections_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this, react](QScreen* screen) {
        // A screen added later needs its own watch, or changes to its available area would go
        // unnoticed.
        watchScreen(screen);
        react();
    }, Qt::QueuedConnection));
    screenConnections_.push_back(connect(app, &QGuiApplication::screenRemoved, this, react, Qt::QueuedConnection));
    screenConnections_.push_back(connect(app, &QGuiApplication::primaryScreenChanged, this, react, Qt::QueuedConnection));
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
}

void KivoFloatingSubtitlePanel::watchScreen(QScreen* screen) {
    screenConnections_.push_back(
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { keepOnScreen(); }, Qt::QueuedConnection));
}

void KivoFloatingSubtitlePanel::keepOnScreen() {
    // A queued screen signal may still be delivered after closeEvent disconnected it, and must not
    // move a closed window.
    if (closed_)
        return;
    std::vector<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens())
        areas.push_back(screen->availableGeometry());
    // Qualified because this member function hides the free function of the same name.
    setGeometry(live_audio::keepOnScreen(geometry(), minimumContentSize, areas, primaryArea()));
}

void KivoFloatingSubtitlePanel::present() {
    // Comes before show() so that the property is in place when the window manager maps the
    // window.
    joinAllDesktops();
    show();
    raise();
    activateWindow();
}

// Asks an X11 window manager, through the EWMH property _NET_WM_DESKTOP, to show the window on all
// desktops. Without an X11 connection, or in a build without xcb, it does nothing.
void KivoFloatingSubtitlePanel::joinAllDesktops() {
#if QT_CONFIG(xcb)
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return; // Wayland and others place and stack the window themselves
    xcb_connection_t* connection = x11->connection();
    const QByteArray name("_NET_WM_DESKTOP");
    // The 0 is only_if_exists, so the server creates the atom if needed. Waiting for the reply
    // costs a round trip to the server.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom)
        return;
    // winId() creates the native window if there is none yet, so this also works before the first
    // show().
    const auto window = static_cast<xcb_window_t>(winId());
    const uint32_t allDesktops = 0xFFFFFFFF;
    // Before mapping the property is read by the window manager; once mapped it wants a client message.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    if (isVisible()) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom->atom;
        message.data.data32[0] = allDesktops;
        message.data.data32[1] = 1; // from an application
        // The message goes to the root window with the substructure masks because that is where
        // the window manager listens for such requests.
        if (screen)
            xcb_send_event(connection, 0, screen->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
    }
    // xcb buffers requests, so without a flush they could sit unsent. The reply freed below was
    // allocated by xcb and belongs to the caller.
    xcb_flush(connection);
    free(atom);
#endif
}

// Returns two edges near a corner and none in the interior. At a width of 560, x from 0 to 5 is
// the left edge and from 554 to 559 the right.
Qt::Edges KivoFloatingSubtitlePanel::edgesAt(const QPoint& position) const {
    Qt::Edges edges;
    if (position.x() < resizeMargin)
        edges |= Qt::LeftEdge;
    if (position.x() >= width() - resizeMargin)
        edges |= Qt::RightEdge;
    if (position.y() < resizeMargin)
        edges |= Qt::TopEdge;
    if (position.y() >= height() - resizeMargin)
        edges |= Qt::BottomEdge;
    return edges;
}

// Gets the presses its child widgets leave unhandled, such as those on the background. The window
// system then runs the whole drag; if it declines, or there is no native window, the default
// handling applies.
void KivoFloatingSubtitlePanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !windowHandle())
        return QWidget::mousePressEvent(event);
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    const bool started = edges ? windowHandle()->startSystemResize(edges) : windowHandle()->startSystemMove();
    if (started)
        event->accept();
    else
        QWidget::mousePressEvent(event);
}

void KivoFloatingSubtitlePanel::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges edges = edgesAt(event->position().toPoint());
    // Corners are tested first, since they would also match the single-edge tests below.
    if ((edges & Qt::LeftEdge && edges & Qt::TopEdge) || (edges & Qt::RightEdge && edges & Qt::BottomEdge))
        setCursor(Qt::SizeFDiagCursor);
    else if ((edges & Qt::RightEdge && edges & Qt::TopEdge) || (edges & Qt::LeftEdge && edges & Qt::BottomEdge))
        setCursor(Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges & (Qt::TopEdge | Qt::BottomEdge))
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void KivoFloatingSubtitlePanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Takes the same path as the close button, so the geometry is saved and onClose runs here
        // too.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KivoFloatingSubtitlePanel::closeEvent(QCloseEvent* event) {
    event->accept();
    // Later close events, such as the one from WindowPanel's destructor, are accepted but do
    // nothing more.
    if (closed_)
        return;
    // Set before onClose runs, so a close() made from inside the callback stops at the check
    // above.
    closed_ = true;
    QSettings().setValue(QString::fromLatin1(autosaveName), geometry());
    for (const auto& connection : screenConnections_)
        disconnect(connection);
    screenConnections_.clear();
    // Deferred, because the close may come from the view's own button, whose click handler is
    // still running.
    if (view_)
        view_->deleteLater();
    // Moved out first so it can run only once, and so the running callable survives if the
    // callback destroys the WindowPanel, whose destructor clears onClose. It comes last because
    // the owner may drop the panel here.
    std::function<void()> action = std::exchange(onClose, nullptr);
    if (action)
        action();
}

} // namespace kivo::live_audio
