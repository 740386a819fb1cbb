// The HTTP layer against the loopback HTTPS responder: answers of any status, timeouts on a fake clock,
// cancellation, the per-host cap, refused addresses, transport failures, redirects and threads.
#include "TestSupport.h"

#include "app/async/FakeClock.h"
#include "app/session/LumoraNetworkClient.h"
#include "../src/HttpEngine.h" // the engine is a QObject: its end is watched
#include "base/SafeFile.h"
#include "kivo/test/LoopbackHttpsServer.h"
#include "kivo/test/Process.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QThread>
#include <QWebSocket>

#include <sys/stat.h>

#include <atomic>

using namespace kivo::session;
using namespace std::chrono_literals;
using kivo::async::testing::observe;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;
using kivo::test::LoopbackHttpsServer;
using Reply = LoopbackHttpsServer::Reply;
using Mode = LoopbackHttpsServer::Reply::Mode;

namespace {

// Empty when the failure is not an HttpError, so comparing it with a code also checks the type.
template <typename Outcome>
std::optional<HttpError::Code> failureCode(const Outcome& outcome) {
    return httpErrorCode(outcome->error);
}

// Clients made here trust the responder and run on a clock that moves only when a test advances
// it, so time limits can be checked to the millisecond without waiting.
class HttpClient : public ::testing::Test {
protected:
    // Replaces the trust and the clock of the given configuration and keeps its limits. The clock
    // is passed by address; it is a member of the fixture and so outlives the clients that the
    // test bodies create.
    LumoraNetworkClient client(LumoraSessionConfiguration configuration) {
        configuration.tls = server.clientConfiguration();
        configuration.clock = &clock;
        return LumoraNetworkClient(LumoraHttpSession::make(std::move(configuration)));
    }
    LumoraNetworkClient apiClient() { return client(LumoraNetworkSession::api(30s)); }

    // True once the operation has ended in any way. Tests follow it with succeeded() or
    // failureCode() to see how it ended.
    template <typename Outcome>
    bool finish(const Outcome& outcome) {
        return spinUntil([&] { return outcome->done; });
    }

    LoopbackHttpsServer server;
    kivo::async::FakeClock clock;
};

} // namespace

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndHandsBackTheAnswer) {
    // Echoes method, body and one request header, so a single answer proves that all three
    // arrived.
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        return Reply::with(200, "got " + request.method + " " + request.body, {{"X-Echo", request.header("X-Token").value_or("none")}});
    });
    auto http = apiClient();
    HttpRequest request(server.url("/echo?x=1"), "POST");
    request.setHeader("X-Token", "abc");
    request.setHeader("Content-Type", "application/json");
    request.body = R"({"a":1})";
    auto outcome = observe(http.data(request));
    ASSERT_TRUE(finish(outcome));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->value->response.status, 200);
    EXPECT_EQ(outcome->value->body, R"(got POST {"a":1})");
    // The header is sent as X-Echo and looked up in lower case: names match without regard to
    // case.
    EXPECT_EQ(outcome->value->response.header("x-echo"), QByteArray("abc"));
    EXPECT_FALSE(outcome->value->truncated);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].target, "/echo?x=1");
    EXPECT_EQ(server.requests()[0].header("Content-Type"), QByteArray("application/json"));
}

TEST_F(HttpClient, OnTheRealClockAStreamReadsToTheEndOfTheBody) {
    // 50,000 repeating digits, enough for the body to come in more than one piece.
    QByteArray body;
    for (int i = 0; i < 50'000; ++i)
        body += QByteArray::number(i % 10);
    server.setHandler([&](const auto&) { return Reply::with(200, body); });
    LumoraSessionConfiguration configuration = LumoraNetworkSession::api(30s);
    configuration.tls = server.clientConfiguration(); // and the process's steady clock
    LumoraNetworkClient http(LumoraHttpSession::make(configuration));

    // bytes() completes with a stream once the answer has begun; the body is then pulled piece by
    // piece through next().
    auto opened = observe(http.bytes(HttpRequest(server.url("/all"))));
    ASSERT_TRUE(finish(opened));
    ASSERT_TRUE(opened->succeeded());
    HttpByteStream stream = std::move(*opened->value);
    QByteArray received;
    for (;;) {
        auto chunk = observe(stream.next());
        ASSERT_TRUE(finish(chunk));
        ASSERT_TRUE(chunk->succeeded());
        // An empty optional marks the end of the body. A failure would come as an error instead,
        // which the assertion above catches.
        if (!*chunk->value)
            break;
        received += **chunk->value;
    }
    EXPECT_EQ(received, body);
    // Asking again after the end gives the same empty result; it neither waits nor fails.
    auto again = observe(stream.next());
    ASSERT_TRUE(finish(again));
    EXPECT_FALSE(again->value->has_value());
}

// A status such as 404 or 503 is not an error at this layer. Callers have to look at the status
// themselves, and they find the body and headers there as with a 200.
TEST_F(HttpClient, AnyStatusIsAnAnswerWithItsBodyAndHeaders) {
    const int statuses[] = {201, 204, 400, 401, 404, 429, 500, 503};
    for (const int status : statuses) {
        // A 204 carries no body by the rules of HTTP.
        const QByteArray body = status == 204 ? QByteArray() : "body of " + QByteArray::number(status);
        server.setHandler([&](const auto&) { return Reply::with(status, body, {{"Retry-After", "7"}, {"X-Error-Code", "E"}}); });
        auto http = apiClient();
        auto outcome = observe(http.data(HttpRequest(server.url("/status"))));
        ASSERT_TRUE(finish(outcome)) << status;
        ASSERT_TRUE(outcome->succeeded()) << status;
        EXPECT_EQ(outcome->value->response.status, status);
        EXPECT_EQ(outcome->value->body, body);
        EXPECT_EQ(outcome->value->response.header("Retry-After"), QByteArray("7"));
        EXPECT_EQ(outcome->value->response.header("X-Error-Code"), QByteArray("E"));
    }
}

TEST_F(HttpClient, ABodyLimitStopsReadingOneBytePastIt) {
    struct Case {
        qsizetype size;
        qint64 limit;
        bool truncated;
        qsizetype kept;
    };
    // One byte past the limit is kept, which is how a body that just fits is told from one that is
    // too long: 10 bytes with limit 10 are whole, 11 are marked truncated with all 11 kept, and
    // 4,000,000 with limit 1000 leave 1001. A limit of 0 with an empty body is not truncated.
    const Case cases[] = {{10, 10, false, 10}, {11, 10, true, 11}, {0, 0, false, 0}, {4'000'000, 1000, true, 1001}};
    for (const auto& c : cases) {
        const QByteArray body(c.size, 'b');
        server.setHandler([&](const auto&) { return Reply::with(200, body); });
        auto http = apiClient();
        auto outcome = observe(http.data(HttpRequest(server.url("/big")), {}, HttpDataOptions{c.limit}));
        ASSERT_TRUE(finish(outcome)) << c.size;
        ASSERT_TRUE(outcome->succeeded()) << c.size;
        EXPECT_EQ(outcome->value->truncated, c.truncated) << c.size;
        EXPECT_EQ(outcome->value->body.size(), c.kept) << c.size;
    }
}

// The address check comes first for plain requests, uploads and tasks alike. Besides other schemes
// it refuses plain http to a remote or private host, https without a host, and an empty address.
TEST_F(HttpClient, RefusesFileRemoteHttpAndOtherSchemesBeforeSendingAnything) {
    const char* refused[] = {"file:///etc/passwd", "http://example.com/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x",
                             "data:text/plain,hi", "https:///nohost", "", "qrc:/x"};
    auto http = apiClient();
    for (const char* address : refused) {
        auto outcome = observe(http.data(HttpRequest(QUrl(QString::fromLatin1(address)))));
        ASSERT_TRUE(finish(outcome)) << address;
        EXPECT_EQ(failureCode(outcome), HttpError::Code::badURL) << address;
        // The file to upload really exists, so the expected code can only come from the address
        // and not from a missing file.
        kivo::test::TempDir folder("upload");
        QFile file(QString::fromStdString(folder.file("f")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        auto upload = observe(http.upload(HttpRequest(QUrl(QString::fromLatin1(address)), "PUT"), file.fileName()));
        ASSERT_TRUE(finish(upload));
        EXPECT_EQ(failureCode(upload), HttpError::Code::badURL) << address;
    }
    // dataTask() throws at the call itself, whereas data() and upload() report the same refusal
    // through their outcome.
    EXPECT_THROW((void)http.dataTask(HttpRequest(QUrl("file:///etc/passwd"))), HttpError);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_EQ(server.requestCount(), 0);

    // The error text never carries the address.
    auto outcome = observe(http.data(HttpRequest(QUrl("http://example.com/secret-path?token=abc"))));
    ASSERT_TRUE(finish(outcome));
    try {
        // An exception_ptr can be examined only by throwing it again.
        std::rethrow_exception(outcome->error);
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        EXPECT_EQ(error.networkErrorCode(), -1000);
    }
}

TEST_F(HttpClient, TransportFailuresMapToTheirCodes) {
    // The system picks a free port; once closed, connecting to it is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 freePort = closed.serverPort();
    closed.close();

    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        if (request.target == "/drop")
            return Reply::with(200).as(Mode::drop);
        // Announces 100 bytes, sends 10 and then holds the rest, which leaves the answer open in
        // mid-body.
        return Reply::with(200, QByteArray(100, 'x')).as(Mode::partial, 10);
    });
    auto http = apiClient();

    // Plain http to a loopback host is allowed, and nobody listens there.
    auto refused = observe(http.data(HttpRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(freePort)))));
    ASSERT_TRUE(finish(refused));
    EXPECT_EQ(failureCode(refused), HttpError::Code::cannotConnectToHost);

    auto dropped = observe(http.data(HttpRequest(server.url("/drop"))));
    ASSERT_TRUE(finish(dropped));
    EXPECT_EQ(failureCode(dropped), HttpError::Code::networkConnectionLost);

    auto midBody = observe(http.data(HttpRequest(server.url("/partial"))));
    // The drop must wait until the responder holds the partial answer, otherwise there would be
    // nothing to cut.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 1; }));
    server.dropHeld();
    ASSERT_TRUE(finish(midBody));
    EXPECT_EQ(failureCode(midBody), HttpError::Code::networkConnectionLost);

    // A certificate nobody trusts.
    LumoraSessionConfiguration untrusting = LumoraNetworkSession::api(30s);
    untrusting.clock = &clock;
    // Built without the fixture's client(), which would have added the responder's certificate to
    // the trusted ones.
    LumoraNetworkClient stranger(LumoraHttpSession::make(untrusting));
    auto handshake = observe(stranger.data(HttpRequest(server.url("/x"))));
    ASSERT_TRUE(finish(handshake));
    EXPECT_EQ(failureCode(handshake), HttpError::Code::secureConnectionFailed);
}

TEST_F(HttpClient, AStallEndsInTimedOutAtTheIdleTime) {
    // The responder takes the request and then stays silent, so only a time limit can end it.
    server.setHandler([](const auto&) { return Reply::with(200).as(Mode::stall); });
    auto http = apiClient(); // 30 s of silence

    auto sessionIdle = observe(http.data(HttpRequest(server.url("/stall"))));
    HttpRequest own(server.url("/stall-own"));
    own.timeout = 5s; // a request's own idle time wins
    auto requestIdle = observe(http.data(own));
    // Both requests must have reached the responder before the clock moves, so that each limit is
    // measured from the same instant.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 2; }));

    // One millisecond short of the request's own 5 s. The rounds afterwards give a limit that
    // fires too early the chance to show.
    clock.advance(4999ms);
    spinRounds(20);
    EXPECT_FALSE(requestIdle->done);
    clock.advance(1ms);
    ASSERT_TRUE(finish(requestIdle));
    EXPECT_EQ(failureCode(requestIdle), HttpError::Code::timedOut);

    // 5000 ms have passed, so this brings the clock to 29,999 ms, again one short of the session's
    // 30 s.
    clock.advance(24999ms);
    spinRounds(20);
    EXPECT_FALSE(sessionIdle->done);
    clock.advance(1ms);
    ASSERT_TRUE(finish(sessionIdle));
    EXPECT_EQ(failureCode(sessionIdle), HttpError::Code::timedOut);
    // A timeout is never reported as a cancellation.
    EXPECT_FALSE(sessionIdle->cancelled());
    // A timeout also has to close the connection, not just report the error; the responder sees
    // both of them go.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 0; }));
}

TEST_F(HttpClient, ATrickleIsEndedByTheTotalTime) {
    // One byte goes out with the headers; each further byte needs a sendMore() call.
    server.setHandler([](const auto&) { return Reply::with(200, QByteArray(100, 't')).as(Mode::partial, 1); });
    auto http = client(LumoraNetworkSession::input()); // 65 s idle, 90 s in all

    auto opened = observe(http.bytes(HttpRequest(server.url("/trickle"))));
    ASSERT_TRUE(finish(opened));
    ASSERT_TRUE(opened->succeeded());
    HttpByteStream stream = std::move(*opened->value);
    EXPECT_EQ(stream.response().status, 200);

    // A byte at 0, 20, 40, 60 and 80 s keeps the 65 s idle timer from firing.
    for (int step = 0; step < 5; ++step) {
        auto chunk = observe(stream.next());
        ASSERT_TRUE(finish(chunk));
        ASSERT_TRUE(chunk->succeeded()) << step;
        EXPECT_EQ(chunk->value->value_or(QByteArray()), "t") << step;
        clock.advance(20s);
        // No byte follows the fifth. The last one came at 80 s, so the idle limit would be reached
        // only at 145 s, and an end by 100 s has to come from the total limit.
        if (step < 4)
            server.sendMore(1);
    }
    // At 100 s the 90 s limit has ended it.
    auto last = observe(stream.next());
    ASSERT_TRUE(finish(last));
    EXPECT_EQ(failureCode(last), HttpError::Code::timedOut);
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 0; }));
}

TEST_F(HttpClient, CancellingMidBodyGivesCancelled) {
    // Sends 10 of 100 bytes and holds the rest, so the first read succeeds and a second one has to
    // wait.
    server.setHandler([](const auto&) { return Reply::with(200, QByteArray(100, 'c')).as(Mode::partial, 10); });
    auto http = apiClient();

    auto opened = observe(http.bytes(HttpRequest(server.url("/stream"))));
    ASSERT_TRUE(finish(opened));
    HttpByteStream stream = std::move(*opened->value);
    auto first = observe(stream.next());
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(first->value->value_or(QByteArray()), QByteArray(10, 'c'));

    base::CancellationSource source;
    auto second = observe(stream.next(source.token()));
    // Lets the second read reach its waiting state, so that the cancellation interrupts a pending
    // read and not one that has yet to begin.
    spinRounds();
    source.cancel();
    ASSERT_TRUE(finish(second));
    // Cancellation has to be visible both as the outcome's own state and as an error code, since
    // callers may look at either.
    EXPECT_TRUE(second->cancelled());
    EXPECT_EQ(failureCode(second), HttpError::Code::cancelled);

    base::CancellationSource dataSource;
    auto whole = observe(http.data(HttpRequest(server.url("/data")), dataSource.token()));
    // The second request is known to have arrived, so the cancel hits an exchange already on its
    // way.
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 2; }));
    dataSource.cancel();
    ASSERT_TRUE(finish(whole));
    EXPECT_TRUE(whole->cancelled());
    EXPECT_EQ(failureCode(whole), HttpError::Code::cancelled);
    // Both connections are closed by the client.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 0; }));
}

// As the program ends, sessions still held (by a static, by a request nobody awaits any more) stop: what
// runs fails with cancellation and its connection closes, and a request sent afterwards reaches nobody.
TEST_F(HttpClient, EndingEverySessionCancelsWhatRunsAndSendsNothingAfter) {
    // The partial answer keeps the first request open until the session itself is ended.
    server.setHandler([](const auto&) { return Reply::with(200, QByteArray(100, 'c')).as(Mode::partial, 10); });
    auto http = apiClient();
    auto running = observe(http.data(HttpRequest(server.url("/held"))));
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));

    // Static, so it reaches the session inside the client without being given it.
    LumoraHttpSession::endAll();
    ASSERT_TRUE(finish(running));
    EXPECT_EQ(failureCode(running), HttpError::Code::cancelled);
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 0; }));

    base::CancellationSource stop;
    auto later = observe(http.data(HttpRequest(server.url("/later")), stop.token()));
    spinRounds(50);
    // A request made after the end neither fails nor completes by itself; it stays pending until
    // its own token is cancelled, as the next step does.
    EXPECT_FALSE(later->done);
    stop.cancel();
    ASSERT_TRUE(finish(later));
    EXPECT_EQ(failureCode(later), HttpError::Code::cancelled);
    // Still the one request from before the end: the later one never reached the responder.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpClient, AnInputSessionNeverHasMoreThanFourRequestsOpenToOneHost) {
    // Each answer is held until releaseHeld() lets it go, which makes the number of open requests
    // steady enough to count.
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        return Reply::with(200, request.target).as(Mode::hold);
    });
    auto http = client(LumoraNetworkSession::input());
    std::vector<std::shared_ptr<kivo::async::testing::Outcome<HttpDataResult>>> outcomes;
    for (int i = 0; i < 10; ++i)
        outcomes.push_back(observe(http.data(HttpRequest(server.url(QStringLiteral("/%1").arg(i))))));

    for (int released = 0; released < 10; ++released) {
        // Four while enough requests are left, then fewer: after 7 releases 3 are open, and all 10
        // have been sent.
        const int expected = std::min(4, 10 - released);
        ASSERT_TRUE(spinUntil([&] { return server.inFlight() == expected; })) << released;
        // Extra rounds, so that a fifth request would have time to arrive and spoil the count.
        spinRounds(10);
        EXPECT_EQ(server.inFlight(), expected);
        EXPECT_EQ(server.requestCount(), released + expected);
        server.releaseHeld(1);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(finish(outcomes[i]));
        ASSERT_TRUE(outcomes[i]->succeeded());
        EXPECT_EQ(outcomes[i]->value->body, QByteArray("/") + QByteArray::number(i));
    }
    // The highest number over the whole run, which also covers moments between the checks in the
    // loop.
    EXPECT_EQ(server.maxInFlight(), 4);
    // Beyond the first four, waiting requests went out in the order they were made.
    const auto requests = server.requests();
    // The first four are left out because they travel in parallel, so their order of arrival is
    // not fixed.
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(requests[i].target, QByteArray("/") + QByteArray::number(i));
}

TEST_F(HttpClient, RedirectsStayOnHttpsAndDropAuthorizationAcrossOrigins) {
    // Uses the same certificate, so the client trusts it too, but it listens on its own port, and
    // that makes it another origin.
    LoopbackHttpsServer other(server.certificate());
    other.setHandler([](const LoopbackHttpsServer::Request& request) {
        return Reply::with(200, "other " + request.method + " " + request.header("Authorization").value_or("none"));
    });
    const QByteArray otherURL = other.url("/landing").toEncoded();
    server.setHandler([&](const LoopbackHttpsServer::Request& request) {
        if (request.target == "/same")
            return Reply::with(302, {}, {{"Location", "/landing"}});
        // The answer repeats method, Authorization and body, so the expected text shows what
        // survived the redirect. With no body it ends in a space.
        if (request.target == "/landing")
            return Reply::with(200, "same " + request.method + " " + request.header("Authorization").value_or("none") + " " + request.body);
        if (request.target == "/cross")
            return Reply::with(307, {}, {{"Location", otherURL}});
        if (request.target == "/see-other")
            return Reply::with(303, {}, {{"Location", "/landing"}});
        if (request.target == "/keep")
            return Reply::with(307, {}, {{"Location", "/landing"}});
        // Reached by the path that is to be sent on to plain http. Nothing needs to listen there,
        // because the client must not go.
        return Reply::with(302, "moved", {{"Location", "http://127.0.0.1:1/plain"}});
    });
    auto http = apiClient();
    struct Case {
        const char* path;
        QByteArray method;
        QByteArray body;
        int status;
        QByteArray answer;
    };
    // A 303 turns the POST into a GET without a body, while a 307 repeats method and body.
    // Authorization stays on the same host and port and is dropped towards the other responder.
    const Case cases[] = {
        {"/same", "GET", {}, 200, "same GET Bearer t "},
        {"/cross", "GET", {}, 200, "other GET none"},
        {"/see-other", "POST", "payload", 200, "same GET Bearer t "},
        {"/keep", "POST", "payload", 200, "same POST Bearer t payload"},
        {"/to-plain", "GET", {}, 302, "moved"}, // https never goes on to http: the redirect is the answer
    };
    for (const auto& c : cases) {
        HttpRequest request(server.url(QString::fromLatin1(c.path)), c.method);
        request.setHeader("Authorization", "Bearer t");
        request.body = c.body;
        auto outcome = observe(http.data(request));
        ASSERT_TRUE(finish(outcome)) << c.path;
        ASSERT_TRUE(outcome->succeeded()) << c.path;
        EXPECT_EQ(outcome->value->response.status, c.status) << c.path;
        EXPECT_EQ(outcome->value->body, c.answer) << c.path;
    }
}

TEST_F(HttpClient, UploadsAFileAndDownloadsIntoAPrivateTemporaryFile) {
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        // Checked before the method, since the redirected upload is a PUT as well.
        if (request.target == "/moved")
            return Reply::with(307, {}, {{"Location", "/part"}});
        // Size and first four bytes together show that the file was sent whole and from its start:
        // 4 + 70,000 gives 70004.
        if (request.method == "PUT")
            return Reply::with(200, "stored " + QByteArray::number(request.body.size()) + " " + request.body.left(4), {{"ETag", "\"e1\""}});
        return Reply::with(200, QByteArray(300'000, 'd'));
    });
    auto http = apiClient();
    kivo::test::TempDir folder("upload");
    const QString path = QString::fromStdString(folder.file("part.bin"));
    {
        // The block closes the file, so everything is written before the upload opens it by name.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("head") + QByteArray(70'000, 'u'));
    }
    auto uploaded = observe(http.upload(HttpRequest(server.url("/part"), "PUT"), path));
    ASSERT_TRUE(finish(uploaded));
    ASSERT_TRUE(uploaded->succeeded());
    EXPECT_EQ(uploaded->value->body, "stored 70004 head");
    EXPECT_EQ(uploaded->value->response.header("etag"), QByteArray("\"e1\""));

    // A 307 sends the file again, from its start.
    auto redirected = observe(http.upload(HttpRequest(server.url("/moved"), "PUT"), path));
    ASSERT_TRUE(finish(redirected));
    ASSERT_TRUE(redirected->succeeded());
    EXPECT_EQ(redirected->value->body, "stored 70004 head");

    auto missing = observe(http.upload(HttpRequest(server.url("/part"), "PUT"), path + ".missing"));
    ASSERT_TRUE(finish(missing));
    ASSERT_TRUE(missing->error);
    // A local file that cannot be read is a FileError, not an HttpError, so callers can tell it
    // from a network failure.
    EXPECT_THROW(std::rethrow_exception(missing->error), base::FileError);

    auto downloaded = observe(http.download(HttpRequest(server.url("/file"))));
    ASSERT_TRUE(finish(downloaded));
    ASSERT_TRUE(downloaded->succeeded());
    const QString file = downloaded->value->filePath;
    QFile result(file);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray(300'000, 'd'));
    struct stat info {};
    ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &info), 0);
    // Readable and writable by the owner alone, since a download may hold private content.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // The file belongs to the caller once the download has succeeded, so the test removes it.
    QFile::remove(file);
}

TEST_F(HttpClient, TasksWaitForResumeAndCancelBeforeSending) {
    server.setHandler([](const auto&) { return Reply::with(200, "task"); });
    auto http = apiClient();
    // Making a task checks the address but sends nothing; resume() starts it, and result() is what
    // gets awaited.
    HttpTask task = http.dataTask(HttpRequest(server.url("/task")));
    spinRounds(10);
    EXPECT_FALSE(task.isStarted());
    EXPECT_EQ(server.requestCount(), 0);
    task.resume();
    auto outcome = observe(task.result());
    ASSERT_TRUE(finish(outcome));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->value->body, "task");

    HttpTask cancelled = http.dataTask(HttpRequest(server.url("/never")));
    // Cancelled before it was started, the task already has its result, and the resume() further
    // down must not bring it back to life.
    cancelled.cancel();
    auto never = observe(cancelled.result());
    ASSERT_TRUE(finish(never));
    EXPECT_EQ(failureCode(never), HttpError::Code::cancelled);
    cancelled.resume();
    spinRounds(10);
    // Only the first task's request was ever sent.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpClient, ACallOnAWorkerThreadResumesOnThatThread) {
    server.setHandler([](const auto&) { return Reply::with(200, "worker"); });
    auto http = apiClient();
    QThread worker;
    worker.start();
    // An object that lives on the worker thread. Calls invoked through it are queued to that
    // thread's event loop.
    QObject context;
    context.moveToThread(&worker);

    // Set last by the worker, so once the test sees it as true, the plain variables written before
    // it can be read.
    std::atomic<bool> done{false};
    Qt::HANDLE resumedOn = nullptr;
    Qt::HANDLE workerThread = nullptr;
    QByteArray body;
    QMetaObject::invokeMethod(&context, [&] {
        workerThread = QThread::currentThreadId();
        // The lambda captures nothing and takes its data as parameters, because a coroutine's
        // frame copies parameters while captures would die with the lambda object. The reference
        // parameters name locals of the test, which waits until the coroutine is done.
        [](LumoraNetworkClient client, QUrl url, Qt::HANDLE& resumed, QByteArray& answer,
           std::atomic<bool>& finished) -> QCoro::Task<void> {
            try {
                const auto result = co_await client.data(HttpRequest(url));
                answer = result.body;
            } catch (...) {
            }
            // Runs after a failure as well, so the test ends with a wrong body instead of waiting
            // for nothing.
            resumed = QThread::currentThreadId();
            finished = true;
        }(http, server.url("/w"), resumedOn, body, done);
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    // The thread has to be stopped and joined before its QThread object is destroyed.
    worker.quit();
    worker.wait();
    EXPECT_EQ(body, "worker");
    EXPECT_EQ(resumedOn, workerThread);
    // Rules out that the test's own thread, which runs an event loop too, took the continuation.
    EXPECT_NE(resumedOn, QThread::currentThreadId());
}

TEST_F(HttpClient, WebSocketsComeUnopenedWithTheRequestsHeaders) {
    auto http = apiClient();
    // A name that leads to no real server; the test passes without one because the socket is not
    // opened.
    HttpRequest request(QUrl("wss://stream.example.test/v1/live"));
    request.setHeader("Authorization", "Bearer s");
    request.setHeader("X-Client-ID", "kivo-linux");
    auto task = http.webSocket(request);
    EXPECT_EQ(task->socket().state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(task->request().url(), request.url);
    EXPECT_EQ(task->request().rawHeader("Authorization"), "Bearer s");
    EXPECT_EQ(task->request().rawHeader("X-Client-ID"), "kivo-linux");
    // The socket gets the session's own trusted certificates, not the system defaults.
    EXPECT_EQ(task->socket().sslConfiguration().caCertificates(), server.clientConfiguration().caCertificates());

    // Unencrypted ws follows the rule for http: allowed to a loopback host, refused for others, as
    // the list below shows.
    EXPECT_NO_THROW((void)http.webSocket(HttpRequest(QUrl("ws://127.0.0.1:9/x"))));
    for (const char* refused : {"ws://stream.example.test/x", "https://stream.example.test/x", "file:///tmp/x"}) {
        try {
            (void)http.webSocket(HttpRequest(QUrl(QString::fromLatin1(refused))));
            ADD_FAILURE() << refused;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.errorCode(), HttpError::Code::badURL) << refused;
        }
    }
}

TEST_F(HttpClient, AWebSocketOpensWithTheRequestsHeadersAndTheSessionsTrust) {
    // The responder is no WebSocket server: the upgrade it receives is what this test looks at.
    server.setHandler([](const auto&) { return Reply::with(404); });
    auto http = apiClient();
    QUrl address = server.url("/v1/stream");
    // Same host, port and path with the scheme changed, so the TLS connection ends at the
    // responder.
    address.setScheme("wss");
    HttpRequest request(address);
    request.setHeader("Authorization", "Bearer s");
    request.setHeader("X-Request-ID", "r-1");
    auto task = http.webSocket(request);
    task->resume();
    // Waits for the request only. The 404 makes the upgrade fail, which does not matter here.
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
    const auto upgrade = server.requests()[0];
    EXPECT_EQ(upgrade.target, "/v1/stream");
    // The value's letter case is left to the sender, so it is lowered before the comparison.
    EXPECT_EQ(upgrade.header("Upgrade").value_or("").toLower(), "websocket");
    EXPECT_EQ(upgrade.header("Authorization"), QByteArray("Bearer s"));
    EXPECT_EQ(upgrade.header("X-Request-ID"), QByteArray("r-1"));
}

TEST(HttpErrorCodes, FollowTheURLLoadingNumbering) {
    // The numbers are those of the NSURLError constants in Apple's Foundation.
    const std::pair<HttpError::Code, int> cases[] = {
        {HttpError::Code::cancelled, -999},         {HttpError::Code::badURL, -1000},
        {HttpError::Code::timedOut, -1001},         {HttpError::Code::cannotFindHost, -1003},
        {HttpError::Code::cannotConnectToHost, -1004}, {HttpError::Code::networkConnectionLost, -1005},
        {HttpError::Code::notConnectedToInternet, -1009}, {HttpError::Code::badServerResponse, -1011},
        {HttpError::Code::cannotParseResponse, -1017}, {HttpError::Code::secureConnectionFailed, -1200},
    };
    for (const auto& [code, number] : cases)
        EXPECT_EQ(HttpError(code).networkErrorCode(), number);
    EXPECT_EQ(HttpCancelled().networkErrorCode(), -999);
    // The cancellation type is recognized as an HttpError with its own code, while an unrelated
    // error below gives an empty result.
    EXPECT_EQ(httpErrorCode(std::make_exception_ptr(HttpCancelled())), HttpError::Code::cancelled);
    EXPECT_EQ(httpErrorCode(std::make_exception_ptr(base::Error("x", "y"))), std::nullopt);
}

// The engine and its network access manager must end on the session's thread, also when the session
// outlives the application object (a process-wide session held by a static does), or they are never freed.
TEST(HttpSessionLifetime, TheEngineEndsOnTheSessionsThreadWhileAndAfterTheApplicationLives) {
    auto session = LumoraHttpSession::make(LumoraSessionConfiguration{});
    // Remembered now, since the engine can no longer be asked once the session is gone.
    QThread* const sessionThread = session->engine().thread();
    std::atomic<QThread*> endedOn = nullptr;
    // Connected without a context object, so the lambda runs directly on the thread that destroys
    // the engine, which is the thing to record. That may be another thread, hence the atomic.
    QObject::connect(&session->engine(), &QObject::destroyed, [&endedOn] { endedOn = QThread::currentThread(); });
    session.reset();
    // Checked right after the reset with no waiting, so dropping the last reference must not
    // return before the engine has ended.
    EXPECT_EQ(endedOn.load(), sessionThread);

    // A separate program covers the other half, since this process cannot end its own application
    // object in the middle of the tests. Its one line of output tells on which thread the engine
    // ended.
    const auto helper = kivo::test::runProgram({KIVO_SESSION_TEST_HELPER, "past-application"});
    EXPECT_EQ(helper.exitCode, 0);
    EXPECT_EQ(helper.output, "own thread\n");
}
