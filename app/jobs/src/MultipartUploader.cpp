/*
 * Uploads a project's audio as numbered parts, up to two at once, and picks up again from the
 * session's transfers, the server's list and the saved record. A pass chooses the lowest missing
 * parts, has URLs signed, cuts or reuses a part file for each, starts the transfers and cuts one
 * more file ahead. Each completion is then applied to the record, which either gains the part or
 * becomes interrupted, and the `changed` handler may be asked for the next step. Account, job and
 * generation can change during a wait, so the coroutines check them again before they act.
 */
#include "app/jobs/MultipartUploader.h"

#include <app/api/KivoConfiguration.h>
#include <app/api/KivoFailure.h>
#include <app/async/Hops.h>
#include <app/session/HttpError.h>
#include <base/Cancellation.h>
#include <base/Digest.h>
#include <base/SafeFile.h>
#include <diagnostics/Diagnostics.h>

#include <QCoreApplication>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

namespace kivo::jobs {

using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;
using library::LocalProject;

namespace {

// The working buffer for copying and comparing is 1 MiB, so memory use does not grow with the part
// size.
constexpr std::int64_t chunkBytes = 1 << 20;

// What a user sees for an error: a service failure's message, the fixed text of a transport or file
// error (never a URL or a path).
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const session::HttpError& transport) {
        return QCoreApplication::translate("MultipartUploader", transport.what());
    } catch (...) {
        return MultipartUploader::interruptedText();
    }
}

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
std::int64_t readAt(int fd, char* buffer, std::int64_t length, std::int64_t offset,
                    const std::filesystem::path& path) {
    std::int64_t done = 0;
    while (done < length) {
        // pread may return less than asked before the end of the file, so the loop continues until
        // the length is reached or a read gives zero. A read interrupted by a signal is simply
        // repeated. The explicit offset leaves the descriptor's own position out of it.
        const ssize_t got = ::pread(fd, buffer + done, static_cast<std::size_t>(length - done), offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw base::FileError("file_unreadable", errno, path);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Matches on the project alone, so transfers of earlier jobs and generations are cancelled too. It
// holds a guarded pointer because nobody waits for it and the uploader may be gone when the
// listing arrives.
QCoro::Task<void> cancelListed(QPointer<MultipartUploader> self, base::Uuid projectID) {
    if (!self)
        co_return;
    auto listing = self->session().allTasks();
    std::vector<std::shared_ptr<TransferTask>> tasks = co_await std::move(listing);
    if (!self)
        co_return;
    for (const auto& task : tasks) {
        const auto identity = MultipartUploader::identity(*task);
        if (identity && identity->project == projectID)
            self->session().cancel(task);
    }
}

} // namespace

MultipartUploader& MultipartUploader::shared() {
    // Built on the first call and owned by the application object, which therefore has to exist by
    // then; otherwise the uploader would have no parent.
    static MultipartUploader* instance = [] {
        Parts parts;
        parts.api = std::make_shared<SubtitleJobAPI>(api::KivoAPI::shared());
        parts.session = TransferSession::background(QString::fromLatin1(api::KivoConfiguration::uploadSessionIdentifier), 2);
        return new MultipartUploader(std::move(parts), QCoreApplication::instance());
    }();
    return *instance;
}

// The clock is read from `parts` before `parts` is moved from. Members are initialised in the
// order of their declaration, so progressThrottle has to stay declared ahead of parts_.
MultipartUploader::MultipartUploader(Parts parts, QObject* parent)
    : QObject(parent), progressThrottle(parts.clock ? *parts.clock : async::Clock::steady()), parts_(std::move(parts)) {}

MultipartUploader::~MultipartUploader() = default;

TransferSession& MultipartUploader::session() {
    // Created on first use. decisionNeeded() looks at the pointer directly, so that a mere
    // question does not open a session.
    if (!session_)
        session_ = std::make_unique<TransferSession>(parts_.session, this);
    return *session_;
}

QString MultipartUploader::interruptedText() {
    return QCoreApplication::translate("MultipartUploader", "Upload interrupted. Tap to resume.");
}

// A transfer without a readable description yields none, and the callers skip it.
std::optional<UploadTaskIdentity> MultipartUploader::identity(const TransferTask& task) {
    if (task.taskDescription.isEmpty())
        return std::nullopt;
    return UploadTaskIdentity::fromDescription(task.taskDescription.toStdString());
}

std::optional<std::int64_t> MultipartUploader::livePart(const TransferTask& task, const LocalProject& project,
                                                        const std::string& jobID, std::int64_t generation) {
    // Any state but these two counts as still on its way. The identity must then match in project,
    // owner, job and generation: a transfer of part 1 from generation 2 does not hold back part 1
    // of generation 3.
    if (task.state == TransferTask::State::canceling || task.state == TransferTask::State::completed)
        return std::nullopt;
    const auto found = identity(task);
    if (!found || found->project != project.id || found->owner != project.owner || found->job != jobID ||
        found->generation != generation)
        return std::nullopt;
    return found->part;
}

bool MultipartUploader::isCurrent(const base::Uuid& projectID, const std::string& jobID,
                                  std::int64_t generation) const {
    // The gate for passes, renewals and progress: the signed-in owner must own the record, and the
    // record must still be uploading this job and generation. A change of phase is thus enough to
    // stop a running pass at its next check. The answer holds only until the next wait.
    const library::MediaLibrary* lib = library.data();
    if (!lib)
        return false;
    const LocalProject* record = lib->project(projectID);
    return record && lib->owner() && *lib->owner() == record->owner && record->phase == "uploading" &&
           record->job && record->job->id == jobID && record->job->upload &&
           record->job->upload->generation == generation;
}

// --- A pass

QCoro::Task<void> MultipartUploader::start(LocalProject project, std::optional<api::UploadStatus> received) {
    // Copied first, because the project is moved into the pass below and the id is still needed
    // for the clean-up.
    const base::Uuid id = project.id;
    // One pass per project at a time. A second call returns at once, without an error and without
    // being queued, so a normal return does not mean that anything was sent.
    if (!pumping.insert(id).second)
        co_return;
    QPointer<MultipartUploader> self(this);
    std::exception_ptr error;
    try {
        auto running = pass(std::move(project), std::move(received));
        co_await std::move(running);
    } catch (...) {
        // Kept until the project has left `pumping`; rethrowing here would skip that and block
        // each later pass of the project.
        error = std::current_exception();
    }
    if (self)
        self->pumping.erase(id);
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> MultipartUploader::pass(LocalProject project, std::optional<api::UploadStatus> known) {
    QPointer<MultipartUploader> self(this);
    QPointer<library::MediaLibrary> lib = library;
    // A mismatch on entry is an error the caller gets to see. The same mismatch found later, after
    // a wait, ends the pass quietly, because the upload has simply been overtaken.
    if (!lib || !lib->owner() || *lib->owner() != project.owner || !project.job || !project.job->upload ||
        !isCurrent(project.id, project.job->id, project.job->upload->generation))
        throw api::KivoFailure("account_changed", 0);
    const std::string jobID = project.job->id;
    const std::string owner = project.owner;
    const api::UploadDescriptor plan = *project.job->upload;
    const base::Uuid id = project.id;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = parts_.api;

    // A caller that already holds the server's answer passes it in and saves this request.
    if (!known) {
        auto asking = jobAPI->receivedParts(jobID, owner);
        known = co_await std::move(asking);
    }
    const api::UploadStatus status = *known;
    // Part numbers mean something only within one generation, so a list from another one must not
    // be adopted.
    if (status.generation != plan.generation)
        throw api::KivoFailure("upload_expired", 0);
    if (!self || !self->isCurrent(id, jobID, plan.generation))
        co_return;

    const std::vector<api::UploadedPart> serverParts = status.parts;
    // A durable write only when the record does not already say the same: each one waits for the disk.
    const LocalProject* held = lib->project(id);
    if (!held || (held->phase == "uploading" && !holdsParts(*held, adoptedParts(*held, serverParts)))) {
        // The phase is tested again inside the update, since the record may have moved on by the
        // time the change is applied. The parts are merged against the record as it is then, not
        // against the copy this pass started with.
        auto adopting = lib->update(id, [self, serverParts](LocalProject& record) {
            if (record.phase == "uploading")
                record.uploadedParts = self ? self->adoptedParts(record, serverParts) : serverParts;
        });
        co_await std::move(adopting);
        if (!self || !lib)
            co_return;
    }

    const std::filesystem::path audio = lib->audioURL(project);
    std::error_code sizeError;
    const auto audioSize = std::filesystem::file_size(audio, sizeError);
    if (sizeError)
        throw base::FileError("file_unreadable", sizeError.value(), {});
    // Remembered for publishProgress(), which otherwise has to ask the file system. Each pass that
    // gets this far refreshes it.
    self->audioSizes[id] = static_cast<std::int64_t>(audioSize);

    auto listing = self->session().allTasks();
    const std::vector<std::shared_ptr<TransferTask>> tasks = co_await std::move(listing);
    if (!self || !self->isCurrent(id, jobID, plan.generation))
        co_return;

    std::set<std::int64_t> inFlight;
    for (const auto& task : tasks) {
        const auto taskIdentity = identity(*task);
        // Restores the byte counts of transfers this object has not yet heard from, such as those
        // started by an earlier process. Counts from other jobs or generations may get in here;
        // publishProgress() filters them out.
        if (taskIdentity && taskIdentity->project == id)
            self->sentBytes[*taskIdentity] = task->countOfBytesSent;
        if (const auto part = livePart(*task, project, jobID, plan.generation))
            inFlight.insert(*part);
    }
    self->publishProgress(id);

    std::set<std::int64_t> received;
    for (const auto& part : serverParts)
        received.insert(part.partNumber);
    // A part can have been stored while the server's list, fetched earlier, does not show it yet.
    // Without these entries it would be sent a second time.
    for (const auto& done : self->delivered) {
        if (done.project == id && done.owner == owner && done.job == jobID && done.generation == plan.generation)
            received.insert(done.part);
    }
    std::vector<std::int64_t> missing;
    // Parts are numbered from 1, and a count of zero or less is treated as one part.
    for (std::int64_t n = 1; n <= std::max<std::int64_t>(plan.partCount, 1); ++n) {
        if (!inFlight.contains(n) && !received.contains(n))
            missing.push_back(n);
    }
    // Also guards the unsigned subtraction below, which would wrap with more than two transfers.
    // With five parts, part 1 received and part 2 in flight, 3, 4 and 5 are missing, one slot is
    // free, and part 3 is chosen.
    if (inFlight.size() >= 2 || missing.empty())
        co_return;
    const std::size_t wanted = std::min<std::size_t>(missing.size(), 2 - inFlight.size());
    const std::vector<std::int64_t> chosen(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(wanted));

    auto signing = jobAPI->partURLs(jobID, owner, plan.generation, chosen);
    const api::SignedParts signedParts = co_await std::move(signing);

    std::set<std::int64_t> sent;
    for (const auto& signedPart : signedParts.parts) {
        // Checked for each part, because the previous round may have waited for a file to be cut
        // while the job was cancelled or replaced.
        if (!self || !self->isCurrent(id, jobID, plan.generation))
            co_return;
        // A part that was not asked for may already be in flight or received, so such an answer
        // ends the pass.
        if (std::find(chosen.begin(), chosen.end(), signedPart.partNumber) == chosen.end())
            throw api::KivoFailure("upload_expired", 0);
        // Tested before the part file is prepared, so that no audio is sent to an address the API
        // does not accept.
        if (!jobAPI->isUploadURLAllowed(signedPart.url))
            throw api::KivoFailure("upload_expired", 0);
        const std::int64_t number = signedPart.partNumber;
        const std::filesystem::path partFile =
            lib->projectDirectory(project) / partFileName(plan.generation, number);
        // With parts of 100 bytes, part 3 starts at byte 200.
        const std::int64_t offset = (number - 1) * plan.partSize;
        std::optional<std::string> checksum;
        // Cut by an earlier pass of this upload: used as it was written, unless the file changed since.
        if (const std::shared_ptr<AheadCut> ahead = self->takeAheadCut(partFile, id, jobID, plan.generation, number)) {
            try {
                // Waits for a cut that is still running rather than starting a second writer for
                // the same file.
                auto waiting = ahead->task.value();
                const CutPart cut = co_await std::move(waiting);
                // Comparing stamps stands in for reading the file again: the digest taken while
                // writing is used if the name still leads to that file.
                if (fileStamp(partFile) == cut.stamp)
                    checksum = cut.checksum;
            } catch (...) {
                // Cut again below, where a failure fails the pass.
            }
            if (!self || !self->isCurrent(id, jobID, plan.generation))
                co_return;
        }
        if (!checksum) {
            // A file under this name may be another job's (generations restart for every job): it is sent
            // only when it holds exactly this range of the current audio.
            bool reuse = false;
            std::error_code existsError;
            // Looks at the name itself and not at a link's target, so even a dangling link counts
            // as present and goes through the comparison.
            if (std::filesystem::exists(std::filesystem::symlink_status(partFile, existsError))) {
                auto comparing = partFileMatches(audio, offset, plan.partSize, partFile);
                reuse = co_await std::move(comparing);
            }
            if (reuse) {
                // The file already holds the right bytes but no digest of it is at hand, so it is
                // computed on the pool, away from the event loop.
                auto digest = [partFile] { return base::sha256FileHex(partFile); };
                auto hashing = async::onPool(std::move(digest), base::CancellationToken(), nullptr);
                checksum = co_await std::move(hashing);
            } else {
                auto writing = writePartFile(audio, offset, plan.partSize, partFile);
                checksum = co_await std::move(writing);
            }
        }
        if (!self || !self->isCurrent(id, jobID, plan.generation))
            co_return;
        // Each branch above has set the checksum or thrown, so it can be dereferenced here.
        self->sendPart(project, jobID, plan.generation, number, signedPart.url, partFile, std::move(*checksum));
        sent.insert(number);
    }
    if (self && self->isCurrent(id, jobID, plan.generation)) {
        // Received, in flight and just sent together are the parts that need no new file. The
        // first number outside this set is the one a later pass will want.
        std::set<std::int64_t> settled = received;
        settled.insert(inFlight.begin(), inFlight.end());
        settled.insert(sent.begin(), sent.end());
        self->cutAhead(project, jobID, plan, audio, static_cast<std::int64_t>(audioSize), settled);
    }
}

// Prepares the file of the next part while the current transfers run, so that the pass sending it
// need not wait for the copy. It is only a head start: if nothing is cut here, the pass cuts the
// file itself.
void MultipartUploader::cutAhead(const LocalProject& project, const std::string& jobID, const api::UploadDescriptor& plan,
                                 const std::filesystem::path& audio, std::int64_t audioSize,
                                 const std::set<std::int64_t>& settled) {
    const base::Uuid id = project.id;
    // One at a time for a project; one of another job or generation is of no use any more.
    bool running = false;
    std::erase_if(aheadCuts_, [&](const auto& entry) {
        const AheadCut& cut = *entry.second;
        if (cut.project != id)
            return false;
        if (cut.job != jobID || cut.generation != plan.generation)
            return true;
        running = true;
        return false;
    });
    if (running || !library || plan.partSize <= 0)
        return;
    // Zero stands for "no part left", since real numbers start at 1.
    std::int64_t next = 0;
    for (std::int64_t n = 1; n <= std::max<std::int64_t>(plan.partCount, 1); ++n) {
        if (!settled.contains(n)) {
            next = n;
            break;
        }
    }
    const std::int64_t offset = (next - 1) * plan.partSize;
    // The plan may count more parts than the audio fills. With 250 bytes in parts of 100, part 3
    // starts at 200 and is cut, while part 4 would start at 300 and is not.
    if (next == 0 || offset >= audioSize)
        return;
    const std::filesystem::path partFile = library->projectDirectory(project) / partFileName(plan.generation, next);
    std::error_code existsError;
    if (std::filesystem::exists(std::filesystem::symlink_status(partFile, existsError)))
        return; // the pass that sends it checks what it holds
    auto cut = std::make_shared<AheadCut>();
    cut->project = id;
    cut->job = jobID;
    cut->generation = plan.generation;
    cut->part = next;
    const std::int64_t length = plan.partSize;
    // The work outlives this call, so the lambda holds copies of the paths and numbers and no
    // pointer to the uploader.
    cut->task = async::TaskHandle<CutPart>::start(
        [audio, offset, length, partFile]() { return writePart(audio, offset, length, partFile); });
    // Stored under the path of the part file, which is what takeAheadCut() looks up.
    aheadCuts_.insert_or_assign(partFile.string(), std::move(cut));
}

std::shared_ptr<MultipartUploader::AheadCut> MultipartUploader::takeAheadCut(const std::filesystem::path& partFile,
                                                                             const base::Uuid& projectID,
                                                                             const std::string& jobID,
                                                                             std::int64_t generation, std::int64_t part) {
    const auto found = aheadCuts_.find(partFile.string());
    if (found == aheadCuts_.end())
        return nullptr;
    // Taken out before the erase, which invalidates the iterator. The entry leaves the map even if
    // it turns out not to fit, so a cut is handed out at most once.
    std::shared_ptr<AheadCut> cut = std::move(found->second);
    aheadCuts_.erase(found);
    // The file name carries generation and part but not the job, so a cut for another job can sit
    // under the same path.
    if (cut->project != projectID || cut->job != jobID || cut->generation != generation || cut->part != part)
        return nullptr;
    return cut;
}

std::optional<MultipartUploader::FileStamp> MultipartUploader::fileStamp(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow links, so a link under the name, like anything else that is not a
    // regular file, has no stamp.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return stampOf(info);
}

MultipartUploader::FileStamp MultipartUploader::stampOf(const struct stat& info) {
    // Device and inode tell whether it is the same file; size and modification time, down to the
    // nanosecond, show a later write to it.
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

session::HttpRequest MultipartUploader::partRequest(const api::ServiceURL& url) {
    // Strict parsing refuses a malformed URL instead of repairing it, which could alter the text
    // that was signed.
    session::HttpRequest request(QUrl(QString::fromStdString(url.text), QUrl::StrictMode), "PUT");
    // The URL carries its own authorization: no token or client headers go to the storage.
    request.setHeader("Content-Type", "application/octet-stream");
    request.timeout = std::chrono::seconds(60);
    return request;
}

void MultipartUploader::sendPart(const LocalProject& project, const std::string& jobID, std::int64_t generation,
                                 std::int64_t part, const api::ServiceURL& url, const std::filesystem::path& partFile,
                                 std::string checksum) {
    auto task = session().uploadTask(partRequest(url), partFile);
    const UploadTaskIdentity identity{project.owner, project.id, jobID, generation, part,
                                      partFile.filename().string()};
    // Must be set before the transfer is resumed: progress, completion and renewal find their part
    // through this text alone.
    task->taskDescription = QString::fromStdString(identity.description());
    task->bodySha256 = std::move(checksum);
    LUMORA_RECORD(DiagnosticLevel::debug, DiagnosticCategory::upload, "part.started", "Kivo/MultipartUploader",
                  {"project", project.id}, {"part", part});
    session().resume(task);
}

QCoro::Task<std::string> MultipartUploader::writePartFile(std::filesystem::path audio, std::int64_t offset,
                                                          std::int64_t length, std::filesystem::path partFile) {
    // The stamp is dropped, because the caller sends the file straight away and needs just the
    // digest.
    auto writing = writePart(std::move(audio), offset, length, std::move(partFile));
    const CutPart cut = co_await std::move(writing);
    co_return cut.checksum;
}

QCoro::Task<MultipartUploader::CutPart> MultipartUploader::writePart(std::filesystem::path audio, std::int64_t offset,
                                                                     std::int64_t length, std::filesystem::path partFile) {
    auto work = [audio, offset, length, partFile]() {
        base::UniqueFd source = base::openReadNoFollow(audio);
        base::SafeFileWriter target(partFile);
        base::Digest digest(base::Digest::Algorithm::sha256);
        // At least one byte, so that a length of zero does not produce an empty buffer; at most 1
        // MiB, whatever the part size.
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(chunkBytes, std::max<std::int64_t>(length, 1))));
        std::int64_t copied = 0;
        while (copied < length) {
            const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), length - copied);
            // Writing and hashing share one read of the audio, so the digest describes the very
            // bytes that went into the file. A part of 2.5 MiB takes rounds of 1, 1 and 0.5 MiB.
            const std::int64_t got = readAt(source.get(), buffer.data(), want, offset + copied, audio);
            if (got == 0)
                break;
            target.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            digest.update(buffer.data(), static_cast<std::size_t>(got));
            copied += got;
            // A short read means the audio ended inside this part, which is normal for the last
            // one: with 250 bytes in parts of 100, part 3 holds 50.
            if (got < want)
                break;
        }
        // Nothing at this offset means the plan and the audio do not fit together; an empty part
        // is not produced.
        if (copied == 0)
            throw api::KivoFailure("invalid_media", 0);
        // Taken from the file written, before it has its name: what is found under the name later is
        // known to be these bytes only while it is still this file.
        std::optional<FileStamp> stamp;
        struct stat info {};
        if (::fstat(target.fd(), &info) == 0)
            stamp = stampOf(info);
        // Not synced: a part file is a copy of the audio that lives until its part is saved, and every later
        // use checks its bytes (against the audio, or the journal's digest), so a crash can cost a rewrite
        // but never a wrong part; syncing would write the whole audio to the disk once more per upload.
        target.commitUnsynced(true);
        return CutPart{digest.finalHex(), stamp};
    };
    const base::CancellationToken none;
    auto writing = async::onPool(std::move(work), none, nullptr);
    co_return co_await std::move(writing);
}

// Compares the lists regardless of their order, on sorted copies, so that a server listing the
// same parts in another order does not cost a write to the disk. A differing tag or size does
// count as a change.
bool MultipartUploader::holdsParts(const LocalProject& record, const std::vector<api::UploadedPart>& parts) {
    if (record.uploadedParts.size() != parts.size())
        return false;
    const auto byNumber = [](const api::UploadedPart& a, const api::UploadedPart& b) { return a.partNumber < b.partNumber; };
    std::vector<api::UploadedPart> held = record.uploadedParts;
    std::vector<api::UploadedPart> given = parts;
    std::sort(held.begin(), held.end(), byNumber);
    std::sort(given.begin(), given.end(), byNumber);
    return std::equal(held.begin(), held.end(), given.begin(), given.end(),
                      [](const api::UploadedPart& a, const api::UploadedPart& b) {
                          return a.partNumber == b.partNumber && a.etag == b.etag && a.size == b.size;
                      });
}

std::vector<api::UploadedPart> MultipartUploader::adoptedParts(const LocalProject& record,
                                                               std::vector<api::UploadedPart> serverParts) const {
    // Without a job and its upload there is nothing to match delivered parts against, so the
    // server's list stands as it is.
    if (!record.job || !record.job->upload)
        return serverParts;
    const std::string& jobID = record.job->id;
    const std::int64_t generation = record.job->upload->generation;
    const auto deliveredHere = [&](std::int64_t part) {
        return std::any_of(delivered.begin(), delivered.end(), [&](const UploadTaskIdentity& done) {
            return done.project == record.id && done.owner == record.owner && done.job == jobID &&
                   done.generation == generation && done.part == part;
        });
    };
    // The server's list decides, except for saved parts that were delivered here and are not
    // listed yet. With 1, 2 and 3 saved, 1 listed and 2 delivered here, the result is 1 and 2;
    // part 3 is dropped and will be sent again.
    for (const auto& part : record.uploadedParts) {
        const bool listed = std::any_of(serverParts.begin(), serverParts.end(), [&part](const api::UploadedPart& given) {
            return given.partNumber == part.partNumber;
        });
        if (!listed && deliveredHere(part.partNumber))
            serverParts.push_back(part);
    }
    return serverParts;
}

QCoro::Task<bool> MultipartUploader::partFileMatches(std::filesystem::path audio, std::int64_t offset,
                                                     std::int64_t length, std::filesystem::path partFile) {
    auto work = [audio, offset, length, partFile]() -> bool {
        try {
            base::UniqueFd source = base::openReadNoFollow(audio);
            base::UniqueFd part = base::openReadNoFollow(partFile);
            std::vector<char> a(static_cast<std::size_t>(chunkBytes));
            std::vector<char> b(static_cast<std::size_t>(chunkBytes));
            std::int64_t position = 0;
            for (;;) {
                // Becomes zero once the whole range has matched, which leads to one last round
                // that reads a single byte of the part file. For a range of 100 bytes, a part file
                // of 100 gives zero there and matches, while one of 101 gives one byte and does
                // not.
                const std::int64_t want = std::min<std::int64_t>(chunkBytes, std::max<std::int64_t>(length - position, 0));
                const std::int64_t fromAudio = want > 0 ? readAt(source.get(), a.data(), want, offset + position, audio) : 0;
                // One byte more than the range may hold shows a part file that is too long.
                const std::int64_t fromPart = readAt(part.get(), b.data(), want > 0 ? want : 1, position, partFile);
                // The counts are compared first, so that the byte comparison stays within what
                // both reads have filled.
                if (fromAudio != fromPart || !std::equal(a.begin(), a.begin() + fromAudio, b.begin()))
                    return false;
                // An empty range is no match even for an empty file; the caller then goes on to
                // writePart(), which reports it.
                if (fromAudio == 0)
                    return position > 0;
                position += fromAudio;
                // The audio ended inside the range, so the part file has to end at the same
                // position.
                if (fromAudio < want) {
                    char extra;
                    return readAt(part.get(), &extra, 1, position, partFile) == 0;
                }
            }
        } catch (const std::exception&) {
            // A file that cannot be opened or read counts as different, so the pass writes it anew
            // instead of failing.
            return false;
        }
    };
    const base::CancellationToken none;
    auto comparing = async::onPool(std::move(work), none, nullptr);
    co_return co_await std::move(comparing);
}

QCoro::Task<std::optional<session::HttpRequest>> MultipartUploader::renewRequest(const TransferTask& task) {
    const auto found = identity(task);
    // isCurrent() comes first because it fails without a library, which makes the access after it
    // valid. The owner check adds that the transfer itself belongs to the signed-in account.
    if (!found || !isCurrent(found->project, found->job, found->generation) || library->owner() != found->owner)
        co_return std::nullopt; // not wanted now; a later pass sends what is still missing
    // Copied before the first wait, so that nothing below depends on the caller's task reference.
    const UploadTaskIdentity part = *found;
    QPointer<MultipartUploader> self(this);
    const std::shared_ptr<SubtitleJobAPI> jobAPI = parts_.api;
    // Asks for this one part again under its own generation. An answer without an acceptable URL
    // for it is an error, unlike an upload that is no longer current, which gives none.
    auto signing = jobAPI->partURLs(part.job, part.owner, part.generation, {part.part});
    const api::SignedParts signedParts = co_await std::move(signing);
    if (!self || !self->isCurrent(part.project, part.job, part.generation))
        co_return std::nullopt;
    for (const auto& signedPart : signedParts.parts) {
        if (signedPart.partNumber == part.part && jobAPI->isUploadURLAllowed(signedPart.url))
            co_return partRequest(signedPart.url);
    }
    throw api::KivoFailure("upload_expired", 0);
}

// --- Cancel

void MultipartUploader::cancel(const base::Uuid& projectID) {
    // The project's memory is cleared at once, while its transfers are cancelled once the session
    // has listed them. With `delivered` emptied, a later pass relies on the server's list and the
    // transfers it finds.
    std::erase_if(aheadCuts_, [&projectID](const auto& entry) { return entry.second->project == projectID; });
    std::erase_if(sentBytes, [&projectID](const auto& entry) { return entry.first.project == projectID; });
    std::erase_if(delivered, [&projectID](const UploadTaskIdentity& done) { return done.project == projectID; });
    audioSizes.erase(projectID);
    // Not awaited: a QCoro task starts running immediately and continues by itself.
    cancelListed(QPointer<MultipartUploader>(this), projectID);
}

// --- Progress

void MultipartUploader::publishProgress(const base::Uuid& projectID) {
    library::MediaLibrary* lib = library.data();
    if (!lib)
        return;
    const LocalProject* record = lib->project(projectID);
    if (!record || !record->job || !record->job->upload || record->phase != "uploading")
        return;
    // Normally filled by a pass. After a restart, a surviving transfer can report before the first
    // pass, and the size is then read from the file; if that fails, no progress is shown.
    auto size = audioSizes.find(projectID);
    if (size == audioSizes.end()) {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(lib->audioURL(*record), error);
        if (error)
            return;
        size = audioSizes.emplace(projectID, static_cast<std::int64_t>(bytes)).first;
    }
    if (size->second <= 0)
        return;
    std::map<std::int64_t, std::int64_t> inFlight;
    // Keeps just the counts of the record's current owner, job and generation, since the map may
    // still hold those of an earlier upload.
    for (const auto& [identity, bytes] : sentBytes) {
        if (identity.project == projectID && identity.owner == record->owner && identity.job == record->job->id &&
            identity.generation == record->job->upload->generation)
            inFlight[identity.part] = bytes;
    }
    // A saved part overrides its in-flight count, so a part being sent again does not lower the
    // total.
    const double value =
        MultipartProgress::fraction(size->second, record->job->upload->partSize, record->uploadedParts, inFlight);
    lib->reportProgress(projectID, "uploading", value);
}

void MultipartUploader::didSendBodyData(TransferTask& task, std::int64_t totalBytesSent,
                                        std::int64_t totalBytesExpectedToSend) {
    const auto found = identity(task);
    if (!found)
        return;
    // The throttle comes before the look at the record, which spares that work for refused
    // callbacks. The count stays a little behind in between, but the callback that reaches the
    // expected size is admitted.
    if (!progressThrottle.admit(task.taskIdentifier, totalBytesSent, totalBytesExpectedToSend))
        return;
    if (!isCurrent(found->project, found->job, found->generation) || !library || library->owner() != found->owner)
        return;
    sentBytes[*found] = totalBytesSent;
    publishProgress(found->project);
}

// --- Completions

void MultipartUploader::didComplete(TransferTask& task, std::exception_ptr error) {
    // Done before the early returns, so that cancelled and unidentified transfers do not leave an
    // entry behind.
    progressThrottle.forget(task.taskIdentifier);
    const auto found = identity(task);
    if (!found)
        return;
    if (base::isCancellation(error))
        return; // a cancelled transfer leaves no trace
    const int status = task.response ? task.response->status : 0;
    const std::int64_t bytes = task.countOfBytesSent;
    const bool ok = status >= 200 && status <= 299;
    if (error) {
        LUMORA_FAILURE(DiagnosticCategory::upload, "part.failed", error, "Kivo/MultipartUploader",
                       {"project", found->project}, {"part", found->part}, {"status", status}, {"bytes", bytes});
    } else {
        LUMORA_RECORD(ok ? DiagnosticLevel::info : DiagnosticLevel::error, DiagnosticCategory::upload,
                      "part.finished", "Kivo/MultipartUploader", {"project", found->project}, {"part", found->part},
                      {"status", status}, {"bytes", bytes});
    }
    // Set only by a 2xx answer without a transport error, and from here on its presence alone
    // decides between success and failure. The tag is needed because it is saved with the part.
    std::optional<QByteArray> etag;
    if (!error && ok && task.response)
        etag = task.response->header("ETag");
    // Entered now, although the record is saved on a later turn: a pass or decision in between
    // must not take the part for missing.
    if (etag)
        delivered.insert(*found);
    std::optional<QString> failure;
    if (!etag)
        failure = error ? describe(error) : interruptedText();
    // Not awaited, and given copies rather than the task, because this callback returns before the
    // outcome is applied.
    applyOutcome(QPointer<MultipartUploader>(this), *found, etag.has_value(),
                 etag ? etag->toStdString() : std::string(), bytes, std::move(failure));
}

QCoro::Task<void> MultipartUploader::applyOutcome(QPointer<MultipartUploader> self, UploadTaskIdentity identity,
                                                  bool received, std::string etag, std::int64_t bytes,
                                                  std::optional<QString> failure) {
    // The callback returns first; the outcome is applied on a later turn of the event loop.
    const base::CancellationToken none;
    co_await async::yield(none);
    if (!self)
        co_return;
    QPointer<library::MediaLibrary> lib = self->library;
    const base::Uuid projectID = identity.project;
    // Each way out that finds the uploader alive ends with this signal, including stale outcomes
    // and failed saves, so it means "dealt with" and not "saved".
    const auto finished = [&self, projectID] {
        if (self)
            emit self->outcomeApplied(projectID);
    };
    const LocalProject* record = lib ? lib->project(projectID) : nullptr;
    // An outcome of another account, job or generation, or one that arrives after the upload left
    // its phase, must not touch the record.
    if (!lib || !lib->owner() || *lib->owner() != identity.owner || !record || !record->job ||
        record->job->id != identity.job || !record->job->upload ||
        record->job->upload->generation != identity.generation || record->phase != "uploading") {
        finished();
        co_return;
    }
    // Worked out while the record pointer is fresh; the pointer is not used again after the waits
    // below.
    const std::filesystem::path partFile =
        lib->projectDirectory(*record) / partFileName(identity.generation, identity.part);

    if (received) {
        const UploadTaskIdentity id = identity;
        const std::string tag = etag;
        try {
            // Tests job, generation and phase once more, because the record can change before the
            // update is applied.
            auto saving = lib->update(projectID, [id, tag, bytes](LocalProject& current) {
                if (current.phase != "uploading" || !current.job || current.job->id != id.job ||
                    !current.job->upload || current.job->upload->generation != id.generation)
                    return;
                // Removes an earlier entry for the part first, so that a part sent twice is listed
                // once, with its newest tag.
                std::erase_if(current.uploadedParts,
                              [&id](const api::UploadedPart& part) { return part.partNumber == id.part; });
                current.uploadedParts.push_back(api::UploadedPart{id.part, tag, bytes});
            });
            co_await std::move(saving);
        } catch (...) {
            // The part file stays in place, since it is removed only after the record holds the
            // part.
            if (self)
                self->saveFailed(std::current_exception());
            finished();
            co_return;
        }
        if (!self)
            co_return;
        // Dropped only after the save, when the saved part has taken over its bytes; doing it
        // earlier would make the progress jump back.
        self->sentBytes.erase(identity);
        self->publishProgress(projectID);
        // A later pass may have sent the part again before this success reached the server's list; its
        // transfer still reads the file.
        if (!self->session().isSending(partFile)) {
            std::error_code ignored;
            std::filesystem::remove(partFile, ignored);
        }
        // The handler is asked only when there is something to do: a part to send, or none left to
        // wait for. It is copied out first, because the uploader may be destroyed while it runs.
        if (self->changed && self->wantsDecision(projectID)) {
            auto handler = self->changed;
            auto notifying = handler(projectID);
            co_await std::move(notifying);
        }
        finished();
        co_return;
    }

    // The part file is kept here, so that a resumed upload can compare and reuse it.
    self->sentBytes.erase(identity);
    const std::string jobID = identity.job;
    const std::string text = failure.value_or(interruptedText()).toStdString();
    try {
        auto interrupting = lib->update(projectID, [jobID, text](LocalProject& current) {
            // The first failure moves the record out of "uploading"; a second part failing
            // afterwards finds another phase and leaves the first message standing. The new phase
            // also fails isCurrent(), which stops a pass still running.
            if (current.phase != "uploading" || !current.job || current.job->id != jobID)
                return;
            current.phase = "upload_interrupted";
            current.failure = text;
        });
        co_await std::move(interrupting);
    } catch (...) {
        if (self)
            self->saveFailed(std::current_exception());
    }
    finished();
}

// Asks whether there is a next step at all, however many transfers are running.
bool MultipartUploader::wantsDecision(const base::Uuid& projectID) const { return decisionNeeded(projectID, false); }

// Asks the same, but a part waiting to be sent counts only while fewer than two transfers run.
bool MultipartUploader::hasRoomForDecision(const base::Uuid& projectID) const { return decisionNeeded(projectID, true); }

bool MultipartUploader::decisionNeeded(const base::Uuid& projectID, bool roomNeeded) const {
    const LocalProject* record = library ? library->project(projectID) : nullptr;
    // Without a record or an upload there is nothing to wait for, so the decision is left to the
    // caller.
    if (!record || !record->job || !record->job->upload)
        return true;
    const std::string& jobID = record->job->id;
    const std::int64_t generation = record->job->upload->generation;
    std::set<std::int64_t> saved;
    for (const auto& part : record->uploadedParts)
        saved.insert(part.partNumber);
    // On its way: a running transfer, or a part whose PUT succeeded and whose own save is still to come.
    std::set<std::int64_t> running;
    if (session_) {
        for (const auto& task : session_->tasks()) {
            if (const auto part = livePart(*task, *record, jobID, generation))
                running.insert(*part);
        }
    }
    // Delivered parts count as coming but not as running, because their connection is free again.
    std::set<std::int64_t> coming = running;
    for (const auto& done : delivered) {
        if (done.project == projectID && done.owner == record->owner && done.job == jobID &&
            done.generation == generation)
            coming.insert(done.part);
    }
    bool waiting = false;
    // Stops at the lowest part that is neither saved nor coming. Of three parts with 1 saved and 2
    // running, part 3 gives true, with one slot free; with 2 and 3 both running the result is
    // false.
    for (std::int64_t n = 1; n <= std::max<std::int64_t>(record->job->upload->partCount, 1); ++n) {
        if (saved.contains(n))
            continue;
        if (!coming.contains(n))
            return !roomNeeded || running.size() < 2; // the next pass has a part to send, given a free connection
        waiting = true;
    }
    // With each part saved nothing is waiting, and the result is true: the upload is ready for its
    // next step.
    return !waiting;
}

void MultipartUploader::saveFailed(std::exception_ptr error) {
    LUMORA_FAILURE(DiagnosticCategory::upload, "part.save_failed", error, "Kivo/MultipartUploader");
    // Shown as an error of the library, since the record itself could not be written.
    if (library)
        library->setError(describe(error));
}

} // namespace kivo::jobs
