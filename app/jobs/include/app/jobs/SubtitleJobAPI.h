#pragma once

// The cloud calls of a subtitle job: their paths, bodies and answers. Every call but the presigned part
// upload and the result download (ResultDownload.h) goes through the API client with the project's owner
// as the expected account. Request bodies are plain JSON objects with the keys listed here, not the sorted
// typed encoder.

#include <app/api/KivoAPI.h>
#include <app/api/SubtitleJob.h>
#include <base/Uuid.h>

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::jobs {

// What a job creation sends, read from the project record and its prepared audio.
struct JobCreation {
    base::Uuid idempotencyKey; // the record's jobRequestID
    base::Uuid clientProjectID;
    std::string sourceLanguage;
    std::optional<std::string> targetLanguage; // none: transcription only, sent as null
    std::int64_t estimatedDurationMs = 0;
    std::int64_t audioBytes = 0;
    std::string audioSha256;
};

class SubtitleJobAPI {
public:
    explicit SubtitleJobAPI(std::shared_ptr<api::KivoAPI> client);

    // "kivo/subtitle-jobs/<id>": the id is one percent-encoded segment.
    static api::ApiPath jobPath(const std::string& jobID);

    // --- bodies, exactly as sent
    static api::Json creationBody(const JobCreation& creation);
    static api::Json partURLsBody(std::int64_t generation, const std::vector<std::int64_t>& partNumbers);
    static api::Json completionBody(std::int64_t generation, const std::vector<api::UploadedPart>& parts,
                                    const std::optional<std::string>& audioSha256);
    static api::Json retryBody(const base::Uuid& retryRequestID);

    // --- the calls (owner: the account the answer must belong to)
    QCoro::Task<api::SubtitleJob> create(JobCreation creation, std::string owner) const;
    QCoro::Task<api::UploadStatus> receivedParts(std::string jobID, std::string owner) const;
    QCoro::Task<api::SignedParts> partURLs(std::string jobID, std::string owner, std::int64_t generation,
                                          std::vector<std::int64_t> partNumbers) const;
    QCoro::Task<api::SubtitleJob> completeUpload(std::string jobID, std::string owner, std::int64_t generation,
                                                 std::vector<api::UploadedPart> parts,
                                                 std::optional<std::string> audioSha256) const;
    QCoro::Task<api::SubtitleJob> status(std::string jobID, std::string owner) const;
    QCoro::Task<api::SubtitleJob> retry(std::string jobID, std::string owner, base::Uuid retryRequestID) const;
    QCoro::Task<api::SubtitleJob> cancel(std::string jobID, std::string owner) const;
    QCoro::Task<api::Artifacts> artifacts(std::string jobID, std::string owner) const;
    QCoro::Task<void> deleteJob(std::string jobID, std::string account) const;

    // A presigned part URL may be used: its scheme as sent is exactly "https" (plain http only between
    // loopback hosts, as the API client's URL policy allows for a test's fake cloud).
    bool isUploadURLAllowed(const api::ServiceURL& url) const;

    const std::shared_ptr<api::KivoAPI>& client() const { return client_; }

private:
    QUrl apiBase() const;

    std::shared_ptr<api::KivoAPI> client_;
};

} // namespace kivo::jobs
