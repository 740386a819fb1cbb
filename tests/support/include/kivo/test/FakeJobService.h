#pragma once

#include "kivo/test/FakeCloud.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// The fake cloud's subtitle job store: jobs seeded by a test (owned by one user each), their upload routes
// (received parts, part URLs, completion) and a presigned-PUT storage endpoint on the same TLS port that
// records every body and answers a quoted ETag, or what the test scripted. Job routes answer only the
// job's owner. Thread-safe; handlers run on the server's thread.
class FakeJobService {
public:
    using Json = nlohmann::json;
    using Reply = LoopbackHttpsServer::Reply;

    struct ReceivedPart {
        std::int64_t partNumber = 0;
        std::string etag;
        std::optional<std::int64_t> size;
    };

    struct Job {
        std::string owner;
        // The job as the service answers it (snake_case keys, "id", "status", "run_generation", "upload"...).
        Json record;
        // The parts storage holds for the current generation, in the order they arrived.
        std::vector<ReceivedPart> received;
        // The parts the last completion named, as sent.
        std::optional<Json> completion;
    };

    struct Put {
        std::string job;
        std::int64_t generation = 0;
        std::int64_t part = 0;
        QByteArray target; // path and query as sent
        QByteArray body;
        LoopbackHttpsServer::Headers headers;
    };

    explicit FakeJobService(FakeCloud& cloud);
    FakeJobService(const FakeJobService&) = delete;
    FakeJobService& operator=(const FakeJobService&) = delete;

    // Adds (or replaces) a job of `owner`; `record` must carry "id".
    void seedJob(const std::string& owner, Json record);
    void seedReceived(const std::string& jobID, ReceivedPart part);
    std::optional<Job> job(const std::string& jobID) const;

    // The presigned URL of a part: https on the fake cloud's port, with a signature query.
    std::string partURL(const std::string& jobID, std::int64_t generation, std::int64_t part) const;
    // Part URLs from now on name this port on 127.0.0.1 instead of the cloud's: a storage of its own, or a
    // link in front of one (the cloud's own storage route then sees none of them). 0: the cloud's again.
    void setStoragePort(std::uint16_t port);
    // The next `times` PUTs get `reply` (a status without ETag, a stall, a dropped connection...) instead
    // of storing the part.
    void scriptPut(Reply reply, int times = 1);
    // Every later PUT of the job's parts is answered `status` and not stored.
    void refuseParts(const std::string& jobID, int status);
    // The status a completed upload moves the job to; "queued" unless set.
    void setCompletedStatus(std::string status);
    // Asked (on the server's thread, without this object's lock) about every completion of the current
    // generation before it is accepted, with the job as it stands and the body as sent: a reply refuses it.
    using CompletionCheck = std::function<std::optional<Reply>(const Job& job, const Json& body)>;
    void setCompletionCheck(CompletionCheck check);
    // Told (on the server's thread, without this object's lock) of every completion it accepted.
    void onCompleted(std::function<void(const std::string& jobID)> callback);
    // Changes the job's record in place; false when there is no such job.
    bool updateRecord(const std::string& jobID, const std::function<void(Json& record)>& change);
    // Forgets the job: its routes answer as for an unknown job from now on.
    void removeJob(const std::string& jobID);
    // The signature text part URLs carry and storage requires from now on; `signature` unless set.
    void setSignature(std::string signatureText);
    std::string currentSignature() const;

    std::vector<Put> puts() const;
    // Forgets the recorded PUTs and their bodies, so a long run keeps only what it still checks.
    void clearPuts();
    // The signature text every part URL carries, for checks that it reached no log.
    static constexpr const char* signature = "X-Kivo-Signature=fake-storage-signature-7f3a";

private:
    std::optional<Reply> handle(const FakeCloud::Request& request, const QString& path);
    std::optional<Reply> handleStorage(const FakeCloud::Request& request);
    std::string partURLWith(const std::string& jobID, std::int64_t generation, std::int64_t part,
                            const std::string& signatureText) const;
    static Reply envelope(const Json& data);
    static Reply refusal(int status, const std::string& code);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    std::map<std::string, Job> jobs_;
    std::vector<Put> puts_;
    std::vector<std::pair<Reply, int>> putScripts_;
    std::map<std::string, int> refusedParts_;
    std::string completedStatus_ = "queued";
    std::function<void(const std::string&)> onCompleted_;
    CompletionCheck completionCheck_;
    std::string signature_ = signature;
    std::atomic<std::uint16_t> storagePort_ = 0;
    FakeCloud::Route route_; // last: see FakeCloud::Route
};

} // namespace kivo::test
