#include "ScriptedTransport.h"
#include "TestSupport.h"

#include "app/session/LumoraSessionLogout.h"
#include "app/session/LumoraSessionsClient.h"

#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QSettings>

using namespace kivo::session;
using namespace kivo::session::testing;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

namespace {

const QUrl apiBase(QStringLiteral("https://api.example.test/v1/"));
const QUrl otherBase(QStringLiteral("https://other.example.test/v1/"));

base::Uuid uuid(int n) {
    return *base::Uuid::parse(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString());
}

QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A JWT-shaped access token whose payload names `session` (nothing when none).
QString accessToken(std::optional<base::Uuid> session, const QString& salt = "a") {
    QJsonObject payload{{"sub", "anna"}, {"salt", salt}};
    if (session)
        payload.insert("sid", QString::fromStdString(session->toString()).toLower());
    return base64Url(R"({"alg":"HS256"})") + "." + base64Url(QJsonDocument(payload).toJson(QJsonDocument::Compact)) +
           ".c2lnbmF0dXJl";
}

QByteArray refreshAnswer(const QString& token, const QString& user) {
    return QJsonDocument(QJsonObject{{"code", 0},
                                     {"data", QJsonObject{{"access_token", token},
                                                          {"refresh_token", "new-refresh"},
                                                          {"user_identifier", user}}}})
        .toJson(QJsonDocument::Compact);
}

QByteArray intentsJson(const QList<LumoraSessionLogout::Intent>& intents) {
    QJsonArray array;
    for (const auto& intent : intents)
        array.append(QJsonObject{{"base", intent.base.toString()},
                                 {"owner", intent.owner},
                                 {"session", QString::fromStdString(intent.session.toString())}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

template <typename Awaitable>
auto finish(Awaitable awaitable) {
    auto outcome = observe(std::move(awaitable));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    return outcome;
}

class SessionLogoutTest : public ::testing::Test {
protected:
    kivo::test::TempDir folder{"logout"};
    QSettings settings{QString::fromStdString(folder.file("settings.ini")), QSettings::IniFormat};
    ScriptedTransport transport;
    LumoraHeaders headers{{"X-Client-ID", "kivo-linux"}};

    std::unique_ptr<LumoraSessionLogout> logout = std::make_unique<LumoraSessionLogout>(&settings);

    bool revoke(const QString& access, const QString& owner = "Anna") {
        auto outcome = finish(logout->revoke(apiBase, headers, LumoraLogoutSnapshot(access, "refresh-1", owner),
                                             transport.plainSend()));
        EXPECT_TRUE(outcome->succeeded());
        return outcome->value.value_or(false);
    }

    // The list as stored in the settings, read back.
    QList<LumoraSessionLogout::Intent> storedIntents() {
        settings.sync();
        QList<LumoraSessionLogout::Intent> intents;
        for (const auto& element :
             QJsonDocument::fromJson(settings.value(LumoraSessionLogout::storageKey).toByteArray()).array()) {
            const auto o = element.toObject();
            intents.append({QUrl(o.value("base").toString()), o.value("owner").toString(),
                            *base::Uuid::parse(o.value("session").toString().toStdString())});
        }
        return intents;
    }

    void storeIntents(const QList<LumoraSessionLogout::Intent>& intents) {
        settings.setValue(LumoraSessionLogout::storageKey, intentsJson(intents));
        logout = std::make_unique<LumoraSessionLogout>(&settings);
    }
};

} // namespace

TEST(SessionLogoutStatics, SessionIDOfAnAccessToken) {
    const QString payload = base64Url(R"({"sid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    const QString upper = base64Url(R"({"sid":"0F8FAD5B-D9CB-469F-A165-70867728950E","x":1})");
    // "?>" in a payload gives "-" and "_" in URL-safe base64.
    const QString urlSafe = base64Url(R"({"sid":"0f8fad5b-d9cb-469f-a165-70867728950e","q":"??>>"})");
    ASSERT_TRUE(urlSafe.contains('-') || urlSafe.contains('_'));
    const struct {
        QString token;
        bool found;
    } cases[] = {
        {"h." + payload + ".s", true},
        {"h." + upper + ".s", true},
        {"h." + urlSafe + ".s", true},
        {"h.." + payload + "..s.", true}, // empty pieces are dropped
        {payload + ".s", false},
        {"h." + payload + ".s.t", false},
        {"h." + payload + "!.s", false},
        {"h." + payload + "A.s", false}, // a length that no padding makes valid
        {"h." + base64Url(R"(["sid"])") + ".s", false},
        {"h." + base64Url(R"({"sid":"0f8fad5b"})") + ".s", false},
        {"h." + base64Url(R"({"sid":7})") + ".s", false},
        {"h." + base64Url(R"({"session":"0f8fad5b-d9cb-469f-a165-70867728950e"})") + ".s", false},
        {"h." + base64Url("not json") + ".s", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto id = LumoraSessionLogout::sessionID(c.token);
        EXPECT_EQ(id.has_value(), c.found) << c.token.toStdString();
        if (id) {
            EXPECT_EQ(id->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
        }
    }
    // Owners are lower-cased by the full mapping.
    EXPECT_EQ(LumoraSessionLogout::lowercased(QString::fromUtf8("ANNA\u0130")), QString::fromUtf8("annai\u0307"));
    EXPECT_EQ(LumoraLogoutSnapshot("a", "r", "Anna@Example.COM").owner, "anna@example.com");
}

TEST_F(SessionLogoutTest, ARevokeRecordsTheIntentFirstAndDropsItOnceConfirmed) {
    const QString token = accessToken(uuid(1));
    bool recordedBeforeSending = false;
    ScriptedTransport inner;
    inner.then(answer(204));
    auto send = inner.plainSend();
    auto spying = [&, send](HttpRequest request) -> QCoro::Task<HttpDataResult> {
        recordedBeforeSending = storedIntents().size() == 1;
        co_return co_await send(std::move(request));
    };
    auto outcome = finish(logout->revoke(apiBase, headers, LumoraLogoutSnapshot(token, "refresh-1", "Anna"), spying));
    EXPECT_EQ(outcome->value, true);
    EXPECT_TRUE(recordedBeforeSending);
    EXPECT_TRUE(storedIntents().isEmpty());
    EXPECT_TRUE(logout->pending().isEmpty());

    ASSERT_EQ(inner.requests().size(), 1u);
    const auto& request = inner.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.toString(), "https://api.example.test/v1/identity/logout");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(request.header("X-Client-ID"), "kivo-linux");
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(10'000));
    EXPECT_TRUE(request.body.isEmpty());
}

TEST_F(SessionLogoutTest, ATokenWithoutSessionRecordsNothingButIsStillSent) {
    storeIntents({{apiBase, "anna", uuid(7)}});
    const QByteArray before = settings.value(LumoraSessionLogout::storageKey).toByteArray();
    transport.then(answer(200));
    EXPECT_TRUE(revoke("not-a-jwt"));
    EXPECT_EQ(transport.requests().size(), 1u);
    EXPECT_EQ(settings.value(LumoraSessionLogout::storageKey).toByteArray(), before);
}

TEST_F(SessionLogoutTest, RefusedAndFailedSignOutsStayPending) {
    const QString token = accessToken(uuid(1));
    transport.then(answer(403));
    transport.then(answer(500));
    transport.thenFail(std::make_exception_ptr(HttpError(HttpError::Code::notConnectedToInternet)));
    EXPECT_FALSE(revoke(token));
    EXPECT_FALSE(revoke(accessToken(uuid(1), "b"))); // the same session once more
    EXPECT_FALSE(revoke(token));
    EXPECT_EQ(transport.requests().size(), 3u) << "a 403 or a 500 leads to no refresh";
    const QList<LumoraSessionLogout::Intent> expected{{apiBase, "anna", uuid(1)}};
    EXPECT_EQ(logout->pending(), expected);
    EXPECT_EQ(storedIntents(), expected);
    // The stored form.
    EXPECT_EQ(settings.value(LumoraSessionLogout::storageKey).toByteArray(),
              R"([{"base":"https://api.example.test/v1/","owner":"anna","session":"00000000-0000-4000-8000-000000000001"}])");
}

TEST_F(SessionLogoutTest, OneRefreshAfterA401Or409) {
    const struct {
        const char* name;
        int firstStatus;
        std::optional<base::Uuid> refreshedSession;
        QByteArray refreshBody;
        int secondStatus;
        bool confirmed;
        QList<base::Uuid> pendingAfter;
    } cases[] = {
        {"401, same session", 401, uuid(1), refreshAnswer(accessToken(uuid(1), "new"), "ANNA"), 204, true, {}},
        {"409, same session", 409, uuid(1), refreshAnswer(accessToken(uuid(1), "new"), "anna"), 200, true, {}},
        {"401, refreshed token names another session", 401, uuid(2),
         refreshAnswer(accessToken(uuid(2)), "anna"), 200, true, {uuid(1)}},
        {"401 again after the refresh", 401, uuid(1), refreshAnswer(accessToken(uuid(1), "new"), "anna"), 401, false,
         {uuid(1)}},
        {"refresh names another user", 401, std::nullopt, refreshAnswer(accessToken(uuid(1), "new"), "bob"), 0, false,
         {uuid(1)}},
        {"refresh without user", 401, std::nullopt, R"({"data":{"access_token":"x"}})", 0, false, {uuid(1)}},
        {"refresh refused", 401, std::nullopt, QByteArray(), 0, false, {uuid(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeIntents({});
        transport = ScriptedTransport();
        transport.then(answer(c.firstStatus));
        if (c.refreshBody.isEmpty())
            transport.then(answer(401, {}, {{"X-Error-Code", "SESSION_REVOKED"}}));
        else
            transport.then(answer(200, c.refreshBody));
        if (c.secondStatus)
            transport.then(answer(c.secondStatus));
        transport.then(answer(200)); // never reached: no second refresh, no third logout

        EXPECT_EQ(revoke(accessToken(uuid(1))), c.confirmed);
        QList<base::Uuid> pending;
        for (const auto& intent : storedIntents())
            pending.append(intent.session);
        EXPECT_EQ(pending, c.pendingAfter);
        EXPECT_EQ(transport.remaining(), 1u);

        const auto& requests = transport.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[1].url.toString(), "https://api.example.test/v1/identity/token/refresh");
        EXPECT_EQ(requests[1].header("X-Client-ID"), "kivo-linux");
        EXPECT_FALSE(requests[1].hasHeader("Authorization"));
        EXPECT_EQ(requests[1].timeout, std::chrono::milliseconds(10'000));
        EXPECT_EQ(QJsonDocument::fromJson(requests[1].body).object().value("refresh_token"), "refresh-1");
        if (requests.size() == 3) {
            EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + accessToken(*c.refreshedSession,
                                                                                   c.refreshedSession == uuid(1) ? "new" : "a")
                                                                              .toUtf8());
        }
    }
}

TEST_F(SessionLogoutTest, AnUnreadableStoredListLoadsEmptyAndIsReplacedByTheNextChange) {
    for (const QByteArray& stored : {QByteArray("not json"), QByteArray(R"({"base":"x"})"),
                                     QByteArray(R"([{"base":"https://a.test/","owner":"anna","session":"nope"}])"),
                                     QByteArray(R"([{"base":"https://a.test/","owner":"anna"}])")}) {
        SCOPED_TRACE(stored.toStdString());
        settings.setValue(LumoraSessionLogout::storageKey, stored);
        logout = std::make_unique<LumoraSessionLogout>(&settings);
        EXPECT_TRUE(logout->pending().isEmpty());
        EXPECT_EQ(settings.value(LumoraSessionLogout::storageKey).toByteArray(), stored) << "left alone";
        transport.then(answer(500));
        EXPECT_FALSE(revoke(accessToken(uuid(3))));
        EXPECT_EQ(storedIntents(), (QList<LumoraSessionLogout::Intent>{{apiBase, "anna", uuid(3)}}));
    }
    // A readable list survives a restart.
    auto restarted = std::make_unique<LumoraSessionLogout>(&settings);
    EXPECT_EQ(restarted->pending(), (QList<LumoraSessionLogout::Intent>{{apiBase, "anna", uuid(3)}}));
}

namespace {

struct RetryFixture {
    ScriptedTransport transport;
    ScriptedCredentials credentials{std::vector<LumoraSessionIdentity>{{"token-1", "Anna"}}};
    LumoraSessionsClient client() const {
        return LumoraSessionsClient(apiBase, {}, credentials.function(), transport.send());
    }
};

QString revokePath(int n) {
    return "/v1/identity/sessions/" + QString::fromStdString(uuid(n).toString()) + "/revoke";
}

} // namespace

TEST_F(SessionLogoutTest, RetryPendingSendsAtMostEightInOrder) {
    QList<LumoraSessionLogout::Intent> intents;
    for (int n = 1; n <= 10; ++n)
        intents.append({apiBase, "anna", uuid(n)});
    storeIntents(intents);
    RetryFixture f;
    for (int n = 0; n < 10; ++n)
        f.transport.then(answer(204));
    auto outcome = finish(logout->retryPending(apiBase, "Anna", std::nullopt, f.client()));
    EXPECT_EQ(outcome->value, true);
    ASSERT_EQ(f.transport.requests().size(), 8u);
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(f.transport.requests()[n - 1].url.path(), revokePath(n));
        EXPECT_EQ(f.transport.requests()[n - 1].method, "POST");
    }
    EXPECT_EQ(storedIntents(), intents.mid(8));
}

TEST_F(SessionLogoutTest, RetryPendingStopsAtTheFirstFailure) {
    const QList<LumoraSessionLogout::Intent> intents{
        {apiBase, "anna", uuid(1)},  // the current session: never sent
        {otherBase, "anna", uuid(2)}, // another service: never sent here
        {apiBase, "bob", uuid(3)},   // another owner
        {apiBase, "anna", uuid(4)},
        {apiBase, "anna", uuid(5)},
        {apiBase, "anna", uuid(6)},
    };
    const struct {
        const char* name;
        std::vector<int> statuses; // answers for sessions 4, 5, 6 in turn
        bool confirmed;
        std::vector<int> sent;
        std::vector<int> pending;
    } cases[] = {
        {"first fails", {500}, false, {4}, {1, 2, 3, 4, 5, 6}},
        {"second fails", {204, 500}, true, {4, 5}, {1, 2, 3, 5, 6}},
        {"gone (404) and gone (410) count as confirmed", {404, 410, 204}, true, {4, 5, 6}, {1, 2, 3}},
        {"a 403 still stops the walk", {403}, false, {4}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeIntents(intents);
        RetryFixture f;
        for (const int status : c.statuses)
            f.transport.then(answer(status));
        auto outcome = finish(logout->retryPending(apiBase, "Anna", uuid(1), f.client()));
        EXPECT_EQ(outcome->value, c.confirmed);
        std::vector<int> sent;
        for (const auto& request : f.transport.requests())
            for (int n = 1; n <= 6; ++n)
                if (request.url.path() == revokePath(n))
                    sent.push_back(n);
        EXPECT_EQ(sent, c.sent);
        std::vector<int> pending;
        for (const auto& intent : storedIntents())
            for (int n = 1; n <= 6; ++n)
                if (intent.session == uuid(n))
                    pending.push_back(n);
        EXPECT_EQ(pending, c.pending);
    }
}

TEST_F(SessionLogoutTest, RetryPendingForAnotherSignedInUserSendsNothing) {
    storeIntents({{apiBase, "anna", uuid(4)}});
    RetryFixture f;
    f.credentials = ScriptedCredentials(std::vector<LumoraSessionIdentity>{{"token-1", "bob"}});
    f.transport.then(answer(204));
    EXPECT_EQ(finish(logout->retryPending(apiBase, "anna", std::nullopt, f.client()))->value, false);
    EXPECT_TRUE(f.transport.requests().empty());
    EXPECT_EQ(storedIntents().size(), 1);

    // Nothing to do at all.
    EXPECT_EQ(finish(logout->retryPending(apiBase, "carol", std::nullopt, f.client()))->value, false);
}

TEST(SessionLogoutShared, TheSessionsClientResendsThroughTheSharedService) {
    // The shared service keeps the application's settings: point them at a private folder first.
    static kivo::test::TempDir settingsFolder("shared-settings");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settingsFolder.path().string()));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QCoreApplication::setOrganizationName(QStringLiteral("kivo-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("session-tests"));

    auto& shared = LumoraSessionLogout::shared();
    EXPECT_EQ(&shared, &LumoraSessionLogout::shared());
    ScriptedTransport refused;
    refused.then(answer(500));
    auto recorded = finish(shared.revoke(apiBase, {}, LumoraLogoutSnapshot(accessToken(uuid(42)), "r", "Anna"),
                                         refused.plainSend()));
    EXPECT_EQ(recorded->value, false);
    ASSERT_EQ(shared.pending().size(), 1);

    RetryFixture f;
    f.transport.then(answer(204));
    auto resent = finish(f.client().retryPendingSignOuts("Anna", std::nullopt));
    EXPECT_EQ(resent->value, true);
    ASSERT_EQ(f.transport.requests().size(), 1u);
    EXPECT_EQ(f.transport.requests()[0].url.path(), revokePath(42));
    EXPECT_TRUE(shared.pending().isEmpty());
}
