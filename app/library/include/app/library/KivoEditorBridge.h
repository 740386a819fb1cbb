#pragma once

// Translation between the two shapes a project's subtitles live in: the project's SubtitleDocument (ordered
// tracks and clips, colours as names or "#" plus digits) and the editor store's document and presentation
// (dictionaries keyed by id, colours as six hex digits). Pure functions: nothing is kept between calls.

#include "app/editor-kit/EditorPresentation.h"
#include "app/editor-kit/EditorRequest.h"
#include "base/Error.h"
#include "base/Uuid.h"
#include "media/subtitles/SubtitleDocument.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::library {

// An editor failure with a fixed explanation of its own; its description is the message.
class EditorUserFailure : public std::runtime_error {
public:
    explicit EditorUserFailure(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const noexcept { return message_; }
    friend bool operator==(const EditorUserFailure& a, const EditorUserFailure& b) { return a.message_ == b.message_; }

private:
    QString message_;
};

// A subtitle document the editor cannot hold: two tracks or two clips share an id. Code "duplicate_id".
class EditorBridgeError : public base::Error {
public:
    explicit EditorBridgeError(const std::string& message) : base::Error("duplicate_id", message) {}
};

namespace KivoEditorBridge {

// Project style to editor style: numbers clamped to what the editor shows, defaults for unset and
// non-finite values, colours as six upper-case hex digits.
editor::EditorStyle editorStyle(const media::SubtitleStyle& style);
// Editor style to project style; the four common colours come back as their names.
media::SubtitleStyle subtitleStyle(const editor::EditorStyle& style);

// The editor's colour of a project text colour: "#" stripped at both ends, six hex digits upper-cased,
// else a colour name of the table, else "FFFFFF".
std::string editorTextColor(const std::optional<std::string>& color);

// "source", "translation" and "custom"; read back, any other text is custom.
const char* roleText(media::SubtitleTrackRole role) noexcept;
media::SubtitleTrackRole trackRole(const std::string& text) noexcept;

media::SubtitleClip subtitleClip(const editor::EditorRenderedClip& clip);

// The document a presentation shows. When the caller holds the document it converted at `previousRevision`
// and the changes of the commit that led to `presentation`, a commit that only changed a few clips in place
// converts those clips alone; any other case converts and sorts every clip. Both give the same document.
media::SubtitleDocument subtitleDocument(const editor::EditorPresentation& presentation,
                                         const media::SubtitleDocument* previous = nullptr,
                                         const std::optional<std::string>& previousRevision = std::nullopt,
                                         const editor::EditorChanges* changes = nullptr);

// A document given up by its holders, to write the next one into: at a hundred thousand clips a copy into
// fresh memory costs more than the command's durable write, most of it in faulting in new pages.
struct RetiredDocument {
    std::shared_ptr<media::SubtitleDocument> document;
    // The positions of the clips in which it differs from the previous document; none: it may differ in any.
    std::optional<std::vector<std::size_t>> stale;
};

struct DocumentStep {
    std::shared_ptr<media::SubtitleDocument> document;
    // The positions of the clips that differ from the previous document's; none when every clip was
    // converted.
    std::optional<std::vector<std::size_t>> changed;
};

// The document subtitleDocument() gives, as a step from `previous`. `converted` says that `previous` is the
// conversion of the presentation at `previousRevision`, so its clips match that presentation's one to one
// without a check. A commit that only changed clips in place is written into the retired document when it
// is given and nobody else holds it any more.
DocumentStep nextDocument(const editor::EditorPresentation& presentation,
                          const media::SubtitleDocument* previous,
                          const std::optional<std::string>& previousRevision,
                          const editor::EditorChanges* changes, bool converted, RetiredDocument retired);

// nextDocument() for a previous document this library converted at `previousRevision` (its clips sorted by
// start, end and id), when the commit only changed clips in place and the retired document, held by nobody
// else and stale at known positions, can take them at once: each changed clip is found by its timing rather
// than by a pass over every clip, and nothing else is copied. Cheap enough for the caller's thread. None,
// with `retired` left as it was, when any of that does not hold.
std::optional<DocumentStep> stepInPlace(const editor::EditorPresentation& presentation,
                                        const media::SubtitleDocument& previous,
                                        const std::string& previousRevision, const editor::EditorChanges& changes,
                                        RetiredDocument& retired);

// The functions below take a project document and throw EditorBridgeError when two of its tracks or two of
// its clips share an id, before converting anything.
std::map<std::string, editor::EditorTrack> editorTracks(const media::SubtitleDocument& document);
std::map<std::string, editor::EditorClip> editorClips(const media::SubtitleDocument& document);
editor::EditorDocument editorDocument(const base::Uuid& projectID, const std::string& name,
                                      const std::string& relativePath, const std::string& fingerprint,
                                      std::int64_t durationMs, const media::SubtitleDocument& subtitles);
// The edit that replaces every track and clip of the editor document. Also throws the coder's error when a
// value cannot be written as editor JSON; no partial edit is made.
editor::EditorEdit replaceSubtitles(const media::SubtitleDocument& document);

// The error to report instead of `error`: editor conflicts as "subtitle_edit_conflict", three editor codes
// with their own explanation, every other editor code as "storage_failed", cancellations as a cancellation,
// anything else unchanged.
std::exception_ptr userFailure(std::exception_ptr error);

} // namespace KivoEditorBridge

} // namespace kivo::library
