#include "app/library/MediaLibrary.h"

#include "MediaLibrarySupport.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "app/library/LibraryOrderings.h"
#include "app/library/OwnerIdentifier.h"

#include <diagnostics/Diagnostics.h>

#include <QCoreApplication>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>

namespace kivo::library {

namespace {

// A scan's records are decoded by up to this many workers, each taking at least the smaller number.
constexpr std::size_t maximumDecodeSlices = 4;
constexpr std::size_t minimumRowsPerSlice = 16;

using diagnostics::DiagnosticCategory;

QString localized(const char* english) { return QCoreApplication::translate("MediaLibrary", english); }

// The text a user sees for an error.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return storageMessage(caught);
    } catch (...) {
    }
    return api::KivoFailure("storage_failed", 0).userMessage();
}

} // namespace

// --- Loading ---

std::optional<std::pair<LocalProject, std::int64_t>>
MediaLibrary::recordFromRow(const LibraryDiskRow& row, const std::string& owner, const std::filesystem::path& root,
                            const std::string* resolvedOwnerFolder) {
    LocalProject record;
    try {
        record = decodeProjectRecord(row.metadata.json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto& summary = row.summary;
    if (record.id != row.id || record.owner != owner || summary.projectId != upperID(record.id) ||
        summary.media.fingerprint != record.fingerprint || summary.media.durationMs != record.durationMs)
        return std::nullopt;
    const bool confined =
        resolvedOwnerFolder
            ? isConfinedBelow(root / owner, *resolvedOwnerFolder, upperID(record.id), summary.media.relativePath)
            : isConfined(root / owner / upperID(record.id), summary.media.relativePath);
    if (!confined)
        return std::nullopt;
    record.videoFilename = summary.media.relativePath;
    record.name = summary.name;
    record.coreRevision = summary.revision;
    record.coreClipCount = summary.clipCount;
    record.revision = summary.sequence;
    if (record.phase == "preparing" || record.phase == "exporting")
        record.phase = "interrupted";
    else if (record.phase == "retrying")
        record.phase = "retry_failed";
    return std::make_pair(std::move(record), row.metadata.version);
}

std::vector<std::shared_ptr<editor::EditorStore>> MediaLibrary::resetContext(const std::optional<std::string>& owner) {
    contextID_ = base::Uuid::random();
    pendingViewports_.clear();
    projectLeases_.clear();
    busyProjects_.clear();
    storeRecency_.clear();
    std::vector<std::shared_ptr<editor::EditorStore>> closing;
    closing.reserve(stores_.size());
    for (auto& [id, store] : stores_) {
        store->invalidate();
        closing.push_back(store);
    }
    stores_.clear();
    forgetEditedDocument();
    owner_ = owner;
    projects_.clear();
    metadataVersions_.clear();
    unknownVersions_.clear();
    writes_.clear();
    storeOpens_.clear();
    auto channels = std::move(projectChannels_);
    projectChannels_.clear();
    for (auto& [id, weak] : channels) {
        if (auto channel = weak.lock())
            channel->send(std::nullopt);
    }
    catalog_->setLoadState(LoadState::loading);
    catalog_->replaceRows({});
    catalog_->progress().replaceAll({});
    return closing;
}

void MediaLibrary::mergeLoaded(std::vector<LocalProject> records, std::vector<std::int64_t> versions) {
    const auto kept = [&](const LocalProject& record) {
        return !project(record.id) && !deletingIDs_.contains(record.id);
    };
    if (projects_.empty() && std::all_of(records.begin(), records.end(), kept)) {
        // The usual load: nothing was published meanwhile, and the records come in their order already.
        for (std::size_t i = 0; i < records.size(); ++i)
            metadataVersions_.insert_or_assign(records[i].id, versions[i]);
        projects_ = std::move(records);
    } else {
        // A record published meanwhile (an import), or being deleted, wins over the loaded copy. In the
        // library's order; it is found through pointers and each record (large) is then moved once.
        std::vector<LocalProject*> order;
        order.reserve(projects_.size() + records.size());
        for (auto& record : projects_)
            order.push_back(&record);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!kept(records[i]))
                continue;
            metadataVersions_.insert_or_assign(records[i].id, versions[i]);
            order.push_back(&records[i]);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const LocalProject* a, const LocalProject* b) { return newerInLibrary(*a, *b); });
        std::vector<LocalProject> sorted;
        sorted.reserve(order.size());
        for (LocalProject* record : order)
            sorted.push_back(std::move(*record));
        projects_ = std::move(sorted);
    }
    std::vector<CatalogRowSource> rows;
    rows.reserve(projects_.size());
    async::KeyedViewState<base::Uuid, double>::Values progress;
    for (const auto& record : projects_) {
        rows.push_back({&record, videoURL(record)});
        progress.emplace(record.id, record.progress);
    }
    catalog_->replaceRows(rows);
    catalog_->progress().replaceAll(std::move(progress));
    catalog_->setLoadState(LoadState::loaded);
}

namespace {

// The decoded slices' records in the library's order, each kept once as first listed (the slices in the rows'
// order), with their versions beside them. Each record is moved once.
std::pair<std::vector<LocalProject>, std::vector<std::int64_t>>
newestFirst(std::vector<std::vector<std::pair<LocalProject, std::int64_t>>>& slices) {
    using Pair = std::pair<LocalProject, std::int64_t>;
    std::vector<Pair*> order;
    std::unordered_set<base::Uuid> listed;
    for (auto& slice : slices) {
        for (auto& pair : slice) {
            if (listed.insert(pair.first.id).second)
                order.push_back(&pair);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Pair* a, const Pair* b) { return newerInLibrary(a->first, b->first); });
    std::pair<std::vector<LocalProject>, std::vector<std::int64_t>> result;
    result.first.reserve(order.size());
    result.second.reserve(order.size());
    for (Pair* pair : order) {
        result.first.push_back(std::move(pair->first));
        result.second.push_back(pair->second);
    }
    return result;
}

} // namespace

struct MediaLibrary::ReadAhead {
    const LibraryDisk* disk;
    std::string owner;
    async::DetachedOutcome<OwnerRead> read;
};

std::shared_ptr<MediaLibrary::ReadAhead> MediaLibrary::beginReadAhead(std::shared_ptr<LibraryDisk> disk,
                                                                     std::filesystem::path root) {
    std::optional<std::string> owner = disk->likelyOwner();
    if (!owner || !isValidOwnerIdentifier(*owner))
        return nullptr;
    const LibraryDisk* identity = disk.get();
    // On a thread of its own: begun at start, its hops would otherwise wait for the window's thread, which is
    // busy showing the window.
    auto read = async::driveDetached([disk = std::move(disk), root = std::move(root), owner = *owner] {
        return readOwner(disk, root, owner);
    });
    return std::make_shared<ReadAhead>(ReadAhead{identity, std::move(*owner), std::move(read)});
}

void MediaLibrary::adoptReadAhead(std::shared_ptr<ReadAhead> ahead) {
    if (!readAhead_ && !owner_ && ahead && ahead->disk == disk_.get())
        readAhead_ = std::move(ahead);
}

// Holds nothing of the library, so a read ahead that nobody takes may outlive it.
QCoro::Task<MediaLibrary::OwnerRead> MediaLibrary::readOwner(std::shared_ptr<LibraryDisk> disk,
                                                             std::filesystem::path root, std::string owner) {
    OwnerRead read;
    LibraryDiskLoad diskLoad;
    try {
        diskLoad = co_await disk->load(owner);
    } catch (...) {
        read.readError = std::current_exception();
        co_return read;
    }
    read.failureCode = std::move(diskLoad.failureCode);

    // Decoded off the main thread, in slices decoded side by side; the records keep the rows' order.
    auto rows = std::make_shared<const std::vector<LibraryDiskRow>>(std::move(diskLoad.rows));
    const std::size_t count = rows->size();
    const std::size_t slices = std::clamp<std::size_t>(count / minimumRowsPerSlice, 1, maximumDecodeSlices);
    std::vector<QCoro::Task<Pairs>> decoding;
    decoding.reserve(slices);
    for (std::size_t slice = 0; slice < slices; ++slice) {
        auto decode = [rows, first = slice * count / slices, last = (slice + 1) * count / slices, owner, root] {
            Pairs pairs;
            pairs.reserve(last - first);
            const std::string ownerFolder = resolved(root / owner);
            for (std::size_t i = first; i < last; ++i) {
                if (auto pair = recordFromRow((*rows)[i], owner, root, &ownerFolder))
                    pairs.push_back(std::move(*pair));
            }
            return pairs;
        };
        decoding.push_back(async::onPool(std::move(decode)));
    }
    // Every slice is awaited, also after a failure, so none is left running.
    std::vector<Pairs> decoded;
    decoded.reserve(slices);
    std::exception_ptr decodeError;
    for (auto& slice : decoding) {
        try {
            decoded.push_back(co_await std::move(slice));
            read.decoded += decoded.back().size();
        } catch (...) {
            if (!decodeError)
                decodeError = std::current_exception();
        }
    }
    if (decodeError)
        std::rethrow_exception(decodeError);
    // Put in order off the main thread too: the records are large, and moving them is most of the work.
    // (The slices go through a shared pointer: GCC 12 destroys a lambda's moved-in capture twice when the
    // lambda is made inside the co_await expression.)
    auto slicesRead = std::make_shared<std::vector<Pairs>>(std::move(decoded));
    auto order = [slicesRead] { return newestFirst(*slicesRead); };
    auto ordered = co_await async::onPool(std::move(order));
    read.records = std::move(ordered.first);
    read.versions = std::move(ordered.second);
    read.rows = count;
    co_return read;
}

QCoro::Task<void> MediaLibrary::load(std::optional<std::string> owner) {
    // 1. Reset everything of the previous context.
    auto closing = resetContext(owner);
    const base::Uuid token = contextID_;

    // 2. Close the old stores one after another; a failed close changes nothing.
    const QPointer<MediaLibrary> self(this);
    for (std::size_t i = 0; i < closing.size(); ++i) {
        try {
            co_await closing[i]->close();
        } catch (...) {
        }
        if (!self)
            throw base::Cancelled();
    }
    closing.clear();

    // 3. Nobody signed in, or a newer load took over.
    if (!owner || contextID_ != token)
        co_return;

    // 4. The owner names a folder: check it before any path is built from it.
    if (!isValidOwnerIdentifier(*owner)) {
        owner_.reset();
        setError(accountChanged().userMessage());
        co_return;
    }

    // 5-6. Read the owner's folders and decode their records, or take what was read ahead for this owner.
    OwnerRead read;
    if (readAhead_ && readAhead_->owner == *owner) {
        const std::shared_ptr<ReadAhead> ahead = std::move(readAhead_);
        read = co_await ahead->read.take();
    } else {
        readAhead_.reset();
        read = co_await readOwner(disk_, root_, *owner);
    }
    if (!self)
        throw base::Cancelled();
    if (read.readError) {
        const auto error = read.readError;
        if (owner_ == owner && contextID_ == token) {
            catalog_->setLoadState(LoadState::failed);
            setError(describe(error));
            LUMORA_FAILURE(DiagnosticCategory::storage, "library.load_failed", error, "Kivo/MediaLibrary");
        }
        co_return;
    }

    // 7. Only the newest load of the same owner applies its results.
    if (!owner_ || *owner_ != *owner || contextID_ != token)
        co_return;

    // 8. Problems of the read.
    if (read.failureCode == "unsupported_format")
        setError(localized("Update the app to open this project."));
    else if (read.failureCode || read.decoded < read.rows)
        setError(api::KivoFailure("storage_failed", 0).userMessage());

    // 9-10. Merge (a record published meanwhile, an import, or being deleted wins over the loaded copy),
    // newest first, and show it.
    mergeLoaded(std::move(read.records), std::move(read.versions));
}

} // namespace kivo::library
