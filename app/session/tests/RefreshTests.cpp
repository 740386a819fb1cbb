// The refresh exchange on a scripted transport and a recording pause, the refusal it reports, and the
// identity of the refreshed credential.
#include "TestSupport.h"

#include "app/session/LumoraRefreshRequest.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <variant>

// The case table names only the members that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace kivo::session;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

namespace {

// One scripted answer of `send`: a status with headers and body, or a transport failure.
struct Answer {
    // Copied into the result unchecked. The "notHttp" row uses 0 here to get `badServerResponse`
    // out of the exchange.
    int status = 200;
    HttpHeaderList headers;
    QByteArray body;
    // When set, `send` throws this code and the other members are not read.
    std::optional<HttpError::Code> failure;
};

Answer ok(QByteArray body) { return Answer{200, {}, std::move(body), std::nullopt}; }
Answer status(int code, HttpHeaderList headers = {}, QByteArray body = {}) {
    return Answer{code, std::move(headers), std::move(body), std::nullopt};
}
Answer fails(HttpError::Code code) { return Answer{0, {}, {}, code}; }

// Holds the answers to give and records what the exchange did with them. The lambdas from `send`
// and `pause` capture `this`, so a script must stay in place and outlive the exchange that uses
// them.
struct Script {
    std::vector<Answer> answers;
    std::vector<HttpRequest> sent;
    std::vector<double> pauses;
    // `run` hands this source's token to the exchange, so cancelling it stands for cancelling the
    // caller's task.
    base::CancellationSource source;
    bool cancelDuringPause = false; // the pause cancels the task and then ends normally
    bool pauseThrows = false;       // the pause cancels the task and fails as a cancelled wait does

    LumoraRefreshRequest::Send send() {
        return [this](HttpRequest request) -> QCoro::Task<HttpDataResult> {
            // Recorded before the answer is looked up, so the list's size is the number of the
            // current send: the first send reads answers[0], the second answers[1]. A send beyond
            // the script is recorded too and then fails with a logic_error, so the count still
            // shows it.
            sent.push_back(request);
            if (sent.size() > answers.size())
                throw std::logic_error("more sends than scripted");
            const Answer& answer = answers[sent.size() - 1];
            if (answer.failure)
                throw HttpError(*answer.failure);
            HttpDataResult result;
            result.body = answer.body;
            result.response.status = answer.status;
            result.response.headers = answer.headers;
            co_return result;
        };
    }
    LumoraRefreshRequest::Pause pause() {
        return [this](double seconds) -> QCoro::Task<void> {
            // The requested seconds are only noted and no time passes, so a 30 second wait costs
            // the test nothing. The note comes before any cancellation, which is why cancelled
            // rows still expect a pause.
            pauses.push_back(seconds);
            // Both flags cancel the source, but they test different paths. With
            // `cancelDuringPause` alone the pause returns normally, and the exchange has to notice
            // the cancelled token itself before sending again. With `pauseThrows` the cancellation
            // arrives as an exception from the pause.
            if (cancelDuringPause || pauseThrows)
                source.cancel();
            if (pauseThrows)
                throw base::Cancelled();
            co_return;
        };
    }
};

// Runs one exchange to its end and returns the observed outcome. The request starts as a GET with
// its own header and timeout, so a test can tell what the exchange sets from what it passes on.
auto run(Script& script, const QString& token = "rt_abc123", std::optional<base::Uuid> generation = std::nullopt) {
    HttpRequest request(QUrl("https://api.example.test/v1/identity/token/refresh"), "GET");
    request.setHeader("X-Client-ID", "kivo-linux");
    request.timeout = std::chrono::seconds(20);
    auto outcome = observe(LumoraRefreshRequest::exchange(request, token, generation, script.send(), script.pause(),
                                                          script.source.token()));
    // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void.
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    return outcome;
}

// Gives a copy of the refusal, or nullopt for a null pointer or an exception of another type, so
// `has_value` doubles as the type check.
std::optional<LumoraRefreshError> refusal(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LumoraRefreshError& refused) {
        return refused;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

TEST(RefreshExchange, SendsOnePostWithTheThreeMemberBodyAndKeepsTheCallersRequest) {
    Script script;
    script.answers = {ok(R"({"data":{"access_token":"a"}})")};
    const auto generation = base::Uuid::random();
    auto outcome = run(script, "rt_abc123", generation);
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(*outcome->value, R"({"data":{"access_token":"a"}})");
    ASSERT_EQ(script.sent.size(), 1u);
    const HttpRequest& sent = script.sent[0];
    // The caller's request said GET, so the exchange sets the method itself. The client header,
    // the URL and the timeout must arrive as `run` set them.
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(sent.header("X-Client-ID"), QByteArray("kivo-linux"));
    EXPECT_EQ(sent.url, QUrl("https://api.example.test/v1/identity/token/refresh"));
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(20000));
    EXPECT_FALSE(sent.body.contains(' ')); // compact
    const QJsonObject body = QJsonDocument::fromJson(sent.body).object();
    EXPECT_EQ(body.size(), 3);
    EXPECT_EQ(body.value("refresh_token").toString(), "rt_abc123");
    // This is the digest that the RefreshIdentity vectors below list for "rt_abc123". A generation
    // was passed here and the id is still the same, so it depends on the token alone.
    EXPECT_EQ(body.value("refresh_request_id").toString(),
              "cebd207fe094141e927241723326bb03fbc76660b7c310171076ff93e53c6c46");
    EXPECT_EQ(body.value("session_protocol").toString(), "counter_hmac_v1");
    // The generation is never sent.
    EXPECT_FALSE(sent.body.contains(QByteArray::fromStdString(generation.toString()).toLower()));
    EXPECT_FALSE(sent.body.contains(QByteArray::fromStdString(generation.toString())));
}

// One row of the table. The defaults describe a single send with no pause. Designated initializers
// must follow the declaration order, so moving a member can break the rows that name it.
struct ExchangeCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<Answer> answers;
    bool cancelDuringPause = false;
    bool pauseThrows = false;
    // Expected:
    std::size_t sends = 1;
    // Seconds asked of the pause, in order. A Retry-After of "30" or "1.5" is used as given and
    // "-5" becomes 0. A missing header, a date or a value with a leading blank gives 2 seconds,
    // and a retried transport failure gives 1.
    std::vector<double> pauses;
    // At most one of `body`, `refusedStatus` and `transport` is set in a row, and they are tested
    // in that order. A row with none of them expects a cancellation.
    std::optional<QByteArray> body;              // success
    std::optional<int> refusedStatus;            // LumoraRefreshError
    // The X-Error-Code header wins over the body's `error_code`, even when the header is empty.
    // Without the header, a body that is not JSON or whose code is not a string gives
    // REFRESH_UNKNOWN_ERROR.
    QString refusedCode = {};
    std::optional<HttpError::Code> transport;    // HttpError
    bool cancelled = false;
};

class ExchangeRules : public ::testing::TestWithParam<ExchangeCase> {};

// Plays the row's answers through `run`, compares the sends and pauses first, and then checks the
// one kind of ending the row names.
TEST_P(ExchangeRules, SendAtMostTwiceWithTheRightWait) {
    const ExchangeCase& c = GetParam();
    Script script;
    script.answers = c.answers;
    script.cancelDuringPause = c.cancelDuringPause;
    script.pauseThrows = c.pauseThrows;
    auto outcome = run(script);

    EXPECT_EQ(script.sent.size(), c.sends);
    EXPECT_EQ(script.pauses, c.pauses);
    if (c.body) {
        ASSERT_TRUE(outcome->succeeded());
        EXPECT_EQ(*outcome->value, *c.body);
        // The checks below need an error, which a successful outcome does not have.
        return;
    }
    ASSERT_TRUE(outcome->error);
    if (c.refusedStatus) {
        const auto refused = refusal(outcome->error);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, *c.refusedStatus);
        EXPECT_EQ(refused->code, c.refusedCode);
        // `run` was called with its default token and no generation, so the refusal must carry the
        // identity made from exactly those.
        EXPECT_EQ(refused->identity, LumoraRefreshIdentity("rt_abc123", std::nullopt));
    } else if (c.transport) {
        EXPECT_EQ(httpErrorCode(outcome->error), c.transport);
    } else {
        EXPECT_TRUE(outcome->cancelled());
    }
    // Reached by refusals and transport errors as well, where it makes sure that they are not
    // reported as a cancellation.
    EXPECT_EQ(outcome->cancelled(), c.cancelled);
}

// Has an error code but no Retry-After, so the default wait of 2 seconds applies. Despite the name
// it also serves a 500 answer.
const HttpHeaderList e503 = {{"X-Error-Code", "BUSY"}};
// Takes the value as raw bytes, so the rows can pass malformed ones such as "nan" or " 5".
HttpHeaderList retryAfter(const QByteArray& value) { return {{"X-Error-Code", "BUSY"}, {"Retry-After", value}}; }

// Only 200 succeeds; 201 and 204 are refusals. The statuses 429, 500 and 503 get one more send,
// unless Retry-After is above 30 or not a number: "30" waits and sends again, "31" is refused
// after one send. Timeouts, lost connections and being offline are also tried once more, but
// `cannotConnectToHost` is not. After two sends the last result counts: two 503 answers report
// "SECOND", and a 500 followed by a lost connection reports the lost connection.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeRules,
    ::testing::Values(
        ExchangeCase{.name = "ok", .answers = {ok("fresh")}, .body = QByteArray("fresh")},
        ExchangeCase{.name = "created201", .answers = {status(201, {}, "x")}, .refusedStatus = 201, .refusedCode = "REFRESH_UNKNOWN_ERROR"},
        ExchangeCase{.name = "noContent204", .answers = {status(204)}, .refusedStatus = 204, .refusedCode = "REFRESH_UNKNOWN_ERROR"},
        ExchangeCase{.name = "retryAfter0", .answers = {status(503, retryAfter("0")), ok("second")}, .sends = 2, .pauses = {0.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfterNegative", .answers = {status(503, retryAfter("-5")), ok("second")}, .sends = 2, .pauses = {0.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfter30", .answers = {status(503, retryAfter("30")), ok("second")}, .sends = 2, .pauses = {30.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfterFraction", .answers = {status(429, retryAfter("1.5")), ok("second")}, .sends = 2, .pauses = {1.5}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfter31", .answers = {status(503, retryAfter("31"))}, .refusedStatus = 503, .refusedCode = "BUSY"},
        ExchangeCase{.name = "retryAfterNaN", .answers = {status(503, retryAfter("nan"))}, .refusedStatus = 503, .refusedCode = "BUSY"},
        ExchangeCase{.name = "retryAfterAbsent", .answers = {status(503, e503), ok("second")}, .sends = 2, .pauses = {2.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfterDate", .answers = {status(503, retryAfter("Wed, 21 Oct 2015 07:28:00 GMT")), ok("second")}, .sends = 2, .pauses = {2.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "retryAfterBlank", .answers = {status(503, retryAfter(" 5")), ok("second")}, .sends = 2, .pauses = {2.0}, .body = QByteArray("second")},
        ExchangeCase{.name = "two503", .answers = {status(503, {{"X-Error-Code", "FIRST"}}), status(503, {{"X-Error-Code", "SECOND"}})}, .sends = 2, .pauses = {2.0}, .refusedStatus = 503, .refusedCode = "SECOND"},
        ExchangeCase{.name = "signInCode", .answers = {status(401, {{"X-Error-Code", "REFRESH_TOKEN_EXPIRED"}})}, .refusedStatus = 401, .refusedCode = "REFRESH_TOKEN_EXPIRED"},
        ExchangeCase{.name = "notRetried400", .answers = {status(400, {}, R"({"error_code":"BAD"})")}, .refusedStatus = 400, .refusedCode = "BAD"},
        ExchangeCase{.name = "headerBeatsBody", .answers = {status(403, {{"X-Error-Code", ""}}, R"({"error_code":"BODY"})")}, .refusedStatus = 403, .refusedCode = ""},
        ExchangeCase{.name = "bodyCode", .answers = {status(401, {}, R"({"error_code":"SESSION_REVOKED","x":1})")}, .refusedStatus = 401, .refusedCode = "SESSION_REVOKED"},
        ExchangeCase{.name = "bodyCodeNotAString", .answers = {status(401, {}, R"({"error_code":7})")}, .refusedStatus = 401, .refusedCode = "REFRESH_UNKNOWN_ERROR"},
        ExchangeCase{.name = "bodyNotJSON", .answers = {status(404, {}, "<html>")}, .refusedStatus = 404, .refusedCode = "REFRESH_UNKNOWN_ERROR"},
        ExchangeCase{.name = "timeoutThenOk", .answers = {fails(HttpError::Code::timedOut), ok("after")}, .sends = 2, .pauses = {1.0}, .body = QByteArray("after")},
        ExchangeCase{.name = "connectionLostThenOk", .answers = {fails(HttpError::Code::networkConnectionLost), ok("after")}, .sends = 2, .pauses = {1.0}, .body = QByteArray("after")},
        ExchangeCase{.name = "offlineThenRefused", .answers = {fails(HttpError::Code::notConnectedToInternet), status(503, e503)}, .sends = 2, .pauses = {1.0}, .refusedStatus = 503, .refusedCode = "BUSY"},
        ExchangeCase{.name = "twoTimeouts", .answers = {fails(HttpError::Code::timedOut), fails(HttpError::Code::timedOut)}, .sends = 2, .pauses = {1.0}, .transport = HttpError::Code::timedOut},
        ExchangeCase{.name = "refusedThenConnectionLost", .answers = {status(500, e503), fails(HttpError::Code::networkConnectionLost)}, .sends = 2, .pauses = {2.0}, .transport = HttpError::Code::networkConnectionLost},
        ExchangeCase{.name = "cannotConnectNotRetried", .answers = {fails(HttpError::Code::cannotConnectToHost)}, .transport = HttpError::Code::cannotConnectToHost},
        ExchangeCase{.name = "notHttp", .answers = {status(0)}, .transport = HttpError::Code::badServerResponse},
        ExchangeCase{.name = "cancelledDuringPause", .answers = {status(429, {{"X-Error-Code", "SLOW"}})}, .cancelDuringPause = true, .pauses = {2.0}, .cancelled = true},
        ExchangeCase{.name = "pauseFailsCancelled", .answers = {status(429, retryAfter("3"))}, .pauseThrows = true, .pauses = {3.0}, .cancelled = true},
        ExchangeCase{.name = "timeoutThenCancelledInPause", .answers = {fails(HttpError::Code::timedOut)}, .cancelDuringPause = true, .pauses = {1.0}, .cancelled = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefreshExchange, ACancelledTaskSendsNothing) {
    Script script;
    script.answers = {ok("never")};
    // Cancelled before the exchange starts, so the token has to be checked ahead of the first
    // send. Otherwise the scripted answer would turn this into a success.
    script.source.cancel();
    auto outcome = run(script);
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_TRUE(script.sent.empty());
}

TEST(RefreshError, SignInRetryAndDescriptionRules) {
    struct Case {
        int status;
        const char* code;
        bool requiresSignIn;
        bool retryable;
    };
    // Sign-in is required only for 401 together with one of four codes, matched with their exact
    // case: the same code with 403, or in lower case with 401, does not count. Retrying depends on
    // the status alone, 429 or 500 to 599, with 499 and 600 as the neighbours just outside.
    const Case cases[] = {
        {401, "REFRESH_TOKEN_EXPIRED", true, false}, {401, "REFRESH_TOKEN_INVALID", true, false},
        {401, "SESSION_REVOKED", true, false},       {401, "ACCOUNT_DISABLED", true, false},
        {401, "refresh_token_expired", false, false}, {401, "Session_Revoked", false, false},
        {403, "REFRESH_TOKEN_EXPIRED", false, false}, {401, "", false, false},
        {429, "", false, true}, {500, "", false, true}, {599, "", false, true}, {600, "", false, false},
        {499, "", false, false},
    };
    const LumoraRefreshIdentity identity("t", std::nullopt);
    for (const auto& c : cases) {
        const LumoraRefreshError error(c.status, c.code, std::nullopt, identity);
        EXPECT_EQ(error.requiresSignIn(), c.requiresSignIn) << c.status << c.code;
        EXPECT_EQ(error.retryable(), c.retryable) << c.status << c.code;
        // The text follows `requiresSignIn` alone, so a retryable 500 and a 499 that is not
        // retryable read the same.
        EXPECT_EQ(error.errorDescription(), c.requiresSignIn ? QString("Authentication failed")
                                                             : QString("Connection failed, please try again later"));
    }
}

TEST(RefreshIdentity, RequestIDsMatchTheReferenceDigests) {
    // printf 'lumora.refresh-request.v1\0<token>' | sha256sum
    const std::pair<const char*, const char*> vectors[] = {
        {"", "a3cf075641a7da367cf0ddabb17a3d9dfbb3c8b4db980f45a09ad1bc2fdbee71"},
        {"tok", "4e47601f5767b33cad360a2fca6db6d41b3612780c50a782b3fdfe0ad6958a46"},
        {"rt_abc123", "cebd207fe094141e927241723326bb03fbc76660b7c310171076ff93e53c6c46"},
        {"rt_abc124", "c4ddfb4aa82e9a053c3a7cf31c9a97bc06f61cd3854404a313a7fccc09c943a4"},
    };
    // The empty token has a digest too, and "rt_abc123" and "rt_abc124" show that a change in the
    // last character gives another id.
    for (const auto& [token, digest] : vectors) {
        EXPECT_EQ(LumoraRefreshIdentity::requestID(token), digest) << token;
        // The identity's `credentialID` is this same digest, which lets a refusal name its
        // credential without the token's text.
        EXPECT_EQ(LumoraRefreshIdentity(token, std::nullopt).credentialID, digest);
    }
}

// Matching is deliberately one-sided: an identity without a generation accepts any generation for
// its token, while one with a generation accepts only that one and not a missing one.
TEST(RefreshIdentity, MatchesTheTokenAndAGenerationWhenItHasOne) {
    const auto g1 = base::Uuid::random();
    const auto g2 = base::Uuid::random();
    const LumoraRefreshIdentity without("rt_1", std::nullopt);
    const LumoraRefreshIdentity with("rt_1", g1);
    struct Case {
        const LumoraRefreshIdentity* identity;
        const char* token;
        std::optional<base::Uuid> generation;
        bool matches;
    };
    // The pair to compare is "rt_1" with g2: it matches `without`, which ignores the generation,
    // but not `with`, which holds g1. A different token fails in both.
    const Case cases[] = {
        {&without, "rt_1", std::nullopt, true}, {&without, "rt_1", g2, true}, {&without, "rt_2", std::nullopt, false},
        {&with, "rt_1", g1, true},              {&with, "rt_1", g2, false},   {&with, "rt_1", std::nullopt, false},
        {&with, "rt_2", g1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.identity->matches(c.token, c.generation), c.matches) << c.token;

    // An identity rebuilt from the digest and the generation equals the one made from the token,
    // so the token is not needed to compare identities.
    EXPECT_EQ(with, LumoraRefreshIdentity::withCredentialID(LumoraRefreshIdentity::requestID("rt_1"), g1));
    // Equality is stricter than `matches`: a missing generation is not equal to g1, although
    // `without` would match it.
    EXPECT_FALSE(with == without);
}
