#pragma once

// What the feedback service answers, decoded with the cloud decoder (snake_case keys become the member
// names below). Every member is required unless it is optional; unknown keys are ignored; one bad item
// fails the whole answer.

#include <app/api/RecordCoding.h>
#include <base/Uuid.h>

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kivo::feedback {

using api::Json;
using api::Member;

// The service's wrapper. `code` is read but never looked at: any envelope that decodes is a success.
template <typename T>
struct FeedbackEnvelope {
    std::int64_t code = 0;
    T data{};

    static constexpr auto members() {
        return std::tuple{Member{"code", &FeedbackEnvelope::code}, Member{"data", &FeedbackEnvelope::data}};
    }
};

template <typename T>
struct FeedbackPage {
    std::vector<T> items;
    std::optional<std::int64_t> nextCursor;
    bool hasMore = false;

    static constexpr auto members() {
        return std::tuple{Member{"items", &FeedbackPage::items}, Member{"nextCursor", &FeedbackPage::nextCursor},
                          Member{"hasMore", &FeedbackPage::hasMore}};
    }
};

struct FeedbackTicket {
    base::Uuid id;
    std::int64_t ordinal = 0;
    std::string subject;
    std::string status;
    std::string lastMessage;
    bool unread = false;
    std::string createdAt;
    std::string updatedAt;

    static constexpr auto members() {
        return std::tuple{Member{"id", &FeedbackTicket::id},
                          Member{"ordinal", &FeedbackTicket::ordinal},
                          Member{"subject", &FeedbackTicket::subject},
                          Member{"status", &FeedbackTicket::status},
                          Member{"lastMessage", &FeedbackTicket::lastMessage},
                          Member{"unread", &FeedbackTicket::unread},
                          Member{"createdAt", &FeedbackTicket::createdAt},
                          Member{"updatedAt", &FeedbackTicket::updatedAt}};
    }

    // The display title: the subject's ", "-separated parts, the known topics among them localised.
    QString title() const;
};

struct Attachment {
    base::Uuid id;
    static constexpr auto members() { return std::tuple{Member{"id", &Attachment::id}}; }
};

struct FeedbackMessage {
    base::Uuid id;
    std::int64_t sequence = 0;
    std::string sender; // "user" for the user's own messages
    std::string message;
    std::string createdAt;
    std::vector<Attachment> attachments;

    static constexpr auto members() {
        return std::tuple{Member{"id", &FeedbackMessage::id},
                          Member{"sequence", &FeedbackMessage::sequence},
                          Member{"sender", &FeedbackMessage::sender},
                          Member{"message", &FeedbackMessage::message},
                          Member{"createdAt", &FeedbackMessage::createdAt},
                          Member{"attachments", &FeedbackMessage::attachments}};
    }
};

struct FeedbackDetail {
    FeedbackTicket ticket;
    FeedbackPage<FeedbackMessage> messages;

    static constexpr auto members() {
        return std::tuple{Member{"ticket", &FeedbackDetail::ticket}, Member{"messages", &FeedbackDetail::messages}};
    }
};

// Header fields of an upload slot, in the order the service sent them.
struct UploadHeaders {
    std::vector<std::pair<std::string, std::string>> entries;
};

// The signed slot for one image: the presigned link and the header fields the PUT must carry.
struct Upload {
    base::Uuid id;
    std::string uploadUrl; // exactly as sent (the scheme keeps its letter case)
    bool uploaded = false;
    UploadHeaders headers;

    static constexpr auto members() {
        return std::tuple{Member{"id", &Upload::id}, Member{"uploadUrl", &Upload::uploadUrl},
                          Member{"uploaded", &Upload::uploaded}, Member{"headers", &Upload::headers}};
    }
};

// The download link of one attachment.
struct FeedbackDownload {
    std::string url;
    static constexpr auto members() { return std::tuple{Member{"url", &FeedbackDownload::url}}; }
};

// The topics offered for a new ticket, in the order shown; the English text is what is stored and sent.
const std::vector<QString>& feedbackTopics();
// A topic no longer offered that old tickets' subjects still carry.
inline constexpr const char* legacyPricingTopic = "Pricing doesn't work for me";
// A topic's text in the current language (the "Feedback" translation context; English when missing).
QString localizedTopic(const QString& topic);

} // namespace kivo::feedback

// An object whose every member is text.
template <>
struct kivo::records::Coder<kivo::feedback::UploadHeaders> {
    static void read(const Json& j, feedback::UploadHeaders& out);
};

