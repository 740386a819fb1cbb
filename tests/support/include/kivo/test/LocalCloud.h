#pragma once

// The whole cloud on 127.0.0.1 for one user's road, statefully, over TLS with one test-made certificate:
// e-mail sign-in, benefits and user info, subtitle jobs (creation, the multipart upload into presigned
// storage URLs, completion, the job moving queued -> processing -> completed on the server's own timers, the
// artifact list, the result file with placeholder cues, deletion) and live video translation (the session
// and its WSS task stream answering the audio it receives with placeholder captions).
//
//     kivo::test::LocalCloud cloud;                      // starts serving at once
//     const auto demo = cloud.demoAccount();             // {email, password, userID}
//     // point the application at cloud.baseURL(), trust cloud.certificate() (SSL_CERT_FILE for a process,
//     // cloud.clientConfiguration() in-process), then walk the road; afterwards look at
//     cloud.jobs();                                      // created, where each stands, deleted or not
//     cloud.resultDownloads(jobID);                      // GETs of that job's result file
//     cloud.secrets();                                   // search logs and files for none of these
//
// Knobs: setStepDelay() (time between job states), failNextResultApply() (the next result downloads fine
// but the editor refuses it), dropNextStream() (one stream connection ends mid-task so that a retry
// continues), holdNextAcknowledgement() (a task start is never acknowledged), forgetJob() (the server no
// longer has a job), interruptNextUpload() (storage refuses a job's parts); scripted answers and request
// counts per route go through cloud(). Like the real service it refuses what it cannot serve: requests
// without a valid bearer token, another account's jobs and sessions, malformed creations, completions that
// do not name every part storage holds, presigned URLs without their signature, stream tasks with another
// session's token.
// Link the CMake target kivo_local_cloud. The cues are placeholders, not a transcription. Every method may
// be called from any thread; the server works on threads of its own, so the caller's thread may block. It
// needs a QCoreApplication to exist.

#include "kivo/test/FakeCloud.h"
#include "kivo/test/TestCertificate.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

class LocalCloud {
public:
    struct Account {
        std::string email;
        std::string password;
        std::string userID;
    };

    // One subtitle job as the server holds it.
    struct Job {
        std::string id;
        std::string owner;
        std::string status; // "uploading", "queued", "processing", "completed" (or "cancelled")
        std::string sourceLanguage;
        std::optional<std::string> targetLanguage;
        std::int64_t durationMs = 0;
        std::int64_t audioBytes = 0;
        std::int64_t partCount = 0;
        bool uploadCompleted = false;
        bool deleted = false;
        // The result file as served (JSON text); empty until the job has completed.
        QByteArray result;
        bool unappliable = false; // the result is one failNextResultApply() made
        bool forgotten = false;   // forgetJob() lost it: every route of it answers 404
    };

    // One live video translation session.
    struct LiveSession {
        std::string id;
        std::string owner;
        std::string mediaID;
        std::string sourceLanguage;
        std::optional<std::string> targetLanguage;
        std::int64_t durationMs = 0;
        int streamConnections = 0; // task streams opened with this session's token
        int captionsSent = 0;      // result messages sent over them
        bool dropped = false;      // a connection of it was cut by dropNextStream()
    };

    struct Options {
        // The demo account; an empty password is made at random.
        std::string email = "demo@kivo.local";
        std::string password;
        // Between two states of a job once its upload is complete (queued -> processing -> completed).
        std::chrono::milliseconds stepDelay{300};
        // The size of the upload parts the server plans.
        std::int64_t partSize = 64 * 1024;
    };

    LocalCloud();
    explicit LocalCloud(Options options);
    ~LocalCloud();
    LocalCloud(const LocalCloud&) = delete;
    LocalCloud& operator=(const LocalCloud&) = delete;

    // https://127.0.0.1:<port>/v1: what KivoAPIURL names.
    QUrl baseURL() const;
    const TestCertificate& certificate() const;
    // Trusts this server's certificate (the stream's too) and nothing else.
    QSslConfiguration clientConfiguration() const;
    // The composed fake cloud underneath, for scripted answers and the identity routes' checks.
    FakeCloud& cloud();

    // --- accounts
    Account demoAccount() const;
    // Another account that signs in with `email` and `password`; returns its user id. Every account is pro
    // with plenty of translation time.
    std::string addAccount(const std::string& email, const std::string& password);

    // --- knobs
    void setStepDelay(std::chrono::milliseconds delay);
    // The next job to complete gets a result that downloads and decodes fine (valid times, unique ids,
    // within the video) but holds a cue whose text is longer than the editor allows for one clip, so
    // applying it to the project fails.
    void failNextResultApply();
    // The next task stream connection is ended by the server (close code 1011, the task never finished)
    // right after it has sent `afterCaptions` caption messages; later connections, such as a retry's, go on
    // normally from where they start.
    void dropNextStream(int afterCaptions = 1);
    // The next task stream connection gets no answer to its run-task message: the task is never
    // acknowledged, as when the realtime service hangs.
    void holdNextAcknowledgement();
    // The server loses the job, as after a data loss: from now on every route of it answers 404
    // "JOB_NOT_FOUND" and it moves no further.
    void forgetJob(const std::string& jobID);
    // Storage answers every part of the next job created 503 and stores none, as when it is unavailable to
    // that upload: the upload stops as interrupted, and resuming it meets the same answer.
    void interruptNextUpload();

    // --- inspection
    std::vector<FakeCloud::Request> requests() const;
    // Every job ever created, deleted ones included, in creation order.
    std::vector<Job> jobs() const;
    std::optional<Job> job(const std::string& jobID) const;
    // GETs of the job's result file (each download, whatever became of it).
    int resultDownloads(const std::string& jobID) const;
    std::vector<LiveSession> liveSessions() const;
    // Everything secret the server issued or received: access and refresh tokens, passwords (the accounts'
    // and any sent to it), stream connection tokens and the signatures of presigned URLs.
    std::vector<QByteArray> secrets() const;

    // The placeholder text of line `number` in `language` ("Placeholder line 3" in English).
    static std::string placeholderLine(const std::string& language, std::int64_t number);
    // The placeholder text of live caption `number` in `language` ("Live caption 3" in English).
    static std::string placeholderCaption(const std::string& language, std::int64_t number);
    // One cue per this much media time.
    static constexpr std::int64_t cueSpacingMs = 3000;

    class Core;

private:
    std::unique_ptr<Core> core_;
};

} // namespace kivo::test
