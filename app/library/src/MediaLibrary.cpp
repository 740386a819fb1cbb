/*
 * Keeps the library's project records in memory and passes changes on to the catalog and to a
 * project's channel. A changed record goes through publish(), which stores it in projects_ and
 * then updates the catalog, the shown progress and the channel; reportProgress() leaves the record
 * alone and touches only volatileProgress_ and the catalog. Work that was suspended can check with
 * holds() or require() that the context, owner and project it began with still stand. close()
 * waits for finishing_ and writes_ to run dry before it sets closed_.
 */
#include "app/library/MediaLibrary.h"

#include "MediaLibrarySupport.h"

#include "app/library/LibraryDiskStore.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "app/library/SubtitleSourceApply.h"

#include "app/async/Awaits.h"

#include <diagnostics/Diagnostics.h>

#include <QPointer>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace kivo::library {

MediaLibrary::MediaLibrary(std::filesystem::path root, Services services, QObject* parent)
    : QObject(parent), catalog_(std::move(services.catalog)), contextID_(base::Uuid::random()),
      root_(std::move(root)), disk_(std::move(services.disk)),
      // A library that cannot apply sources would strand every job result and live caption.
      applySource_(services.applySource ? std::move(services.applySource) : ApplySourceOperation(applySubtitleSource)) {}

MediaLibrary::MediaLibrary(std::optional<std::filesystem::path> root, QObject* parent)
    : MediaLibrary(root ? *root : defaultRoot(),
                   Services{std::make_shared<LibraryDiskStore>(root ? *root : defaultRoot()),
                            std::make_shared<VideoLibraryState>(std::make_shared<VideoThumbnailStore>()),
                            applySubtitleSource},
                   parent) {}

MediaLibrary::~MediaLibrary() {
    for (auto& [id, store] : stores_)
        store->invalidate();
}

std::filesystem::path MediaLibrary::defaultRoot() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "Kivo" / "EditorProjects";
}

// --- State and lookup ---

const LocalProject* MediaLibrary::project(const base::Uuid& id) const {
    for (const auto& record : projects_) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

// The cast is sound because this overload runs on a non-const library, which owns the record. Look
// the pointer up again after publish(), which may insert a record at the front.
LocalProject* MediaLibrary::findProject(const base::Uuid& id) {
    return const_cast<LocalProject*>(std::as_const(*this).project(id));
}

std::filesystem::path MediaLibrary::projectDirectory(const LocalProject& record) const {
    return root_ / record.owner / upperID(record.id);
}

std::filesystem::path MediaLibrary::videoURL(const LocalProject& record) const {
    return projectDirectory(record) / record.videoFilename;
}

// The stream index is part of the name, so stream 2 gives "audio-2.ogg" and streams do not
// overwrite one another. An unset index counts as -1.
std::filesystem::path MediaLibrary::audioURL(const LocalProject& record) const {
    return projectDirectory(record) / ("audio-" + std::to_string(record.audioStreamIndex.value_or(-1)) + ".ogg");
}

void MediaLibrary::setError(std::optional<QString> error) {
    // Setting the same error again emits nothing.
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

// Tests only the checks asked for, in the order given, and stops at the first that fails; an empty
// list passes. The owner check also fails when either side has no owner.
bool MediaLibrary::holds(const Resumption& resumption, std::initializer_list<Still> checks) const {
    for (const Still check : checks) {
        switch (check) {
        case Still::context:
            if (contextID_ != resumption.context)
                return false;
            break;
        case Still::owner:
            if (!owner_ || !resumption.owner || *owner_ != *resumption.owner)
                return false;
            break;
        case Still::present:
            if (!project(resumption.project))
                return false;
            break;
        case Still::notDeleting:
            if (deletingIDs_.contains(resumption.project))
                return false;
            break;
        }
    }
    return true;
}

// Throwing Cancelled ends the caller's work as a cancellation rather than as an error to report.
void MediaLibrary::require(const Resumption& resumption, std::initializer_list<Still> checks) const {
    if (!holds(resumption, checks))
        throw base::Cancelled();
}

// A missing record, no current owner and a different owner all end in the same accountChanged()
// error.
const LocalProject& MediaLibrary::requireOwnedRecord(const base::Uuid& id) const {
    const LocalProject* record = project(id);
    if (!record || !owner_ || *owner_ != record->owner)
        throw accountChanged();
    return *record;
}

LocalProject MediaLibrary::recordWithoutSubtitles(const LocalProject& record) const {
    // Copied without the two subtitle copies, which the stored form drops anyway and which may be large.
    auto& source = const_cast<LocalProject&>(record);
    // The record is stripped for the length of the copy and then restored, so it must not be an
    // object declared const, and nothing may suspend or read it in between.
    auto document = std::move(source.subtitleDocument);
    auto cues = std::move(source.cues);
    // A moved-from optional still holds a value, so it is reset explicitly; otherwise the copy
    // would carry an emptied document.
    source.subtitleDocument.reset();
    source.cues.clear();
    LocalProject light = source;
    source.subtitleDocument = std::move(document);
    source.cues = std::move(cues);
    // Counted after the document is back in place, matching what storedForm() records.
    if (record.subtitleDocument)
        light.coreClipCount = static_cast<std::int64_t>(record.subtitleDocument->clips.size());
    return light;
}

// --- Closing ---

void MediaLibrary::finishBeforeClose(QCoro::Task<void> work) {
    // Finished handles are dropped whenever new work is added, so the list does not grow for as
    // long as the library lives.
    std::erase_if(finishing_, [](const async::TaskHandle<void>& held) { return held.isFinished(); });
    // A task can be moved but not copied; the shared pointer lets the closure be copied and keeps
    // the task alive while it is awaited.
    auto begun = std::make_shared<QCoro::Task<void>>(std::move(work));
    finishing_.push_back(async::TaskHandle<void>::start([begun]() -> QCoro::Task<void> { co_await std::move(*begun); }));
}

// Each round collects what is still running, waits for it and looks again, because finished work
// may have queued more. The library can be destroyed during any wait, so self is tested after each
// before a member is touched.
QCoro::Task<void> MediaLibrary::close(base::CancellationToken token) {
    const QPointer<MediaLibrary> self(this);
    try {
        for (;;) {
            // A turn of the loop first: work begun just before (a page closed just now) queues its writes.
            co_await async::yield(token);
            if (!self)
                co_return;
            // The waits are gathered first because finishing_ and writes_ may change while this is
            // suspended, which would invalidate a loop over them.
            std::vector<QCoro::Task<void>> waits;
            for (const auto& held : self->finishing_) {
                if (!held.isFinished())
                    waits.push_back(held.finished(token));
            }
            for (const auto& [id, tail] : self->writes_) {
                if (!tail->ended())
                    waits.push_back(tail->finished(token));
            }
            if (waits.empty())
                break;
            for (auto& wait : waits)
                co_await std::move(wait);
            if (!self)
                co_return;
        }
    } catch (const base::Cancelled&) {
        if (!self)
            co_return;
        std::int64_t running = 0;
        for (const auto& [id, tail] : self->writes_)
            running += tail->ended() ? 0 : 1;
        LUMORA_RECORD(diagnostics::DiagnosticLevel::warning, diagnostics::DiagnosticCategory::storage,
                      "library.close_unfinished", "Kivo/MediaLibrary", {"writes", running});
    }
    // Reached after a full drain and also after a cancelled wait, so the library ends up closed
    // even with writes still running.
    self->closed_ = true;
    self->finishing_.clear();
}

void MediaLibrary::refuseClosedWrite(const base::Uuid& id) const {
    LUMORA_RECORD(diagnostics::DiagnosticLevel::warning, diagnostics::DiagnosticCategory::storage,
                  "library.write_refused", "Kivo/MediaLibrary", {"project", diagnostics::DiagnosticValue::id(id)});
    throw base::Cancelled();
}

// --- Publishing and change feeds ---

void MediaLibrary::publish(LocalProject record) {
    // Copied out first, as the record is moved from below.
    const base::Uuid id = record.id;
    LocalProject* stored = findProject(id);
    if (stored) {
        *stored = std::move(record);
    } else {
        projects_.insert(projects_.begin(), std::move(record));
        stored = &projects_.front();
    }
    catalog_->upsert(*stored, videoURL(*stored));
    double shown = stored->progress;
    // Reported progress outranks the stored value only within the same phase. With 0.40 stored and
    // 0.55 reported, 0.55 is shown; once the phase changes, the entry is erased and the stored
    // value counts again.
    if (auto entry = volatileProgress_.find(id); entry != volatileProgress_.end()) {
        if (entry->second.phase == stored->phase)
            shown = entry->second.value;
        else
            volatileProgress_.erase(entry);
    }
    catalog_->progress().set(shown, id);
    // Channels are held weakly, so a project nobody watches costs no send.
    if (auto entry = projectChannels_.find(id); entry != projectChannels_.end()) {
        if (auto channel = entry->second.lock())
            channel->send(*stored);
    }
}

std::shared_ptr<ProjectChannel> MediaLibrary::channel(const base::Uuid& id) {
    if (auto entry = projectChannels_.find(id); entry != projectChannels_.end()) {
        if (auto live = entry->second.lock())
            return live;
    }
    // Entries whose watchers are gone are cleared when a new channel is made. The channel starts
    // with the current record, or with none if the project is unknown.
    std::erase_if(projectChannels_, [](const auto& entry) { return entry.second.expired(); });
    const LocalProject* record = project(id);
    auto created = ProjectChannel::create(record ? std::optional<LocalProject>(*record) : std::nullopt);
    projectChannels_.insert_or_assign(id, created);
    return created;
}

void MediaLibrary::reportProgress(const base::Uuid& id, const std::string& phase, double value) {
    const LocalProject* record = project(id);
    // NaN must be turned away before the clamp, which would let it through. A report for a phase
    // the record has left is ignored.
    if (!std::isfinite(value) || !record || record->phase != phase)
        return;
    const double clamped = std::clamp(value, 0.0, 1.0);
    const auto entry = volatileProgress_.find(id);
    // Starting from -1 lets a first report of 0.0 through the threshold below.
    const double previous = entry == volatileProgress_.end() ? -1.0 : entry->second.value;
    // The comparison is with the last accepted value, so small steps add up: after 0.500, 0.506 is
    // dropped but 0.512 is shown.
    if (std::abs(clamped - previous) < 0.01)
        return;
    volatileProgress_.insert_or_assign(id, VolatileProgress{phase, clamped});
    catalog_->progress().set(clamped, id);
}

} // namespace kivo::library
