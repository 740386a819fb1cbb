#pragma once

#include "media/subtitles/SubtitleCue.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace kivo::live_audio {

class LiveCueList;

// What one result message asks of the run that received it.
struct LiveMessageOutcome {
    enum class Kind {
        ignored, // malformed, another event, or no translation into the target language
        applied, // a cue was added or replaced
        finished, // the service ended the task: stop, keep the error
        failed,   // the service failed the task: show errorCode's message, then stop
    };
    Kind kind = Kind::ignored;
    std::string errorCode; // only for failed: the service's code, "request_failed" when it sent none as text

    friend bool operator==(const LiveMessageOutcome&, const LiveMessageOutcome&) = default;
};

// The JSON of one text message: none when it is not JSON or not an object.
std::optional<nlohmann::json> parseResultMessage(std::string_view bytes);

// The cue of a "result-generated" message for `target`, or none when the message is anything else,
// malformed, or carries no translation into `target`.
std::optional<media::SubtitleCue> resultCue(const nlohmann::json& message, const std::string& target);

// Applies one parsed message to the cue list. The caller acts on finished and failed (error text, stop).
LiveMessageOutcome handleMessage(const nlohmann::json& message, const std::string& target, LiveCueList& cues);

// A number with an integral value that fits a signed 64-bit integer (4 and 4.0; not 4.5, "4" or true).
std::optional<std::int64_t> exactInteger(const nlohmann::json& value);

// Asks where to save, starting from the suggested file name; completes with the chosen path, or none
// when the user cancelled.
using SaveChooser =
    std::function<void(const QString& suggestedName, std::function<void(std::optional<QString> path)> done)>;

// A free-standing, non-modal save dialog.
SaveChooser fileDialogSaveChooser();

inline constexpr const char* liveSubtitlesFileName = "Live subtitles.srt";

// Writes the cues as bilingual SRT, atomically, replacing the file. Cues without any text are left out,
// so one empty sentence does not block the rest. Throws media::MediaOperationError for cues the writer
// refuses, base::Error "write_failed" with the system's text when the file cannot be written.
void writeLiveSubtitles(const std::vector<media::SubtitleCue>& cues, const QString& path);

// The export flow: the chooser, then, when a path was chosen and `context` still exists, the cues read at
// that moment are written; a failure's text goes to `failed`. Nothing happens on cancel.
void exportLiveSubtitles(const SaveChooser& chooser, QObject* context,
                         std::function<std::vector<media::SubtitleCue>()> cues,
                         std::function<void(const QString& error)> failed);

} // namespace kivo::live_audio
