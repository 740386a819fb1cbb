#pragma once

// What the local cloud's source files share: its state and routes (LocalCloud::Core) and small helpers.

#include "kivo/test/FakeAccountService.h"
#include "kivo/test/FakeFeedbackService.h"
#include "kivo/test/FakeJobService.h"
#include "kivo/test/FakeTaskStream.h"
#include "kivo/test/LocalCloud.h"

#include <nlohmann/json.hpp>

#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

namespace localcloud {

using Json = nlohmann::json;
using Reply = LoopbackHttpsServer::Reply;
using Action = FakeTaskStream::Action;

inline constexpr const char* jobsPath = "kivo/subtitle-jobs";
inline constexpr const char* sessionsPath = "kivo/video-translation-sessions";
inline constexpr const char* resultsTarget = "/results/";
inline constexpr const char* streamPath = "/v1/video-translation-stream";
inline constexpr const char* signatureName = "X-Kivo-Signature=";
// Longer than the editor takes for the text of one clip.
inline constexpr std::size_t oversizedTextBytes = 70'000;

std::string randomHex(std::size_t bytes);
Reply jsonReply(int status, const Json& body);
Reply envelope(const Json& data);
Reply refusal(int status, const std::string& code);
// The member as text or whole number; none when it is missing or of another type.
std::optional<std::string> text(const Json& body, const char* key);
std::optional<std::int64_t> number(const Json& body, const char* key);
// The placeholder text of line `n` (or live caption `n`) in `language`.
std::string phrase(const std::string& language, std::int64_t n, bool caption);

} // namespace localcloud

class LocalCloud::Core {
public:
    using Json = localcloud::Json;
    using Reply = localcloud::Reply;
    using Action = localcloud::Action;

    struct JobState {
        Job job;
        std::string key;
        std::string audioSha256;
        std::int64_t runGeneration = 1;
        std::string resultSignature;
        int downloads = 0;
    };

    struct SessionState {
        LiveSession session;
        std::string key;
        std::string token;
        std::int64_t checkpoint = 0;
        std::map<std::int64_t, Json> segments; // by slot
        std::vector<std::pair<std::int64_t, std::int64_t>> coverage;
    };

    struct StreamState {
        std::string sessionID;
        std::int64_t positionMs = 0;
        std::int64_t samples = 0;
        std::int64_t nextSlot = 0;
        int captions = 0;
        std::optional<int> dropAfter;
        bool cut = false;
    };

    explicit Core(Options chosen);
    ~Core();

    std::optional<Reply> handle(const FakeCloud::Request& request, const QString& path);
    Reply createJob(const FakeCloud::Request& request, const std::string& user);
    std::optional<Reply> jobRoute(const FakeCloud::Request& request, const QString& path,
                                  const std::optional<std::string>& user);
    Reply download(const FakeCloud::Request& request);
    std::optional<Reply> sessionRoute(const FakeCloud::Request& request, const QString& path,
                                      const std::optional<std::string>& user);

    std::optional<Reply> checkUpload(const FakeJobService::Job& stored, const Json& body);
    void uploadCompleted(const std::string& jobID);
    void step(const std::string& jobID, std::int64_t runGeneration);
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);
    Json recordLocked(const JobState& state) const;
    QByteArray resultLocked(const JobState& state);
    Json sessionRecordLocked(const SessionState& state) const;

    std::vector<Action> respond(FakeTaskStream::Connection& connection, const FakeTaskStream::Received& message);
    std::vector<Action> startTask(FakeTaskStream::Connection& connection, const Json& message);
    std::vector<Action> captions(StreamState& stream, SessionState& session, const QString& taskID, bool final);

    Options options;
    FakeCloud cloud;

    mutable std::mutex mutex;
    Account demo;
    std::vector<std::string> passwords;
    std::vector<std::string> jobOrder;
    std::map<std::string, JobState> jobs;
    std::map<std::string, SessionState> sessions;
    std::map<const FakeTaskStream::Connection*, StreamState> streams;
    std::optional<int> dropNext;
    bool unappliableNext = false;
    bool holdNextStart = false;
    bool interruptNext = false; // interruptNextUpload()

    // After the state their callbacks read, so that they (and their routes) go first.
    FakeAccountService accounts{cloud};
    FakeJobService storage{cloud};
    FakeFeedbackService feedback{cloud}; // the account page's feedback sheet: tickets and replies

    QThread thread;
    QObject* context = nullptr; // on `thread`; null once the server stops
    FakeTaskStream* stream = nullptr;
    QUrl streamURL;
    std::optional<FakeCloud::Route> route;
};

} // namespace kivo::test
