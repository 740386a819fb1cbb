#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/TaskHandle.h"

#include <QWidget>

#include <optional>
#include <string>

class QAbstractButton;
class QLabel;
class QListView;
class QProgressBar;
class QStackedWidget;

namespace kivo::jobs {
class VideoLanguageField;
}
namespace kivo::shell {
class KivoActionButton;
}

namespace kivo::live_audio {

class LiveCueDelegate;
class LiveCueModel;
class LivePageModel;

// The live translation page: languages, start and stop, the arriving sentences, the floating window and
// the export. It holds no state of its own; everything it shows is read from the model at each change.
class KivoLiveView : public QWidget {
    Q_OBJECT

public:
    explicit KivoLiveView(LivePageModel& model, QWidget* parent = nullptr);
    ~KivoLiveView() override;

    QListView* cueList() const { return list_; }
    // The selected rows' texts, in list order, as they are copied.
    QString selectedText() const;
    void copySelection() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void followLastCue();

    LivePageModel& model_;
    shell::KivoActionButton* floating_;
    shell::KivoActionButton* export_;
    jobs::VideoLanguageField* sourceField_;
    jobs::VideoLanguageField* targetField_;
    QProgressBar* spinner_;
    shell::KivoActionButton* session_;
    QLabel* error_;
    QStackedWidget* content_;
    QWidget* placeholder_;
    QLabel* placeholderText_;
    QLabel* placeholderNote_;
    QListView* list_;
    LiveCueModel* cueModel_;
    LiveCueDelegate* delegate_;
    std::optional<std::string> lastCueId_;
    bool followPending_ = false;
    async::TaskHandle<void> stopTask_;
};

} // namespace kivo::live_audio
