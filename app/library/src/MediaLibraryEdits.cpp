#include "app/library/MediaLibrary.h"

#include "MediaLibrarySupport.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/LibraryOrderings.h"
#include "app/library/SubtitleSourceApply.h"

#include <QThreadPool>

namespace kivo::library {

namespace {

using async::guarded;

// One cue of the live source run: its source and translation texts, empty when absent.
media::SubtitleCue liveCue(const std::string& id, const editor::EditorSourceCue& cue) {
    auto text = [&](const char* role) {
        auto found = cue.texts.find(role);
        return found == cue.texts.end() ? std::string() : found->second;
    };
    return media::SubtitleCue{id, cue.range.startMs, cue.range.endMs, text("source"), text("translation")};
}

} // namespace

// --- Editor commands ---

QCoro::Task<editor::EditorCommit> MediaLibrary::performEdit(base::Uuid id, editor::EditorAction action,
                                                            std::string commandID,
                                                            std::shared_ptr<editor::EditorPermit> permit) {
    // The commit travels through the queue behind a pointer: its presentation holds every clip.
    using Shared = std::shared_ptr<editor::EditorCommit>;
    std::function<QCoro::Task<Shared>()> operation =
        [this, id, action = std::move(action), commandID = std::move(commandID), permit = std::move(permit)]() {
            return editOperation(id, action, commandID, permit);
        };
    const Shared commit = co_await enqueueWrite<Shared>(id, std::move(operation));
    co_return std::move(*commit);
}

QCoro::Task<std::shared_ptr<editor::EditorCommit>> MediaLibrary::editOperation(base::Uuid id, editor::EditorAction action,
                                                              std::string commandID,
                                                              std::shared_ptr<editor::EditorPermit> permit) {
    // 1-2.
    const LocalProject& found = requireOwnedRecord(id);
    const Resumption after = resumption(id, found.owner);
    const QPointer<MediaLibrary> self(this);
    const std::shared_ptr<const media::SubtitleDocument> previousDocument = found.subtitleDocument.shared();
    const std::optional<std::string> previousRevision = found.coreRevision;
    LocalProject light = recordWithoutSubtitles(found);
    auto store = co_await guarded(this, openStore(id));

    // 3. The entry of the record as it will stand after the command.
    light.subtitleDocumentCreated = true;
    auto entry = co_await guarded(this, recordWriteEntry(id, std::move(light), store));

    // 4. The command and the entry commit together or not at all. The entry's version after the command is
    // read right behind it on the store's queue, while this thread takes the commit (a read left unawaited
    // when the command fails ends on its own).
    auto performing = store->perform(std::move(action), std::move(commandID), std::nullopt, std::move(entry),
                                     std::move(permit));
    auto reading = store->metadata(projectRecordMetadataKey);
    auto commit = std::make_shared<editor::EditorCommit>(co_await guarded(this, std::move(performing)));

    // 5-6. The document the presentation shows, moved forward from the previous one where possible, into the
    // one that the previous document replaced. A previous document this library converted at its revision
    // needs no check against the presentation, and a few clips changed in place go into it here at once;
    // anything else is converted on a worker while the read ends.
    const bool converted = previousDocument && previousRevision && edited_ && edited_->project == id &&
                           edited_->current == previousDocument && edited_->revision == *previousRevision;
    KivoEditorBridge::RetiredDocument retired;
    if (edited_ && edited_->project == id) {
        retired = std::move(edited_->retired);
        // Where it differs is known against the document this library published last, not against another
        // one that has replaced that since.
        if (edited_->current != previousDocument)
            retired.stale.reset();
    }
    forgetEditedDocument();
    std::optional<KivoEditorBridge::DocumentStep> step;
    constexpr std::size_t few = 1000;
    if (const auto& commitChanges = commit->result.changes;
        converted && commitChanges && commitChanges->clips.size() <= few)
        step = KivoEditorBridge::stepInPlace(*commit->presentation, *previousDocument, *previousRevision,
                                             *commitChanges, retired);
    std::optional<QCoro::Task<KivoEditorBridge::DocumentStep>> conversion;
    if (!step) {
        auto convert = [commit, previousDocument, previousRevision, converted,
                        retired = std::move(retired)]() mutable {
            const auto& changes = commit->result.changes;
            return KivoEditorBridge::nextDocument(*commit->presentation, previousDocument.get(), previousRevision,
                                                  changes ? &*changes : nullptr, converted, std::move(retired));
        };
        conversion.emplace(async::onPool(std::move(convert)));
    }
    std::optional<editor::EditorMetadata> readBack;
    std::exception_ptr readError;
    try {
        readBack = co_await std::move(reading);
    } catch (...) {
        readError = std::current_exception();
    }
    if (conversion)
        step = co_await std::move(*conversion);
    if (!self)
        throw base::Cancelled();
    if (readError) {
        // The command committed with the entry, at a version the library did not learn.
        if (holds(after, {Still::context}))
            markMetadataVersionUnknown(id);
        std::rethrow_exception(readError);
    }
    if (holds(after, {Still::context}))
        setMetadataVersion(id, readBack ? std::optional<std::int64_t>(readBack->version) : std::nullopt);

    // 7-8.
    require(after, {Still::context, Still::present});
    LocalProject* record = findProject(id);
    if (!owner_ || *owner_ != record->owner)
        throw base::Cancelled();
    LocalProject updated = std::move(*record);
    const auto& presentation = *commit->presentation;
    updated.name = presentation.name;
    updated.coreClipCount = static_cast<std::int64_t>(step->document->clips.size());
    updated.subtitleDocument = SharedValue<media::SubtitleDocument>::of(step->document);
    updated.subtitleDocumentCreated = true;
    updated.coreRevision = presentation.revision;
    updated.revision = presentation.sequence;
    publish(std::move(updated));
    // Only this library writes documents it gave up, and only once no other holder is left.
    edited_ = EditedDocument{id, presentation.revision, std::move(step->document),
                             {std::const_pointer_cast<media::SubtitleDocument>(previousDocument),
                              std::move(step->changed)}};
    co_return commit;
}

std::optional<std::vector<std::size_t>> MediaLibrary::editedClips(const base::Uuid& id,
                                                                  const media::SubtitleDocument& from,
                                                                  const media::SubtitleDocument& to) const {
    if (!edited_ || edited_->project != id || edited_->current.get() != &to ||
        edited_->retired.document.get() != &from)
        return std::nullopt;
    return edited_->retired.stale;
}

void MediaLibrary::forgetEditedDocument(const std::optional<base::Uuid>& id) {
    if (!edited_ || (id && edited_->project != *id))
        return;
    // Freeing a large document takes milliseconds: not on the main thread.
    QThreadPool::globalInstance()->start([kept = std::move(*edited_)]() mutable { kept = EditedDocument(); });
    edited_.reset();
}

// --- Refresh ---

QCoro::Task<void> MediaLibrary::refreshFromEditor(base::Uuid id) {
    std::function<QCoro::Task<void>()> operation = [this, id]() { return refreshOperation(id); };
    co_await enqueueWrite<void>(id, std::move(operation));
}

QCoro::Task<void> MediaLibrary::refreshOperation(base::Uuid id) {
    const LocalProject& found = requireOwnedRecord(id);
    const Resumption after = resumption(id, found.owner);
    const std::string liveKey = sourceRunKey(found);
    const std::filesystem::path folder = projectDirectory(found);

    auto store = co_await guarded(this, openStore(id));
    const auto snapshot = co_await guarded(this, store->snapshot());
    auto presentation = std::make_shared<const editor::EditorPresentation>(co_await guarded(this, store->state()));
    auto convert = [presentation] { return KivoEditorBridge::subtitleDocument(*presentation); };
    auto document = co_await guarded(this, async::onPool(std::move(convert)));

    // The store must still describe this project's video; the record read now is the one updated below.
    const LocalProject* record = project(id);
    if (!record)
        throw base::Cancelled();
    const auto& media = presentation->media;
    if (!isConfined(folder, media.relativePath) || record->fingerprint != media.fingerprint ||
        record->durationMs != media.durationMs || presentation->projectId != upperID(record->id))
        throw api::KivoFailure("invalid_media", 0);

    std::vector<media::SubtitleCue> cues;
    if (auto run = snapshot.sources.find(liveKey); run != snapshot.sources.end()) {
        cues.reserve(run->second.cues.size());
        for (const auto& entry : run->second.cues)
            cues.push_back(liveCue(entry.first, entry.second));
        sortCues(cues);
    }

    require(after, {Still::context, Still::owner, Still::present, Still::notDeleting});
    LocalProject updated = *project(id);
    updated.videoFilename = media.relativePath;
    updated.cues = std::move(cues);
    updated.name = presentation->name;
    updated.coreClipCount = static_cast<std::int64_t>(document.clips.size());
    updated.subtitleDocument = std::move(document);
    updated.coreRevision = presentation->revision;
    updated.revision = presentation->sequence;
    publish(std::move(updated));
}

} // namespace kivo::library
