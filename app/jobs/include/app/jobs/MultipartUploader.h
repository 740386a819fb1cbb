#pragma once

// The process's one uploader of job audio: passes that send a project's missing parts (at most two in
// flight per project) through the background transfer session, and the handling of those transfers'
// progress and completions, possibly in a later process. It never completes or restarts an upload: after
// a saved part it calls `changed` (unless the parts left are all still on their way), and the job
// controller decides. Main thread only, except the progress throttle.

#include "app/jobs/MultipartProgress.h"
#include "app/jobs/SubtitleJobAPI.h"
#include "app/jobs/TransferSession.h"
#include "app/jobs/UploadTaskIdentity.h"

#include <app/async/Clock.h>
#include <app/async/TaskHandle.h>
#include <app/library/LocalProject.h>
#include <app/library/MediaLibrary.h>
#include <base/Uuid.h>

#include <QObject>
#include <QPointer>

#include <sys/stat.h>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kivo::jobs {

class MultipartUploader : public QObject, public TransferSession::Delegate {
    Q_OBJECT

public:
    struct Parts {
        std::shared_ptr<SubtitleJobAPI> api;
        // The transfer session's configuration; its identifier is the uploader's fixed one in the app.
        TransferSession::Configuration session;
        // The progress throttle's time source; null: the real clock. (The transfers' timeouts follow the
        // session configuration's own clock.)
        async::Clock* clock = nullptr;
    };

    // The application's uploader over the shared API client and the session
    // "com.halvorine.kivomacos.multipart.v1" with 2 connections per host; made on first use (GUI thread).
    static MultipartUploader& shared();

    explicit MultipartUploader(Parts parts, QObject* parent = nullptr);
    ~MultipartUploader() override;

    // The transfer session, opened on first use (re-sending what an earlier process left unfinished).
    TransferSession& session();

    // One pass for the project: learns what the server holds, picks at most two missing parts, gets their
    // URLs, writes their part files and starts their PUTs. Fails with KivoFailure "account_changed",
    // "upload_expired" or "invalid_media", a request's error or a file error; ends quietly when another
    // pass runs, the upload is no longer current, two parts are in flight or nothing is missing. `received`:
    // the server's list when the caller has just asked for it, so a pass asks only once.
    QCoro::Task<void> start(library::LocalProject project, std::optional<api::UploadStatus> received = std::nullopt);

    // Stops every transfer of the project (of every job and generation); transfers without a readable
    // identity are left alone. Returns at once.
    void cancel(const base::Uuid& projectID);

    static std::optional<UploadTaskIdentity> identity(const TransferTask& task);
    // The task's part when it is a running transfer of this project, owner, job and generation.
    static std::optional<std::int64_t> livePart(const TransferTask& task, const library::LocalProject& project,
                                                const std::string& jobID, std::int64_t generation);

    // Copies `length` bytes at `offset` of the audio file into the part file, 1 MiB at a time, on a worker;
    // the part file appears whole or not at all. Returns the SHA-256 (hex) of the bytes written, taken in
    // the same pass. Fails with KivoFailure "invalid_media" when the range is empty, else with the file error.
    static QCoro::Task<std::string> writePartFile(std::filesystem::path audio, std::int64_t offset, std::int64_t length,
                                           std::filesystem::path partFile);
    // True when the part file holds exactly that range of the audio file (read on a worker).
    static QCoro::Task<bool> partFileMatches(std::filesystem::path audio, std::int64_t offset, std::int64_t length,
                                            std::filesystem::path partFile);

    // The record already holds exactly these parts (in any order): adopting them would write nothing new.
    static bool holdsParts(const library::LocalProject& record, const std::vector<api::UploadedPart>& parts);
    // What the record holds once it adopts the server's list: that list, and each part the record saved after
    // a PUT of this process that the list lacks because it was read before the part arrived. Such a part
    // is never sent or saved again, so dropping it would leave the upload waiting for it.
    std::vector<api::UploadedPart> adoptedParts(const library::LocalProject& record,
                                                std::vector<api::UploadedPart> serverParts) const;

    // The library's current record of the project belongs to the signed-in owner, is uploading, and has
    // this job and upload generation.
    bool isCurrent(const base::Uuid& projectID, const std::string& jobID, std::int64_t generation) const;
    // Recomputes the project's upload fraction and hands it to the library.
    void publishProgress(const base::Uuid& projectID);

    // --- Transfer callbacks
    void didSendBodyData(TransferTask& task, std::int64_t totalBytesSent,
                         std::int64_t totalBytesExpectedToSend) override;
    void didComplete(TransferTask& task, std::exception_ptr error) override;
    // A part left by an earlier process: a fresh URL for it while its upload is still current.
    QCoro::Task<std::optional<session::HttpRequest>> renewRequest(const TransferTask& task) override;

    // --- State (main thread)
    UploadProgressThrottle progressThrottle;
    QPointer<library::MediaLibrary> library;
    std::unordered_set<base::Uuid> pumping;
    std::unordered_map<UploadTaskIdentity, std::int64_t> sentBytes;
    std::unordered_map<base::Uuid, std::int64_t> audioSizes;
    // Parts whose PUT succeeded in this process: a pass never sends them again, even while the server's
    // list it was given was read before they arrived.
    std::unordered_set<UploadTaskIdentity> delivered;
    // Called after a part's ETag was saved (see wantsDecision); the job controller's handler.
    std::function<QCoro::Task<void>(base::Uuid projectID)> changed;

    // Whether a decision now would act: every part is saved (the upload completes), or fewer than two parts
    // are running and one is neither saved nor on its way (a pass sends it). Otherwise the completions of
    // the parts on their way bring the decisions that have something to do.
    bool hasRoomForDecision(const base::Uuid& projectID) const;

    // The text of an interrupted upload without a transport error.
    static QString interruptedText();

    const std::shared_ptr<SubtitleJobAPI>& api() const { return parts_.api; }

signals:
    // A transfer's outcome has been applied (tests wait for it).
    void outcomeApplied(base::Uuid projectID);

private:
    // What identifies a file's content on disk without reading it: a replaced or rewritten file differs.
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct CutPart {
        std::string checksum;
        std::optional<FileStamp> stamp;
    };
    // The part file of the next part a pass will send, cut while the parts before it are on their way, so
    // that pass does not wait for the disk.
    struct AheadCut {
        base::Uuid project;
        std::string job;
        std::int64_t generation = 0;
        std::int64_t part = 0;
        async::TaskHandle<CutPart> task;
    };

    QCoro::Task<void> pass(library::LocalProject project, std::optional<api::UploadStatus> known);
    // Starts cutting the lowest part that is neither received, on its way nor sent by this pass, unless a
    // cut of the project runs or its part file exists.
    void cutAhead(const library::LocalProject& project, const std::string& jobID, const api::UploadDescriptor& plan,
                  const std::filesystem::path& audio, std::int64_t audioSize, const std::set<std::int64_t>& settled);
    // The cut made ahead for this part file of this upload, taken out of the list; none otherwise.
    std::shared_ptr<AheadCut> takeAheadCut(const std::filesystem::path& partFile, const base::Uuid& projectID,
                                           const std::string& jobID, std::int64_t generation, std::int64_t part);
    // writePartFile(), with the stamp of the file it wrote.
    static QCoro::Task<CutPart> writePart(std::filesystem::path audio, std::int64_t offset, std::int64_t length,
                                          std::filesystem::path partFile);
    static std::optional<FileStamp> fileStamp(const std::filesystem::path& path);
    static FileStamp stampOf(const struct stat& info);
    void sendPart(const library::LocalProject& project, const std::string& jobID, std::int64_t generation,
                  std::int64_t part, const api::ServiceURL& url, const std::filesystem::path& partFile,
                  std::string checksum);
    static session::HttpRequest partRequest(const api::ServiceURL& url);
    static QCoro::Task<void> applyOutcome(QPointer<MultipartUploader> self, UploadTaskIdentity identity,
                                          bool received, std::string etag, std::int64_t bytes,
                                          std::optional<QString> failure);
    void saveFailed(std::exception_ptr error);
    // Whether a saved part should bring the controller's next decision: every part is saved (the upload
    // completes), or a part is neither saved nor on its way (a pass has it to send). While the only parts
    // left are still on their way, their own completions bring it, and asking the server now would not.
    bool wantsDecision(const base::Uuid& projectID) const;
    // wantsDecision(), or with `roomNeeded` hasRoomForDecision().
    bool decisionNeeded(const base::Uuid& projectID, bool roomNeeded) const;

    Parts parts_;
    std::unique_ptr<TransferSession> session_;
    // By part file path.
    std::unordered_map<std::string, std::shared_ptr<AheadCut>> aheadCuts_;
};

} // namespace kivo::jobs
