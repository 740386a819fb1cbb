/*
 * Turns messages from the result channel into subtitle cues and writes collected cues to a file.
 * The small lookup helpers return null or nothing for a missing key or a wrong type, so resultCue
 * can walk a message step by step and reject an incomplete one. handleMessage picks the outcome by
 * event name and applies a valid cue to the list. On export, a chooser supplies the path later
 * through a callback, and the cues are fetched and written at that moment.
 */
#include "app/live-audio/LiveResults.h"

#include <app/api/UserMessage.h>

#include "app/live-audio/LiveCueList.h"

#include "base/Error.h"
#include "base/SafeFile.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleFiles.h"

#include <QFileDialog>
#include <QPointer>

#include <cmath>
#include <limits>

namespace kivo::live_audio {

namespace {

using json = nlohmann::json;

// The returned pointer reaches into object, so it is valid as long as that message is neither
// changed nor destroyed.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const json* objectMember(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

const std::string* stringMember(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> integerMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value)
        return std::nullopt;
    return exactInteger(*value);
}

// The writer refuses the whole list for one cue it cannot write; asking it about each cue alone keeps
// its own rule for what counts as text.
bool writable(const media::SubtitleCue& cue) {
    // A MediaOperationError counts as a refusal of this cue; other exceptions pass on to the
    // caller.
    try {
        media::SubtitleFiles::validated({cue});
        return true;
    } catch (const media::MediaOperationError&) {
        return false;
    }
}

} // namespace

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    // is_number_integer is also true for unsigned values, so those are held back for the range
    // check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    // A whole number written as a float is accepted: 5.0 gives 5, while 5.5 gives nothing.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
        constexpr double bound = 9223372036854775808.0;
        if (!std::isfinite(number) || std::trunc(number) != number || number < -bound || number >= bound)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<nlohmann::json> parseResultMessage(std::string_view bytes) {
    // With exceptions off, malformed JSON comes back as a discarded value. Valid JSON that is not
    // an object, such as an array, is refused as well.
    json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<media::SubtitleCue> resultCue(const nlohmann::json& message, const std::string& target) {
    const json* header = objectMember(message, "header");
    const std::string* event = header ? stringMember(*header, "event") : nullptr;
    if (!event || *event != "result-generated")
        return std::nullopt;
    const json* payload = objectMember(message, "payload");
    const json* output = payload ? objectMember(*payload, "output") : nullptr;
    const json* transcription = output ? objectMember(*output, "transcription") : nullptr;
    const json* translations = output ? member(*output, "translations") : nullptr;
    if (!transcription || !translations || !translations->is_array() || translations->empty())
        return std::nullopt;
    // One entry that is not an object rejects the whole message, even when the wanted language
    // stands before it.
    for (const json& entry : *translations) {
        if (!entry.is_object())
            return std::nullopt;
    }

    // The search ends at the first match, so if a language occurs twice, the earlier entry is
    // used.
    const json* chosen = nullptr;
    for (const json& entry : *translations) {
        const std::string* lang = stringMember(entry, "lang");
        if (lang && *lang == target) {
            chosen = &entry;
            break;
        }
    }
    if (!chosen)
        return std::nullopt;

    const auto sentence = integerMember(*transcription, "sentence_id");
    const auto chosenSentence = integerMember(*chosen, "sentence_id");
    const auto begin = integerMember(*transcription, "begin_time");
    const auto end = integerMember(*transcription, "end_time");
    const std::string* original = stringMember(*transcription, "text");
    const std::string* translation = stringMember(*chosen, "text");
    // Both sentence ids must be present and equal, so a translation of sentence 7 is not paired
    // with the text of sentence 8.
    if (!sentence || !chosenSentence || *sentence != *chosenSentence || !begin || !end || !original || !translation)
        return std::nullopt;
    // A cue must start at or after zero and end after its start; such a result could never be exported.
    if (*begin < 0 || *begin == std::numeric_limits<std::int64_t>::max())
        return std::nullopt;

    media::SubtitleCue cue;
    // A later result for the same sentence gets the same id, so LiveCueList replaces the earlier
    // row and does not add another.
    cue.id = std::to_string(*sentence);
    cue.startMs = *begin;
    // A begin of 1200 with an end of 1200 becomes 1200 to 1201. The largest int64 was refused as a
    // begin because adding one to it would overflow.
    cue.endMs = std::max(*end, *begin + 1);
    cue.original = *original;
    cue.translation = *translation;
    return cue;
}

LiveMessageOutcome handleMessage(const nlohmann::json& message, const std::string& target, LiveCueList& cues) {
    const json* header = objectMember(message, "header");
    const std::string* event = header ? stringMember(*header, "event") : nullptr;
    if (!event)
        return {};
    if (*event == "task-failed") {
        // A missing error_code, or one that is not a string, falls back to the general
        // request_failed.
        const std::string* code = stringMember(*header, "error_code");
        return {LiveMessageOutcome::Kind::failed, code ? *code : std::string("request_failed")};
    }
    if (*event == "task-finished")
        return {LiveMessageOutcome::Kind::finished, {}};
    // An unknown event or an incomplete result gives no cue, and the list stays as it was.
    std::optional<media::SubtitleCue> cue = resultCue(message, target);
    if (!cue)
        return {};
    cues.apply(std::move(*cue));
    return {LiveMessageOutcome::Kind::applied, {}};
}

SaveChooser fileDialogSaveChooser() {
    return [](const QString& suggestedName, std::function<void(std::optional<QString>)> done) {
        // The dialog is shown without blocking and deletes itself when closed. done runs when it
        // finishes, with no value if the user cancelled.
        auto* dialog = new QFileDialog(nullptr, QFileDialog::tr("Export subtitles"));
        dialog->setObjectName(QStringLiteral("live.exportDialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setWindowModality(Qt::NonModal);
        dialog->selectFile(suggestedName);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
            const QStringList chosen = dialog->selectedFiles();
            if (result != QDialog::Accepted || chosen.isEmpty())
                done(std::nullopt);
            else
                done(chosen.constFirst());
        });
        dialog->show();
    };
}

void writeLiveSubtitles(const std::vector<media::SubtitleCue>& cues, const QString& path) {
    std::vector<media::SubtitleCue> kept;
    kept.reserve(cues.size());
    for (const auto& cue : cues) {
        if (writable(cue))
            kept.push_back(cue);
    }
    const std::string text = media::SubtitleFiles::srt(kept, /*bilingual=*/true);

    base::writeFileAtomically(std::filesystem::path(path.toStdString()), text, true, 0644);
}

void exportLiveSubtitles(const SaveChooser& chooser, QObject* context,
                         std::function<std::vector<media::SubtitleCue>()> cues,
                         std::function<void(const QString& error)> failed) {
    // The context may be destroyed while the chooser is open; the guard then drops the answer, so
    // callbacks that depend on that object are not called.
    QPointer<QObject> guard(context);
    chooser(QString::fromUtf8(liveSubtitlesFileName),
            [guard, cues = std::move(cues), failed = std::move(failed)](std::optional<QString> path) {
                if (!path || path->isEmpty() || !guard)
                    return;
                try {
                    // cues is called after a path was chosen, so results that arrived while the
                    // dialog was open can be included.
                    writeLiveSubtitles(cues(), *path);
                } catch (...) {
                    // Errors from fetching, formatting and writing reach the user as text here and
                    // do not escape into the chooser.
                    failed(api::userMessage(std::current_exception()));
                }
            });
}

} // namespace kivo::live_audio
