#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/feedback/FeedbackTicketsModel.h"

#include <app/async/TaskHandle.h>
#include <base/Uuid.h>

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QFileDialog;
class QLabel;
class QListWidget;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;

namespace kivo::shell {
class KivoActionButton;
}

namespace kivo::feedback {

struct FeedbackDraft;

// The feedback page: the ticket list beside either the new-ticket form or a ticket's thread, the message
// editor with up to three photos, and the send button. It owns its own model, made when the page is made;
// its first ticket page and the selected thread load when it is first shown. "Done" asks the host to close
// it (dismissRequested). A message whose send failed (or was still running) when the page goes is kept for
// the account, and the next page opens with it and says it was not sent.
class KivoFeedbackView : public QWidget {
    Q_OBJECT

public:
    struct Parts {
        FeedbackTicketsModel::Parts model;
        // Opens an attachment's link; null: QDesktopServices.
        std::function<void(const QUrl&)> openURL;
    };

    static constexpr int maximumPhotos = 3;
    static constexpr int maximumMessageLength = 4000; // user-perceived characters

    explicit KivoFeedbackView(Parts parts, QWidget* parent = nullptr);
    ~KivoFeedbackView() override;

    // The sheet the account page presents: a 720 x 600 window-modal dialog holding a new page for the
    // signed-in user `owner` (the stored credentials' user identifier), closed by the page's "Done" and
    // deleted when closed. Shown before it is returned.
    static QDialog* openSheet(QWidget* parent, std::optional<std::string> owner);
    static QDialog* openSheet(QWidget* parent, Parts parts);

    // The topics of a new ticket, English texts, in the order offered.
    static const std::vector<QString>& topics();

    FeedbackTicketsModel& model() { return *model_; }

    // The page's state.
    const std::optional<base::Uuid>& selected() const { return selected_; }
    const QString& subject() const { return subject_; }
    QString message() const;
    QString email() const;
    const std::optional<FeedbackDetail>& detail() const { return detail_; }
    const std::vector<FeedbackMessage>& messages() const { return messages_; }
    std::optional<std::int64_t> threadCursor() const { return cursor_; }

    // The send rule: not sending, text not blank, at most 4000 characters as typed, and an e-mail with
    // "@" for a new ticket.
    bool canSend() const;

    // Selects a ticket (none: compose a new one); the selected thread loads, the previous load cancelled.
    void select(std::optional<base::Uuid> ticket);
    void startNewFeedback();
    // Adds photos from these files: at most as many as there is room for, stopping at the first failure.
    void importImages(const QStringList& files);
    void removePhoto(const base::Uuid& id);

    // The work the page starts, for callers that wait for it (tests).
    QCoro::Task<void> loadThread(bool earlier, base::CancellationToken token = {});
    QCoro::Task<void> openAttachment(Attachment attachment);
    QCoro::Task<void> send();
    // Awaits every task the page has started so far.
    QCoro::Task<void> settled();

signals:
    void dismissRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void applyTheme();
    void refresh();
    void refreshList();
    void refreshThread();
    void refreshPhotos();
    void addImages();
    void startTask(std::function<QCoro::Task<void>()> body);
    void restoreDraft(FeedbackDraft draft);
    QCoro::Task<void> importFiles(QStringList files);
    QPixmap thumbnail(const FeedbackPhoto& photo);

    Parts parts_;
    FeedbackTicketsModel* model_;

    std::optional<base::Uuid> selected_;
    QString subject_;
    std::optional<FeedbackDetail> detail_;
    std::vector<FeedbackMessage> messages_;
    std::optional<std::int64_t> cursor_;

    bool shown_ = false;
    // The message in the editor has been sent without success (or comes from a page where it was).
    bool unsent_ = false;
    // It came from an earlier page, and no send of this page has reported on it yet.
    bool notSentNotice_ = false;
    async::TaskHandle<> threadTask_;
    std::vector<async::TaskHandle<>> tasks_;
    QFileDialog* fileDialog_ = nullptr;
    std::unordered_map<base::Uuid, QPixmap> thumbnails_; // a null pixmap: the bytes do not decode
    QString listSignature_;

    QListWidget* list_ = nullptr;
    QLabel* title_ = nullptr;
    QStackedWidget* modes_ = nullptr;
    QWidget* composeFields_ = nullptr;
    QComboBox* topic_ = nullptr;
    QLineEdit* emailField_ = nullptr;
    QScrollArea* thread_ = nullptr;
    QWidget* threadContent_ = nullptr;
    QVBoxLayout* threadLayout_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    shell::KivoActionButton* addImagesButton_ = nullptr;
    QHBoxLayout* photosRow_ = nullptr;
    QWidget* photosBox_ = nullptr;
    shell::KivoActionButton* sendButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

} // namespace kivo::feedback
