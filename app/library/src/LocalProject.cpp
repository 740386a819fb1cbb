/*
 * Creates project records, answers questions about their subtitle state, and turns them into the
 * text that is stored. The state questions are derived on each call from the phase, the job, the
 * saved run generation and the coverage ranges, and they build on one another:
 * hasPendingSubtitleTask() ends by asking hasUndownloadedResult(). For storage, storedRecordText()
 * passes the project through storedForm() and recordText(), either at once or on a pool thread.
 */
#include "app/library/LocalProject.h"

#include "app/library/LibraryOrderings.h"

#include "app/async/Hops.h"

#include <QCoreApplication>

#include <algorithm>

namespace kivo::library {

LocalProject LocalProject::initial(std::string targetLanguage, Date createdAt) {
    LocalProject project;
    project.id = base::Uuid::random();
    project.sourceLanguage = "auto";
    project.targetLanguage = std::move(targetLanguage);
    // Three different values; a collision of random UUIDs is next to impossible, but cheap to rule out.
    project.liveMediaID = base::Uuid::random();
    do {
        project.liveRequestID = base::Uuid::random();
    } while (project.liveRequestID == project.liveMediaID);
    do {
        project.jobRequestID = base::Uuid::random();
    } while (project.jobRequestID == project.liveMediaID || project.jobRequestID == project.liveRequestID);
    project.phase = "ready";
    project.progress = 0;
    project.createdAt = createdAt;
    project.style = media::SubtitleStyle{};
    return project;
}

// An unset transcriptionOnly counts as false, so the target language is returned unless the flag
// is explicitly true.
std::optional<std::string> LocalProject::effectiveTargetLanguage() const {
    if (transcriptionOnly.value_or(false))
        return std::nullopt;
    return targetLanguage;
}

// An explicit subtitleMode wins; the style's bilingual flag is read only while no mode is set, and
// it can yield only bilingual or translation.
TranscriptDisplayMode LocalProject::transcriptDisplayMode() const {
    if (subtitleMode)
        return parseTranscriptDisplayMode(std::string_view(*subtitleMode));
    return parseTranscriptDisplayMode(style.bilingual ? "bilingual" : "translation");
}

void LocalProject::setTranscriptDisplayMode(TranscriptDisplayMode mode) { subtitleMode = rawValue(mode); }

bool LocalProject::hasUndownloadedResult() const {
    if (phase == "result_expired")
        return false;
    if (!job)
        return false;
    if (job->status != "completed" && job->status != "partially_completed")
        return false;
    // With no saved generation, a finished job's result still has to be fetched. Otherwise the two
    // are compared: a saved generation of 2 against a job at 3 means the newer run's result is
    // missing.
    if (!resultRunGeneration)
        return true;
    return job->runGeneration != *resultRunGeneration;
}

bool LocalProject::hasPendingSubtitleTask() const {
    static constexpr std::string_view busyPhases[] = {"preparing",          "uploading",   "validating",
                                                      "queued",             "processing",  "upload_interrupted",
                                                      "interrupted",        "cancelling",  "cancel_failed",
                                                      "retrying"};
    // The phase is tested before the job, so a project that is still preparing or uploading counts
    // as busy even when it has no job.
    if (std::find(std::begin(busyPhases), std::end(busyPhases), phase) != std::end(busyPhases))
        return true;
    if (job && !job->isTerminal())
        return true;
    // A result whose download or saving failed waits for the user's retry; until then nothing is in
    // flight, so the project stays open to new work.
    return phase != "result_failed" && hasUndownloadedResult();
}

bool LocalProject::hasCompleteSubtitles() const {
    if (job && job->status == "completed" && resultRunGeneration && *resultRunGeneration == job->runGeneration)
        return true;
    // Sorts a copy by start, then extends coveredEnd from 0 until a gap. For 10000 ms, the ranges
    // 0-4000 and 3000-10000 reach 10000 and are complete; with 5000-10000 as the second, 5000 >
    // 4000 stops at 4000. With no ranges coveredEnd stays 0.
    auto ranges = liveCoverageRanges.value_or(std::vector<api::MediaRange>{});
    sortCoverage(ranges);
    std::int64_t coveredEnd = 0;
    for (const auto& range : ranges) {
        if (range.startMs > coveredEnd)
            break; // a gap
        // The maximum keeps a nested range from pulling the end back: 2000-3000 after 0-8000
        // leaves 8000.
        coveredEnd = std::max(coveredEnd, range.endMs);
    }
    return coveredEnd >= durationMs;
}

// A document built here from the cues is returned but not kept in the project, so the next call
// builds it again.
media::SubtitleDocument LocalProject::resolvedSubtitleDocument() const {
    if (subtitleDocument)
        return *subtitleDocument;
    bool showSource = true;
    bool showTranslation = false;
    if (!transcriptionOnly.value_or(false)) {
        switch (transcriptDisplayMode()) {
        case TranscriptDisplayMode::bilingual: showTranslation = true; break;
        case TranscriptDisplayMode::original: break;
        case TranscriptDisplayMode::translation:
            showSource = false;
            showTranslation = true;
            break;
        }
    }
    const std::string sourceName = QCoreApplication::translate("LocalProject", "Original").toStdString();
    const std::string translationName = QCoreApplication::translate("LocalProject", "Translation").toStdString();
    return media::SubtitleDocument::migrating(cues, style, {}, sourceName, translationName, sourceLanguage,
                                              targetLanguage, showSource, showTranslation);
}

LocalProject storedForm(const LocalProject& project) {
    LocalProject stored = project;
    stored.cues.clear();
    // The clip count must be taken before the document is reset below, as it is what the stored
    // record keeps of the clips.
    if (stored.subtitleDocument)
        stored.coreClipCount = static_cast<std::int64_t>(stored.subtitleDocument->clips.size());
    stored.subtitleDocument.reset();
    stored.coreRevision.reset();
    stored.revision = 0;
    return stored;
}

std::string recordText(const LocalProject& project) { return records::dump(records::write(project)); }

LocalProject decodeProjectRecord(std::string_view text) { return records::decode<LocalProject>(text); }

namespace {

// A record whose lists hold a few items at most encodes in microseconds: no worker is worth waking for it.
bool encodesAtOnce(const LocalProject& project) {
    constexpr std::size_t few = 64;
    // An unset list counts as 0. The sizes are added up, so 40 cues and 30 uploaded parts make 70
    // and exceed the limit, though neither does alone.
    const auto count = [](const auto& list) -> std::size_t { return list ? list->size() : 0; };
    const std::size_t items = project.cues.size() + project.uploadedParts.size() + project.exports.size() +
                              count(project.archivedJobIDs) + count(project.liveCoverageRanges) +
                              count(project.subtitleArchives);
    return items <= few;
}

} // namespace

// Taken by value, so the coroutine owns its project and the caller may change or drop its own
// while this is suspended.
QCoro::Task<std::string> storedRecordText(LocalProject project) {
    if (encodesAtOnce(project))
        co_return recordText(storedForm(project));
    auto encode = [project = std::move(project)] { return recordText(storedForm(project)); };
    co_return co_await async::onPool(std::move(encode));
}

} // namespace kivo::library
