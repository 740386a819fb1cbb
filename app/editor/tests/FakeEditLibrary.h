#pragma once

// A scripted project library for session tests: one project record, a channel that sends the current
// record on subscribe, and performEdit outcomes a test queues (a document change, or an editor error).

#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/editor-kit/NativeBindings.h"
#include "app/editor/EditSessionLibrary.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/KivoEditorBridge.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kivo::editor::testing {

inline media::SubtitleClip makeClip(std::string id, std::string track, std::int64_t start, std::int64_t end,
                                    std::string text) {
    media::SubtitleClip clip;
    clip.id = std::move(id);
    clip.trackID = std::move(track);
    clip.startMs = start;
    clip.endMs = end;
    clip.text = std::move(text);
    return clip;
}

inline media::SubtitleTrack makeTrack(std::string id, bool hidden = false, bool locked = false) {
    media::SubtitleTrack track;
    track.id = id;
    track.name = "Track " + id;
    track.role = media::SubtitleTrackRole::custom;
    track.hidden = hidden;
    track.locked = locked;
    track.style.bilingual = false;
    return track;
}

// What the editor store would present for `document`.
inline EditorPresentation presentationOf(const media::SubtitleDocument& document, std::string revision) {
    EditorPresentation presentation;
    presentation.revision = std::move(revision);
    presentation.tracks = library::KivoEditorBridge::editorTracks(document);
    for (const auto& track : document.tracks)
        presentation.trackOrder.push_back(track.id);
    for (const auto& clip : document.clips) {
        EditorRenderedClip rendered;
        rendered.id = clip.id;
        rendered.trackId = clip.trackID;
        rendered.text = clip.text;
        rendered.range = {clip.startMs, clip.endMs};
        rendered.style = presentation.tracks.at(clip.trackID).style;
        presentation.clips.emplace(clip.id, rendered);
    }
    presentation.linkTiming = document.linkTiming;
    return presentation;
}

// The document as the library stores it: what the editor bridge makes of the store's presentation.
inline media::SubtitleDocument normalized(const media::SubtitleDocument& document) {
    return library::KivoEditorBridge::subtitleDocument(presentationOf(document, "any"));
}

inline void eraseClip(media::SubtitleDocument& document, const std::string& id) {
    std::erase_if(document.clips, [&](const auto& clip) { return clip.id == id; });
}

inline media::SubtitleClip& clipNamed(media::SubtitleDocument& document, const std::string& id) {
    return *std::find_if(document.clips.begin(), document.clips.end(), [&](const auto& clip) { return clip.id == id; });
}

class FakeEditLibrary final : public EditSessionLibrary {
public:
    struct Call {
        std::string commandID;
        EditorAction action;
    };
    // One scripted answer of performEdit: a change of the document, or an editor error code.
    struct Outcome {
        std::function<void(media::SubtitleDocument&)> change{};
        std::optional<std::string> errorCode{};
        std::optional<EditorChanges> changes{};
    };

    FakeEditLibrary(media::SubtitleDocument document) {
        record.id = projectID;
        record.owner = "owner-1";
        record.durationMs = 10'000;
        record.coreRevision = "r0";
        record.subtitleDocument = normalized(document);
        channel_ = library::ProjectChannel::create(record);
    }

    base::Uuid contextID() const override { return context; }
    std::optional<std::string> owner() const override { return currentOwner; }
    const library::LocalProject* project(const base::Uuid& id) const override {
        return id == projectID && present ? &record : nullptr;
    }
    std::shared_ptr<library::EditorProjectLease> lease(const base::Uuid&) override {
        ++*leases;
        // The release runs later on the main thread, possibly after this library is gone.
        return std::make_shared<library::EditorProjectLease>([leases = leases] { --*leases; });
    }
    QCoro::Task<void> refreshFromEditor(base::Uuid) override {
        co_await async::yield();
        if (refreshError)
            throw EditorError(*refreshError, "scripted");
    }
    QCoro::Task<EditorPresentation> storeState(base::Uuid) override {
        co_await async::yield();
        ++stateReads;
        while (stateHeld)
            co_await async::yield();
        if (beforeState)
            std::exchange(beforeState, nullptr)();
        auto presentation = presentationOf(*record.subtitleDocument, record.coreRevision.value_or(""));
        presentation.canUndo = canUndo;
        co_return presentation;
    }
    std::shared_ptr<library::ProjectChannel> channel(const base::Uuid&) override { return channel_; }
    std::optional<std::vector<std::size_t>> changedClips(const base::Uuid&,
                                                         const media::SubtitleDocument& from,
                                                         const media::SubtitleDocument& to) const override {
        ++changeReports;
        if (!reportChanges || from.clips.size() != to.clips.size())
            return std::nullopt;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < to.clips.size(); ++i) {
            if (!(from.clips[i] == to.clips[i]))
                changed.push_back(i);
        }
        return changed;
    }

    QCoro::Task<EditorCommit> performEdit(base::Uuid, std::string commandID, EditorAction action,
                                          std::shared_ptr<EditorPermit>) override {
        calls.push_back({commandID, action});
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        while (held)
            co_await async::yield();
        co_await async::yield();
        --inFlight;
        Outcome outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        if (outcome.errorCode)
            throw EditorError(*outcome.errorCode, "scripted");
        if (outcome.change) {
            outcome.change(record.subtitleDocument.mutate());
            record.subtitleDocument = normalized(*record.subtitleDocument);
        }
        canUndo = true;
        commitWrite();
        EditorCommit commit;
        commit.result.changes = outcome.changes;
        if (receiptHistory)
            commit.result.receipt = {*record.coreRevision, revisions, true, receiptHistory->canUndo,
                                     receiptHistory->canRedo};
        commit.presentation = std::make_shared<const EditorPresentation>(
            presentationOf(*record.subtitleDocument, *record.coreRevision));
        co_return commit;
    }

    // Another writer (or the library) stored a new revision: publish it.
    void commitWrite() {
        record.coreRevision = "r" + std::to_string(++revisions);
        channel_->send(record);
    }
    void changeDocument(const std::function<void(media::SubtitleDocument&)>& change) {
        change(record.subtitleDocument.mutate());
        record.subtitleDocument = normalized(*record.subtitleDocument);
        commitWrite();
    }

    base::Uuid projectID = base::Uuid::random();
    base::Uuid context = base::Uuid::random();
    std::optional<std::string> currentOwner = "owner-1";
    library::LocalProject record;
    bool present = true;
    bool canUndo = false;
    // When set, the library reports the clips in which a new document differs from the session's.
    bool reportChanges = false;
    mutable int changeReports = 0;
    // When set, commits carry a receipt of the revision they published, with these flags.
    std::optional<EditorHistory> receiptHistory;
    std::shared_ptr<int> leases = std::make_shared<int>(0);
    int liveLeases() const { return *leases; }
    int revisions = 0;
    int inFlight = 0;
    int maxInFlight = 0;
    bool held = false;
    bool stateHeld = false; // storeState waits while set
    int stateReads = 0;
    std::optional<std::string> refreshError;
    std::function<void()> beforeState;
    std::deque<Outcome> outcomes;
    std::vector<Call> calls;
    std::shared_ptr<library::ProjectChannel> channel_;
};

// Releases the library's held commands and waits for the session's saves, so no save task outlives its
// test with the session and library it holds. False when a save is still running.
inline bool letSavesFinish(FakeEditLibrary* library, const SubtitleEditSession* session) {
    if (library)
        library->held = false;
    return !session || async::testing::spinUntil([&] { return !session->saving(); });
}

} // namespace kivo::editor::testing
