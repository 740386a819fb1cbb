/*
 * Drives an API client against a fake cloud in the same process and checks token refreshes,
 * retries, account changes, failure codes, paths, log events and threads. A test stores
 * credentials, scripts the answers, starts requests and spins until they are done, then looks at
 * what the cloud received and what the keychain holds. Answers have to be scripted before the
 * request that takes them. Held answers and the watched clock stop a request midway, so that a
 * test can change the keychain underneath it.
 */
#include "CloudTestEnvironment.h"
#include "FakeCloudClient.h"
#include "TestSupport.h"

#include "app/api/Benefits.h"
#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"

#include <app/async/FakeClock.h>
#include <app/session/HttpError.h>
#include <app/session/InMemorySecretBackend.h>
#include <app/session/LumoraRefreshRequest.h>
#include <app/session/LumoraSessionStorageError.h>
#include <kivo/test/FakeCloud.h>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo::api {
namespace {

using namespace std::chrono_literals;
using async::testing::observe;
using async::testing::spinUntil;
using test::FakeCloud;

// Both dates lie far from the present, so whether a token needs a refresh does not depend on the
// day the tests run.
constexpr const char* fresh = "2100-01-01T00:00:00Z";
constexpr const char* expired = "2020-01-01T00:00:00Z";

// Something the test can decode without an envelope.
struct Echo {
    std::string value;
    static constexpr auto members() { return std::tuple{Member{"value", &Echo::value}}; }
};

// The fake clock, noting every delay scheduled on it (from any thread).
class WatchedClock final : public async::Clock {
public:
    TimePoint now() const override { return inner.now(); }
    // The lock covers only the list and is released before the inner clock is called, so that call
    // is not made with the mutex held.
    std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> fire) override {
        {
            const std::lock_guard lock(mutex);
            delays.push_back(delay);
        }
        return inner.schedule(delay, std::move(fire));
    }
    // Matches the exact delay, and entries are not removed, so this stays true after the timer has
    // fired or been dropped. It tells that a pause was asked for, not that it is still running.
    bool scheduled(Duration delay) const {
        const std::lock_guard lock(mutex);
        return std::find(delays.begin(), delays.end(), delay) != delays.end();
    }
    void advance(Duration step) { inner.advance(step); }

private:
    async::FakeClock inner;
    // Mutable because scheduled() is const and still has to lock.
    mutable std::mutex mutex;
    std::vector<Duration> delays;
};

// Folds an outcome into one text so that a test can compare code and status together, as in
// "sign_in_required/401". Other exceptions become "other:" and a type name. "running" shows that
// the request had not finished when it was asked.
template <typename T>
std::string failureCode(const std::shared_ptr<async::testing::Outcome<T>>& outcome) {
    if (!outcome->done)
        return "running";
    if (!outcome->error)
        return "succeeded";
    // An exception_ptr cannot be inspected directly; throwing it again lets the handlers pick out
    // the type.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const KivoFailure& failure) {
        return failure.code() + "/" + std::to_string(failure.status());
    } catch (const std::exception& other) {
        return std::string("other:") + typeid(other).name();
    }
}

class KivoAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::CloudTestEnvironment::instance().start();
        backend = std::make_shared<session::InMemorySecretBackend>();
        // The client and the test share this keychain, so a test can play the user signing out or
        // another process storing newer credentials while a request runs.
        keychain = std::make_shared<KivoKeychain>(KivoKeychain::Parts{backend, std::filesystem::path(data.path().toStdString())});
        KivoAPI::Parts parts = testing::fakeCloudParts(cloud, keychain);
        // The client gets a plain pointer and does not own the clock, so the clock has to outlive
        // it.
        parts.clock = &clock;
        api = KivoAPI::make(std::move(parts));
    }

    void TearDown() override {
        // Passes on the secrets this cloud handed out while the cloud still exists.
        testing::CloudTestEnvironment::instance().addSecrets(cloud.secrets());
        api.reset();
    }

    // Signs `user` in at the fake cloud and stores the credentials as the application would.
    Credentials signIn(const std::string& user, const std::string& expiresAt = fresh) {
        const auto tokens = cloud.signIn(user, expiresAt);
        // The tokens go through JSON and the decoder, as a cloud reply would. Saving replaces what
        // was stored, so a second call with another user acts as an account switch.
        auto credentials = KivoCoding::decoder().decode<Credentials>(FakeCloud::credentialsJson(tokens));
        keychain->save(credentials);
        return credentials;
    }

    // Spins until the awaitable ends. If that takes too long the test is marked as failed, but the
    // unfinished outcome is still returned, and failureCode() then reads "running".
    template <typename Awaitable>
    auto run(Awaitable awaitable) {
        auto outcome = observe(std::move(awaitable));
        EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
        return outcome;
    }

    // A missing header gives an empty text, so a comparison fails with a readable message instead
    // of reading an empty optional.
    static std::string bearer(const FakeCloud::Request& request) {
        return request.header("Authorization").value_or(QByteArray()).toStdString();
    }

    // Members are destroyed in reverse order, so the client goes before the keychain, the clock
    // and the cloud it uses. Keep `api` last.
    QTemporaryDir data;
    FakeCloud cloud;
    WatchedClock clock;
    std::shared_ptr<session::InMemorySecretBackend> backend;
    std::shared_ptr<KivoKeychain> keychain;
    std::shared_ptr<KivoAPI> api;
};

// The three requests start before any has finished, and each finds the token expired. They must
// wait for one refresh and then go out with its token. Separate refreshes would spend the same
// refresh token more than once.
TEST_F(KivoAPITest, ThreeConcurrentRequestsWithAnExpiredTokenShareOneRefresh) {
    const Credentials stale = signIn("user-7", expired);
    // The count of 3 provides one answer for each of the three requests.
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope(
        R"({"is_pro":true,"available_ms":5,"reserved_ms":0,"consumed_ms":0})"), 3);

    auto first = observe(api->request<Benefits>("kivo/benefits"));
    auto second = observe(api->request<Benefits>("kivo/benefits"));
    auto third = observe(api->request<Benefits>("kivo/benefits"));
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done && third->done; }));
    ASSERT_TRUE(first->succeeded() && second->succeeded() && third->succeeded())
        << (first->error ? failureCode(first) : "") << (second->error ? failureCode(second) : "")
        << (third->error ? failureCode(third) : "") << " requests " << cloud.requests().size();
    EXPECT_EQ(first->value->availableMs, 5);

    EXPECT_EQ(cloud.refreshCount(), 1);
    const auto refreshed = cloud.lastRefreshed();
    ASSERT_TRUE(refreshed);
    const auto requests = cloud.requestsTo("kivo/benefits");
    ASSERT_EQ(requests.size(), 3u);
    // No request may have gone out with the expired token, before the refresh or beside it.
    for (const auto& request : requests)
        EXPECT_EQ(bearer(request), "Bearer " + refreshed->accessToken);

    // The new credentials are stored with the sign-in's login id.
    const auto stored = keychain->current();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken.toStdString(), refreshed->accessToken);
    EXPECT_EQ(stored->loginID, stale.loginID);
    // The generation changes with a refresh while the login id stays: the first marks the token
    // pair, the second the sign-in.
    EXPECT_NE(stored->generation, stale.generation);
}

TEST_F(KivoAPITest, AFreshTokenIsUsedAsItIsAndNothingStoredAsksForSignIn) {
    // Nothing is stored yet, so the client makes this failure itself, with status 401, and the
    // cloud sees no request.
    auto nothing = run(api->request<EmptyResponse>("kivo/benefits"));
    EXPECT_EQ(failureCode(nothing), "sign_in_required/401");
    EXPECT_TRUE(cloud.requests().empty());

    const Credentials credentials = signIn("user-1");
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope());
    auto used = run(api->request<EmptyResponse>("kivo/benefits"));
    EXPECT_TRUE(used->succeeded());
    EXPECT_EQ(cloud.refreshCount(), 0);
    EXPECT_EQ(bearer(cloud.requestsTo("kivo/benefits").at(0)), "Bearer " + credentials.accessToken.toStdString());
}

// The first part goes 401, refresh, resend with the new token, success. In the second part the
// resend gets a 401 too, and that answer is returned instead of starting another refresh, which
// would loop for as long as the cloud refuses.
TEST_F(KivoAPITest, A401LeadsToOneRefreshAndOneRetryAndASecond401IsReturned) {
    const Credentials credentials = signIn("user-1");
    // The stored token is dated 2100, so it is this answer, not the date, that causes the refresh.
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(401, R"({"error_code":"TOKEN_EXPIRED"})"));
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope(R"({"value":"ok"})"));
    auto retried = run(api->request<Echo>("kivo/benefits"));
    ASSERT_TRUE(retried->succeeded()) << failureCode(retried);
    EXPECT_EQ(retried->value->value, "ok");
    EXPECT_EQ(cloud.refreshCount(), 1);
    const auto sent = cloud.requestsTo("kivo/benefits");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bearer(sent[0]), "Bearer " + credentials.accessToken.toStdString());
    EXPECT_EQ(bearer(sent[1]), "Bearer " + cloud.lastRefreshed()->accessToken);

    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(401, R"({"error_code":"TOKEN_EXPIRED"})"), 2);
    auto twice = run(api->request<Echo>("kivo/benefits"));
    EXPECT_EQ(failureCode(twice), "TOKEN_EXPIRED/401");
    // The counts run over both parts: one refresh and two sends in each make 2 and 4.
    EXPECT_EQ(cloud.refreshCount(), 2);
    EXPECT_EQ(cloud.requestsTo("kivo/benefits").size(), 4u);
}

TEST_F(KivoAPITest, AnUnauthenticated401GetsNoRefreshAndNoAuthorization) {
    // Signed in on purpose: a usable token is stored, and the request must still go out without
    // it.
    signIn("user-1");
    cloud.script("POST", "identity/login/email", FakeCloud::Answer::json(401, R"({"error":"bad_password"})"));
    KivoAPI::RequestOptions options;
    options.method = "POST";
    options.authenticated = false;
    options.body = Json{{"email", "a@example.com"}, {"password", "correct horse battery"}};
    auto refused = run(api->request<Echo>("identity/login/email", options));
    EXPECT_EQ(failureCode(refused), "bad_password/401");
    EXPECT_EQ(cloud.refreshCount(), 0);
    const auto sent = cloud.requestsTo("identity/login/email");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(Json::parse(sent[0].body.toStdString())["password"], "correct horse battery");

    // An expected account without credentials never goes out.
    options.expectedAccount = "user-1";
    // The options still say unauthenticated, so there is no account to compare with the expected
    // one. The client refuses before sending, hence the status 0 and the unchanged count below.
    auto mismatched = run(api->request<Echo>("identity/login/email", options));
    EXPECT_EQ(failureCode(mismatched), "account_changed/0");
    EXPECT_EQ(cloud.requestsTo("identity/login/email").size(), 1u);
}

TEST_F(KivoAPITest, ARefusedRefreshClearsTheStoreAndSignalsOnce) {
    signIn("user-1", expired);
    // A 401 on the refresh itself means that the sign-in is over, unlike a 401 on an ordinary
    // request, which leads to a refresh.
    cloud.refuseNextRefresh({401, "REFRESH_TOKEN_EXPIRED"});
    // The spy has to be connected before the request starts, since it records only signals sent
    // after that.
    QSignalSpy invalidated(&KivoSessionEvents::shared(), &KivoSessionEvents::sessionInvalidated);
    auto refused = run(api->request<EmptyResponse>("kivo/benefits"));
    ASSERT_TRUE(refused->error);
    // The caller gets the refresh error in its own type rather than a KivoFailure, so it is
    // unpacked here.
    try {
        std::rethrow_exception(refused->error);
    } catch (const session::LumoraRefreshError& error) {
        EXPECT_EQ(error.status, 401);
        EXPECT_EQ(error.code, "REFRESH_TOKEN_EXPIRED");
    } catch (...) {
        ADD_FAILURE() << failureCode(refused);
    }
    EXPECT_EQ(invalidated.count(), 1);
    EXPECT_FALSE(keychain->current());
    EXPECT_FALSE(keychain->hasCredentials());
    EXPECT_TRUE(cloud.requestsTo("kivo/benefits").empty());
}

TEST_F(KivoAPITest, ARefusalAfterAnotherWriterStoredANewerGenerationUsesIt) {
    const Credentials stale = signIn("user-1", expired);
    // Another process refreshes the same sign-in while this refresh is held at the server.
    cloud.script("POST", "identity/token/refresh",
                 [] {
                     auto answer = FakeCloud::Answer::json(401, R"({"error_code":"REFRESH_TOKEN_INVALID"})");
                     // Held, so the refusal is already decided at the cloud but has not reached
                     // the client while the test stores newer credentials.
                     answer.delivery = FakeCloud::Delivery::held;
                     return answer;
                 }());
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope());
    QSignalSpy invalidated(&KivoSessionEvents::shared(), &KivoSessionEvents::sessionInvalidated);
    auto request = observe(api->request<EmptyResponse>("kivo/benefits"));
    // The refresh must have reached the cloud before the store changes. Otherwise the client could
    // read the newer credentials at the start, and no refusal would happen.
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo("identity/token/refresh").size() == 1; }));

    // Copied from the stale record, so user and login id stay the same: this is the same sign-in
    // with a newer token pair, not another account.
    Credentials newer = stale;
    newer.accessToken = QString::fromStdString(cloud.signIn("user-1").accessToken); // accepted by the fake cloud
    newer.refreshToken = "rt-newer";
    newer.expiresAt = fresh;
    newer.generation = base::Uuid::random();
    keychain->save(newer);
    cloud.releaseHeld();

    ASSERT_TRUE(spinUntil([&] { return request->done; }));
    ASSERT_TRUE(request->succeeded()) << failureCode(request);
    // The refusal concerned the old token pair. The store holds a newer generation, so nothing is
    // cleared or signalled, and the request goes on with the stored token.
    EXPECT_EQ(invalidated.count(), 0);
    EXPECT_EQ(keychain->current(), newer);
    EXPECT_EQ(bearer(cloud.requestsTo("kivo/benefits").at(0)), "Bearer " + newer.accessToken.toStdString());
}

TEST_F(KivoAPITest, SignOutDuringTheRetryPauseStopsTheSecondSend) {
    signIn("user-1", expired);
    // A 503 is temporary, so the client plans a second refresh after the 5 seconds named in the
    // answer instead of ending the session.
    cloud.refuseNextRefresh({503, "UNAVAILABLE", "5"});
    QSignalSpy invalidated(&KivoSessionEvents::shared(), &KivoSessionEvents::sessionInvalidated);
    auto request = observe(api->request<EmptyResponse>("kivo/benefits"));
    ASSERT_TRUE(spinUntil([&] { return clock.scheduled(5s); })); // the pause Retry-After asked for

    ASSERT_TRUE(keychain->clear()); // the user signs out meanwhile
    // The sign-out must come before this step. Moving the clock first would let the second refresh
    // go out with credentials still stored.
    clock.advance(5s);
    ASSERT_TRUE(spinUntil([&] { return request->done; }));
    try {
        std::rethrow_exception(request->error);
    } catch (const session::LumoraSessionStorageError& error) {
        EXPECT_EQ(error.kind(), session::LumoraSessionStorageError::Case::accountChanged);
    } catch (...) {
        ADD_FAILURE() << failureCode(request);
    }
    // The refused refresh counts as well, so 1 means that nothing was sent after the pause. The
    // user signed out by choice, so no lost session is signalled either.
    EXPECT_EQ(cloud.refreshCount(), 1);
    EXPECT_EQ(invalidated.count(), 0);
}

TEST_F(KivoAPITest, AnotherUserStoredWhileTheRequestRunsEndsInAccountChangedEvenFor200) {
    signIn("user-1");
    auto held = FakeCloud::Answer::envelope(R"({"value":"ok"})");
    held.delivery = FakeCloud::Delivery::held;
    cloud.script("GET", "kivo/benefits", held);
    auto request = observe(api->request<Echo>("kivo/benefits"));
    // Waits until the request is at the cloud with the token of user-1; only then is user-2
    // stored.
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    signIn("user-2");
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return request->done; }));
    // The held answer is a valid 200, but it belongs to user-1. Returning it would show one user's
    // data to another, so the account is compared again after the answer.
    EXPECT_EQ(failureCode(request), "account_changed/0");
}

TEST_F(KivoAPITest, AGetCarriesTheClientHeadersAndTheLoggedRequestID) {
    signIn("user-1");
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope());
    auto done = run(api->request<EmptyResponse>("kivo/benefits"));
    ASSERT_TRUE(done->succeeded()) << failureCode(done);
    const auto request = cloud.requestsTo("kivo/benefits").at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Client-ID"), "kivo-macos");
    EXPECT_TRUE(request.body.isEmpty());
    const QByteArray id = request.header("X-Request-ID").value_or(QByteArray());
    // The id must be a lower-case uuid on the wire. The log may spell it differently, so the
    // search below lowers the logged text before comparing.
    ASSERT_TRUE(base::Uuid::parse(id.toStdString()));
    EXPECT_EQ(id, id.toLower());

    bool logged = false;
    for (const std::string& line : testing::CloudTestEnvironment::instance().logLines()) {
        const Json event = Json::parse(line, nullptr, false);
        // The id picks out this request's line, since other requests may have logged the same
        // event.
        if (event.value("event", "") == "request.started" &&
            QByteArray::fromStdString(event["fields"].value("request", "")).toLower() == id) {
            logged = true;
            // The log names the route by its label, not by the request path.
            EXPECT_EQ(event["fields"]["route"], "benefits");
            EXPECT_EQ(event["source"], "Kivo/KivoAPI");
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(KivoAPITest, FailureCodePrecedenceAndEnvelopes) {
    signIn("user-1");
    struct Case {
        FakeCloud::Answer answer;
        std::string expected;
    };
    // For an error status the X-Error-Code header wins, then "error_code", then "error", then
    // "request_failed". A member that is no text is passed over, so 7 gives way to "from_error".
    // For a 200 with a non-zero envelope code, "msg" becomes the code, with status 0. A zero code
    // without the payload Echo needs is "invalid_response".
    const std::vector<Case> cases{
        {FakeCloud::Answer::json(404, R"({"error_code":"in_body"})", {{"X-Error-Code", "in_header"}}), "in_header/404"},
        {FakeCloud::Answer::json(500, R"({"error_code":7,"error":"from_error"})"), "from_error/500"},
        {FakeCloud::Answer::json(500, R"({"error_code":"first","error":"second"})"), "first/500"},
        {FakeCloud::Answer::json(500, "not json"), "request_failed/500"},
        {FakeCloud::Answer::json(502, R"(["error_code"])"), "request_failed/502"},
        {FakeCloud::Answer::json(200, R"({"code":1,"msg":"pro_required"})"), "pro_required/0"},
        {FakeCloud::Answer::json(200, R"({"code":0,"msg":""})"), "invalid_response/0"},
        {FakeCloud::Answer::json(200, R"({"code":0,"msg":"","data":null})"), "invalid_response/0"},
    };
    for (const Case& c : cases) {
        // One answer for the one request of this pass, so nothing is left over for the next case.
        cloud.script("GET", "kivo/benefits", c.answer);
        auto outcome = run(api->request<Echo>("kivo/benefits"));
        EXPECT_EQ(failureCode(outcome), c.expected);
    }

    // Envelopes without payload are fine for EmptyResponse; a non-zero code still fails.
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(200, R"({"code":0,"msg":""})"));
    EXPECT_TRUE(run(api->request<EmptyResponse>("kivo/benefits"))->succeeded());
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(200, R"({"code":3,"msg":"kivo_quota_exhausted"})"));
    EXPECT_EQ(failureCode(run(api->request<EmptyResponse>("kivo/benefits"))), "kivo_quota_exhausted/0");
    // A body that does not decode ends with the decoder's error.
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(200, R"({"code":0,"msg":"","data":{"value":5}})"));
    auto undecodable = run(api->request<Echo>("kivo/benefits"));
    // Only the prefix is compared, because the text of a type name depends on the compiler.
    EXPECT_TRUE(failureCode(undecodable).starts_with("other:")) << failureCode(undecodable);
    // Not enveloped: the body itself is the value.
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::json(200, R"({"value":"plain"})"));
    KivoAPI::RequestOptions plain;
    plain.enveloped = false;
    auto direct = run(api->request<Echo>("kivo/benefits", plain));
    ASSERT_TRUE(direct->succeeded());
    EXPECT_EQ(direct->value->value, "plain");
}

TEST_F(KivoAPITest, FeedbackGoesUnderTheFeedbackBaseAndRefusesWhatWouldLeaveIt) {
    signIn("user-1");
    // The reply repeats the request target as the value, so the test can read the exact path and
    // query that were sent. It has no envelope, which shows that feedback replies are decoded
    // directly.
    cloud.server().setHandler([](const test::LoopbackHttpsServer::Request& request) {
        return test::LoopbackHttpsServer::Reply::with(
            200, "{\"value\":" + QByteArray(Json(request.target.toStdString()).dump().c_str()) + "}");
    });
    auto tickets = run(api->feedback<Echo>("/tickets?page=2", "GET", {}, std::string("user-1")));
    ASSERT_TRUE(tickets->succeeded()) << failureCode(tickets);
    EXPECT_EQ(tickets->value->value, "/v2/feedback/tickets?page=2");

    struct Refused {
        std::string path;
        std::optional<std::string> account;
        const char* code;
    };
    // A path without a leading slash, a missing account and a foreign account all read as
    // "account_changed". Dot segments are refused in plain and in encoded form: in the last case
    // three steps up from /v2/feedback/x reach the root, and the rest would then name
    // /v1/kivo/benefits.
    for (const Refused& r : {
             Refused{"tickets", std::string("user-1"), "account_changed/0"},
             Refused{"/tickets", std::nullopt, "account_changed/0"},
             Refused{"/tickets", std::string("user-2"), "account_changed/0"},
             Refused{"/../../v1/kivo/benefits", std::string("user-1"), "invalid_response/0"},
             Refused{"/%2e%2e/v1/x", std::string("user-1"), "invalid_response/0"},
             Refused{"/x/%2E%2E/%2e%2e/%2e%2e/v1/kivo/benefits", std::string("user-1"), "invalid_response/0"},
         }) {
        auto outcome = run(api->feedback<Echo>(r.path, "GET", {}, r.account));
        EXPECT_EQ(failureCode(outcome), r.code) << r.path;
    }
    // Still only the ticket request from above: the refusals happen before sending.
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(KivoAPITest, IdsStayOneSegmentAndDotSegmentsNeverReachTheServer) {
    signIn("user-1");
    cloud.script("GET", "kivo/subtitle-jobs/a%2Fb%3Fc", FakeCloud::Answer::envelope());
    // The slash and the question mark belong to the id. Unencoded, they would split it into two
    // segments and start a query, so they are sent as %2F and %3F.
    auto slash = run(api->request<EmptyResponse>(ApiPath("kivo/subtitle-jobs") / std::string("a/b?c")));
    EXPECT_TRUE(slash->succeeded()) << failureCode(slash);
    EXPECT_EQ(cloud.requests().at(0).target, "/v1/kivo/subtitle-jobs/a%2Fb%3Fc");

    // Encoding does not help with these ids. With "..", the path kivo/subtitle-jobs/../cancel
    // would resolve to kivo/cancel, and an empty id would leave an empty segment.
    for (const std::string id : {".", "..", ""}) {
        auto refused = run(api->request<EmptyResponse>(ApiPath("kivo/subtitle-jobs") / id / "cancel"));
        EXPECT_EQ(failureCode(refused), "invalid_response/0") << id;
    }
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(KivoAPITest, CancellingLogsTransportFailedThenFinishedAtDebug) {
    signIn("user-1");
    auto stalled = FakeCloud::Answer::envelope();
    // The answer does not complete by itself, so the cancellation is what ends the request.
    stalled.delivery = FakeCloud::Delivery::stall;
    cloud.script("GET", "kivo/live-translation-sessions/s1", stalled);
    base::CancellationSource source;
    KivoAPI::RequestOptions options;
    options.token = source.token();
    auto request = observe(api->request<EmptyResponse>(ApiPath("kivo/live-translation-sessions") / std::string("s1"), options));
    // Cancelling before the request is at the cloud would test a request that was not sent, with
    // other log events.
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    source.cancel();
    ASSERT_TRUE(spinUntil([&] { return request->done; }));
    EXPECT_TRUE(request->cancelled());

    // Taken from what the cloud received, so the events found below belong to this request and no
    // other.
    const QByteArray id = cloud.requests().back().header("X-Request-ID").value_or(QByteArray());
    std::vector<std::pair<std::string, std::string>> events; // event, level
    for (const std::string& line : testing::CloudTestEnvironment::instance().logLines()) {
        const Json event = Json::parse(line, nullptr, false);
        if (QByteArray::fromStdString(event["fields"].value("request", "")).toLower() == id)
            events.emplace_back(event.value("event", ""), event.value("level", ""));
    }
    // Stops the test on a wrong count, since the next lines index into the list. The user's own
    // cancelling is no fault, so the last two events are logged at debug level.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "request.started");
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"request.transport_failed", "debug"}));
    EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"request.finished", "debug"}));
}

TEST_F(KivoAPITest, ARefusedConfigurationSendsNothing) {
    signIn("user-1");
    KivoAPI::Parts parts;
    parts.keychain = keychain;
    // The address is a function, so a missing configuration shows up as the failure of a request,
    // and its code and status reach the caller unchanged.
    parts.baseURL = []() -> QUrl { throw KivoFailure("configuration_missing", 0); };
    parts.tls = cloud.clientConfiguration();
    auto unconfigured = KivoAPI::make(std::move(parts));
    auto outcome = run(unconfigured->request<EmptyResponse>("kivo/benefits"));
    EXPECT_EQ(failureCode(outcome), "configuration_missing/0");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(KivoAPITest, TheSessionsClientListsAndRefreshesThroughThisClient) {
    const Credentials credentials = signIn("user-1");
    // This client is built from the API client and borrows its headers, stored token and refresh,
    // so both work on one set of credentials.
    auto client = api->sessionsClient();
    EXPECT_EQ(client.headers.value("X-Client-ID"), "kivo-macos");

    auto page = run(client.list(QStringLiteral("user-1"), std::nullopt));
    ASSERT_TRUE(page->succeeded());
    ASSERT_EQ(page->value->items.size(), 1u);
    EXPECT_TRUE(page->value->items[0].isCurrent);
    EXPECT_EQ(bearer(cloud.requestsTo("identity/sessions").at(0)), "Bearer " + credentials.accessToken.toStdString());

    // A refused token is renewed through this client's refresh flight and the request goes once more.
    cloud.expireAccessToken(credentials.accessToken.toStdString());
    // The stored expiry still says 2100; only the cloud has stopped accepting the token. The
    // renewal therefore comes from the refusal, and the new token ends up in the shared keychain.
    auto again = run(client.list(QStringLiteral("user-1"), std::nullopt));
    ASSERT_TRUE(again->succeeded());
    EXPECT_EQ(cloud.refreshCount(), 1);
    EXPECT_EQ(keychain->current()->accessToken.toStdString(), cloud.lastRefreshed()->accessToken);
}

// Runs one request from a coroutine on `thread` and notes where it resumed and how it ended.
QCoro::Task<void> requestFrom(std::shared_ptr<KivoAPI> api, std::shared_ptr<std::atomic<int>> state) {
    // `state` leaves 0 when the request is over: 1 for resuming on the calling thread, 2 for
    // another thread, 3 for a failure. The parameters are taken by value, so the coroutine keeps
    // its own copies while it is suspended.
    const QThread* caller = QThread::currentThread();
    try {
        // Arguments named first: GCC 12 destroys temporaries of a co_await expression twice.
        ApiPath path("kivo/benefits");
        KivoAPI::RequestOptions options;
        co_await api->request<EmptyResponse>(std::move(path), std::move(options));
        state->store(QThread::currentThread() == caller ? 1 : 2);
    } catch (...) {
        state->store(3);
    }
}

TEST_F(KivoAPITest, ACallFromAnotherThreadRunsOnTheClientsThreadAndResumesOnItsOwn) {
    signIn("user-1");
    cloud.script("GET", "kivo/benefits", FakeCloud::Answer::envelope());
    QThread worker;
    worker.start();
    // Made without a parent, because a QObject with a parent cannot be moved to another thread.
    auto* context = new QObject;
    context->moveToThread(&worker);
    auto state = std::make_shared<std::atomic<int>>(0);
    // The context lives on the worker, so the call is queued there and returns at once. The
    // coroutine outlives the lambda that starts it.
    QMetaObject::invokeMethod(context, [this, state] { requestFrom(api, state); });
    // The client was made on this thread and does its work here, so this thread has to keep
    // spinning while the worker waits.
    EXPECT_TRUE(spinUntil([&] { return state->load() != 0; }));
    EXPECT_EQ(state->load(), 1);
    EXPECT_EQ(cloud.requestsTo("kivo/benefits").size(), 1u);
    // The object is deleted on its own thread, and before quit(): once the worker's event loop has
    // ended the queued call would not run, and the blocking wait would not return.
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    worker.quit();
    // A QThread must have finished before it is destroyed, and `worker` goes out of scope here.
    worker.wait();
}

// Labels stand for a group of paths, so ids such as the "x" in kivo/subtitle-jobs/x/retry do not
// become part of them. "kivo/benefits" matches only as a whole, and "identity" needs something
// after it. The token refresh has a label of its own although it also lies under identity.
TEST(KivoAPIRoutes, Labels) {
    struct Case {
        const char* path;
        const char* label;
    };
    for (const Case& c : {
             Case{"kivo/subtitle-jobs", "subtitle_jobs"},
             Case{"kivo/subtitle-jobs/x/retry", "subtitle_jobs"},
             Case{"kivo/video-translation-sessions/1", "video_sessions"},
             Case{"kivo/live-translation-sessions", "live_sessions"},
             Case{"kivo/browser/sessions", "browser_sessions"},
             Case{"kivo/benefits", "benefits"},
             Case{"kivo/benefits/x", "other"},
             Case{"identity/token/refresh", "token_refresh"},
             Case{"identity/login/email", "identity"},
             Case{"identity", "other"},
             Case{"users/subscription/sync", "subscription_sync"},
             Case{"users/info", "other"},
             Case{"feedback/tickets", "other"},
         })
        EXPECT_EQ(KivoAPI::routeLabel(c.path).view(), c.label) << c.path;
}

} // namespace
} // namespace kivo::api
