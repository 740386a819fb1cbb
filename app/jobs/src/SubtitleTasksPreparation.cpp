/*
 * Turns a project's video into a fingerprinted audio file and a job on the server. prepare is the
 * outer frame: it holds the screen awake, runs prepareSteps and sorts what that throws into
 * cancellation or failure. prepareSteps records its progress in the library between steps, and
 * createJob sends the request built from that record. The operations entry supplies the
 * cancellation token and must exist before prepare starts if the work is to be stoppable.
 */
#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoFailure.h>
#include <app/api/ScreenAwake.h>
#include <app/async/Hops.h>
#include <app/library/ImportCopy.h>
#include <base/SafeFile.h>
#include <media/export/MediaOperations.h>

#include <QCoreApplication>

#include <filesystem>
#include <system_error>

// The preparation and creation: the project's audio encoded and fingerprinted, then its job created.

namespace kivo::jobs {

QCoro::Task<void> SubtitleTasks::prepare(base::Uuid id) {
    const base::Uuid awake = api::ScreenAwake::begin();
    QPointer<SubtitleTasks> self(this);
    QPointer<library::MediaLibrary> library(&library_);
    base::CancellationToken token;
    if (const auto entry = operations.find(id); entry != operations.end())
        token = entry->second.token();
    // Kept outside the try block, since co_await is not allowed in a catch handler and the
    // reactions below need it.
    std::exception_ptr error;
    try {
        auto preparing = prepareSteps(id, token);
        co_await std::move(preparing);
    } catch (...) {
        error = std::current_exception();
    }
    // With the controller gone neither branch runs; only the screen hold is released.
    if (error && self && isCancellation(error)) {
        // C: a record without a job that no cancellation holds becomes "cancelled".
        if (library) {
            const Mutation change = markPreparationCancelled;
            auto marking = library->update(id, change);
            try {
                co_await std::move(marking);
            } catch (...) {
            }
        }
    } else if (error && self) {
        auto failing = self->fail(id, error);
        co_await std::move(failing);
    }
    // The entry goes last, so the operation stays listed while its cancellation or failure is
    // being written.
    if (self)
        self->operations.erase(id);
    api::ScreenAwake::end(awake);
}

QCoro::Task<void> SubtitleTasks::prepareSteps(base::Uuid id, base::CancellationToken token) {
    QPointer<SubtitleTasks> self(this);
    // A destroyed controller is reported as a cancellation, which leaves prepareSteps before it
    // touches a member again.
    const auto stillHere = [&self] {
        if (!self)
            throw base::Cancelled();
    };
    token.throwIfCancelled();
    if (!library_.project(id))
        co_return;
    const Mutation preparing = markPreparing;
    auto marking = library_.update(id, preparing);
    co_await std::move(marking);
    stillHere();
    token.throwIfCancelled();

    const LocalProject* record = library_.project(id);
    if (!record)
        throw base::Cancelled();
    const std::filesystem::path audio = library_.audioURL(*record);
    const std::filesystem::path video = library_.videoURL(*record);
    const std::optional<int> stream =
        record->audioStreamIndex ? std::optional<int>(static_cast<int>(*record->audioStreamIndex)) : std::nullopt;
    std::error_code missing;
    // Existing audio is not encoded again. An error during the check reads as missing and leads to
    // encoding.
    if (!std::filesystem::exists(audio, missing)) {
        // Progress arrives on the encoder's threads; it reaches the library on this thread, and only while
        // the controller exists.
        const media::ProgressHandler progress = [self, id](double fraction) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, id, fraction] {
                    if (self)
                        self->library_.reportProgress(id, "preparing", fraction);
                },
                Qt::QueuedConnection);
        };
        // Captures copies, not the record, because the work runs on another thread while the
        // library may change.
        auto encode = [video, audio, stream, progress](const base::CancellationToken& stop) {
            media::MediaOperations::oggOpus(video, audio, stream, progress, stop);
        };
        auto encoding = async::onPool(std::move(encode), token);
        co_await std::move(encoding);
        stillHere();
    }
    token.throwIfCancelled();

    auto hash = [audio] { return library::fileSHA256(audio); };
    auto hashing = async::onPool(std::move(hash), token);
    const std::string digest = co_await std::move(hashing);
    stillHere();
    // createJob throws invalid_media without this digest, so it is stored before the request is
    // prepared.
    const Mutation fingerprint = [digest](LocalProject& current) { recordAudioFingerprint(current, digest); };
    auto storingHash = library_.update(id, fingerprint);
    co_await std::move(storingHash);
    stillHere();

    token.throwIfCancelled();
    // The order is pending mark, request, stored job. A stop between the last two leaves the mark
    // behind as the sign that a job may exist on the server.
    const Mutation pending = markCreationPending;
    auto markingPending = library_.update(id, pending);
    co_await std::move(markingPending);
    stillHere();
    record = library_.project(id);
    if (!record)
        throw base::Cancelled();
    // Not bound to the token: a creation under way is not abandoned, its job is stored for the cancel.
    const LocalProject snapshot = *record;
    auto creating = createJob(snapshot);
    const api::SubtitleJob job = co_await std::move(creating);
    stillHere();
    const Mutation created = [job](LocalProject& current) { applyCreatedJob(current, job); };
    auto storingJob = library_.update(id, created);
    co_await std::move(storingJob);
    stillHere();
    events::created(id, job);
    // Comes after the job is stored and announced: a cancellation now prevents the upload but does
    // not lose the job.
    token.throwIfCancelled();
    if (job.upload) {
        auto advancing = advance(id);
        co_await std::move(advancing);
    }
}

// Takes all its values from the record, including the idempotency key and the owner, so calling it
// again with an unchanged record repeats the same request.
QCoro::Task<api::SubtitleJob> SubtitleTasks::createJob(LocalProject record) {
    if (!record.audioSha256)
        throw api::KivoFailure("invalid_media", 0);
    const std::filesystem::path audio = library_.audioURL(record);
    std::error_code sizeError;
    // The overload with an error code lets the failure be thrown as a FileError that carries the
    // system's number and the path.
    const auto size = std::filesystem::file_size(audio, sizeError);
    if (sizeError)
        throw base::FileError("file_read_unknown", sizeError.value(), audio);
    JobCreation creation;
    creation.idempotencyKey = record.jobRequestID;
    creation.clientProjectID = record.id;
    creation.sourceLanguage = record.sourceLanguage;
    creation.targetLanguage = record.effectiveTargetLanguage();
    creation.estimatedDurationMs = record.durationMs;
    creation.audioBytes = static_cast<std::int64_t>(size);
    creation.audioSha256 = *record.audioSha256;
    // Keeps the API object alive during the request, independently of the controller.
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto creating = jobAPI->create(creation, record.owner);
    api::SubtitleJob job = co_await std::move(creating);
    co_return job;
}

} // namespace kivo::jobs
