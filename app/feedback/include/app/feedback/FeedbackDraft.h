#pragma once

#include "app/feedback/FeedbackTicketsModel.h"

#include <base/Uuid.h>

#include <QString>

#include <optional>
#include <string>

namespace kivo::feedback {

// A message that had not reached the service when its page went (its send failed, or was still running):
// what the user wrote, where it goes and the model's submission, so that the page the same account opens
// next shows it again and sends it as the same submission.
struct FeedbackDraft {
    std::optional<base::Uuid> ticket; // none: a new ticket
    QString subject;
    QString message;
    QString email;
    FeedbackTicketsModel::Submission submission;
};

// One draft per account, in memory for the life of the process. Main thread only.
class FeedbackDrafts {
public:
    // Replaces the account's draft.
    static void keep(const std::optional<std::string>& owner, FeedbackDraft draft);
    // The account's draft, which is kept no more.
    static std::optional<FeedbackDraft> take(const std::optional<std::string>& owner);
};

} // namespace kivo::feedback
