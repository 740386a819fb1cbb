/*
 * Writes a new set of source cues into a project's editor store and brings the project record in
 * line with it. The request is first checked against the project as it stands, and an outdated one
 * ends without any change. Cues and record text then go into the store in one commit, the subtitle
 * document is rebuilt from that commit, and only then is the record published in the library.
 * Nearly every step suspends, so the code works on a copy of the project and checks the library's
 * state again before it publishes.
 */
#include "app/library/SubtitleSourceApply.h"

#include "app/library/KivoEditorBridge.h"
#include "app/library/MediaLibrary.h"

#include "app/api/KivoFailure.h"
#include "app/async/Guards.h"
#include "app/async/Hops.h"
#include "app/editor-kit/EditorJSON.h"
#include "app/editor-kit/EditorRequest.h"
#include "base/Uuid.h"

#include "media/subtitles/SubtitleFiles.h"

#include <QCoreApplication>

#include <algorithm>

namespace kivo::library {

using Still = MediaLibrary::Still;

// The key contains the live media ID, so a project that gets a new one starts a separate run in
// the store.
std::string sourceRunKey(const LocalProject& project) { return "source-" + project.liveMediaID.toString(); }

// Both entries are present in the result: the project's own track where its resolved document has
// one, otherwise a default with a translated title and the project's language.
std::map<std::string, editor::EditorTrack> standardSourceTracks(const LocalProject& project) {
    const auto resolved = KivoEditorBridge::editorTracks(project.resolvedSubtitleDocument());
    std::map<std::string, editor::EditorTrack> tracks;
    const auto pick = [&](const std::string& id, editor::EditorTrack fallback) {
        const auto own = resolved.find(id);
        tracks.emplace(id, own != resolved.end() ? own->second : std::move(fallback));
    };
    pick("source", editor::EditorTrack(QCoreApplication::translate("LocalProject", "Original").toStdString(),
                                       project.sourceLanguage, "source", false, false, editor::EditorStyle{}));
    pick("translation",
         editor::EditorTrack(QCoreApplication::translate("LocalProject", "Translation").toStdString(),
                             project.targetLanguage, "translation", project.transcriptionOnly.value_or(false), false,
                             editor::EditorStyle{}));
    return tracks;
}

namespace {

// The guards of step 2: false turns the application into a no-op.
bool guardsHold(const LocalProject& project, const SubtitleSourceRequest& request) {
    // A request without an expected media ID passes this check.
    if (request.expectedLiveMediaID && *request.expectedLiveMediaID != project.liveMediaID)
        return false;
    // A request for a job must name the project's current job and its current run. One for run 2
    // is dropped once the job is at run 3, and so is one without a run.
    if (request.jobID) {
        if (!project.job || project.job->id != *request.jobID || !request.runGeneration ||
            *request.runGeneration != project.job->runGeneration)
            return false;
    }
    // An older checkpoint is dropped, an equal one is not: with 5 stored, 4 is refused and 5 is
    // applied again. Nothing stored counts as 0.
    if (request.checkpoint && *request.checkpoint < project.liveCheckpoint.value_or(0))
        return false;
    if (!request.runGeneration && project.job && project.job->status == "completed" && project.resultRunGeneration &&
        *project.resultRunGeneration == project.job->runGeneration)
        return false; // the finished job's result is in; live or migrated cues do not overwrite it
    return true;
}

// Keys the cues by ID for the store. When an ID occurs twice, the later cue wins.
std::map<std::string, editor::EditorSourceCue> cueMap(const std::vector<media::SubtitleCue>& cues) {
    std::map<std::string, editor::EditorSourceCue> map;
    for (const auto& cue : cues) {
        editor::EditorSourceCue entry;
        entry.range = editor::EditorRange{cue.startMs, cue.endMs};
        entry.texts = {{"source", cue.original}, {"translation", cue.translation}};
        map.insert_or_assign(cue.id, std::move(entry));
    }
    return map;
}

} // namespace

QCoro::Task<void> applySubtitleSource(MediaLibrary& library, SubtitleSourceRequest request) {
    const base::Uuid id = request.projectID;
    // 1.
    const LocalProject* found = library.project(id);
    if (!found || !library.owner() || found->owner != *library.owner())
        throw api::KivoFailure("account_changed", 0);
    // The pointer may not stay valid across the awaits, so everything below works from this copy.
    const LocalProject project = *found;
    // Taken before the first suspension, so that the later checks compare with the state the
    // application started from.
    const MediaLibrary::Resumption resumption = library.resumption(id, project.owner);
    // 2.
    if (!guardsHold(project, request))
        co_return;

    // 3. Validation on a worker.
    auto validate = [cues = std::move(request.cues), duration = project.durationMs] {
        return media::SubtitleFiles::validated(cues, duration);
    };
    const std::vector<media::SubtitleCue> cues = co_await async::guarded(&library, async::onPool(std::move(validate)));
    // 4.
    library.require(resumption, {Still::context});

    // 5.
    const std::shared_ptr<editor::EditorStore> store = co_await async::guarded(&library, library.openStore(id));
    const editor::EditorSnapshot snapshot = co_await async::guarded(&library, store->snapshot());
    const std::string runKey = sourceRunKey(project);
    const auto run = snapshot.sources.find(runKey);

    // 6. The standard tracks the store lacks, "source" first, in one edit.
    if (run == snapshot.sources.end()) {
        // Needed only for the first run under this key; a later run finds its tracks already set
        // up.
        const auto tracks = standardSourceTracks(project);
        std::vector<editor::EditorEdit> additions;
        for (const char* trackID : {"source", "translation"}) {
            // A track that exists is left alone, so its title and style are not reset.
            if (snapshot.project.tracks.contains(trackID))
                continue;
            additions.emplace_back("addTrack", editor::EditorJSON::Object{
                                                   {"id", editor::EditorJSON(std::string(trackID))},
                                                   {"track", editor::EditorJSON::value(tracks.at(trackID))}});
        }
        if (!additions.empty())
            co_await async::guarded(&library, store->perform(editor::EditorAction::edits(additions),
                                                             base::Uuid::random().toString()));
    }

    // 7.
    const std::uint64_t checkpoint = run == snapshot.sources.end() ? 1 : run->second.checkpoint + 1;
    // 8.
    auto buildMap = [cues] { return cueMap(cues); };
    const auto map = co_await async::guarded(&library, async::onPool(std::move(buildMap)));

    // 9. The record as it will be stored with the cues.
    LocalProject record = project;
    // Never moves backwards; with nothing stored, a request at 3 gives 3.
    if (request.checkpoint)
        record.liveCheckpoint = std::max(record.liveCheckpoint.value_or(0), *request.checkpoint);
    if (request.runGeneration)
        record.resultRunGeneration = request.runGeneration;
    if (request.coverage)
        record.liveCoverageRanges = request.coverage;
    record.cues = cues;
    // Once set, this stays set, even when the new cue list is empty.
    record.subtitleDocumentCreated = !cues.empty() || record.subtitleDocumentCreated.value_or(false);

    // 10.
    const std::string json = co_await async::guarded(&library, storedRecordText(record));
    const std::int64_t expected = co_await async::guarded(&library, library.expectedRecordVersion(id, store));
    editor::EditorMetadataWrite write(projectRecordMetadataKey, expected, json);

    // 11. Cues and record in one commit.
    const bool replacing = request.runGeneration.has_value();
    const editor::EditorCommit commit = co_await async::guarded(
        &library, store->perform(editor::EditorAction::source(runKey, 1, checkpoint, map, replacing),
                                 base::Uuid::random().toString(), std::nullopt, std::move(write)));

    // 12.
    auto rebuild = [presentation = commit.presentation] {
        return KivoEditorBridge::subtitleDocument(*presentation);
    };
    media::SubtitleDocument document = co_await async::guarded(&library, async::onPool(std::move(rebuild)));

    // 13.
    library.require(resumption, {Still::context, Still::owner, Still::present, Still::notDeleting});

    // 14.
    record.coreClipCount = static_cast<std::int64_t>(document.clips.size());
    record.subtitleDocument = std::move(document);
    record.coreRevision = commit.presentation->revision;
    record.revision = commit.presentation->sequence;

    // 15. The entry's new version; when it cannot be read the next write of the project reads it first.
    std::optional<editor::EditorMetadata> entry;
    try {
        entry = co_await async::guarded(&library, store->metadata(projectRecordMetadataKey));
    } catch (const base::Cancelled&) {
        throw;
    } catch (...) {
        // The commit changed the stored version and the new one could not be read, so the
        // remembered one no longer counts.
        if (library.holds(resumption, {Still::context}))
            library.markMetadataVersionUnknown(id);
        throw;
    }
    if (library.holds(resumption, {Still::context}))
        library.setMetadataVersion(id, entry ? std::optional<std::int64_t>(entry->version) : std::nullopt);
    // 16. The account can have switched during the read: publish only where the application started.
    library.require(resumption, {Still::context, Still::owner, Still::present, Still::notDeleting});
    // Comes last, after the final check with no suspension in between, so the library cannot
    // change between the two.
    library.publish(std::move(record));
}

} // namespace kivo::library
