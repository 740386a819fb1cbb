#pragma once

// The job lifecycle routes of the fake cloud, beside the upload routes of FakeJobService: creation
// (idempotent by key, sizing the upload in three parts), status (scripted answers in turn), retry (a new
// run per new key), cancel, the artifact list and the artifact files themselves on the same TLS port
// (optionally without a length). Scripted failures and held answers come from FakeCloud::script.

#include "kivo/test/FakeCloud.h"
#include "kivo/test/FakeJobService.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::jobs::testing {

class FakeJobLifecycle {
public:
    using Json = nlohmann::json;
    using Reply = test::LoopbackHttpsServer::Reply;

    FakeJobLifecycle(test::FakeCloud& cloud, test::FakeJobService& jobs);

    // Each later status request of the job answers the next of these records (merged over the stored job),
    // the last one again when they run out.
    void scriptStatuses(const std::string& jobID, std::vector<Json> changes);
    // The job's artifact list, as served; default: one "json" artifact served by this fake.
    void setArtifacts(const std::string& jobID, Json artifacts);
    // The body of the job's result file at resultURL(); `withoutLength` ends it by closing the connection.
    void setResult(const std::string& jobID, QByteArray body, bool withoutLength = false);
    std::string resultURL(const std::string& jobID) const;

    // Creations received, by idempotency key, and the job each made.
    int creations() const;
    std::optional<std::string> jobForKey(const std::string& key) const;
    // The retry keys the job received, in order.
    std::vector<std::string> retryKeys(const std::string& jobID) const;
    int cancels(const std::string& jobID) const;
    int resultDownloads() const;

    // Status a new job starts in, and the part count it plans (the part size follows from the audio size).
    std::string createdStatus = "uploading";
    std::int64_t plannedParts = 3;

private:
    std::optional<Reply> handle(const test::FakeCloud::Request& request, const QString& path);
    static Reply envelope(const Json& data);

    test::FakeCloud& cloud_;
    test::FakeJobService& jobs_;
    mutable std::mutex mutex_;
    int creations_ = 0;
    int nextJob_ = 1;
    std::map<std::string, std::string> keys_;
    std::map<std::string, std::deque<Json>> statuses_;
    std::map<std::string, Json> artifacts_;
    std::map<std::string, std::pair<QByteArray, bool>> results_;
    std::map<std::string, std::vector<std::string>> retryKeys_;
    std::map<std::string, std::map<std::string, Json>> retryAnswers_;
    std::map<std::string, int> cancels_;
    int resultDownloads_ = 0;
    test::FakeCloud::Route route_; // last: see FakeCloud::Route
};

} // namespace kivo::jobs::testing
