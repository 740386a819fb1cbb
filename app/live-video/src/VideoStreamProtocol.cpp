/*
 * Builds the JSON control messages of a translation task and reads the server's replies into
 * caption updates. Incoming values are checked for their type before use, and an unfit caption is
 * skipped without dropping the rest of its message. Times from the server count from where the
 * attempt started, so captionUpdates() moves them onto the video's timeline. The functions keep no
 * state between calls.
 */
#include "app/live-video/VideoStreamProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cmath>
#include <limits>

namespace kivo::live {

// The attempt's ID goes in twice, as the task's ID in the header and as attempt_id in the input.
// Without a target language the list of targets stays an empty array and translation is off, while
// transcription is on either way.
QJsonObject VideoStreamRequest::startMessage(const QString& attemptID) const {
    QJsonArray targets;
    if (targetLanguage)
        targets.append(*targetLanguage);
    const QJsonObject parameters{
        {"format", "opus"},
        {"sample_rate", 16000},
        {"source_language", sourceLanguage},
        {"transcription_enabled", true},
        {"translation_enabled", targetLanguage.has_value()},
        {"translation_target_languages", targets},
    };
    const QJsonObject input{
        {"client_id", clientID},
        {"media_id", QString::fromStdString(mediaID.toString())},
        {"position", static_cast<qint64>(positionMs)},
        {"usage_session_id", sessionID},
        {"attempt_id", attemptID},
        {"attempt_reason", attemptReason},
        {"platform", streamPlatform},
        {"video_duration_ms", static_cast<qint64>(durationMs)},
    };
    const QJsonObject payload{
        {"task", "video_translation"},
        {"model", "gummy-realtime-v1"},
        {"parameters", parameters},
        {"input", input},
    };
    const QJsonObject header{{"task_id", attemptID}, {"action", "run-task"}, {"streaming", "duplex"}};
    return QJsonObject{{"header", header}, {"payload", payload}};
}

// The position must lie strictly before the end, so a video of 2000 ms allows 0 to 1999.
bool VideoStreamRequest::isValid() const {
    return url.scheme() == QLatin1String("wss") && !token.isEmpty() && durationMs > 0 && positionMs >= 0 &&
           positionMs < durationMs;
}

VideoStreamFailure::VideoStreamFailure(std::string code)
    : base::Error(code, "The live translation stream failed: " + code) {}

// The raw code can be any string the server sent, so it is mapped to fixed texts here and an
// unknown one becomes "stream_failed".
diagnostics::StaticText VideoStreamFailure::diagnosticCode() const noexcept {
    const std::string& raw = code();
    if (raw == "invalid_video_configuration")
        return "invalid_video_configuration";
    if (raw == "INSUFFICIENT_POINTS" || raw == "kivo_quota_exhausted")
        return "quota_exhausted";
    if (raw == "pro_required")
        return "pro_required";
    return "stream_failed";
}

QJsonObject finishMessage(const QString& attemptID) {
    return QJsonObject{{"header", QJsonObject{{"task_id", attemptID}, {"action", "finish-task"}}}};
}

// Gives an answer just for a "ping" event; nullopt tells the caller to treat the message as
// something else.
std::optional<QJsonObject> heartbeatResponse(const QJsonObject& header, std::chrono::system_clock::time_point now) {
    if (header.isEmpty())
        return std::nullopt;
    const QJsonValue event = header.value("event");
    if (!event.isString() || event.toString() != QLatin1String("ping"))
        return std::nullopt;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    QJsonObject attributes{{"ts", static_cast<qint64>(millis)}};
    const QJsonValue received = header.value("attributes");
    // The ping's own timestamp goes back unchanged, whatever its JSON type, beside our time in
    // milliseconds.
    if (received.isObject() && received.toObject().contains("ts"))
        attributes.insert("echo_ts", received.toObject().value("ts"));
    return QJsonObject{{"header", QJsonObject{{"event", "pong"}, {"attributes", attributes}}},
                       {"payload", QJsonObject{}}};
}

// Accepts 5 and 5.0, refuses 5.5, "5" and numbers outside the 64-bit range.
std::optional<std::int64_t> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    // An integer kept as such by Qt is taken directly, because a double is exact only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int)
        return variant.toLongLong();
    const double number = value.toDouble();
    // 2^63 is exactly representable; everything below it that is whole fits.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::vector<VideoCaptionUpdate> captionUpdates(const QJsonObject& message, std::int64_t offsetMs) {
    std::vector<VideoCaptionUpdate> updates;
    if (offsetMs < 0)
        return updates;
    const QJsonValue headerValue = message.value("header");
    const QJsonObject header = headerValue.isObject() ? headerValue.toObject() : QJsonObject();
    const QJsonValue attributesValue = header.value("attributes");
    const QJsonObject attributes = attributesValue.isObject() ? attributesValue.toObject() : QJsonObject();
    QJsonObject output;
    if (const QJsonValue payload = message.value("payload"); payload.isObject()) {
        if (const QJsonValue value = payload.toObject().value("output"); value.isObject())
            output = value.toObject();
    }

    struct Entry {
        QJsonObject object;
        bool transcription;
    };
    std::vector<Entry> entries;
    if (const QJsonValue value = output.value("transcription"); value.isObject())
        entries.push_back({value.toObject(), true});
    if (const QJsonValue value = output.value("translation"); value.isObject())
        entries.push_back({value.toObject(), false});
    if (const QJsonValue value = output.value("translations"); value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            if (element.isObject())
                entries.push_back({element.toObject(), false});
        }
    }

    // One ID serves the whole message, so the original and its translation can later meet in the
    // same cue.
    const QJsonValue segment = attributes.value("kivo_segment_id");
    for (const Entry& entry : entries) {
        // Only an explicit false marks an unfinished sentence; a missing or non-boolean value
        // counts as finished.
        const QJsonValue sentenceEnd = entry.object.value("sentence_end");
        if (sentenceEnd.isBool() && !sentenceEnd.toBool())
            continue;
        const QJsonValue text = entry.object.value("text");
        if (!text.isString() || text.toString().isEmpty())
            continue;
        // Needs 0 <= begin < end and room for the offset. Checking the end is enough against
        // overflow, as begin is smaller.
        const auto begin = wholeNumber(entry.object.value("begin_time"));
        const auto end = wholeNumber(entry.object.value("end_time"));
        if (!begin || !end || *begin < 0 || *begin >= *end ||
            *end > std::numeric_limits<std::int64_t>::max() - offsetMs)
            continue;
        // With an offset of 500, a sentence from 100 to 900 becomes 600 to 1400, and without a
        // segment ID it is named "live-600-1400".
        VideoCaptionUpdate update;
        update.startMs = *begin + offsetMs;
        update.endMs = *end + offsetMs;
        update.id = segment.isString()
                        ? segment.toString().toStdString()
                        : "live-" + std::to_string(update.startMs) + "-" + std::to_string(update.endMs);
        (entry.transcription ? update.original : update.translation) = text.toString().toStdString();
        updates.push_back(std::move(update));
    }
    return updates;
}

QByteArray encodeControlMessage(const QJsonObject& message) {
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

} // namespace kivo::live
