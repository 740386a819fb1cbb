#include "app/feedback/FeedbackRecords.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

namespace kivo::feedback {

void readValue(const Json& j, UploadHeaders& out) {
    if (!j.is_object())
        api::coding::typeMismatch("object");
    UploadHeaders headers;
    for (auto entry = j.begin(); entry != j.end(); ++entry) {
        if (!entry.value().is_string())
            api::coding::memberFailed(entry.key(), api::KivoDecodingError("type_mismatch", "Expected a string."));
        headers.entries.emplace_back(entry.key(), entry.value().get<std::string>());
    }
    out = std::move(headers);
}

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
    QStringList parts = QString::fromStdString(subject).split(QStringLiteral(", "));
    for (QString& part : parts) {
        if (part == legacy || std::find(topics.begin(), topics.end(), part) != topics.end())
            part = localizedTopic(part);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace kivo::feedback
