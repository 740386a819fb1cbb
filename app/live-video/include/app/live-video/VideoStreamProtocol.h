#pragma once

// The live stream's task protocol: the request of one attempt, the events handed to the controller, the
// stream's failure, and the pure builders and readers of every control message.

#include "base/Error.h"
#include "base/Uuid.h"

#include <diagnostics/DiagnosticError.h>

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::live {

// The OS family this client names in the start message; the server keys on it beside the client id.
inline constexpr const char* streamPlatform = "linux";

struct VideoStreamRequest {
    QUrl url;          // the session's stream endpoint; must be wss
    QString token;     // the session's connection token, sent as a bearer token; never logged
    std::filesystem::path source;
    QString clientID;
    QString sessionID;
    base::Uuid mediaID;
    QString sourceLanguage;
    std::optional<QString> targetLanguage; // none: transcription only
    std::int64_t durationMs = 0;
    std::int64_t positionMs = 0; // where the attempt starts; also added to every caption time
    std::optional<int> audioStreamIndex;
    QString attemptReason;

    // The run-task message of the attempt `attemptID`.
    QJsonObject startMessage(const QString& attemptID) const;
    // Scheme exactly "wss", a token, durationMs > 0 and 0 <= positionMs < durationMs.
    bool isValid() const;
};

// One caption segment of one language; exactly one of the texts is set when read from a result message.
struct VideoCaptionUpdate {
    std::string id;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::optional<std::string> original;
    std::optional<std::string> translation;

    friend bool operator==(const VideoCaptionUpdate&, const VideoCaptionUpdate&) = default;
};

struct VideoStreamEvent {
    enum class Kind { captions, started, finished };
    Kind kind = Kind::started;
    std::vector<VideoCaptionUpdate> captions; // captions only
    std::optional<std::int64_t> checkpoint;   // captions only

    static VideoStreamEvent started() { return {Kind::started, {}, std::nullopt}; }
    static VideoStreamEvent finished() { return {Kind::finished, {}, std::nullopt}; }
    static VideoStreamEvent captionsEvent(std::vector<VideoCaptionUpdate> updates, std::optional<std::int64_t> checkpoint) {
        return {Kind::captions, std::move(updates), checkpoint};
    }
};

// A failure of the stream: its code is kept raw for the controller; the log gets a normalised one.
class VideoStreamFailure : public base::Error, public diagnostics::DiagnosticError {
public:
    explicit VideoStreamFailure(std::string code);
    diagnostics::StaticText diagnosticCode() const noexcept override;
};

// The finish-task message of the attempt `attemptID`.
QJsonObject finishMessage(const QString& attemptID);

// The pong for a ping header, none for anything else. `now` is the wall clock.
std::optional<QJsonObject> heartbeatResponse(const QJsonObject& header, std::chrono::system_clock::time_point now);

// The caption updates of a received message, times moved by `offsetMs`; entries that are unfinished,
// empty, badly timed or would overflow are left out.
std::vector<VideoCaptionUpdate> captionUpdates(const QJsonObject& message, std::int64_t offsetMs);

// The value as a signed 64-bit integer when it is a whole number in range.
std::optional<std::int64_t> wholeNumber(const QJsonValue& value);

// The compact JSON text of a control message.
QByteArray encodeControlMessage(const QJsonObject& message);

} // namespace kivo::live
