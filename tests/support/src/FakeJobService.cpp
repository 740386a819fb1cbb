/*
 * Plays the multipart upload side of a subtitle job service, for jobs that a test has seeded. A
 * client asks for part links, PUTs the parts to /storage/ on the cloud's server and then posts a
 * completion; handle serves the job routes and passes storage requests to handleStorage. Both work
 * on jobs_, where a stored part shows up in the job's received list and a completion changes its
 * record. mutex_ guards that state, and handle releases it around the completion callbacks.
 */
#include "kivo/test/FakeJobService.h"

#include <QCryptographicHash>
#include <QUrl>

#include <algorithm>

namespace kivo::test {

namespace {

constexpr const char* jobsPrefix = "kivo/subtitle-jobs/";

} // namespace

// handle gets the requests and declines with nullopt those it does not serve.
FakeJobService::FakeJobService(FakeCloud& cloud)
    : cloud_(cloud),
      route_(cloud, [this](const FakeCloud::Request& request, const QString& path) {
          return handle(request, path);
      }) {}

// The record must have a string id, or at and get throw. Seeding an id again replaces owner and
// record but keeps the parts already received.
void FakeJobService::seedJob(const std::string& owner, Json record) {
    const std::lock_guard lock(mutex_);
    const std::string id = record.at("id").get<std::string>();
    Job& job = jobs_[id];
    job.owner = owner;
    job.record = std::move(record);
}

// The job has to be seeded first, as at throws for an unknown id. Unlike a PUT, this does not
// replace an earlier entry with the same part number.
void FakeJobService::seedReceived(const std::string& jobID, ReceivedPart part) {
    const std::lock_guard lock(mutex_);
    jobs_.at(jobID).received.push_back(std::move(part));
}

std::optional<FakeJobService::Job> FakeJobService::job(const std::string& jobID) const {
    const std::lock_guard lock(mutex_);
    const auto found = jobs_.find(jobID);
    if (found == jobs_.end())
        return std::nullopt;
    return found->second;
}

// currentSignature locks and releases mutex_ before partURLWith runs, so this must not be called
// with the mutex held; handle passes signature_ to partURLWith directly instead.
std::string FakeJobService::partURL(const std::string& jobID, std::int64_t generation, std::int64_t part) const {
    return partURLWith(jobID, generation, part, currentSignature());
}

void FakeJobService::setStoragePort(std::uint16_t port) { storagePort_ = port; }

std::string FakeJobService::partURLWith(const std::string& jobID, std::int64_t generation, std::int64_t part,
                                        const std::string& signatureText) const {
    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(jobID)));
    QUrl url = cloud_.server().url(QStringLiteral("/storage/%1/%2/%3").arg(encoded).arg(generation).arg(part));
    // Port 0 means no override, and the link keeps the port of the cloud's own server. The value
    // is read through load, without mutex_, because handle calls this while holding it.
    if (const std::uint16_t port = storagePort_.load())
        url.setPort(port);
    return url.toString(QUrl::FullyEncoded).toStdString() + "?" + signatureText;
}

// Scripted replies are used oldest first, each for its number of times, and go ahead of the
// refusal and signature checks in handleStorage.
void FakeJobService::scriptPut(Reply reply, int times) {
    const std::lock_guard lock(mutex_);
    putScripts_.emplace_back(std::move(reply), times);
}

// Applies to each later PUT for the job that no script answers; the status stays until another
// call replaces it.
void FakeJobService::refuseParts(const std::string& jobID, int status) {
    const std::lock_guard lock(mutex_);
    refusedParts_[jobID] = status;
}

void FakeJobService::setCompletedStatus(std::string status) {
    const std::lock_guard lock(mutex_);
    completedStatus_ = std::move(status);
}

void FakeJobService::setCompletionCheck(CompletionCheck check) {
    const std::lock_guard lock(mutex_);
    completionCheck_ = std::move(check);
}

void FakeJobService::onCompleted(std::function<void(const std::string& jobID)> callback) {
    const std::lock_guard lock(mutex_);
    onCompleted_ = std::move(callback);
}

// The change runs with mutex_ held, so a request sees the record either before or after it, not
// halfway. False means there is no such job and change was not called.
bool FakeJobService::updateRecord(const std::string& jobID, const std::function<void(Json& record)>& change) {
    const std::lock_guard lock(mutex_);
    const auto found = jobs_.find(jobID);
    if (found == jobs_.end())
        return false;
    change(found->second.record);
    return true;
}

void FakeJobService::removeJob(const std::string& jobID) {
    const std::lock_guard lock(mutex_);
    jobs_.erase(jobID);
}

// Links are checked against the signature current at the time of the PUT, so changing it makes
// links issued with the old text fail with 403, unless the old text contains the new one.
void FakeJobService::setSignature(std::string signatureText) {
    const std::lock_guard lock(mutex_);
    signature_ = std::move(signatureText);
}

std::string FakeJobService::currentSignature() const {
    const std::lock_guard lock(mutex_);
    return signature_;
}

// Lists the PUTs with a well-formed storage path, including those that were scripted, refused or
// turned down for their signature.
std::vector<FakeJobService::Put> FakeJobService::puts() const {
    const std::lock_guard lock(mutex_);
    return puts_;
}

void FakeJobService::clearPuts() {
    const std::lock_guard lock(mutex_);
    puts_.clear();
}

FakeJobService::Reply FakeJobService::envelope(const Json& data) {
    const Json body{{"code", 0}, {"msg", "ok"}, {"data", data}};
    return Reply::with(200, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

FakeJobService::Reply FakeJobService::refusal(int status, const std::string& code) {
    const Json body{{"error_code", code}};
    return Reply::with(status, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

// Storage requests go first and need no user. For a job route the order matters: an unknown job is
// left to other handlers before the user is looked at, then a missing user gets 401, and a job of
// another owner gets the same 404 as one that does not exist.
std::optional<FakeJobService::Reply> FakeJobService::handle(const FakeCloud::Request& request, const QString& path) {
    if (request.target.startsWith("/storage/"))
        return handleStorage(request);
    if (!path.startsWith(QLatin1String(jobsPrefix)))
        return std::nullopt;
    // For kivo/subtitle-jobs/J1/upload/parts the pieces are J1, upload and parts, which gives the
    // job id J1 and the route upload/parts.
    const QStringList rest = path.mid(static_cast<qsizetype>(std::strlen(jobsPrefix))).split(QLatin1Char('/'));
    const std::string jobID = QUrl::fromPercentEncoding(rest.value(0).toUtf8()).toStdString();
    const QString route = rest.mid(1).join(QLatin1Char('/'));
    const auto user = cloud_.userOf(request);

    std::unique_lock lock(mutex_);
    const auto found = jobs_.find(jobID);
    if (found == jobs_.end())
        return std::nullopt; // not ours: later handlers or the built-in 404
    if (!user)
        return refusal(401, "TOKEN_EXPIRED");
    Job& job = found->second;
    if (*user != job.owner)
        return refusal(404, "JOB_NOT_FOUND");
    // A record without an upload object counts as generation 0. The posts below read a missing
    // generation as -1, so leaving it out does not match that default.
    const std::int64_t generation =
        job.record.contains("upload") && job.record["upload"].is_object() ? job.record["upload"].value("generation", 0) : 0;

    if (request.method == "GET" && route == QLatin1String("upload")) {
        Json parts = Json::array();
        for (const auto& part : job.received) {
            Json item{{"part_number", part.partNumber}, {"etag", part.etag}};
            // The size is left out when it is unknown, not sent as null.
            if (part.size)
                item["size"] = *part.size;
            parts.push_back(std::move(item));
        }
        return envelope(Json{{"generation", generation}, {"parts", std::move(parts)}});
    }
    if (request.method == "POST" && route == QLatin1String("upload/parts")) {
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || body.value("generation", -1) != generation || !body.contains("part_numbers"))
            return refusal(409, "UPLOAD_EXPIRED");
        Json parts = Json::array();
        for (const auto& number : body["part_numbers"]) {
            const std::int64_t n = number.get<std::int64_t>();
            parts.push_back(Json{{"part_number", n}, {"url", partURLWith(jobID, generation, n, signature_)},
                                 {"expires_at", "2100-01-01T00:00:00Z"}});
        }
        return envelope(Json{{"parts", std::move(parts)}});
    }
    if (request.method == "POST" && route == QLatin1String("upload/complete")) {
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || body.value("generation", -1) != generation)
            return refusal(409, "UPLOAD_EXPIRED");
        // The check gets a copy of the job and runs without the lock, so it can take its time or
        // call back into this service. Copying the function itself keeps it valid if
        // setCompletionCheck replaces it meanwhile.
        if (const CompletionCheck check = completionCheck_) {
            const Job asked = job;
            lock.unlock();
            if (auto refused = check(asked, body))
                return refused;
            lock.lock();
        }
        // The job may have been removed while the lock was released, which would leave the earlier
        // reference dangling, so it is looked up afresh.
        const auto current = jobs_.find(jobID);
        if (current == jobs_.end())
            return refusal(404, "JOB_NOT_FOUND"); // deleted while it was checked
        current->second.completion = body;
        current->second.record["status"] = completedStatus_;
        // Built before the callback runs, so whatever the callback does to the job does not alter
        // this answer.
        Reply reply = envelope(current->second.record);
        const auto told = onCompleted_;
        // Released first so that the callback can use this service, for example to update or
        // remove the job.
        lock.unlock();
        if (told)
            told(jobID);
        return reply;
    }
    return std::nullopt;
}

std::optional<FakeJobService::Reply> FakeJobService::handleStorage(const FakeCloud::Request& request) {
    if (request.method != "PUT")
        return std::nullopt;
    const QByteArray target = request.target;
    const qsizetype query = target.indexOf('?');
    // /storage/J1/2/3 splits into five segments, the first one empty, and stands for job J1,
    // generation 2, part 3.
    const QList<QByteArray> segments = target.left(query < 0 ? target.size() : query).split('/');
    // "", "storage", job, generation, part
    if (segments.size() != 5)
        return Reply::with(404);
    Put put;
    put.job = QUrl::fromPercentEncoding(segments[2]).toStdString();
    put.generation = segments[3].toLongLong();
    put.part = segments[4].toLongLong();
    put.target = target;
    put.body = request.body;
    put.headers = request.headers;

    const std::lock_guard lock(mutex_);
    // Recorded ahead of the checks below, so puts also shows attempts that fail.
    puts_.push_back(put);
    const auto script = std::find_if(putScripts_.begin(), putScripts_.end(), [](const auto& s) { return s.second > 0; });
    if (script != putScripts_.end()) {
        --script->second;
        return script->first;
    }
    if (const auto refused = refusedParts_.find(put.job); refused != refusedParts_.end())
        return Reply::with(refused->second);
    // The signature has to appear somewhere in the query; a link without a query is refused
    // outright.
    if (query < 0 || !target.mid(query + 1).contains(QByteArray::fromStdString(signature_)))
        return Reply::with(403);
    // The ETag is the MD5 of the body in hex, with the double quotes as part of the value; the
    // same text goes into the received list and the response header.
    const std::string etag =
        "\"" + QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex().toStdString() + "\"";
    // A PUT for a job that is not in jobs_ still gets 200 and an ETag, but no part is noted.
    const auto found = jobs_.find(put.job);
    if (found != jobs_.end()) {
        auto& received = found->second.received;
        // Sending a part again replaces its earlier entry and moves it to the end, so received
        // follows upload order, not part number.
        std::erase_if(received, [&put](const ReceivedPart& part) { return part.partNumber == put.part; });
        received.push_back({put.part, etag, static_cast<std::int64_t>(request.body.size())});
    }
    return Reply::with(200, {}, {{"ETag", QByteArray::fromStdString(etag)}});
}

} // namespace kivo::test
