/*
 * Turns each subtitle job operation into one authenticated request through the shared KivoAPI
 * client. A method builds its options with call, adds a JSON body where needed, extends the path
 * from jobPath, and awaits the decoded answer. No job state is kept here, so the caller supplies
 * the job id, owner, generation and idempotency keys every time. Failures reach the caller through
 * the awaited task.
 */
#include "app/jobs/SubtitleJobAPI.h"

#include <app/api/KivoCoding.h>
#include <app/api/KivoFailure.h>
#include <app/api/ServiceURLPolicy.h>



namespace kivo::jobs {

using api::Json;

namespace {

// Shared by all the requests below, so none goes out without authentication and the account it is
// meant for. Leaving out the body means the request has none, which differs from sending an empty
// JSON object.
api::KivoAPI::RequestOptions call(QByteArray method, std::string owner, std::optional<Json> body = std::nullopt) {
    api::KivoAPI::RequestOptions options;
    options.method = std::move(method);
    options.body = std::move(body);
    options.authenticated = true;
    options.expectedAccount = std::move(owner);
    return options;
}

} // namespace

// The tasks reach the client through this object and hold no reference of their own, so this
// object or another owner must keep the client alive until they finish.
SubtitleJobAPI::SubtitleJobAPI(std::shared_ptr<api::KivoAPI> client) : client_(std::move(client)) {}

// Root of the paths for a single job: status and deleteJob use it as it is, the others append a
// suffix such as "retry" or "upload/parts".
api::ApiPath SubtitleJobAPI::jobPath(const std::string& jobID) {
    return api::ApiPath("kivo/subtitle-jobs") / std::string_view(jobID);
}

Json SubtitleJobAPI::creationBody(const JobCreation& creation) {
    Json body = Json::object();
    body["idempotency_key"] = creation.idempotencyKey.toString();
    body["client_project_id"] = creation.clientProjectID.toString();
    body["source_language"] = creation.sourceLanguage;
    // A missing target language is sent as an explicit null, so the key is present in both cases.
    body["target_language"] = creation.targetLanguage ? Json(*creation.targetLanguage) : Json(nullptr);
    body["estimated_duration_ms"] = creation.estimatedDurationMs;
    body["audio_bytes"] = creation.audioBytes;
    body["audio_sha256"] = creation.audioSha256;
    // A fixed name, so the name of the user's own file is not sent.
    body["filename"] = "audio.ogg";
    return body;
}

// The part numbers go out as given, without sorting, removing duplicates or checking ranges.
Json SubtitleJobAPI::partURLsBody(std::int64_t generation, const std::vector<std::int64_t>& partNumbers) {
    Json body = Json::object();
    body["generation"] = generation;
    body["part_numbers"] = partNumbers;
    return body;
}

Json SubtitleJobAPI::completionBody(std::int64_t generation, const std::vector<api::UploadedPart>& parts,
                                    const std::optional<std::string>& audioSha256) {
    // Starts as an array so that an upload without parts still sends a list, not null.
    Json list = Json::array();
    for (const auto& part : parts)
        list.push_back(Json{{"part_number", part.partNumber}, {"etag", part.etag}});
    Json body = Json::object();
    body["generation"] = generation;
    body["parts"] = std::move(list);
    // The field is sent even when the caller has no digest, unlike in create, which refuses to
    // start without one.
    body["audio_sha256"] = audioSha256.value_or(std::string());
    return body;
}

// The key comes from the caller, so repeating the same retry can carry the same key.
// markRetryRequested stores such a key in the record, and applyRetryResponse clears it once an
// answer is accepted.
Json SubtitleJobAPI::retryBody(const base::Uuid& retryRequestID) {
    return Json{{"idempotency_key", retryRequestID.toString()}};
}

QCoro::Task<api::SubtitleJob> SubtitleJobAPI::create(JobCreation creation, std::string owner) const {
    // Fails before any request is made. As this is a coroutine, the exception surfaces when the
    // task is awaited, not at the call.
    if (creation.audioSha256.empty())
        throw api::KivoFailure("invalid_media", 0);
    auto options = call("POST", std::move(owner), creationBody(creation));
    api::ApiPath path("kivo/subtitle-jobs");
    co_return co_await client_->request<api::SubtitleJob>(std::move(path), std::move(options));
}

QCoro::Task<api::UploadStatus> SubtitleJobAPI::receivedParts(std::string jobID, std::string owner) const {
    auto options = call("GET", std::move(owner));
    auto path = jobPath(jobID) / "upload";
    co_return co_await client_->request<api::UploadStatus>(std::move(path), std::move(options));
}

QCoro::Task<api::SignedParts> SubtitleJobAPI::partURLs(std::string jobID, std::string owner, std::int64_t generation,
                                                      std::vector<std::int64_t> partNumbers) const {
    auto options = call("POST", std::move(owner), partURLsBody(generation, partNumbers));
    auto path = jobPath(jobID) / "upload/parts";
    co_return co_await client_->request<api::SignedParts>(std::move(path), std::move(options));
}

QCoro::Task<api::SubtitleJob> SubtitleJobAPI::completeUpload(std::string jobID, std::string owner,
                                                             std::int64_t generation,
                                                             std::vector<api::UploadedPart> parts,
                                                             std::optional<std::string> audioSha256) const {
    auto options = call("POST", std::move(owner), completionBody(generation, parts, audioSha256));
    auto path = jobPath(jobID) / "upload/complete";
    co_return co_await client_->request<api::SubtitleJob>(std::move(path), std::move(options));
}

QCoro::Task<api::SubtitleJob> SubtitleJobAPI::status(std::string jobID, std::string owner) const {
    auto options = call("GET", std::move(owner));
    auto path = jobPath(jobID);
    co_return co_await client_->request<api::SubtitleJob>(std::move(path), std::move(options));
}

QCoro::Task<api::SubtitleJob> SubtitleJobAPI::retry(std::string jobID, std::string owner,
                                                    base::Uuid retryRequestID) const {
    auto options = call("POST", std::move(owner), retryBody(retryRequestID));
    auto path = jobPath(jobID) / "retry";
    co_return co_await client_->request<api::SubtitleJob>(std::move(path), std::move(options));
}

QCoro::Task<api::SubtitleJob> SubtitleJobAPI::cancel(std::string jobID, std::string owner) const {
    // Unlike the GET and DELETE calls, this one passes a body, an empty object.
    auto options = call("POST", std::move(owner), Json::object());
    auto path = jobPath(jobID) / "cancel";
    co_return co_await client_->request<api::SubtitleJob>(std::move(path), std::move(options));
}

// The returned list is what subtitleArtifact searches for the file to download.
QCoro::Task<api::Artifacts> SubtitleJobAPI::artifacts(std::string jobID, std::string owner) const {
    auto options = call("GET", std::move(owner));
    auto path = jobPath(jobID) / "artifacts";
    co_return co_await client_->request<api::Artifacts>(std::move(path), std::move(options));
}

QCoro::Task<void> SubtitleJobAPI::deleteJob(std::string jobID, std::string account) const {
    auto options = call("DELETE", std::move(account));
    auto path = jobPath(jobID);
    // The empty answer is dropped, but awaiting it still matters: a failed deletion throws here.
    co_await client_->request<api::EmptyResponse>(std::move(path), std::move(options));
}

// Resolves the job collection path, so the result includes that path and not just the service's
// host.
QUrl SubtitleJobAPI::apiBase() const {
    return client_->resolve(api::ApiPath("kivo/subtitle-jobs"));
}

// The base is resolved anew on each call, so the policy compares the URL with the client's present
// address.
bool SubtitleJobAPI::isUploadURLAllowed(const api::ServiceURL& url) const {
    return api::isServiceURLAllowed(url, api::ServiceURLUse::uploadPart, apiBase());
}

} // namespace kivo::jobs
