/*
 * Decodes the upload headers from JSON, and holds the topic list used for picking a subject and
 * for translating ticket titles. Topics are kept in English; translation happens at display time.
 */
#include "app/feedback/FeedbackRecords.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

void kivo::records::Coder<kivo::feedback::UploadHeaders>::read(const Json& j, feedback::UploadHeaders& out) {
    if (!j.is_object())
        typeMismatch("an object", j);
    // Filled locally and moved out last, so a value that fails to decode leaves `out` unchanged.
    feedback::UploadHeaders headers;
    for (auto entry = j.begin(); entry != j.end(); ++entry) {
        std::string value;
        try {
            Coder<std::string>::read(entry.value(), value);
        } catch (const DecodingError& error) {
            // Adds the header's key, so the error tells which entry was wrong.
            throw error.inside(entry.key());
        }
        headers.entries.emplace_back(entry.key(), std::move(value));
    }
    out = std::move(headers);
}

namespace kivo::feedback {

const std::vector<QString>& feedbackTopics() {
    static const std::vector<QString> topics{
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Inaccurate translation")),
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Slow translation")),
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Difficult to use")),
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Subscription Issues")),
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Feature not working")),
        QStringLiteral(QT_TRANSLATE_NOOP("Feedback", "Other")),
    };
    return topics;
}

QString localizedTopic(const QString& topic) {
    return QCoreApplication::translate("Feedback", topic.toUtf8().constData());
}

QString FeedbackTicket::title() const {
    static const QString legacy = QString::fromUtf8(legacyPricingTopic);
    const auto& topics = feedbackTopics();
    // A subject may join several topics: "Other, Slow translation" is split in two, each part is
    // translated, and the parts are joined again. Parts that are not known topics stay as written.
    QStringList parts = QString::fromStdString(subject).split(QStringLiteral(", "));
    for (QString& part : parts) {
        if (part == legacy || std::find(topics.begin(), topics.end(), part) != topics.end())
            part = localizedTopic(part);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace kivo::feedback
