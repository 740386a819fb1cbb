#pragma once

#include <QWidget> // first: moc parses the standard headers only after Qt's

#include "app/async/ViewState.h"
#include "app/jobs/SubtitleTaskStatus.h"

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kivo::jobs {

class TaskProgressBar;

// The card of a project's subtitle task: title, options menu with "Cancel task", progress bar, hint,
// failure text and the retry (or retry-cancellation) button.
class SubtitleTaskProgressView : public QWidget {
    Q_OBJECT

public:
    SubtitleTaskProgressView(SubtitleTaskStatus status, std::shared_ptr<async::ViewState<double>> progress,
                             std::function<void()> cancel, std::function<void()> retry, QWidget* parent = nullptr);
    ~SubtitleTaskProgressView() override;

    const SubtitleTaskStatus& status() const noexcept { return status_; }
    void setStatus(SubtitleTaskStatus status);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void showProgress();

    SubtitleTaskStatus status_;
    std::shared_ptr<async::ViewState<double>> progress_;
    std::function<void()> cancel_;
    std::function<void()> retry_;

    QLabel* title_;
    QToolButton* options_;
    TaskProgressBar* bar_;
    QLabel* caption_;
    QLabel* failure_;
    QPushButton* retryButton_;
    QPushButton* retryCancelButton_;
};

} // namespace kivo::jobs
