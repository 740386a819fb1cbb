/*
 * Runs the sessions client against scripted answers and identities, so neither a server nor a
 * signed-in account is needed. Tests queue answers on the transport, drive a call to its end
 * through finish(), then check the outcome together with the requests the transport recorded. The
 * identity script matters as much as the answers: the client asks for it before sending and again
 * after the answer, and a different user at either point ends the call with accountChanged.
 * Answers and identities therefore have to be queued before the call starts.
 */
#include "ScriptedTransport.h"
#include "TestSupport.h"

#include "app/session/LumoraSessionCoding.h"
#include "app/session/LumoraSessionStorageError.h"
#include "app/session/LumoraSessionsClient.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

using namespace kivo::session;
using namespace kivo::session::testing;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

namespace {

// The expected URLs put the path directly behind this trailing slash. Tests of request() pass the
// base itself, as that method takes a complete URL.
const QUrl baseURL(QStringLiteral("https://api.example.test/v1/"));
// A page that decodes although it has no cursor, so a list() that fails with it has failed for
// another reason.
const QByteArray emptyPage = R"({"code":0,"data":{"items":[],"has_more":false}})";

// Credentials are read when client() is called, so a test that needs another identity script must
// assign it before that.
struct ClientFixture {
    ScriptedTransport transport;
    // Tests rely on the last identity being handed out again once the script is used up: this
    // single entry serves both asks of an ordinary call.
    ScriptedCredentials credentials{std::vector<LumoraSessionIdentity>{{"token-1", "anna"}}};
    // The Authorization value is here to lose: the sent request must carry the bearer token
    // instead.
    LumoraHeaders headers{{"X-Client-ID", "kivo-linux"}, {"Authorization", "from headers"}};

    // Calls are mostly made on the temporary returned here. It lives until the whole expression
    // ends, and so until finish() has returned.
    LumoraSessionsClient client() const {
        return LumoraSessionsClient(baseURL, headers, credentials.function(), transport.send());
    }
};

// Runs the awaitable to its end on this thread's event loop.
template <typename Awaitable>
auto finish(Awaitable awaitable) {
    auto outcome = observe(std::move(awaitable));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a timeout
    // the outcome comes back with done still false.
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    return outcome;
}

// Gives nullopt for a call without an error, which lets the table tests compare success and
// failure in one line.
template <typename Outcome>
std::optional<HttpError::Code> httpCodeOf(const Outcome& outcome) {
    return outcome->error ? httpErrorCode(outcome->error) : std::nullopt;
}

// An exception_ptr can be examined only by throwing it again. Success and errors of another type
// both end at the final false.
template <typename Outcome>
bool isAccountChanged(const Outcome& outcome) {
    try {
        if (outcome->error)
            std::rethrow_exception(outcome->error);
    } catch (const LumoraSessionStorageError& error) {
        return error.kind() == LumoraSessionStorageError::Case::accountChanged;
    } catch (...) {
    }
    return false;
}

// Keeps order and duplicates, so comparing the whole list also catches a header that was added
// twice instead of replaced.
std::vector<QByteArray> headerNames(const HttpRequest& request) {
    std::vector<QByteArray> names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    return names;
}

} // namespace

TEST(SessionsClient, ListSendsTheQueryAndHeadersAndDecodesThePage) {
    ClientFixture f;
    f.transport.then(answer(200, emptyPage));
    f.transport.then(answer(200, emptyPage));
    // Parsed from lower case but expected in upper case in the query: the identifier is written in
    // its own form, not as it was typed.
    const auto cursor = base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    auto first = finish(f.client().list("anna", std::nullopt));
    auto second = finish(f.client().list("anna", cursor));
    ASSERT_TRUE(first->succeeded());
    ASSERT_TRUE(second->succeeded());
    EXPECT_FALSE(first->value->hasMore);

    const auto& requests = f.transport.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // Comparing the complete URL also shows that a missing cursor leaves no empty parameter
    // behind.
    EXPECT_EQ(requests[0].url.toString(), "https://api.example.test/v1/identity/sessions?limit=50");
    EXPECT_EQ(QUrlQuery(requests[1].url).queryItems(),
              (QList<QPair<QString, QString>>{{"limit", "50"}, {"cursor", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}));
    // The client's headers first, then Authorization and Content-Type, which win over them; no request id.
    EXPECT_EQ(headerNames(requests[0]), (std::vector<QByteArray>{"X-Client-ID", "Authorization", "Content-Type"}));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Client-ID"), "kivo-linux");
    EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(20'000));
    EXPECT_TRUE(requests[0].body.isEmpty());
}

TEST(SessionsClient, RevokeAndUpdateDevice) {
    ClientFixture f;
    f.transport.then(answer(204));
    f.transport.then(answer(204));
    f.transport.then(answer(204));
    const auto session = base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(finish(f.client().revoke(*session, "anna"))->succeeded());
    EXPECT_TRUE(finish(f.client().updateDevice("anna", "Anna's PC", "desktop", "Debian", "12", "1.0.0"))->succeeded());
    // A 204 without a body is no page.
    auto list = finish(f.client().list("anna", std::nullopt));
    // The 204 counts as a success for revoke and updateDevice, which need no body, while list()
    // fails in decoding.
    EXPECT_FALSE(list->succeeded());
    EXPECT_THROW(std::rethrow_exception(list->error), LumoraDecodingError);

    const auto& requests = f.transport.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url.toString(),
              "https://api.example.test/v1/identity/sessions/0F8FAD5B-D9CB-469F-A165-70867728950E/revoke");
    EXPECT_TRUE(requests[0].body.isEmpty());
    EXPECT_EQ(requests[1].method, "PATCH");
    EXPECT_EQ(requests[1].url.toString(), "https://api.example.test/v1/identity/devices/current");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // Compared as an object, so the order of the keys is free; the check on the raw bytes below
    // covers the spacing.
    const QJsonObject body = QJsonDocument::fromJson(requests[1].body).object();
    EXPECT_EQ(body, (QJsonObject{{"device_name", "Anna's PC"},
                                 {"device_type", "desktop"},
                                 {"os_name", "Debian"},
                                 {"os_version", "12"},
                                 {"app_version", "1.0.0"}}));
    EXPECT_FALSE(requests[1].body.contains('\n') || requests[1].body.contains("\": ")) << "written compactly";
}

TEST(SessionsClient, A401IsSentOnceMoreWithTheTokenForTheRefusedOne) {
    ClientFixture f;
    // One entry per ask: token-1 for the first sending, token-1 again after the 401, then token-2
    // in exchange for the refused token-1. The fourth ask, after the 200, finds anna still signed
    // in.
    f.credentials = ScriptedCredentials({{"token-1", "anna"}, {"token-1", "anna"}, {"token-2", "anna"}});
    f.transport.then(answer(401));
    f.transport.then(answer(200, "done"));
    auto outcome = finish(f.client().request(baseURL, "POST", "anna", std::nullopt));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(*outcome->value, "done");
    ASSERT_EQ(f.transport.requests().size(), 2u);
    EXPECT_EQ(f.transport.requests()[1].header("Authorization"), "Bearer token-2");
    // Now, after the answer, for the refused token, after the second answer.
    EXPECT_EQ(f.credentials.calls(),
              (std::vector<std::optional<QString>>{std::nullopt, std::nullopt, "token-1", std::nullopt}));

    ClientFixture twice;
    twice.transport.then(answer(401));
    twice.transport.then(answer(401));
    // Never fetched: it is queued so that a third sending would succeed and show up in both checks
    // below.
    twice.transport.then(answer(200));
    auto refused = finish(twice.client().request(baseURL, "POST", "anna", std::nullopt));
    EXPECT_EQ(httpCodeOf(refused), HttpError::Code::badServerResponse);
    EXPECT_EQ(twice.transport.requests().size(), 2u);
}

TEST(SessionsClient, OnlyTheRefreshRequiredConflictIsRetried) {
    const QByteArray required = R"({"error_code":"SESSION_REFRESH_REQUIRED"})";
    // The header decides whenever it is present, even empty, and the body is read only without it.
    // The header's name matches in any letter case, its value only exactly.
    const struct {
        const char* name;
        HttpHeaderList headers;
        QByteArray body;
        bool retried;
    } cases[] = {
        {"header, any body", {{"X-Error-Code", "SESSION_REFRESH_REQUIRED"}}, "<html>", true},
        {"body only", {}, required, true},
        {"header names another code", {{"X-Error-Code", "CONFLICT"}}, required, false},
        {"empty header still wins", {{"x-error-code", ""}}, required, false},
        {"other letter case", {{"X-Error-Code", "session_refresh_required"}}, {}, false},
        {"body code not a string", {}, R"({"error_code":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        f.transport.then(answer(409, c.body, c.headers));
        f.transport.then(answer(200, "second"));
        auto outcome = finish(f.client().request(baseURL, "POST", "anna", std::nullopt));
        // The second answer is always queued, so a conflict that must not be retried shows as one
        // request and an error, not as an exhausted script.
        EXPECT_EQ(f.transport.requests().size(), c.retried ? 2u : 1u);
        if (c.retried) {
            EXPECT_EQ(outcome->value, QByteArray("second"));
        } else {
            EXPECT_EQ(httpCodeOf(outcome), HttpError::Code::badServerResponse);
        }
    }
}

TEST(SessionsClient, AnswersAndFailures) {
    // Sized from the client's own constant, so the two size cases stay on either side of the limit
    // if it changes: the limit itself passes, one byte more fails.
    const QByteArray mebibyte(LumoraSessionsClient::maximumBodySize, 'x');
    const struct {
        const char* name;
        ScriptedAnswer answer;
        std::optional<HttpError::Code> failure;
    } cases[] = {
        {"exactly 1 MiB", answer(200, mebibyte), std::nullopt},
        {"one byte more", answer(200, mebibyte + "x"), HttpError::Code::badServerResponse},
        {"a 299", answer(299, "ok"), std::nullopt},
        {"a 300", answer(300), HttpError::Code::badServerResponse},
        {"a 404", answer(404), HttpError::Code::badServerResponse},
        {"a 500", answer(500), HttpError::Code::badServerResponse},
        {"a 403 with a refresh code", answer(403, {}, {{"X-Error-Code", "SESSION_REFRESH_REQUIRED"}}),
         HttpError::Code::badServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        f.transport.then(c.answer);
        auto outcome = finish(f.client().request(baseURL, "GET", "anna", std::nullopt));
        EXPECT_EQ(httpCodeOf(outcome), c.failure);
        if (!c.failure) {
            EXPECT_EQ(outcome->value, c.answer.body);
        }
        // One request in every case: the refresh code that makes a 409 repeat has no effect on a
        // 403.
        EXPECT_EQ(f.transport.requests().size(), 1u);
    }

    // A transport failure is passed on as it is, and not retried.
    ClientFixture f;
    f.transport.thenFail(std::make_exception_ptr(HttpError(HttpError::Code::timedOut)));
    EXPECT_EQ(httpCodeOf(finish(f.client().request(baseURL, "GET", "anna", std::nullopt))), HttpError::Code::timedOut);
    EXPECT_EQ(f.transport.requests().size(), 1u);
}

TEST(SessionsClient, TheAccountMustStayTheOwnersFromSendingToAnswer) {
    // Another user before the sending: nothing is sent.
    ClientFixture before;
    // The very first ask already names bob, so the queued 200 must stay unused.
    before.credentials = ScriptedCredentials(std::vector<LumoraSessionIdentity>{{"token-1", "bob"}});
    before.transport.then(answer(200));
    EXPECT_TRUE(isAccountChanged(finish(before.client().request(baseURL, "GET", "anna", std::nullopt))));
    EXPECT_TRUE(before.transport.requests().empty());

    // The user changes while the request runs: even a 200 is thrown away.
    ClientFixture during;
    // The first ask returns anna and lets the request go; the ask after the answer returns bob.
    // The page is valid, so only the change of user can fail the call.
    during.credentials = ScriptedCredentials({{"token-1", "anna"}, {"token-9", "bob"}});
    during.transport.then(answer(200, emptyPage));
    EXPECT_TRUE(isAccountChanged(finish(during.client().list("anna", std::nullopt))));
    EXPECT_EQ(during.transport.requests().size(), 1u);

    // The owner is compared exactly.
    ClientFixture letterCase;
    letterCase.transport.then(answer(200));
    EXPECT_TRUE(isAccountChanged(finish(letterCase.client().request(baseURL, "GET", "Anna", std::nullopt))));

    // The identity for the refused token belongs to someone else: no second sending.
    ClientFixture retry;
    // The ask after the 401 still returns anna, so the client goes on to exchange token-1. The
    // replacement belongs to bob, and sending it would run anna's request under his account.
    retry.credentials = ScriptedCredentials({{"token-1", "anna"}, {"token-1", "anna"}, {"token-2", "bob"}});
    retry.transport.then(answer(401));
    retry.transport.then(answer(200));
    EXPECT_TRUE(isAccountChanged(finish(retry.client().request(baseURL, "GET", "anna", std::nullopt))));
    EXPECT_EQ(retry.transport.requests().size(), 1u);

    EXPECT_EQ(*finish(ClientFixture().client().owner())->value, "anna");
}

TEST(SessionsClient, ACancelledCallerSendsNothing) {
    ClientFixture f;
    f.transport.then(answer(200));
    base::CancellationSource source;
    // Cancelled before the call starts, so the token is already set at the client's first check.
    // Not even the credentials may be asked.
    source.cancel();
    auto outcome = finish(f.client().request(baseURL, "GET", "anna", std::nullopt, source.token()));
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_TRUE(f.transport.requests().empty());
    EXPECT_TRUE(f.credentials.calls().empty());
}
