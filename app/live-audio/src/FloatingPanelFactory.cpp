/*
 * Adapts the floating subtitle widget to the FloatingSubtitlePanel interface and supplies the
 * factory that makes it. The adapter holds the window through a QPointer, so its calls do nothing
 * once the widget is gone.
 */
#include "app/live-audio/FloatingPanelFactory.h"

#include "app/live-audio/KivoFloatingSubtitlePanel.h"

namespace kivo::live_audio {

namespace {

class WindowPanel final : public FloatingSubtitlePanel {
public:
    explicit WindowPanel(std::optional<media::SubtitleCue> cue)
        : window_(new KivoFloatingSubtitlePanel(std::make_unique<KivoFloatingSubtitlePresentation>(std::move(cue)))) {}

    ~WindowPanel() override {
        if (!window_)
            return;
        // Cleared before close(), whose close event would otherwise run it. The deleteLater()
        // below keeps the widget alive until control is back in the event loop, so the adapter may
        // be destroyed while the window is still handling an event.
        window_->onClose = nullptr;
        window_->close();
        window_->deleteLater();
    }

    void setCue(std::optional<media::SubtitleCue> cue) override {
        if (window_ && window_->presentation())
            window_->presentation()->setCue(std::move(cue));
    }
    void setOnClose(std::function<void()> onClose) override {
        if (window_)
            window_->onClose = std::move(onClose);
    }
    void keepOnScreen() override {
        if (window_)
            window_->keepOnScreen();
    }
    void present() override {
        if (window_)
            window_->present();
    }
    void close() override {
        if (!window_)
            return;
        window_->onClose = nullptr;
        window_->close();
    }

private:
    QPointer<KivoFloatingSubtitlePanel> window_;
};

} // namespace

KivoSystemTranslation::PanelFactory floatingPanelFactory() {
    return [](std::optional<media::SubtitleCue> cue) -> std::unique_ptr<FloatingSubtitlePanel> {
        return std::make_unique<WindowPanel>(std::move(cue));
    };
}

} // namespace kivo::live_audio
