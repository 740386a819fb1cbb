#pragma once

#include "app/api/LiveSession.h"
#include "app/api/SubtitleJob.h"
#include "app/library/EditorViewportState.h"
#include "app/library/LocalSubtitleExport.h"
#include "app/library/RecordValues.h"
#include "app/library/SharedValue.h"
#include "app/library/TranscriptDisplayMode.h"

#include "base/Uuid.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleDocument.h"
#include "media/subtitles/SubtitleStyle.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kivo::library {

// The metadata key of the project's editor store under which the record's stored text lives.
inline constexpr const char* projectRecordMetadataKey = "com.halvorine.kivo.runtime";

// The library's record of one imported video. A plain value identified by `id`; changed only through the
// library's update operation. Members are listed once in members(): the JSON reader and writer and the
// equality derive from that list, and the JSON keys are the member names.
struct LocalProject {
    base::Uuid id;
    std::string owner;
    std::string name;
    std::string videoFilename;
    std::string fingerprint;
    std::optional<base::Uuid> sharedImportID;
    std::int64_t durationMs = 0;
    std::optional<std::int64_t> audioStreamIndex;
    std::string sourceLanguage;
    std::string targetLanguage;
    std::optional<bool> transcriptionOnly;
    std::vector<media::SubtitleCue> cues;
    std::optional<std::string> coreRevision;
    std::int64_t coreClipCount = 0;
    std::int64_t revision = 0;
    std::optional<std::vector<std::string>> archivedJobIDs;
    base::Uuid liveMediaID;
    base::Uuid liveRequestID;
    std::optional<std::string> liveSessionID;
    std::optional<std::int64_t> liveCheckpoint;
    std::optional<std::vector<api::MediaRange>> liveCoverageRanges;
    base::Uuid jobRequestID;
    std::optional<base::Uuid> retryRequestID;
    std::optional<std::int64_t> resultRunGeneration;
    std::optional<api::SubtitleJob> job;
    std::optional<std::string> audioSha256;
    std::optional<bool> subtitleCreationPending;
    std::vector<api::UploadedPart> uploadedParts;
    std::string phase;
    double progress = 0;
    std::optional<std::string> failure;
    std::vector<std::string> exports;
    std::optional<LocalSubtitleExport> lastExport;
    Date createdAt;
    media::SubtitleStyle style;
    std::optional<bool> subtitleDocumentCreated;
    // Shared between copies of the record: it is large, and every publication copies the record.
    SharedValue<media::SubtitleDocument> subtitleDocument;
    std::optional<std::vector<std::string>> subtitleArchives;
    std::optional<LocalSubtitleExport> localExport;
    std::optional<std::string> subtitleMode;
    std::optional<std::int64_t> playbackPositionMs;
    std::optional<EditorViewportState> editorViewport;
    std::optional<Date> lastOpenedAt;

    // A new record with the initial values: fresh random ids (three distinct live, live-request and job
    // request ids), source language "auto", the given target language, phase "ready", progress 0,
    // created now, the default style and no optional member. The creator fills in the rest.
    static LocalProject initial(std::string targetLanguage, Date createdAt = Date::now());

    // --- Derived values: pure functions of the record, never stored ---

    // None for a transcription-only project; otherwise the target language.
    std::optional<std::string> effectiveTargetLanguage() const;
    // The stored mode read leniently, else bilingual or translation after the style's bilingual flag.
    TranscriptDisplayMode transcriptDisplayMode() const;
    void setTranscriptDisplayMode(TranscriptDisplayMode mode);
    // The job finished with a result that is not yet in the project.
    bool hasUndownloadedResult() const;
    // Subtitle work is in flight, or a finished result waits for download (one that already failed waits for
    // the user instead).
    bool hasPendingSubtitleTask() const;
    // The downloaded result, or the live coverage without a gap, covers the whole video.
    bool hasCompleteSubtitles() const;
    // The carried document, else one migrated from the legacy cues.
    media::SubtitleDocument resolvedSubtitleDocument() const;

    static constexpr auto members() {
        using R = LocalProject;
        using records::Member;
        return std::tuple{Member{"id", &R::id},
                          Member{"owner", &R::owner},
                          Member{"name", &R::name},
                          Member{"videoFilename", &R::videoFilename},
                          Member{"fingerprint", &R::fingerprint},
                          Member{"sharedImportID", &R::sharedImportID},
                          Member{"durationMs", &R::durationMs},
                          Member{"audioStreamIndex", &R::audioStreamIndex},
                          Member{"sourceLanguage", &R::sourceLanguage},
                          Member{"targetLanguage", &R::targetLanguage},
                          Member{"transcriptionOnly", &R::transcriptionOnly},
                          Member{"cues", &R::cues},
                          Member{"coreRevision", &R::coreRevision},
                          Member{"coreClipCount", &R::coreClipCount},
                          Member{"revision", &R::revision},
                          Member{"archivedJobIDs", &R::archivedJobIDs},
                          Member{"liveMediaID", &R::liveMediaID},
                          Member{"liveRequestID", &R::liveRequestID},
                          Member{"liveSessionID", &R::liveSessionID},
                          Member{"liveCheckpoint", &R::liveCheckpoint},
                          Member{"liveCoverageRanges", &R::liveCoverageRanges},
                          Member{"jobRequestID", &R::jobRequestID},
                          Member{"retryRequestID", &R::retryRequestID},
                          Member{"resultRunGeneration", &R::resultRunGeneration},
                          Member{"job", &R::job},
                          Member{"audioSha256", &R::audioSha256},
                          Member{"subtitleCreationPending", &R::subtitleCreationPending},
                          Member{"uploadedParts", &R::uploadedParts},
                          Member{"phase", &R::phase},
                          Member{"progress", &R::progress},
                          Member{"failure", &R::failure},
                          Member{"exports", &R::exports},
                          Member{"lastExport", &R::lastExport},
                          Member{"createdAt", &R::createdAt},
                          Member{"style", &R::style},
                          Member{"subtitleDocumentCreated", &R::subtitleDocumentCreated},
                          Member{"subtitleDocument", &R::subtitleDocument},
                          Member{"subtitleArchives", &R::subtitleArchives},
                          Member{"localExport", &R::localExport},
                          Member{"subtitleMode", &R::subtitleMode},
                          Member{"playbackPositionMs", &R::playbackPositionMs},
                          Member{"editorViewport", &R::editorViewport},
                          Member{"lastOpenedAt", &R::lastOpenedAt}};
    }

    friend bool operator==(const LocalProject& a, const LocalProject& b) { return records::membersEqual(a, b); }
};

// The record as its metadata entry stores it: no cues, no carried document and no core revision,
// revision 0, and the clip count of the carried document (the record's own count when it has none).
LocalProject storedForm(const LocalProject& project);

// The record's JSON text as written into its metadata entry (no stored-form changes applied).
// Throws records::EncodingError for a non-finite number anywhere in the record.
std::string recordText(const LocalProject& project);

// The record's JSON text; throws records::DecodingError when any required member is missing, null or
// mistyped, or when the text is not JSON.
LocalProject decodeProjectRecord(std::string_view text);

// The stored form's text, encoded on a worker thread so a large record never blocks the caller's
// thread (one whose lists hold a few items is encoded at once). Fails with the encoder's error.
QCoro::Task<std::string> storedRecordText(LocalProject project);

} // namespace kivo::library
