// Deleting a project and removing a deleted account's data.
#include "app/library/DeletionDrain.h"
#include "app/library/DeletionHooks.h"
#include "app/library/MediaLibrary.h"

#include "app/api/KivoFailure.h"
#include "app/async/Guards.h"

namespace kivo::library {

// Deletes a single project, or everything kept for one account, in memory and on disk. Both paths
// run the upload hook, take the open store out of use, send an empty value to whoever watches the
// project, and remove files through the disk object. Project deletion also records the project's
// jobs before its folder goes and starts the drain afterwards. The two hooks are process-wide and
// returned by reference, so assigning to one replaces its behaviour for every library.
std::function<void(const base::Uuid&)>& uploadCancellation() {
    static std::function<void(const base::Uuid&)> hook = [](const base::Uuid&) {};
    return hook;
}

std::function<void(MediaLibrary&)>& deletionDrainStarter() {
    // The inner coroutine takes the library as a parameter because a capture would die with the
    // temporary lambda at the first suspension.
    static std::function<void(MediaLibrary&)> hook = [](MediaLibrary& library) {
        // Runs on by itself: the drain never fails and clears its own flag.
        [](MediaLibrary& owner) -> QCoro::Task<void> { co_await drainDeletions(owner, owner.disk()); }(library);
    };
    return hook;
}

QCoro::Task<void> MediaLibrary::deleteProject(LocalProject record) {
    // 1.
    if (!owner_ || *owner_ != record.owner)
        throw api::KivoFailure("account_changed", 0);
    const base::Uuid id = record.id;
    const std::string owner = record.owner;
    // The library may be destroyed during an await, so the catch block tests this pointer before
    // touching members.
    const QPointer<MediaLibrary> self(this);
    // 2.
    deletingIDs_.insert(id);
    try {
        // 3.
        uploadCancellation()(id);
        // 4.
        if (auto open = stores_.find(id); open != stores_.end()) {
            // This copy keeps the store alive through the awaited close, after its map entry is
            // gone.
            const std::shared_ptr<editor::EditorStore> store = open->second;
            stores_.erase(open);
            std::erase(storeRecency_, id);
            store->invalidate();
            co_await async::guarded(this, store->close());
        }
        // 5. Archived jobs first, then the current one.
        std::vector<std::string> jobs = record.archivedJobIDs.value_or(std::vector<std::string>{});
        // Archived jobs a and b with current job c give a, b, c; with neither, the list is empty.
        if (record.job)
            jobs.push_back(record.job->id);
        // If this throws, the project stays listed and its folder untouched, but its store is
        // already out of the map.
        co_await async::guarded(this, disk_->recordDeletion(owner, id, std::move(jobs)));
        // 6. Out of memory before the folder goes, so no view shows a project without a folder.
        std::erase_if(projects_, [&](const LocalProject& p) { return p.id == id; });
        forgetEditedDocument(id);
        setMetadataVersion(id, std::nullopt);
        catalog_->remove(id);
        if (auto entry = projectChannels_.find(id); entry != projectChannels_.end()) {
            const auto channel = entry->second.lock();
            projectChannels_.erase(entry);
            if (channel)
                channel->send(std::nullopt);
        }
        // 7.
        co_await async::guarded(this, disk_->removeProject(owner, id));
    } catch (...) {
        if (self)
            deletingIDs_.erase(id);
        throw;
    }
    // 8. Only once the folder went.
    deletionDrainStarter()(*this);
    // 9.
    deletingIDs_.erase(id);
}

QCoro::Task<void> MediaLibrary::removeAccount(std::string owner) {
    // 1.
    if (!base::Uuid::parse(owner))
        throw api::KivoFailure("account_changed", 0);
    // 2.
    for (const LocalProject& record : projects_) {
        if (record.owner != owner)
            continue;
        uploadCancellation()(record.id);
        if (auto open = stores_.find(record.id); open != stores_.end()) {
            const std::shared_ptr<editor::EditorStore> store = open->second;
            stores_.erase(open);
            store->invalidate(); // dropped, not closed here
        }
        forgetEditedDocument(record.id);
        if (auto entry = projectChannels_.find(record.id); entry != projectChannels_.end()) {
            const auto channel = entry->second.lock();
            projectChannels_.erase(entry);
            if (channel)
                channel->send(std::nullopt);
        }
    }
    // 3. Queued writes and leases of the removed account find a new context and give up.
    contextID_ = base::Uuid::random();
    // These are cleared for every project, not just the removed owner's.
    projectLeases_.clear();
    busyProjects_.clear();
    storeRecency_.clear();
    // 4.
    co_await async::guarded(this, disk_->removeOwner(owner));
    // 5.
    std::erase_if(projects_, [&](const LocalProject& p) { return p.owner == owner; });
    // 6.
    std::vector<CatalogRowSource> rows;
    // Rows point into projects_, so they are built after the erase has shifted its elements;
    // removing A from A, B, A leaves one row, for B.
    rows.reserve(projects_.size());
    for (const LocalProject& record : projects_)
        rows.push_back({&record, videoURL(record)});
    catalog_->replaceRows(rows);
}

} // namespace kivo::library
