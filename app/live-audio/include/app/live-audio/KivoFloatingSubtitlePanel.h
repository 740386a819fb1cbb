#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/live-audio/KivoFloatingSubtitlePresentation.h"

#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kivo::live_audio {

// Moves and shrinks `frame` into the available area of the screen it overlaps most (the earlier screen on
// a tie); with no overlap, into `primary`, or (0, 0, 1200, 800) without one. The minimum size yields to an
// area smaller than it.
QRect keepOnScreen(const QRect& frame, const QSize& minimum, const std::vector<QRect>& available,
                   std::optional<QRect> primary);

// Where a window without a saved place opens: centred, its bottom edge 60 px above the bottom of the
// available area (the primary screen's, or (0, 0, 1200, 800) without one), 560 x 220.
QRect defaultFloatingFrame(std::optional<QRect> available);

// The window's content: a row of controls (mode, font size, close) above the current cue's lines.
class KivoFloatingSubtitleView : public QWidget {
    Q_OBJECT

public:
    KivoFloatingSubtitleView(KivoFloatingSubtitlePresentation& presentation, std::function<void()> close,
                             QWidget* parent = nullptr);

    // The texts shown now, top to bottom ("Listening…" when there is nothing to show).
    QStringList shownTexts() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildLines();
    void showFontSize();
    void showMode();

    KivoFloatingSubtitlePresentation& presentation_;
    std::vector<QAbstractButton*> modeButtons_;
    QLabel* fontSizeLabel_;
    QScrollArea* scroll_;
    QWidget* linesWidget_;
    QVBoxLayout* linesLayout_;
    std::optional<std::string> shownCueId_;
};

// The floating subtitle window: frameless, above other windows, on every desktop, translucent dark. It
// keeps its place under "KivoLiveFloatingSubtitles" and stays on a screen when screens change. Dragging its
// background moves it, its edges resize it, Escape closes it.
class KivoFloatingSubtitlePanel : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* autosaveName = "KivoLiveFloatingSubtitles";
    static constexpr QSize minimumContentSize{420, 150};
    static constexpr QSize maximumContentSize{1200, 800};

    explicit KivoFloatingSubtitlePanel(std::unique_ptr<KivoFloatingSubtitlePresentation> presentation,
                                       QWidget* parent = nullptr);
    ~KivoFloatingSubtitlePanel() override;

    KivoFloatingSubtitlePresentation* presentation() const { return presentation_.get(); }
    KivoFloatingSubtitleView* view() const { return view_; }

    // Run once, by whatever closes the window first.
    std::function<void()> onClose;

    void keepOnScreen();
    // Shows, raises and activates the window.
    void present();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void watchScreens();
    void watchScreen(QScreen* screen);
    Qt::Edges edgesAt(const QPoint& position) const;
    void joinAllDesktops();

    std::unique_ptr<KivoFloatingSubtitlePresentation> presentation_;
    QPointer<KivoFloatingSubtitleView> view_;
    std::vector<QMetaObject::Connection> screenConnections_;
    bool closed_ = false;
};

} // namespace kivo::live_audio
