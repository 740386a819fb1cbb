/*
 * Answers the job routes of a fake cloud for tests. The route hands each request to handle(),
 * which picks the branch by method and path and returns nullopt for what is not its own. Job
 * records live in FakeJobService, where a changed record is stored again with seedJob(); the
 * scripts, keys and counters live here under mutex_. Tests set scripts and results beforehand and
 * read the counters afterwards.
 */
#include "FakeJobLifecycle.h"

#include <QUrl>

#include <cstring>

namespace kivo::jobs::testing {

namespace {
constexpr const char* jobsPath = "kivo/subtitle-jobs";
constexpr const char* resultsTarget = "/results/";
} // namespace

FakeJobLifecycle::FakeJobLifecycle(test::FakeCloud& cloud, test::FakeJobService& jobs)
    : cloud_(cloud), jobs_(jobs),
      route_(cloud, [this](const test::FakeCloud::Request& request, const QString& path) {
          return handle(request, path);
      }) {}

// Replaces whatever was still queued for the job. With an empty list, status requests return the
// stored record unchanged.
void FakeJobLifecycle::scriptStatuses(const std::string& jobID, std::vector<Json> changes) {
    const std::lock_guard lock(mutex_);
    statuses_[jobID] = std::deque<Json>(changes.begin(), changes.end());
}

void FakeJobLifecycle::setArtifacts(const std::string& jobID, Json artifacts) {
    const std::lock_guard lock(mutex_);
    artifacts_[jobID] = std::move(artifacts);
}

void FakeJobLifecycle::setResult(const std::string& jobID, QByteArray body, bool withoutLength) {
    const std::lock_guard lock(mutex_);
    results_[jobID] = {std::move(body), withoutLength};
}

// Must not lock mutex_: handle() calls it for the default artifact list while holding that mutex,
// which is not recursive.
std::string FakeJobLifecycle::resultURL(const std::string& jobID) const {
    return cloud_.server().url(QString::fromLatin1(resultsTarget) + QString::fromStdString(jobID)).toString().toStdString();
}

// Counts repeats with a known key too, but not requests turned away without a user.
int FakeJobLifecycle::creations() const {
    const std::lock_guard lock(mutex_);
    return creations_;
}

std::optional<std::string> FakeJobLifecycle::jobForKey(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = keys_.find(key);
    return found == keys_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::vector<std::string> FakeJobLifecycle::retryKeys(const std::string& jobID) const {
    const std::lock_guard lock(mutex_);
    const auto found = retryKeys_.find(jobID);
    return found == retryKeys_.end() ? std::vector<std::string>{} : found->second;
}

int FakeJobLifecycle::cancels(const std::string& jobID) const {
    const std::lock_guard lock(mutex_);
    const auto found = cancels_.find(jobID);
    return found == cancels_.end() ? 0 : found->second;
}

// Counts each request for a result file, also one answered with 404.
int FakeJobLifecycle::resultDownloads() const {
    const std::lock_guard lock(mutex_);
    return resultDownloads_;
}

// The wrapper for successful answers; error answers are sent without it.
FakeJobLifecycle::Reply FakeJobLifecycle::envelope(const Json& data) {
    const Json body{{"code", 0}, {"msg", "ok"}, {"data", data}};
    return Reply::with(200, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

std::optional<FakeJobLifecycle::Reply> FakeJobLifecycle::handle(const test::FakeCloud::Request& request,
                                                                const QString& path) {
    // Comes before the user lookup, so result files are served without a token. It tests the raw
    // target, where the job routes test path.
    if (request.target.startsWith(resultsTarget) && request.method == "GET") {
        const std::string jobID = QUrl::fromPercentEncoding(request.target.mid(std::strlen(resultsTarget))).toStdString();
        const std::lock_guard lock(mutex_);
        ++resultDownloads_;
        const auto found = results_.find(jobID);
        if (found == results_.end())
            return Reply::with(404);
        const Reply reply = Reply::with(200, found->second.first, {{"Content-Type", "application/json"}});
        return found->second.second ? reply.withoutLength() : reply;
    }
    const auto user = cloud_.userOf(request);
    if (path == QLatin1String(jobsPath) && request.method == "POST") {
        if (!user)
            return Reply::with(401, R"({"error_code":"TOKEN_EXPIRED"})");
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        const std::string key = body.is_object() ? body.value("idempotency_key", "") : "";
        std::string jobID;
        {
            const std::lock_guard lock(mutex_);
            ++creations_;
            // A repeated key leads back to its first job, and the answer then carries that job's
            // record as it is now, not as it was created.
            if (const auto known = keys_.find(key); known != keys_.end()) {
                jobID = known->second;
            } else {
                jobID = "job-" + std::to_string(nextJob_++);
                keys_[key] = jobID;
                const std::int64_t bytes = body.value("audio_bytes", body.value("audio_size", std::int64_t{0}));
                // Both divisions round up. With three planned parts, 10 bytes give a part size of
                // 4 and parts of 4, 4 and 2. A short file can need fewer than planned: 4 bytes
                // give size 2 and two parts. Zero bytes give size 1 and one part.
                const std::int64_t partSize = std::max<std::int64_t>(1, (bytes + plannedParts - 1) / plannedParts);
                const std::int64_t parts = std::max<std::int64_t>(1, (bytes + partSize - 1) / partSize);
                Json record{{"id", jobID}, {"status", createdStatus}, {"run_generation", 1},
                            {"upload", Json{{"generation", 1}, {"part_size", partSize}, {"part_count", parts}}}};
                // Stored while mutex_ is still held, so a second request with the same key cannot
                // find the key before its job exists.
                jobs_.seedJob(*user, record);
            }
        }
        const auto job = jobs_.job(jobID);
        // A key that belongs to another user's job is answered as if there were no such job.
        if (!job || job->owner != *user)
            return Reply::with(404, R"({"error_code":"JOB_NOT_FOUND"})");
        return envelope(job->record);
    }
    const QString prefix = QString::fromLatin1(jobsPath) + u'/';
    if (!path.startsWith(prefix))
        return std::nullopt;
    // For kivo/subtitle-jobs/job-1/artifacts the job is job-1 and the route "artifacts"; with
    // nothing after the id the route is empty.
    const QStringList rest = path.mid(prefix.size()).split(u'/');
    const std::string jobID = QUrl::fromPercentEncoding(rest.value(0).toUtf8()).toStdString();
    const QString route = rest.mid(1).join(u'/');
    auto job = jobs_.job(jobID);
    if (!job)
        return std::nullopt;
    if (!user)
        return Reply::with(401, R"({"error_code":"TOKEN_EXPIRED"})");
    if (*user != job->owner)
        return Reply::with(404, R"({"error_code":"JOB_NOT_FOUND"})");
    // A copy: a change counts for later requests only once seedJob() has stored it.
    Json record = job->record;

    if (request.method == "GET" && route.isEmpty()) {
        {
            const std::lock_guard lock(mutex_);
            auto& queue = statuses_[jobID];
            if (!queue.empty()) {
                // In a merge patch a null removes the field. The last entry stays queued, so after
                // "queued" and "completed" a third request gets "completed" again.
                record.merge_patch(queue.front());
                if (queue.size() > 1)
                    queue.pop_front();
            }
        }
        jobs_.seedJob(job->owner, record);
        return envelope(record);
    }
    if (request.method == "POST" && route == QLatin1String("retry")) {
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        const std::string key = body.is_object() ? body.value("idempotency_key", "") : "";
        const std::lock_guard lock(mutex_);
        retryKeys_[jobID].push_back(key);
        // Keeps the answer per key: from run 1, key a gives run 2, a again gives the same record,
        // and key b gives run 3. A request without a key counts as the empty key.
        auto& answers = retryAnswers_[jobID];
        if (const auto known = answers.find(key); known != answers.end())
            return envelope(known->second);
        record["run_generation"] = record.value("run_generation", 1) + 1;
        record["status"] = "queued";
        // The error belonged to the run before and must not show on the new one. Scripted statuses
        // are kept and still merge over this record at the next status request.
        record.erase("error_code");
        answers[key] = record;
        jobs_.seedJob(job->owner, record);
        return envelope(record);
    }
    if (request.method == "POST" && route == QLatin1String("cancel")) {
        {
            const std::lock_guard lock(mutex_);
            ++cancels_[jobID];
        }
        record["status"] = "cancelled";
        jobs_.seedJob(job->owner, record);
        return envelope(record);
    }
    if (request.method == "GET" && route == QLatin1String("artifacts")) {
        const std::lock_guard lock(mutex_);
        const auto listed = artifacts_.find(jobID);
        // An empty list set by a test is served as such; the default applies only to a job without
        // an entry.
        const Json artifacts = listed != artifacts_.end()
                                   ? listed->second
                                   : Json::array({Json{{"kind", "json"}, {"url", resultURL(jobID)}}});
        return envelope(Json{{"artifacts", artifacts}});
    }
    return std::nullopt;
}

} // namespace kivo::jobs::testing
