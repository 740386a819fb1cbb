/*
 * Brings video files into the library, either one given by the caller or all waiting items of an
 * inbox folder. An import copies the file into a new folder under the owner's directory, probes
 * the copy, fills a project record from it and has the library create the store. Copying and
 * probing run on workers, and after each the code checks that the library still exists with the
 * same owner and context. Until the project is published, a failure removes the folder again. The
 * inbox pass handles its files one after another and deletes each one that was imported.
 */
#include "app/library/VideoImport.h"

#include "MediaLibrarySupport.h"

#include "app/library/ImportCopy.h"
#include "app/library/MediaLibrary.h"
#include "app/library/OwnerIdentifier.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "base/SafeFile.h"

#include "media/input/AudioExtractor.h"

#include <diagnostics/Diagnostics.h>

#include <QStandardPaths>
#include <QStorageInfo>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include <sys/stat.h>

namespace kivo::library {

namespace fs = std::filesystem;
using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;

// One shared instance, handed out by reference, so replacing a member affects later imports. The
// capacity function is called on a worker, so a replacement must be in place before an import
// starts.
ImportServices& importServices() {
    static ImportServices services{
        [](const fs::path& folder) -> std::optional<std::int64_t> {
            const QStorageInfo volume(QString::fromStdString(folder.string()));
            // No value means the free space is unknown, and copyStep then skips its check.
            if (!volume.isValid() || !volume.isReady())
                return std::nullopt;
            return volume.bytesAvailable();
        },
        [] { return std::string("en"); },
    };
    return services;
}

namespace {

// Must remain free beyond the file itself: a 10 MiB video needs more than 11 MiB available.
constexpr std::int64_t spaceMargin = 1024 * 1024;

// A failed removal is ignored so that it does not hide the error that led to it.
void removeFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The copy step, on a worker: the folder, the free-space check, the copy with its fingerprint. Any failure
// removes the folder it made.
std::string copyStep(const fs::path& source, const fs::path& folder, const fs::path& destination,
                     const base::CancellationToken& cancellation, SourceLinks links) {
    // Stands outside the try block: if the folder cannot be made, no removal is attempted.
    base::createDirectories(folder, 0700);
    try {
        struct stat info {};
        // A source that cannot be examined counts as size 0 here; the copy below then meets the
        // problem itself.
        const std::int64_t size = ::stat(source.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
        if (const auto capacity = importServices().availableCapacity(folder); capacity && size + spaceMargin >= *capacity)
            throw OutOfSpaceError();
        return copyIntoFile(source, destination, {}, cancellation, async::Clock::steady(), links);
    } catch (...) {
        removeFolder(folder);
        throw;
    }
}

// Blocks until the extractor has answered, so it belongs on a worker.
media::MediaInfo probe(const fs::path& video, const base::CancellationToken& cancellation) {
    media::AudioExtractor extractor(media::AudioFormat::pcm16kMono);
    return extractor.getMediaInfo(media::MediaURL(video), cancellation).get();
}

// "Clip.MP4" gives "mp4"; "clip" and "clip." both give "mov".
std::string lowerExtension(const fs::path& source) {
    std::string extension = source.extension().string();
    if (!extension.empty())
        extension.erase(0, 1); // the dot
    if (extension.empty())
        return "mov";
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Rounds to the nearest millisecond: 12.3456 seconds become 12346.
std::int64_t roundedMilliseconds(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

QCoro::Task<base::Uuid> importFile(MediaLibrary& library, fs::path source, std::optional<base::Uuid> sharedImportID,
                                   base::CancellationToken cancellation, SourceLinks links) {
    // 1. Owner.
    const std::optional<std::string> owner = library.owner();
    if (!owner || !isValidOwnerIdentifier(*owner))
        throw api::KivoFailure("sign_in_required", 0);
    // 2. An inbox item imported before.
    if (sharedImportID) {
        // Answers with the existing project, so an inbox item that is still there after its import
        // is not copied a second time.
        for (const LocalProject& existing : library.projects())
            if (existing.sharedImportID == sharedImportID)
                co_return existing.id;
    }
    // 3. Preparation.
    const base::Uuid context = library.contextID();
    const base::Uuid id = base::Uuid::random();
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::storage, "import.started", "Kivo/MediaLibrary",
                  {"project", diagnostics::DiagnosticValue::id(id)});
    const std::string videoFilename = "original." + lowerExtension(source);
    const fs::path folder = library.root() / *owner / id.toString();
    const fs::path destination = folder / videoFilename;
    // Becomes null if the library is destroyed during an await. The plain reference may be used
    // only after stillCurrent has returned true with no suspension since.
    const QPointer<MediaLibrary> guard(&library);
    const auto stillCurrent = [&] {
        return guard && guard->owner() == owner && guard->contextID() == context;
    };

    // 4. The copy, on a worker. It watches the import's cancellation chunk by chunk; the await itself waits
    // for the step to end, so its clean-up is done when this resumes.
    auto copy = [source, folder, destination, cancellation, links] {
        return copyStep(source, folder, destination, cancellation, links);
    };
    const std::string fingerprint = co_await async::onPool(std::move(copy));

    // 5.
    if (!stillCurrent()) {
        removeFolder(folder);
        throw api::KivoFailure("account_changed", 0);
    }

    // Rethrows the stored exception just to reach its type for the log. Anything not derived from
    // std::exception goes unlogged, and nothing leaves this function.
    const auto failed = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            LUMORA_FAILURE(DiagnosticCategory::storage, "import.failed", e, "Kivo/MediaLibrary",
                           {"project", diagnostics::DiagnosticValue::id(id)});
        } catch (...) {
        }
    };

    LocalProject record;
    try {
        cancellation.throwIfCancelled();
        // 6. The probe, on a worker.
        auto describe = [destination, cancellation] { return probe(destination, cancellation); };
        const media::MediaInfo info = co_await async::onPool(std::move(describe));
        // 7.
        cancellation.throwIfCancelled();
        // The duration must be tested for finiteness separately, because NaN would pass the
        // comparison with 0.
        if (!info.videoInfo || !std::isfinite(info.duration) || info.duration <= 0)
            throw api::KivoFailure("invalid_media", 0);
        // The probe suspended, so the account is checked again before the library is used.
        if (!stillCurrent())
            throw api::KivoFailure("account_changed", 0);
        // 8.
        record = LocalProject::initial(importServices().targetLanguage());
        record.id = id;
        record.owner = *owner;
        record.name = source.stem().string();
        record.videoFilename = videoFilename;
        record.fingerprint = fingerprint;
        record.sharedImportID = sharedImportID;
        record.durationMs = roundedMilliseconds(info.duration);
        // A video without sound has no audio stream to select, and its subtitle document counts as
        // created from the start.
        if (info.audioInfo)
            record.audioStreamIndex = info.audioInfo->streamIndex;
        else
            record.subtitleDocumentCreated = true;
        // 9.
        cancellation.throwIfCancelled();
        co_await library.createStore(record);
    } catch (...) {
        // Kept in a variable so that the original error can be thrown again after logging and
        // clean-up.
        const std::exception_ptr error = std::current_exception();
        failed(error);
        // A project the store creation published stays, with its folder: only its later steps failed.
        if (guard && guard->project(id))
            co_return id;
        removeFolder(folder);
        std::rethrow_exception(error);
    }
    // 11.
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::storage, "import.completed", "Kivo/MediaLibrary",
                  {"project", diagnostics::DiagnosticValue::id(id)},
                  {"duration_ms", diagnostics::DiagnosticValue::number(record.durationMs)});
    co_return id;
}

} // namespace

// Follows a link given as the source, unlike the inbox pass, which refuses links.
QCoro::Task<base::Uuid> importVideo(MediaLibrary& library, fs::path source, std::optional<base::Uuid> sharedImportID,
                                    base::CancellationToken cancellation) {
    co_return co_await importFile(library, std::move(source), sharedImportID, std::move(cancellation),
                                  SourceLinks::follow);
}

fs::path defaultInboxFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(data.toStdString()) / "Kivo" / "Inbox";
}

QCoro::Task<void> importInbox(MediaLibrary& library, fs::path inbox) {
    // The flag keeps a second pass from starting while one runs. Nothing suspends between this
    // test and setting the flag, so two calls on the library's thread cannot both get through.
    if (library.importingInbox() || !library.owner())
        co_return;
    // The folder is listed completely before the first import, because the loop below deletes
    // files from it. Items that arrive later wait for the next pass.
    std::vector<fs::path> files;
    {
        std::error_code error;
        fs::directory_iterator it(inbox, error);
        if (error)
            co_return; // no inbox (nothing on this system writes one yet), or an unreadable one
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                co_return;
            files.push_back(it->path());
        }
    }
    const std::string owner = *library.owner();
    const QPointer<MediaLibrary> guard(&library);
    library.setImportingInbox(true);
    const auto report = [&](const std::exception& error) {
        LUMORA_FAILURE(DiagnosticCategory::storage, "library.operation_failed", error, "Kivo/MediaLibrary");
        if (guard)
            guard->setError(storageMessage(error));
    };
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        // Skipped and left in place.
        if (name.ends_with(".partial"))
            continue;
        // Leaves the loop rather than the function, so that the flag is still reset below.
        if (!guard || guard->owner() != owner)
            break;
        // The filename without extension is the import ID. It lets importFile recognise the item
        // if an earlier pass imported it but could not delete it.
        const auto item = base::Uuid::parse(file.stem().string());
        if (!item)
            continue;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue; // only regular files: never a link or a folder that someone placed here
        try {
            // Links are refused again during the copy, since the entry can be swapped after the
            // lstat check.
            co_await importFile(*guard, file, *item, {}, SourceLinks::refuse);
        } catch (const std::exception& error) {
            // The file stays in the inbox for another pass, and the remaining files still get
            // their turn.
            report(error);
            continue;
        }
        std::error_code removal;
        // A file that is already gone gives false without an error code, and that is not reported.
        if (!fs::remove(file, removal) && removal)
            report(base::FileError("remove_failed", removal.value(), file));
    }
    if (guard)
        guard->setImportingInbox(false);
}

} // namespace kivo::library
