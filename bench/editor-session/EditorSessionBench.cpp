// A one-clip text commit on a document of 100,000 clips as an open edit session takes it in, from the commit's
// changes to the published slices: the library's conversion of the changes into the record's document (the
// changed clip alone; the record shares it), the record sent on the project's channel, the session's refresh (a
// prepared state that patches the one cue and keeps the index and maps, the store's undo and redo flags) and
// the publication of the view slices.
// Beside it, in the same run and alternating with it: the same document brought in without reuse, i.e. the
// full conversion of the presentation (every clip converted, then sorted) and a prepared state built from
// nothing (cues, index, maps). Prints the median of each side and ends with "ratio: R" (ours / reference).

#include "app/editor/EditSessionLibrary.h"
#include "app/editor/PreparedSubtitleState.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/KivoEditorBridge.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

template <typename T>
T run(QCoro::Task<T>&& task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    capture<T>(std::move(task), value, error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// The library as the session sees it after a commit: the record it published, its channel, and the store's
// presentation handed out by value as the store does, and its undo and redo flags.
class BenchLibrary final : public editor::EditSessionLibrary {
public:
    base::Uuid contextID() const override { return context; }
    std::optional<std::string> owner() const override { return record.owner; }
    const library::LocalProject* project(const base::Uuid& id) const override {
        return id == record.id ? &record : nullptr;
    }
    std::shared_ptr<library::EditorProjectLease> lease(const base::Uuid&) override {
        return std::make_shared<library::EditorProjectLease>([] {});
    }
    QCoro::Task<void> refreshFromEditor(base::Uuid) override { co_return; }
    QCoro::Task<editor::EditorPresentation> storeState(base::Uuid) override {
        editor::EditorPresentation copy = presentation;
        co_return copy;
    }
    QCoro::Task<editor::EditorHistory> storeHistory(base::Uuid) override {
        co_return editor::EditorHistory{presentation.canUndo, presentation.canRedo};
    }
    std::shared_ptr<library::ProjectChannel> channel(const base::Uuid&) override { return channel_; }
    QCoro::Task<editor::EditorCommit> performEdit(base::Uuid, std::string, editor::EditorAction,
                                                  std::shared_ptr<editor::EditorPermit>) override {
        throw std::logic_error("the benchmark sends no command");
    }

    base::Uuid context = base::Uuid::random();
    library::LocalProject record;
    editor::EditorPresentation presentation;
    std::shared_ptr<library::ProjectChannel> channel_;
};

media::SubtitleDocument document(int clips) {
    media::SubtitleDocument doc;
    doc.tracks = {media::SubtitleTrack("source", "Original", "en", media::SubtitleTrackRole::source, {}),
                  media::SubtitleTrack("translation", "Translation", "de", media::SubtitleTrackRole::translation, {})};
    for (int i = 0; i < clips; ++i) {
        const std::int64_t start = static_cast<std::int64_t>(i / 2) * 2000;
        doc.clips.push_back(media::SubtitleClip{"clip-" + std::to_string(i), i % 2 ? "translation" : "source", start,
                                                start + 1500, "Line number " + std::to_string(i), std::nullopt,
                                                std::nullopt, std::nullopt});
    }
    return doc;
}

// What the editor store presents for `doc` at `revision`.
editor::EditorPresentation presentationOf(const media::SubtitleDocument& doc, std::string revision) {
    editor::EditorPresentation presentation;
    presentation.revision = std::move(revision);
    presentation.tracks = library::KivoEditorBridge::editorTracks(doc);
    for (const auto& track : doc.tracks)
        presentation.trackOrder.push_back(track.id);
    for (const auto& clip : doc.clips) {
        editor::EditorRenderedClip rendered;
        rendered.id = clip.id;
        rendered.trackId = clip.trackID;
        rendered.text = clip.text;
        rendered.range = {clip.startMs, clip.endMs};
        rendered.style = presentation.tracks.at(clip.trackID).style;
        presentation.clips.emplace(clip.id, rendered);
    }
    presentation.linkTiming = doc.linkTiming;
    return presentation;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int clips = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

    auto library = std::make_shared<BenchLibrary>();
    library->presentation = presentationOf(document(clips), "r0");
    library->record = library::LocalProject::initial("de");
    library->record.owner = "bench-owner";
    library->record.durationMs = static_cast<std::int64_t>(clips) * 1000 + 10'000;
    library->record.coreRevision = "r0";
    library->record.subtitleDocument = library::KivoEditorBridge::subtitleDocument(library->presentation);
    library->channel_ = library::ProjectChannel::create(library->record);
    auto session = run(editor::SubtitleEditSession::open(library->record.id, library));

    std::vector<double> ours;
    std::vector<double> reference;
    std::size_t keep = 0; // results the reference side must not skip
    for (int round = 1; round <= rounds; ++round) {
        // The commit, as the store made it (not timed): one clip's new text at a new revision.
        const std::string clipID = "clip-" + std::to_string((round * 7919) % clips);
        const std::string from = library->presentation.revision;
        const std::string to = "r" + std::to_string(round);
        auto& rendered = library->presentation.clips.at(clipID);
        rendered.text = "Edited in round " + std::to_string(round);
        library->presentation.revision = to;
        editor::EditorChanges changes;
        changes.fromRevision = from;
        changes.toRevision = to;
        changes.clips.emplace(clipID, rendered);

        // Ours: the library's conversion of the changes, its record sent, the session's refresh and slices.
        const auto start = Clock::now();
        media::SubtitleDocument converted = library::KivoEditorBridge::subtitleDocument(
            library->presentation, &*library->record.subtitleDocument, from, &changes);
        library->record.subtitleDocument = std::move(converted);
        library->record.coreRevision = to;
        const std::int64_t before = session->revision();
        library->channel_->send(library->record);
        while (session->revision() == before || session->confirmedRevision() != to)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        ours.push_back(millisecondsSince(start));

        // Reference: the same document without reuse.
        const auto referenceStart = Clock::now();
        auto full = std::make_shared<const media::SubtitleDocument>(
            library::KivoEditorBridge::subtitleDocument(library->presentation));
        const editor::PreparedSubtitleState fresh = editor::prepareSubtitleState(full, nullptr);
        keep += fresh.cues->size() + fresh.offsets->size() + fresh.positions->size();
        reference.push_back(millisecondsSince(referenceStart));

        if (session->document() != *full || session->clip(clipID)->text != rendered.text) {
            std::fprintf(stderr, "the session's document differs from the full conversion in round %d\n", round);
            return 1;
        }
    }

    const double oursMedian = median(ours);
    const double referenceMedian = median(reference);
    std::printf("clips: %d, rounds: %d (checksum %zu)\n", clips, rounds, keep);
    std::printf("%-58s %10s\n", "", "median ms");
    std::printf("%-58s %10.2f\n", "ours: changes -> published slices (session refresh)", oursMedian);
    std::printf("%-58s %10.2f\n", "reference: full conversion, sort, cues, index, maps", referenceMedian);
    std::printf("ratio: %.3f\n", oursMedian / referenceMedian);
    return 0;
}
