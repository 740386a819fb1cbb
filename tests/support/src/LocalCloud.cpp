/*
 * Plays a whole cloud in one process: accounts, transcription jobs with uploads and signed
 * results, live sessions and a task stream. A job is created over HTTP, its parts go to the
 * storage, a checked completion queues it, and timed calls of step() move it through processing to
 * completed, when its result is built for download. The stream and the timers live on the Core's
 * own thread, while requests and test calls come from elsewhere, so one mutex guards jobs,
 * sessions and one-shot settings. Names ending in Locked expect the caller to hold it.
 */
#include "LocalCloudCore.h"

#include <base/Digest.h>
#include <base/Uuid.h>

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace kivo::test {

namespace localcloud {

// Gives two characters per byte, so 16 bytes become 32 characters.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    base::secureRandomBytes(raw.data(), raw.size());
    return base::toLowerHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

Reply jsonReply(int status, const Json& body) {
    return Reply::with(status, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

Reply envelope(const Json& data) { return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}, {"data", data}}); }

Reply refusal(int status, const std::string& code) { return jsonReply(status, Json{{"error_code", code}}); }

// Treats a missing field and one of another type alike, so callers need just one check.
std::optional<std::string> text(const Json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Accepts JSON integers only: 5 passes, while 5.0 and a quoted 5 count as missing.
std::optional<std::int64_t> number(const Json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<std::int64_t>();
}

namespace {

struct Phrases {
    const char* language;
    const char* line;
    const char* caption;
};

// "%1" is the number.
constexpr Phrases phrases[] = {
    {"en", "Placeholder line %1", "Live caption %1"},
    {"de", "Platzhalterzeile %1", "Live-Untertitel %1"},
    {"fr", "Ligne provisoire %1", "Sous-titre en direct %1"},
    {"es", "Línea provisional %1", "Subtítulo en vivo %1"},
    {"it", "Riga segnaposto %1", "Sottotitolo dal vivo %1"},
    {"pt", "Linha provisória %1", "Legenda ao vivo %1"},
    {"nl", "Tijdelijke regel %1", "Live-ondertitel %1"},
    {"ru", "Строка-заполнитель %1", "Живые субтитры %1"},
    {"ja", "仮の行 %1", "ライブ字幕 %1"},
    {"ko", "임시 줄 %1", "실시간 자막 %1"},
    {"zh-Hant", "佔位行 %1", "即時字幕 %1"},
    {"zh", "占位行 %1", "实时字幕 %1"},
};

} // namespace

std::string phrase(const std::string& language, std::int64_t n, bool caption) {
    const std::string primary = language.substr(0, language.find('-'));
    const Phrases* chosen = nullptr;
    for (const Phrases& entry : phrases)
        if (language == entry.language)
            chosen = &entry;
    // The test for an earlier choice keeps an exact match from being overwritten by the primary
    // one.
    for (const Phrases& entry : phrases)
        if (!chosen && primary == entry.language)
            chosen = &entry;
    std::string pattern = chosen ? (caption ? chosen->caption : chosen->line)
                                 : "[" + language + "] " + (caption ? "Live caption %1" : "Placeholder line %1");
    // Relies on the pattern holding %1; without it the replace would throw.
    pattern.replace(pattern.find("%1"), 2, std::to_string(n));
    return pattern;
}

} // namespace localcloud

using namespace localcloud;

LocalCloud::Core::Core(Options chosen) : options(std::move(chosen)) {
    // The signature is the parameter name followed by the random part. secrets() relies on this
    // shape when it cuts the name off again.
    storage.setSignature(signatureName + randomHex(16));
    storage.setCompletionCheck([this](const FakeJobService::Job& job, const Json& body) { return checkUpload(job, body); });
    storage.onCompleted([this](const std::string& jobID) { uploadCompleted(jobID); });

    thread.setObjectName(QStringLiteral("local-cloud"));
    thread.start();
    context = new QObject;
    // From here on, calls posted to the context run on the new thread. That thread must already be
    // running, or the blocking call below would wait forever.
    context->moveToThread(&thread);
    // The stream lives on the server's thread and answers from its event loop.
    QMetaObject::invokeMethod(
        context,
        [this] {
            stream = new FakeTaskStream(cloud.certificate());
            stream->setResponder([this](FakeTaskStream::Connection& connection, const FakeTaskStream::Received& message) {
                return respond(connection, message);
            });
            streamURL = stream->url(QString::fromLatin1(streamPath));
        },
        Qt::BlockingQueuedConnection);

    // Registered after the stream is up, so no request is handled here while the stream's address
    // is still unset.
    route.emplace(cloud, [this](const FakeCloud::Request& request, const QString& path) { return handle(request, path); });

    // An empty password option becomes 24 random hex characters, which demoAccount() then reports.
    if (options.password.empty())
        options.password = randomHex(12);
    // The user id stays empty until the LocalCloud constructor has registered the account.
    demo = {options.email, options.password, {}};
}

LocalCloud::Core::~Core() {
    // Requests and storage callbacks all call into this object, so they are cut off before
    // anything they use is taken down.
    route.reset();
    storage.setCompletionCheck({});
    storage.onCompleted({});
    QObject* stopping = nullptr;
    {
        const std::lock_guard lock(mutex);
        // With the context gone, schedule() drops new work. The lock ends before the blocking call
        // below, because a step() running on that thread may be waiting for it.
        std::swap(stopping, context);
    }
    QMetaObject::invokeMethod(
        stopping,
        [this] {
            // The stream is deleted on the thread that owns its sockets, which has to happen while
            // the event loop still runs.
            delete stream;
            stream = nullptr;
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    // Deleting the context from this thread is allowed because its own thread has finished.
    delete stopping;
}

// Runs the work on the Core's thread after the delay, or drops it during teardown. It takes the
// mutex itself, so callers release theirs first.
void LocalCloud::Core::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    // Held until the call is posted, so the context cannot be taken away and deleted between the
    // null check and its use.
    const std::lock_guard lock(mutex);
    if (!context)
        return;
    QObject* target = context;
    QMetaObject::invokeMethod(target, [target, delay, work = std::move(work)] {
        // The timer must start on a thread with an event loop, hence the detour through the
        // context. Using the context as receiver also drops the timer once the context is deleted.
        QTimer::singleShot(delay, target, work);
    });
}

// --- jobs

Json LocalCloud::Core::recordLocked(const JobState& state) const {
    const Job& job = state.job;
    const std::int64_t partSize = options.partSize;
    Json record{{"id", job.id},
                {"status", job.status},
                {"run_generation", state.runGeneration},
                {"source_language", job.sourceLanguage},
                {"target_language", job.targetLanguage ? Json(*job.targetLanguage) : Json(nullptr)},
                {"duration_ms", job.durationMs},
                {"upload", Json{{"generation", 1}, {"part_size", partSize}, {"part_count", job.partCount}}}};
    if (job.status == "processing")
        record["progress"] = 0.5;
    if (job.status == "completed") {
        record["progress"] = 1.0;
        record["result_expires_at"] = "2100-01-01T00:00:00Z";
        record["result_expired"] = false;
    }
    return record;
}

// Creating is repeatable: the same user and key get the existing job in its present state, not a
// second one. Deleting a job frees its key.
Reply LocalCloud::Core::createJob(const FakeCloud::Request& request, const std::string& user) {
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object())
        return refusal(400, "INVALID_REQUEST");
    const auto key = text(body, "idempotency_key");
    const auto source = text(body, "source_language");
    const auto duration = number(body, "estimated_duration_ms");
    const auto bytes = number(body, "audio_bytes");
    const auto digest = text(body, "audio_sha256");
    // The target language must be named even if there is none: null is accepted, a missing field
    // is not.
    const bool targetValid = body.contains("target_language") &&
                             (body["target_language"].is_null() || body["target_language"].is_string());
    // Of the digest only the length is checked, 64 characters being a SHA-256 in hex.
    if (!key || key->empty() || !source || source->empty() || !duration || *duration <= 0 || !bytes || *bytes <= 0 ||
        !digest || digest->size() != 64 || !targetValid)
        return refusal(400, "INVALID_REQUEST");

    const std::lock_guard lock(mutex);
    for (const auto& [id, state] : jobs)
        if (state.job.owner == user && state.key == *key && !state.job.deleted)
            return envelope(recordLocked(state));
    JobState state;
    state.key = *key;
    state.job.id = base::Uuid::random().toString();
    state.job.owner = user;
    state.job.status = "uploading";
    state.job.sourceLanguage = *source;
    if (body["target_language"].is_string())
        state.job.targetLanguage = body["target_language"].get<std::string>();
    state.job.durationMs = *duration;
    state.job.audioBytes = *bytes;
    state.audioSha256 = *digest;
    // Rounds up so that a remainder gets its own part: 10 bytes in parts of 4 give 13 / 4 = 3, and
    // 8 bytes give 11 / 4 = 2. The part size must be above zero.
    state.job.partCount = (*bytes + options.partSize - 1) / options.partSize;
    state.resultSignature = randomHex(16);
    const Json record = recordLocked(state);
    // The storage is told of the job before the reply leaves, so the client's first part already
    // finds it.
    storage.seedJob(user, record);
    // Reading the setting also clears it, so one interruption affects one new job.
    if (std::exchange(interruptNext, false))
        storage.refuseParts(state.job.id, 503);
    jobOrder.push_back(state.job.id);
    jobs.emplace(state.job.id, std::move(state));
    return envelope(record);
}

// A completion is accepted only when it names every planned part once, each with the ETag storage gave
// the part it holds, and those parts add up to the audio announced at creation.
std::optional<Reply> LocalCloud::Core::checkUpload(const FakeJobService::Job& stored, const Json& body) {
    const std::string jobID = stored.record.value("id", "");
    std::int64_t partCount = 0;
    std::int64_t audioBytes = 0;
    std::string digest;
    {
        const std::lock_guard lock(mutex);
        const auto found = jobs.find(jobID);
        if (found == jobs.end())
            return std::nullopt;
        if (found->second.job.uploadCompleted)
            return std::nullopt; // a repeated completion; uploadCompleted() keeps the job where it is
        // The values are copied so that the comparison below can run without the lock.
        partCount = found->second.job.partCount;
        audioBytes = found->second.job.audioBytes;
        digest = found->second.audioSha256;
    }
    const Json parts = body.value("parts", Json());
    // With exactly as many entries as planned parts, finding each number from 1 up also rules out
    // duplicates and strays: for three parts, the list 1, 2, 2 fails at 3.
    if (!parts.is_array() || static_cast<std::int64_t>(parts.size()) != partCount)
        return refusal(409, "UPLOAD_INCOMPLETE");
    std::int64_t total = 0;
    for (std::int64_t n = 1; n <= partCount; ++n) {
        const auto named = std::find_if(parts.begin(), parts.end(), [n](const Json& part) {
            return part.is_object() && number(part, "part_number") == n;
        });
        const auto held = std::find_if(stored.received.begin(), stored.received.end(),
                                       [n](const FakeJobService::ReceivedPart& part) { return part.partNumber == n; });
        if (named == parts.end() || held == stored.received.end() || text(*named, "etag") != held->etag)
            return refusal(409, "UPLOAD_INCOMPLETE");
        // A held part without a known size adds nothing to the total.
        total += held->size.value_or(0);
    }
    const auto sentDigest = text(body, "audio_sha256");
    // The digest in the completion is optional. If one is sent, it must equal the one announced at
    // creation.
    if (total != audioBytes || (sentDigest && !sentDigest->empty() && *sentDigest != digest))
        return refusal(409, "UPLOAD_INCOMPLETE");
    return std::nullopt;
}

// The first completion marks the upload as done, queues the job and starts its clock. The run
// number goes along so that the step can tell whether it still belongs to the current run.
void LocalCloud::Core::uploadCompleted(const std::string& jobID) {
    std::int64_t run = 0;
    {
        const std::lock_guard lock(mutex);
        const auto found = jobs.find(jobID);
        if (found == jobs.end())
            return;
        JobState& state = found->second;
        if (state.job.uploadCompleted) {
            // A repeated completion does not send the job back to the queue.
            const Json record = recordLocked(state);
            storage.updateRecord(jobID, [&record](Json& stored) { stored = record; });
            return;
        }
        state.job.uploadCompleted = true;
        state.job.status = "queued";
        run = state.runGeneration;
    }
    schedule(options.stepDelay, [this, jobID, run] { step(jobID, run); });
}

// Moves a job one stage per call, queued to processing to completed, and schedules itself once in
// between. With a delay of 100 ms a job completes about 200 ms after its upload.
void LocalCloud::Core::step(const std::string& jobID, std::int64_t runGeneration) {
    bool more = false;
    std::chrono::milliseconds delay{};
    {
        const std::lock_guard lock(mutex);
        const auto found = jobs.find(jobID);
        if (found == jobs.end())
            return;
        JobState& state = found->second;
        // A retry raises the run number, so a step left over from before the cancel ends here.
        // Without this check, the old and the new timer would both advance the job and it would
        // finish too early.
        if (state.job.deleted || state.job.forgotten || state.runGeneration != runGeneration)
            return;
        if (state.job.status == "queued") {
            state.job.status = "processing";
            more = true;
        } else if (state.job.status == "processing") {
            state.job.status = "completed";
            // Must be set before the result is built, because resultLocked() reads it. The setting
            // goes to the next job that completes, which need not be the next one created.
            state.job.unappliable = std::exchange(unappliableNext, false);
            state.job.result = resultLocked(state);
        } else {
            // A job cancelled while its timer was running stays cancelled and gets no further
            // step.
            return;
        }
        const Json record = recordLocked(state);
        storage.updateRecord(jobID, [&record](Json& stored) { stored = record; });
        // Read under the lock because setStepDelay() may change it at any time, and used after the
        // lock is released.
        delay = options.stepDelay;
    }
    if (more)
        schedule(delay, [this, jobID, runGeneration] { step(jobID, runGeneration); });
}

// Fills the job's duration with evenly spaced cues and cuts the last one to fit: with a spacing of
// 2000 and a duration of 5000, cues start at 0, 2000 and 4000 and the last ends at 5000.
QByteArray LocalCloud::Core::resultLocked(const JobState& state) {
    const Job& job = state.job;
    Json segments = Json::array();
    for (std::int64_t start = 0, n = 1; start < job.durationMs; start += cueSpacingMs, ++n) {
        std::string original = phrase(job.sourceLanguage, n, false);
        // The first line repeats itself until it is longer than the size limit, which makes a
        // result that is valid JSON with one oversized text.
        if (job.unappliable && n == 1) {
            const std::string line = original;
            while (original.size() <= oversizedTextBytes)
                original += " " + line;
        }
        segments.push_back(Json{{"id", "line-" + std::to_string(n)},
                                {"start_ms", start},
                                {"end_ms", std::min(start + cueSpacingMs, job.durationMs)},
                                {"original", original},
                                {"translation", job.targetLanguage ? phrase(*job.targetLanguage, n, false) : ""}});
    }
    return QByteArray::fromStdString(Json{{"segments", segments}}.dump());
}

// Expects a path below the jobs path, as handle() ensures. The first piece is the job id and the
// rest selects the action.
std::optional<Reply> LocalCloud::Core::jobRoute(const FakeCloud::Request& request, const QString& path,
                                                const std::optional<std::string>& user) {
    const QString prefix = QString::fromLatin1(jobsPath) + u'/';
    const QStringList rest = path.mid(prefix.size()).split(u'/');
    const std::string jobID = QUrl::fromPercentEncoding(rest.value(0).toUtf8()).toStdString();
    const QString tail = rest.mid(1).join(u'/');
    if (!user)
        return refusal(401, "TOKEN_EXPIRED");

    std::unique_lock lock(mutex);
    const auto found = jobs.find(jobID);
    // Unknown, deleted, forgotten and other users' jobs all give the same 404.
    if (found == jobs.end() || found->second.job.deleted || found->second.job.forgotten ||
        found->second.job.owner != *user)
        return refusal(404, "JOB_NOT_FOUND");
    JobState& state = found->second;
    Job& job = state.job;

    if (request.method == "GET" && tail.isEmpty())
        return envelope(recordLocked(state));
    if (request.method == "DELETE" && tail.isEmpty()) {
        // The entry stays in the map, so job() and jobs() still report it, while its routes and
        // its download answer 404.
        job.deleted = true;
        storage.removeJob(jobID);
        return envelope(nullptr);
    }
    if (request.method == "GET" && tail == QLatin1String("artifacts")) {
        if (job.status != "completed")
            return refusal(409, "JOB_NOT_COMPLETED");
        const QUrl url = cloud.server().url(QString::fromLatin1(resultsTarget) + QString::fromStdString(jobID));
        // The address carries the job's own signature, which download() demands, and the hash
        // covers the exact bytes it will send.
        const Json artifact{{"kind", "json"},
                            {"url", url.toString(QUrl::FullyEncoded).toStdString() + "?" + signatureName +
                                        state.resultSignature},
                            {"sha256", base::sha256Hex(job.result.toStdString())}};
        return envelope(Json{{"artifacts", Json::array({artifact})}});
    }
    if (request.method == "POST" && tail == QLatin1String("cancel")) {
        // A completed job stays completed. The reply is the record either way, so the caller
        // learns the real status from it.
        if (job.status != "completed")
            job.status = "cancelled";
        const Json record = recordLocked(state);
        storage.updateRecord(jobID, [&record](Json& stored) { stored = record; });
        return envelope(record);
    }
    if (request.method == "POST" && tail == QLatin1String("retry")) {
        // Only a cancelled job whose upload is complete can run again. In other states the record
        // comes back unchanged and no error is raised.
        if (job.status == "cancelled" && job.uploadCompleted) {
            ++state.runGeneration;
            job.status = "queued";
            const std::int64_t run = state.runGeneration;
            const std::chrono::milliseconds delay = options.stepDelay;
            const Json record = recordLocked(state);
            storage.updateRecord(jobID, [&record](Json& stored) { stored = record; });
            // Released first because schedule() takes the same mutex. From here on only local
            // copies are used.
            lock.unlock();
            schedule(delay, [this, jobID, run] { step(jobID, run); });
            return envelope(record);
        }
        return envelope(recordLocked(state));
    }
    return refusal(404, "NOT_FOUND");
}

// Asks for no token: the signature in the address is what grants access, so a client can fetch the
// result with the address alone.
Reply LocalCloud::Core::download(const FakeCloud::Request& request) {
    const QByteArray target = request.target;
    const qsizetype query = target.indexOf('?');
    const qsizetype from = static_cast<qsizetype>(std::strlen(resultsTarget));
    // A length of -1 takes the rest of the target, which covers an address without a query.
    const std::string jobID = QUrl::fromPercentEncoding(target.mid(from, query < 0 ? -1 : query - from)).toStdString();
    const std::lock_guard lock(mutex);
    const auto found = jobs.find(jobID);
    if (found == jobs.end())
        return Reply::with(404);
    JobState& state = found->second;
    // Counted before the signature is checked, so resultDownloads() includes attempts that were
    // refused.
    ++state.downloads;
    const QByteArray expected = QByteArray(signatureName) + QByteArray::fromStdString(state.resultSignature);
    // The signature must equal one whole parameter, and others may stand beside it. A mere
    // fragment of it does not pass.
    if (query < 0 || !target.mid(query + 1).split('&').contains(expected))
        return Reply::with(403);
    if (state.job.deleted || state.job.status != "completed")
        return Reply::with(404);
    return Reply::with(200, state.job.result, {{"Content-Type", "application/json"}});
}

// --- routing

std::optional<Reply> LocalCloud::Core::handle(const FakeCloud::Request& request, const QString& path) {
    // Comes before the token checks because downloads carry none. It looks at the raw target,
    // since download() needs the query as well.
    if (request.target.startsWith(resultsTarget)) {
        if (request.method != "GET")
            return Reply::with(405);
        return download(request);
    }
    const QString jobsBase = QString::fromLatin1(jobsPath);
    const QString live = QString::fromLatin1(sessionsPath);
    if (path == jobsBase) {
        const auto user = cloud.userOf(request);
        if (!user)
            return refusal(401, "TOKEN_EXPIRED");
        if (request.method != "POST")
            return refusal(405, "METHOD_NOT_ALLOWED");
        return createJob(request, *user);
    }
    if (path.startsWith(jobsBase + u'/'))
        return jobRoute(request, path, cloud.userOf(request));
    if (path == live || path.startsWith(live + u'/'))
        return sessionRoute(request, path, cloud.userOf(request));
    return std::nullopt;
}

// --- the public face

LocalCloud::LocalCloud() : LocalCloud(Options{}) {}

// Registers the demo account before returning, so the user id from demoAccount() is already set.
LocalCloud::LocalCloud(Options options) : core_(std::make_unique<Core>(std::move(options))) {
    const Account demo = core_->demo;
    core_->demo.userID = addAccount(demo.email, demo.password);
}

LocalCloud::~LocalCloud() = default;

QUrl LocalCloud::baseURL() const { return core_->cloud.baseURL(); }
const TestCertificate& LocalCloud::certificate() const { return core_->cloud.certificate(); }
QSslConfiguration LocalCloud::clientConfiguration() const { return core_->cloud.clientConfiguration(); }
FakeCloud& LocalCloud::cloud() { return core_->cloud; }

LocalCloud::Account LocalCloud::demoAccount() const {
    const std::lock_guard lock(core_->mutex);
    return core_->demo;
}

std::string LocalCloud::addAccount(const std::string& email, const std::string& password) {
    const std::string user = base::Uuid::random().toString();
    const Json benefits{{"is_pro", true},           {"available_ms", 360'000'000},
                        {"reserved_ms", 0},         {"consumed_ms", 0},
                        {"membership_available_ms", 360'000'000},
                        {"monthly_limit_ms", 360'000'000},
                        {"admission_state", "open"}, {"can_start", true}};
    // Benefits and user info are stored before the account itself, so a sign-in that succeeds
    // finds both in place.
    core_->accounts.setBenefits(user, benefits.dump());
    core_->accounts.setUserInfo(user, Json{{"level_end_time", 4'102'444'800}}.dump()); // 2100-01-01
    core_->accounts.addAccount(email, password, user);
    const std::lock_guard lock(core_->mutex);
    // Kept so that secrets() can list passwords that no client has sent yet.
    core_->passwords.push_back(password);
    return user;
}

// Timers already running keep their old delay; the new one applies from the next step scheduled.
void LocalCloud::setStepDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(core_->mutex);
    core_->options.stepDelay = delay;
}

void LocalCloud::failNextResultApply() {
    const std::lock_guard lock(core_->mutex);
    core_->unappliableNext = true;
}

void LocalCloud::dropNextStream(int afterCaptions) {
    const std::lock_guard lock(core_->mutex);
    // Zero and negative counts are raised to 1, so at least one caption comes before the drop.
    core_->dropNext = std::max(1, afterCaptions);
}

void LocalCloud::holdNextAcknowledgement() {
    const std::lock_guard lock(core_->mutex);
    core_->holdNextStart = true;
}

// Makes the service act as if the job had never existed, though job() and jobs() still show it. A
// pending step() then stops, and repeated calls or unknown ids do nothing.
void LocalCloud::forgetJob(const std::string& jobID) {
    const std::lock_guard lock(core_->mutex);
    const auto found = core_->jobs.find(jobID);
    if (found == core_->jobs.end() || found->second.job.forgotten)
        return;
    found->second.job.forgotten = true;
    core_->storage.removeJob(jobID); // its upload routes too
}

void LocalCloud::interruptNextUpload() {
    const std::lock_guard lock(core_->mutex);
    core_->interruptNext = true;
}

std::vector<FakeCloud::Request> LocalCloud::requests() const { return core_->cloud.requests(); }

// Returns copies in order of creation, which jobOrder records. It includes deleted and forgotten
// jobs, as their entries are not erased.
std::vector<LocalCloud::Job> LocalCloud::jobs() const {
    const std::lock_guard lock(core_->mutex);
    std::vector<Job> all;
    for (const std::string& id : core_->jobOrder)
        all.push_back(core_->jobs.at(id).job);
    return all;
}

std::optional<LocalCloud::Job> LocalCloud::job(const std::string& jobID) const {
    const std::lock_guard lock(core_->mutex);
    const auto found = core_->jobs.find(jobID);
    if (found == core_->jobs.end())
        return std::nullopt;
    return found->second.job;
}

int LocalCloud::resultDownloads(const std::string& jobID) const {
    const std::lock_guard lock(core_->mutex);
    const auto found = core_->jobs.find(jobID);
    return found == core_->jobs.end() ? 0 : found->second.downloads;
}

std::vector<LocalCloud::LiveSession> LocalCloud::liveSessions() const {
    const std::lock_guard lock(core_->mutex);
    std::vector<LiveSession> all;
    for (const auto& [id, state] : core_->sessions)
        all.push_back(state.session);
    return all;
}

// Gathers the secret values this cloud has issued or received, so that a test can search logs or
// files for them. The list is sorted and free of duplicates.
std::vector<QByteArray> LocalCloud::secrets() const {
    std::vector<QByteArray> all = core_->cloud.issuedTokens();
    for (const FakeCloud::Request& request : core_->cloud.requests()) {
        // Of the recorded requests, only those to the identity routes are searched for passwords,
        // refresh tokens and verifiers.
        if (!FakeCloud::relativePath(request.target).startsWith(QLatin1String("identity/")))
            continue;
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object())
            continue;
        for (const char* field : {"password", "new_password", "refresh_token", "code_verifier"})
            if (const auto value = text(body, field); value && !value->empty())
                all.push_back(QByteArray::fromStdString(*value));
    }
    const std::string storageSignature = core_->storage.currentSignature();
    // Only the random part is listed, without the parameter name, so that it is found even where
    // the name is missing.
    all.push_back(QByteArray::fromStdString(storageSignature.substr(std::strlen(signatureName))));
    // Taken only now, after the calls to the cloud and the storage are done.
    const std::lock_guard lock(core_->mutex);
    for (const std::string& password : core_->passwords)
        all.push_back(QByteArray::fromStdString(password));
    for (const auto& [id, state] : core_->jobs)
        all.push_back(QByteArray::fromStdString(state.resultSignature));
    for (const auto& [id, state] : core_->sessions)
        all.push_back(QByteArray::fromStdString(state.token));
    // Sorting has to come first, since unique() removes only neighbours that are equal.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Uses the same function as the results, so a test can work out what to expect: number 1 in the
// source language is the text of the cue line-1, unless that job was given the oversized text.
std::string LocalCloud::placeholderLine(const std::string& language, std::int64_t number) {
    return phrase(language, number, false);
}

std::string LocalCloud::placeholderCaption(const std::string& language, std::int64_t number) {
    return phrase(language, number, true);
}

} // namespace kivo::test

