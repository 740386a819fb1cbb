// The local cloud walked as the application walks it, over plain HTTPS and WSS clients, its answers read
// with the application's own decoders: sign-in, a job from creation through the multipart upload to its
// placeholder result and deletion, the live video session and its stream, and the knobs a road test turns.

#include "kivo/test/LocalCloud.h"

#include <app/api/Benefits.h>
#include <app/api/KivoCoding.h>
#include <app/api/KivoEnvelope.h>
#include <app/api/LiveSession.h>
#include <app/api/SubtitleJob.h>

#include <base/Digest.h>
#include <editor_core/model/Validate.h>
#include <media/subtitles/SubtitleFiles.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebSocket>

#include <opus.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using kivo::test::LocalCloud;
namespace api = kivo::api;

// QCoreApplication takes argc by reference and goes on using argv, so both are static like the
// object itself. The first call builds the one application of the process; later tests get the
// same one.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "support_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done` holds; false when it still does not after a generous limit.
bool waitUntil(const std::function<bool()>& done) {
    const QDeadlineTimer limit(30'000);
    // The deadline is looked at after `done` has said no, so a condition that comes true during
    // the last round of events still counts as success.
    while (!done()) {
        if (limit.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

struct Answer {
    // Stays 0 when no HTTP status arrived, be it a timeout or a failed connection, so a comparison
    // with a real status then fails.
    int status = 0;
    QByteArray body;
    QByteArray etag;
    // Parsing without exceptions turns a body that is not JSON into a discarded value. data()
    // below reads the envelope's "data" member and gives null when the object has none.
    Json json() const { return Json::parse(body.toStdString(), nullptr, false); }
    Json data() const { return json().value("data", Json()); }
};

// The data of an enveloped answer as the application reads it.
template <typename T>
T decoded(const Answer& answer) {
    auto envelope = api::KivoCoding::decoder().decode<api::KivoEnvelope<T>>(answer.body.toStdString());
    EXPECT_TRUE(envelope.data.has_value()) << answer.body.toStdString();
    // A missing member is recorded as a failure above, and the default value lets the test run on
    // without reading an empty optional.
    return envelope.data.value_or(T{});
}

// Makes asynchronous Qt requests read as a plain sequence: `call` builds a URL under the cloud's
// base, and `send` runs the event loop until the reply has finished. Each instance holds its own
// token, so two accounts can be signed in side by side. Qt's network classes need the application
// object, which the fixture creates first.
class Client {
public:
    explicit Client(const LocalCloud& cloud) : tls_(cloud.clientConfiguration()), base_(cloud.baseURL()) {}

    Answer call(const QByteArray& method, const QString& path, const std::optional<Json>& body = std::nullopt) {
        return send(method, QUrl(base_.toString() + u'/' + path), body ? QByteArray::fromStdString(body->dump()) : QByteArray());
    }

    // Takes a complete URL, for addresses the cloud hands out itself and for routes that are not
    // under the base URL.
    Answer send(const QByteArray& method, const QUrl& url, const QByteArray& body = {}) {
        QNetworkRequest request(url);
        request.setSslConfiguration(tls_);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // The token goes with paths under /v1/ and /v2/ alone. A request to another path is sent
        // without it even after sign-in, so there the URL must carry its own permission.
        if (!token.empty() && (url.path().startsWith("/v1/") || url.path().startsWith("/v2/")))
            request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(token));
        QNetworkReply* reply = network_.sendCustomRequest(request, method, body);
        const bool finished = waitUntil([reply] { return reply->isFinished(); });
        Answer answer;
        if (finished) {
            // A refusal such as 404 finishes the reply too and is read here like a success.
            // Without an HTTP response the attribute is invalid and toInt() gives 0.
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer.body = reply->readAll();
            answer.etag = reply->rawHeader("ETag");
        }
        // The body and headers have been copied into `answer` by now; the reply itself is
        // destroyed once the event loop gets to it.
        reply->deleteLater();
        return answer;
    }

    std::string token;

private:
    QSslConfiguration tls_;
    QUrl base_;
    QNetworkAccessManager network_;
};

// Signs `client` in; returns the credentials' data member.
Json signIn(Client& client, const std::string& email, const std::string& password) {
    const Answer answer = client.call("POST", "identity/login/email", Json{{"email", email}, {"password", password}});
    EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
    // From here on the client's API requests carry this token. An answer without one leaves the
    // client signed out.
    client.token = answer.data().value("access_token", "");
    return answer.data();
}

// A job creation body as the application writes it.
Json creation(const std::string& key, const QByteArray& audio, std::int64_t durationMs,
              std::optional<std::string> target = "de") {
    // A missing target is sent as an explicit null, which asks for transcription alone. The size
    // and digest announce the audio to be uploaded later, so pass the same bytes to upload().
    return Json{{"idempotency_key", key},
                {"client_project_id", "2C5F7F0E-2B1C-4C1B-9E0E-6B3B0C7F1A11"},
                {"source_language", "en"},
                {"target_language", target ? Json(*target) : Json(nullptr)},
                {"estimated_duration_ms", durationMs},
                {"audio_bytes", audio.size()},
                {"audio_sha256", base::sha256Hex(audio.toStdString())},
                {"filename", "audio.ogg"}};
}

QByteArray audioOf(qsizetype size) {
    QByteArray audio(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        audio[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return audio;
}

// Uploads `audio` into the job as the application does and completes the upload; returns the part URLs.
std::vector<std::string> upload(Client& client, const std::string& jobID, const Json& record, const QByteArray& audio) {
    // The part layout comes from the creation answer, so the cutting below follows the cloud's
    // choice and not a constant here.
    const std::int64_t partSize = record["upload"]["part_size"];
    const std::int64_t partCount = record["upload"]["part_count"];
    Json numbers = Json::array();
    // Part numbers start at 1, which is why the offset below uses n - 1.
    for (std::int64_t n = 1; n <= partCount; ++n)
        numbers.push_back(n);
    const QString job = QString::fromStdString(jobID);
    const Answer signedParts = client.call("POST", "kivo/subtitle-jobs/" + job + "/upload/parts",
                                           Json{{"generation", 1}, {"part_numbers", numbers}});
    EXPECT_EQ(signedParts.status, 200);
    std::vector<std::string> urls;
    Json completed = Json::array();
    const Json parts = signedParts.data().value("parts", Json::array());
    for (const Json& part : parts) {
        const std::int64_t n = part["part_number"];
        urls.push_back(part["url"]);
        // StrictMode keeps Qt from repairing the signed URL, which has to arrive as it was issued.
        // For 150 000 bytes the parts start at 0, 65 536 and 131 072; mid() stops at the end, so
        // the last has 18 928 bytes.
        const Answer put = client.send("PUT", QUrl(QString::fromStdString(urls.back()), QUrl::StrictMode),
                                       audio.mid((n - 1) * partSize, partSize));
        EXPECT_EQ(put.status, 200);
        // The ETag goes back exactly as the storage sent it, quotes included; completion compares
        // it in that form.
        completed.push_back(Json{{"part_number", n}, {"etag", put.etag.toStdString()}});
    }
    const Answer done = client.call("POST", "kivo/subtitle-jobs/" + job + "/upload/complete",
                                    Json{{"generation", 1}, {"parts", completed},
                                         {"audio_sha256", base::sha256Hex(audio.toStdString())}});
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.data().value("status", ""), "queued");
    return urls;
}

// Polls the job until it completes; returns every status seen, in order, repeats left out.
std::vector<std::string> pollToCompletion(Client& client, const std::string& jobID) {
    std::vector<std::string> seen;
    // The condition makes a request of its own, so this wait has another nested inside it. The
    // outer limit is checked between polls.
    const bool completed = waitUntil([&] {
        const Answer answer = client.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID));
        const std::string status = answer.data().value("status", "");
        // Comparing with the last entry folds runs: queued, queued, processing, completed is kept
        // as three. A state that passes between two polls is not seen at all, so callers cannot
        // count on "processing" being there.
        if (seen.empty() || seen.back() != status)
            seen.push_back(status);
        return status == "completed";
    });
    EXPECT_TRUE(completed) << "the job did not complete";
    return seen;
}

struct Result {
    Json artifact;
    Answer file;
    std::vector<media::SubtitleCue> cues;
};

// Needs a completed job. Each call fetches the file once, which adds one to the cloud's
// resultDownloads() for that job.
Result downloadResult(Client& client, const std::string& jobID) {
    Result result;
    const Answer listing = client.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID) + "/artifacts");
    EXPECT_EQ(listing.status, 200);
    // at(0) throws on an empty list, so a job without an artifact fails the test here and not
    // later on an empty URL.
    result.artifact = listing.data()["artifacts"].at(0);
    result.file = client.send("GET", QUrl(QString::fromStdString(result.artifact["url"]), QUrl::StrictMode));
    EXPECT_EQ(result.file.status, 200) << result.file.body.left(300).toStdString();
    // The file is decoded directly, without the envelope that API answers have.
    result.cues = api::KivoCoding::decoder().decode<api::SubtitleJobResult>(result.file.body.toStdString()).segments;
    return result;
}

bool contains(const std::vector<QByteArray>& all, const std::string& value) {
    return std::find(all.begin(), all.end(), QByteArray::fromStdString(value)) != all.end();
}

// 17 is the length of "X-Kivo-Signature=". The rest of the URL is taken, so the signature has to
// be the last query parameter.
std::string signatureOf(const std::string& url) { return url.substr(url.find("X-Kivo-Signature=") + 17); }

class LocalCloudTest : public ::testing::Test {
protected:
    // Runs before the test body, so the application object exists before a cloud, client or socket
    // is built.
    void SetUp() override { application(); }
};

TEST_F(LocalCloudTest, OneJobFromSignInToDeletion) {
    LocalCloud cloud;
    cloud.setStepDelay(std::chrono::milliseconds(5));
    const LocalCloud::Account demo = cloud.demoAccount();
    ASSERT_FALSE(demo.password.empty());
    Client client(cloud);

    // The refused attempt also matters at the end of the test, where "wrong" has to be among the
    // secrets.
    EXPECT_EQ(client.call("POST", "identity/login/email", Json{{"email", demo.email}, {"password", "wrong"}}).status, 401);
    const Json credentials = signIn(client, demo.email, demo.password);
    EXPECT_EQ(credentials.value("user_identifier", ""), demo.userID);
    const api::Benefits benefits = decoded<api::Benefits>(client.call("GET", "kivo/benefits"));
    EXPECT_TRUE(benefits.isPro);
    EXPECT_GT(benefits.availableMs, 3'600'000);

    // 150 000 bytes in parts of 64 KiB: three parts, the last one short.
    const QByteArray audio = audioOf(150'000);
    const Answer created = client.call("POST", "kivo/subtitle-jobs", creation("key-1", audio, 10'000));
    ASSERT_EQ(created.status, 200);
    const Json record = created.data();
    const std::string jobID = record["id"];
    const api::SubtitleJob job = decoded<api::SubtitleJob>(created);
    EXPECT_EQ(job.status, "uploading");
    ASSERT_TRUE(job.upload.has_value());
    EXPECT_EQ(job.upload->partSize, 65'536);
    EXPECT_EQ(job.upload->partCount, 3);
    EXPECT_EQ(job.targetLanguage, std::optional<std::string>("de"));
    EXPECT_EQ(client.call("POST", "kivo/subtitle-jobs", creation("key-1", audio, 10'000)).data()["id"], jobID)
        << "a repeated creation with the same key is the same job";

    const std::vector<std::string> partURLs = upload(client, jobID, record, audio);
    const std::vector<std::string> statuses = pollToCompletion(client, jobID);
    const api::SubtitleJob completed = decoded<api::SubtitleJob>(client.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID)));
    EXPECT_EQ(completed.status, "completed");
    EXPECT_EQ(completed.resultExpired, std::optional<bool>(false));
    // Just the allowed set is checked, not that each state was seen, since polling can miss a
    // short one.
    for (const std::string& status : statuses)
        EXPECT_TRUE(status == "queued" || status == "processing" || status == "completed") << status;

    const Result result = downloadResult(client, jobID);
    // The digest is taken over the bytes as downloaded; decoding and writing them again could
    // change them.
    EXPECT_EQ(result.artifact.value("sha256", ""), base::sha256Hex(result.file.body.toStdString()));
    ASSERT_EQ(result.cues.size(), 4u);
    // The placeholder result has a cue for each 3 s, and the last is cut at the job's estimated
    // duration: 10 000 ms give three full cues and one of 1000 ms.
    const std::vector<std::pair<std::int64_t, std::int64_t>> spans{{0, 3000}, {3000, 6000}, {6000, 9000}, {9000, 10'000}};
    for (std::size_t i = 0; i < result.cues.size(); ++i) {
        EXPECT_EQ(result.cues[i].startMs, spans[i].first);
        EXPECT_EQ(result.cues[i].endMs, spans[i].second);
        EXPECT_EQ(result.cues[i].original, "Placeholder line " + std::to_string(i + 1));
        EXPECT_EQ(result.cues[i].translation, "Platzhalterzeile " + std::to_string(i + 1));
    }
    EXPECT_NO_THROW(media::SubtitleFiles::validated(result.cues, 10'000));
    EXPECT_EQ(cloud.resultDownloads(jobID), 1);

    // Another account sees nothing of the job.
    const std::string otherPassword = "other-password-1";
    cloud.addAccount("other@kivo.local", otherPassword);
    Client other(cloud);
    signIn(other, "other@kivo.local", otherPassword);
    // The answer is 404, the same as for an id that does not exist, so the other account cannot
    // tell that the job is there. The refused DELETE is proven harmless by the owner's DELETE
    // below, which still finds the job.
    EXPECT_EQ(other.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID)).status, 404);
    EXPECT_EQ(other.call("DELETE", "kivo/subtitle-jobs/" + QString::fromStdString(jobID)).status, 404);

    EXPECT_EQ(client.call("DELETE", "kivo/subtitle-jobs/" + QString::fromStdString(jobID)).status, 200);
    EXPECT_EQ(client.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID)).status, 404);
    // The URL worked before and its signature is unchanged, so the 404 comes from the deletion.
    EXPECT_EQ(client.send("GET", QUrl(QString::fromStdString(result.artifact["url"]), QUrl::StrictMode)).status, 404);
    const auto jobs = cloud.jobs();
    // One entry shows that the repeated creation added no second job. The cloud's own list keeps a
    // deleted job with its last status, although HTTP requests no longer find it.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].deleted);
    EXPECT_EQ(jobs[0].status, "completed");

    const std::vector<QByteArray> secrets = cloud.secrets();
    EXPECT_TRUE(contains(secrets, credentials.value("access_token", "")));
    EXPECT_TRUE(contains(secrets, credentials.value("refresh_token", "")));
    EXPECT_TRUE(contains(secrets, demo.password));
    EXPECT_TRUE(contains(secrets, otherPassword));
    EXPECT_TRUE(contains(secrets, "wrong")) << "a password sent to the cloud is a secret even when refused";
    // The signature alone opens a presigned URL, so it counts as a secret just like a token or
    // password.
    EXPECT_TRUE(contains(secrets, signatureOf(partURLs.at(0))));
    EXPECT_TRUE(contains(secrets, signatureOf(result.artifact["url"])));
}

// Covers two ways the server side can drop what a client still holds: a job it no longer knows and
// a session it has ended. A request that succeeds comes before each, so the later refusal can be
// put down to the change.
TEST_F(LocalCloudTest, AForgottenJobAndARevokedSignInAreRefused) {
    LocalCloud cloud;
    const LocalCloud::Account demo = cloud.demoAccount();
    Client client(cloud);
    signIn(client, demo.email, demo.password);
    const QByteArray audio = audioOf(1000);
    const Answer created = client.call("POST", "kivo/subtitle-jobs", creation("key-lost", audio, 10'000));
    ASSERT_EQ(created.status, 200);
    const QString jobPath = "kivo/subtitle-jobs/" + QString::fromStdString(created.data()["id"].get<std::string>());
    ASSERT_EQ(client.call("GET", jobPath).status, 200);

    // The job and its upload route must both answer with JOB_NOT_FOUND, the code a client can read
    // to tell a lost job from another 404. The cloud's own list marks it as forgotten, which is
    // kept apart from deleted.
    cloud.forgetJob(created.data()["id"]);
    for (const QString& path : {jobPath, jobPath + "/upload"}) {
        const Answer lost = client.call("GET", path);
        EXPECT_EQ(lost.status, 404) << path.toStdString();
        EXPECT_EQ(lost.json().value("error_code", ""), "JOB_NOT_FOUND") << path.toStdString();
    }
    ASSERT_EQ(cloud.jobs().size(), 1u);
    EXPECT_TRUE(cloud.jobs()[0].forgotten);
    EXPECT_FALSE(cloud.jobs()[0].deleted);

    ASSERT_EQ(client.call("GET", "kivo/benefits").status, 200);
    // The client keeps its token and repeats the request that has just succeeded, so the
    // revocation is what turns 200 into 401.
    cloud.cloud().revokeSessionsOf(demo.userID);
    EXPECT_EQ(client.call("GET", "kivo/benefits").status, 401);
    EXPECT_EQ(cloud.cloud().revokedSessions().size(), 1u);
}

TEST_F(LocalCloudTest, PresignedURLsRequireTheirSignature) {
    LocalCloud cloud;
    cloud.setStepDelay(std::chrono::milliseconds(0));
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    const QByteArray audio = audioOf(1000);
    const Json record = client.call("POST", "kivo/subtitle-jobs", creation("key-sig", audio, 4000)).data();
    const std::string jobID = record["id"];
    const Json parts = client.call("POST", "kivo/subtitle-jobs/" + QString::fromStdString(jobID) + "/upload/parts",
                                   Json{{"generation", 1}, {"part_numbers", {1}}})
                           .data()["parts"];
    std::string url = parts.at(0)["url"];
    // The last character belongs to the signature. Swapping it for another digit, '0' for '1' and
    // anything else for '0', keeps the length and always makes a real change.
    url.back() = url.back() == '0' ? '1' : '0';
    EXPECT_EQ(client.send("PUT", QUrl(QString::fromStdString(url), QUrl::StrictMode), audio).status, 403);
    // An upload storage is unavailable to: every part is answered 503 and none is held; other jobs' parts are.
    cloud.interruptNextUpload();
    // This job is created after the knob was turned and is the one it hits. The older job has not
    // uploaded yet either, but its upload further down must succeed.
    const QString refusedJob = QString::fromStdString(
        client.call("POST", "kivo/subtitle-jobs", creation("key-refused", audio, 4000)).data()["id"]);
    const std::string refusedURL = client.call("POST", "kivo/subtitle-jobs/" + refusedJob + "/upload/parts",
                                               Json{{"generation", 1}, {"part_numbers", {1}}})
                                       .data()["parts"]
                                       .at(0)["url"];
    // The second attempt shows that the refusal lasts: retrying the same part does not get
    // through.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(client.send("PUT", QUrl(QString::fromStdString(refusedURL), QUrl::StrictMode), audio).status, 503);
    EXPECT_TRUE(client.call("GET", "kivo/subtitle-jobs/" + refusedJob + "/upload").data()["parts"].empty());

    // Asks for new part URLs, so the 403 above did not spoil the job for a properly signed upload.
    upload(client, jobID, record, audio);
    pollToCompletion(client, jobID);
    const Json artifact = client.call("GET", "kivo/subtitle-jobs/" + QString::fromStdString(jobID) + "/artifacts")
                              .data()["artifacts"]
                              .at(0);
    std::string result = artifact["url"];
    result.back() = result.back() == '0' ? '1' : '0';
    EXPECT_EQ(client.send("GET", QUrl(QString::fromStdString(result), QUrl::StrictMode)).status, 403);
    // This test makes no other download, so the one counted is the refused request: the counter
    // tells how often the file was asked for, not how often it was delivered.
    EXPECT_EQ(cloud.resultDownloads(jobID), 1) << "a refused download is still counted";
}

TEST_F(LocalCloudTest, CompletionMustNameEveryPartStorageHolds) {
    LocalCloud cloud;
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    const QByteArray audio = audioOf(100'000); // two parts
    const Json record = client.call("POST", "kivo/subtitle-jobs", creation("key-parts", audio, 5000)).data();
    const QString job = QString::fromStdString(record["id"]);
    const Json urls = client.call("POST", "kivo/subtitle-jobs/" + job + "/upload/parts",
                                  Json{{"generation", 1}, {"part_numbers", {1, 2}}})
                          .data()["parts"];
    Json parts = Json::array();
    // Both parts are stored once and serve all the completions below. 100 000 bytes split into 65
    // 536 and 34 464.
    for (int n = 1; n <= 2; ++n) {
        const Answer put = client.send("PUT", QUrl(QString::fromStdString(urls.at(n - 1)["url"]), QUrl::StrictMode),
                                       audio.mid((n - 1) * 65'536, 65'536));
        parts.push_back(Json{{"part_number", n}, {"etag", put.etag.toStdString()}});
    }
    const std::string digest = base::sha256Hex(audio.toStdString());

    struct Case {
        const char* name;
        Json parts;
        std::string digest;
    };
    Json quoteless = parts;
    // Takes the 32 characters after the opening quote. The value is the same but the quotes are
    // gone, and that is enough for a mismatch.
    quoteless[1]["etag"] = quoteless[1]["etag"].get<std::string>().substr(1, 32);
    const std::vector<Case> cases{
        {"a part left out", Json::array({parts[0]}), digest},
        {"a part twice", Json::array({parts[0], parts[0]}), digest},
        {"an ETag other than storage's", quoteless, digest},
        {"another audio's digest", parts, std::string(64, 'a')},
    };
    // Each refusal must leave the job in "uploading" with its parts held. The next case, and the
    // valid completion after the loop, start from that state without uploading again.
    for (const Case& c : cases) {
        const Answer refused = client.call("POST", "kivo/subtitle-jobs/" + job + "/upload/complete",
                                           Json{{"generation", 1}, {"parts", c.parts}, {"audio_sha256", c.digest}});
        EXPECT_EQ(refused.status, 409) << c.name;
        EXPECT_EQ(cloud.job(record["id"])->status, "uploading") << c.name;
    }
    const Answer accepted = client.call("POST", "kivo/subtitle-jobs/" + job + "/upload/complete",
                                        Json{{"generation", 1}, {"parts", parts}, {"audio_sha256", digest}});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_TRUE(cloud.job(record["id"])->uploadCompleted);
}

TEST_F(LocalCloudTest, RefusesBadJobRequests) {
    LocalCloud cloud;
    Client client(cloud);
    const QByteArray audio = audioOf(100);
    // The body is valid, so the missing sign-in is the sole ground for refusal.
    EXPECT_EQ(client.call("POST", "kivo/subtitle-jobs", creation("key", audio, 1000)).status, 401) << "no sign-in";
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);

    struct Case {
        const char* name;
        // Gets a valid body and breaks one thing in it, so a 400 can be traced to that field.
        std::function<void(Json&)> spoil;
    };
    const std::vector<Case> cases{
        {"no idempotency key", [](Json& body) { body.erase("idempotency_key"); }},
        {"no source language", [](Json& body) { body["source_language"] = ""; }},
        {"no duration", [](Json& body) { body["estimated_duration_ms"] = 0; }},
        {"no audio", [](Json& body) { body["audio_bytes"] = 0; }},
        {"no digest", [](Json& body) { body["audio_sha256"] = "abc"; }},
        {"a target that is not text", [](Json& body) { body["target_language"] = 7; }},
    };
    for (const Case& c : cases) {
        // A new body each time keeps one case's damage out of the next. The key can be reused
        // because no job has been created under it.
        Json body = creation("key", audio, 1000);
        c.spoil(body);
        EXPECT_EQ(client.call("POST", "kivo/subtitle-jobs", body).status, 400) << c.name;
    }
    // Covers the 401 as well as the 400s: none of the refused requests left a job behind.
    EXPECT_TRUE(cloud.jobs().empty());
    EXPECT_EQ(client.call("GET", "kivo/subtitle-jobs/no-such-job").status, 404);
}

TEST_F(LocalCloudTest, TheNextResultCanBeOneTheEditorRefuses) {
    LocalCloud cloud;
    cloud.setStepDelay(std::chrono::milliseconds(0));
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    // Has to come before the first job runs. It affects one result, so the second job in this test
    // comes out normal.
    cloud.failNextResultApply();

    // Takes one job from creation to its decoded result. At 7000 ms the result has three cues,
    // ending at 3000, 6000 and 7000.
    const auto run = [&](const std::string& key, std::optional<std::string> target) {
        const QByteArray audio = audioOf(500);
        const Json record = client.call("POST", "kivo/subtitle-jobs", creation(key, audio, 7000, target)).data();
        upload(client, record["id"], record, audio);
        pollToCompletion(client, record["id"]);
        return downloadResult(client, record["id"]);
    };
    const Result refused = run("key-refused", "de");
    const Result fine = run("key-fine", std::nullopt);

    // It downloads and passes the checks before the editor, and only the editor's limit on a clip's text refuses it.
    ASSERT_EQ(refused.cues.size(), 3u);
    EXPECT_NO_THROW(media::SubtitleFiles::validated(refused.cues, 7000));
    EXPECT_THROW(editor_core::model::validate_text(refused.cues[0].original, editor_core::model::max_clip_text_bytes),
                 std::exception);
    // The list is in order of creation: index 0 is the job the knob hit, index 1 the normal one.
    EXPECT_TRUE(cloud.jobs().at(0).unappliable);

    ASSERT_EQ(fine.cues.size(), 3u);
    for (const media::SubtitleCue& cue : fine.cues) {
        EXPECT_NO_THROW(editor_core::model::validate_text(cue.original, editor_core::model::max_clip_text_bytes));
        EXPECT_EQ(cue.translation, "") << "transcription only";
    }
    EXPECT_FALSE(cloud.jobs().at(1).unappliable);
}

// --- live video translation

// `seconds` of silence as the application sends it: 20 ms Opus packets, each with its six-byte header
// (length, pre-skip, padding), fifty to a binary message.
std::vector<QByteArray> silence(int seconds) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<QByteArray> messages;
    // 20 ms at 16 000 samples a second on one channel is 320 samples.
    const std::vector<opus_int16> pcm(320, 0);
    unsigned char packet[1275];
    for (int s = 0; s < seconds; ++s) {
        QByteArray message;
        for (int p = 0; p < 50; ++p) {
            const int length = opus_encode(encoder, pcm.data(), 320, packet, sizeof packet);
            EXPECT_GT(length, 0);
            // The length is little-endian: 300, or 0x012C, is written as 0x2C, 0x01. The other
            // four bytes stay 0.
            const char header[6] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8), 0, 0, 0, 0};
            message.append(header, 6);
            message.append(reinterpret_cast<const char*>(packet), length);
        }
        // Fifty packets of 20 ms make each message one second of audio, so sendAudio(4) sends four
        // messages.
        messages.push_back(message);
    }
    opus_encoder_destroy(encoder);
    return messages;
}

// One stream attempt as the application runs it.
class Stream {
public:
    // Returns once the socket is connected or closed, or the wait runs out; `opened` tells which.
    // The handlers capture `this` and are attached before open(), so an early message or close is
    // not missed.
    Stream(const LocalCloud& cloud, const Json& session, const std::string& token) {
        socket_.setSslConfiguration(cloud.clientConfiguration());
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            messages.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QObject::connect(&socket_, &QWebSocket::disconnected, [this] { disconnected = true; });
        QNetworkRequest request(QUrl(QString::fromStdString(session["stream_url"]), QUrl::StrictMode));
        // A wrong or empty token does not stop the handshake. The refusal arrives as a task-failed
        // event after start(), which the refusal test relies on.
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(token));
        socket_.open(request);
        opened = waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || disconnected; }) &&
                 !disconnected;
        sessionID_ = session["id"];
    }

    // `positionMs` is a place in the video. The captions that come back count their times from it.
    void start(std::int64_t positionMs) {
        const Json input{{"client_id", "kivo-linux"}, {"position", positionMs}, {"usage_session_id", sessionID_},
                         {"attempt_id", "attempt-1"}, {"attempt_reason", "initial"}};
        send(Json{{"header", {{"task_id", "attempt-1"}, {"action", "run-task"}, {"streaming", "duplex"}}},
                  {"payload", {{"task", "video_translation"}, {"input", input}}}});
    }
    void send(const Json& message) { socket_.sendTextMessage(QString::fromStdString(message.dump())); }
    // Sends the audio at once and not at playing speed, so progress has to be measured by the
    // audio received and not by the clock.
    void sendAudio(int seconds) {
        for (const QByteArray& message : silence(seconds))
            socket_.sendBinaryMessage(message);
    }
    void finish() { send(Json{{"header", {{"task_id", "attempt-1"}, {"action", "finish-task"}}}}); }

    // Searches what has arrived so far, in order of arrival. A message that was not a JSON object
    // is passed over.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> found;
        for (const Json& message : messages)
            if (message.is_object() && message["header"].value("event", "") == name)
                found.push_back(message);
        return found;
    }
    bool waitForEvents(const std::string& name, std::size_t count) {
        // A disconnect ends the wait early, because no more events can come and the full limit
        // would be spent for nothing. The check after it turns that early end into false, while
        // events that arrived before the close still count.
        return waitUntil([&] { return events(name).size() >= count || (disconnected && events(name).size() < count); }) &&
               events(name).size() >= count;
    }
    QWebSocketProtocol::CloseCode closeCode() const { return socket_.closeCode(); }

    bool opened = false;
    bool disconnected = false;
    std::vector<Json> messages;

private:
    QWebSocket socket_;
    std::string sessionID_;
};

// One result-generated event in flat form. Its times are in milliseconds from the attempt's start
// position, not from the start of the video.
struct Caption {
    std::string id;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::string original;
    std::string translation;
};

Caption captionOf(const Json& message) {
    const Json& output = message["payload"]["output"];
    // The translation may be missing and is then empty; the transcription and its times are
    // required, and their absence fails the conversion.
    return {message["header"]["attributes"].value("kivo_segment_id", ""), output["transcription"]["begin_time"],
            output["transcription"]["end_time"], output["transcription"]["text"],
            output.contains("translation") ? output["translation"].value("text", "") : ""};
}

// The key identifies the session: a second call with the same one gives back the session that
// exists.
Json createSession(Client& client, const std::string& key, std::int64_t durationMs) {
    const Answer created = client.call("POST", "kivo/video-translation-sessions",
                                       Json{{"idempotency_key", key},
                                            {"media_id", "8D1B4C2A-3E5F-4A6B-9C7D-0E1F2A3B4C5D"},
                                            {"source_language", "en"},
                                            {"target_language", "de"},
                                            {"duration_ms", durationMs}});
    EXPECT_EQ(created.status, 200);
    return created.data();
}

TEST_F(LocalCloudTest, LiveSessionStreamsPlaceholderCaptionsForTheAudioSent) {
    LocalCloud cloud;
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    const Json session = createSession(client, "live-key", 20'000);
    EXPECT_EQ(createSession(client, "live-key", 20'000)["id"], session["id"]) << "one session per key";
    EXPECT_TRUE(session["stream_url"].get<std::string>().starts_with("wss://127.0.0.1:"));

    // The stream uses the session's own connection token, not the access token from sign-in.
    Stream stream(cloud, session, session["connection_token"]);
    ASSERT_TRUE(stream.opened);
    stream.start(1000);
    ASSERT_TRUE(stream.waitForEvents("task-started", 1));
    // From 1 s, 4 s of audio reach 5 s: the slot up to 3 s is whole, the one up to 6 s only at the finish.
    stream.sendAudio(4);
    // Waiting before finish() shows that a whole slot is sent as soon as its audio is in, without
    // the end of the task.
    ASSERT_TRUE(stream.waitForEvents("result-generated", 1));
    stream.finish();
    ASSERT_TRUE(stream.waitForEvents("task-finished", 1));
    const std::vector<Json> results = stream.events("result-generated");
    ASSERT_EQ(results.size(), 2u);
    const Caption first = captionOf(results[0]);
    const Caption second = captionOf(results[1]);
    // Times are relative to where the attempt started.
    EXPECT_EQ(first.begin, 0);
    EXPECT_EQ(first.end, 2000);
    EXPECT_EQ(first.original, "Live caption 1");
    EXPECT_EQ(first.translation, "Live-Untertitel 1");
    EXPECT_EQ(second.begin, 2000);
    EXPECT_EQ(second.end, 4000);
    EXPECT_EQ(second.original, "Live caption 2");
    // The checkpoint rises with each caption; the stored session below ends at 2.
    EXPECT_LT(results[0]["header"]["attributes"].value("checkpoint", 0), results[1]["header"]["attributes"].value("checkpoint", 0));

    // The session remembers what the stream delivered, in media time.
    const api::LiveSession stored = decoded<api::LiveSession>(
        client.call("GET", "kivo/video-translation-sessions/" + QString::fromStdString(session["id"])));
    ASSERT_TRUE(stored.segments.has_value());
    ASSERT_EQ(stored.segments->size(), 2u);
    EXPECT_EQ(stored.segments->at(0).id, first.id);
    // Stored times are the stream's plus the start position: 0 becomes 1000, and the end of the
    // second caption, 4000, becomes 5000.
    EXPECT_EQ(stored.segments->at(0).startMs, 1000);
    EXPECT_EQ(stored.segments->at(0).translation, "Live-Untertitel 1");
    EXPECT_EQ(stored.segments->at(1).endMs, 5000);
    // The two captions adjoin at 3000, so they are kept as one range and not as two.
    EXPECT_EQ(stored.coverageRanges, (std::optional<std::vector<api::MediaRange>>{{{1000, 5000}}}));
    EXPECT_EQ(stored.checkpoint, std::optional<std::int64_t>(2));
    EXPECT_EQ(stored.connectionToken, std::optional<std::string>(session["connection_token"].get<std::string>()));
    EXPECT_TRUE(contains(cloud.secrets(), session["connection_token"]));
}

TEST_F(LocalCloudTest, StreamRefusesTasksItCannotServe) {
    LocalCloud cloud;
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    const Json session = createSession(client, "refusals", 10'000);
    struct Case {
        const char* name;
        std::string token;
        std::int64_t position;
        const char* code;
    };
    // The third case sits on the boundary: position 10 000 in a video of 10 000 ms is already past
    // the end. Its token is valid, so the position alone is at fault.
    const std::vector<Case> cases{
        {"another token", "ct_not-issued", 0, "unauthorized"},
        {"no token", "", 0, "unauthorized"},
        {"a position past the video", session["connection_token"], 10'000, "invalid_video_configuration"},
    };
    for (const Case& c : cases) {
        Stream stream(cloud, session, c.token);
        ASSERT_TRUE(stream.opened) << c.name;
        stream.start(c.position);
        ASSERT_TRUE(stream.waitForEvents("task-failed", 1)) << c.name;
        EXPECT_EQ(stream.events("task-failed")[0]["header"].value("error_code", ""), c.code) << c.name;
        EXPECT_TRUE(stream.events("task-started").empty()) << c.name;
    }
    // The three sockets did connect, yet none counts: a refused task is not a stream connection of
    // the session.
    EXPECT_EQ(cloud.liveSessions().at(0).streamConnections, 0);
}

TEST_F(LocalCloudTest, ADroppedStreamLetsTheRetryContinue) {
    LocalCloud cloud;
    Client client(cloud);
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);
    const Json session = createSession(client, "drop", 12'000);
    // Has to be set before the stream opens. The argument is the number of captions let through
    // before the cut.
    cloud.dropNextStream(1);

    Stream dropped(cloud, session, session["connection_token"]);
    dropped.start(0);
    ASSERT_TRUE(dropped.waitForEvents("task-started", 1));
    // Six seconds fill two slots, so a second caption would be due; that just one arrives shows
    // where the cut was made.
    dropped.sendAudio(6);
    ASSERT_TRUE(waitUntil([&] { return dropped.disconnected; }));
    EXPECT_EQ(dropped.events("result-generated").size(), 1u) << "cut right after its first caption";
    EXPECT_EQ(dropped.closeCode(), QWebSocketProtocol::CloseCodeBadOperation);
    // Without task-finished the client can tell a broken stream from one that ended properly.
    EXPECT_TRUE(dropped.events("task-finished").empty());

    // The retry starts where the player is and goes on to the end.
    Stream retry(cloud, session, session["connection_token"]);
    // Starting at 3 s, where the delivered caption ended, with 9 s of audio reaches the end of the
    // video at 12 s and leaves no gap.
    retry.start(3000);
    ASSERT_TRUE(retry.waitForEvents("task-started", 1));
    retry.sendAudio(9);
    retry.finish();
    ASSERT_TRUE(retry.waitForEvents("task-finished", 1));
    std::vector<std::string> texts;
    for (const Json& message : retry.events("result-generated"))
        texts.push_back(captionOf(message).original);
    // Captions are numbered by their slot in the video and not by attempt, so the retry begins
    // with 2.
    EXPECT_EQ(texts, (std::vector<std::string>{"Live caption 2", "Live caption 3", "Live caption 4"}));

    const auto sessions = cloud.liveSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].dropped);
    EXPECT_EQ(sessions[0].streamConnections, 2);
    // One from the dropped attempt and three from the retry.
    EXPECT_EQ(sessions[0].captionsSent, 4);
    const Json stored = client.call("GET", "kivo/video-translation-sessions/" + QString::fromStdString(session["id"])).data();
    EXPECT_EQ(stored["segments"].size(), 4u);
    // 0 to 3000 from the first attempt and 3000 to 12 000 from the second join into one range.
    EXPECT_EQ(stored["coverage_ranges"], Json::parse(R"([{"end_ms":12000,"start_ms":0}])"));
}

TEST_F(LocalCloudTest, TheSignedInUserListsAndWritesFeedback) {
    LocalCloud cloud;
    Client client(cloud);
    // Keeps the cloud's scheme, host and port but replaces the base path. The route is split at
    // '?' because setPath() would treat a question mark as part of the path: "/tickets?limit=20"
    // becomes path /v2/feedback/tickets and query limit=20.
    auto feedback = [&](const QString& route) {
        QUrl url = cloud.baseURL();
        url.setPath(QStringLiteral("/v2/feedback") + route.section(u'?', 0, 0));
        url.setQuery(route.section(u'?', 1));
        return url;
    };
    EXPECT_EQ(client.send("GET", feedback("/tickets?limit=20")).status, 401) << "no sign-in";
    signIn(client, cloud.demoAccount().email, cloud.demoAccount().password);

    const Answer empty = client.send("GET", feedback("/tickets?limit=20"));
    ASSERT_EQ(empty.status, 200) << empty.body.toStdString();
    // The empty list first means the single item found later must be the ticket written in
    // between.
    EXPECT_TRUE(empty.data()["items"].empty());

    const Json ticket{{"request_id", "0D5B7C1E-8E51-4A43-9A6B-2D3C4E5F6A7B"},
                      {"subject", "Export"},
                      {"message", "The export menu is hard to find."},
                      {"contact_email", cloud.demoAccount().email},
                      {"images", Json::array()},
                      {"app_version", "1.0"},
                      {"device_info", "Linux"}};
    // Uses `send` with a full URL because `call` would put the route under the base path. The
    // client adds the token here as well, since the path starts with /v2/.
    const Answer created = client.send("POST", feedback("/tickets"), QByteArray::fromStdString(ticket.dump()));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();

    const Answer listed = client.send("GET", feedback("/tickets?limit=20"));
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.data()["items"].size(), 1u);
    EXPECT_EQ(listed.data()["items"][0].value("subject", ""), "Export");
}

} // namespace
