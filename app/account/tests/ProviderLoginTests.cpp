/*
 * Checks sign-in through Apple and Google, from the pure helpers up to the model's complete
 * exchange. A sign-in opens an authorize URL in the browser and waits; the callback text handed to
 * deliverCallback, a cancel, or the end of the login object finishes it. Tests therefore start it
 * with observe, wait for isWaiting(), and then deliver or cancel, because a callback that comes
 * when nothing waits is dropped. The state sent with the URL has to come back in the callback, and
 * the verifier behind the URL's challenge comes out with the result.
 */
#include "AccountCloud.h"
#include "AuthorizePage.h"

#include "app/api/KivoFailure.h"
#include "base/Error.h"

#include <QUrlQuery>

namespace kivo::account::testing {
namespace {

using async::testing::spinUntil;

const QString scheme = QStringLiteral("com.halvorine.kivomacos");

// Turns an observed outcome into one word, so that a test can compare how a call ended in a single
// line. A call that has not ended gives "running" and is not waited for.
template <typename T>
std::string failureOf(const std::shared_ptr<async::testing::Outcome<T>>& outcome) {
    if (!outcome->done)
        return "running";
    if (!outcome->error)
        return "succeeded";
    // The stored exception is thrown again to get at its type. The first matching handler wins, so
    // the specific types stand before std::exception.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const base::Cancelled&) {
        return "cancelled";
    } catch (const api::KivoFailure& failure) {
        return failure.code();
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
}

QString stateOf(const QUrl& url) { return QUrlQuery(url).queryItemValue(QStringLiteral("state")); }

TEST(ProviderLoginPieces, CodeChallengeOfTheRfcExample) {
    // These 32 octets are 256 bits. At 6 bits a character that takes 43 characters, and the
    // expected text has exactly those, without "=" padding and with "-" and "_" from the URL
    // alphabet.
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const QString verifier =
        KivoProviderLogin::base64url(QByteArray(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    // The challenge is the SHA-256 of the verifier's text, not of the octets, again 32 bytes and
    // so 43 characters.
    EXPECT_EQ(KivoProviderLogin::codeChallenge(verifier), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(ProviderLoginPieces, AuthorizeURLReplacesTheBaseQueryAndKeepsTheOrder) {
    // The base brings a path and a query: /v1 stays in front of the added path, while stale=1 has
    // to go.
    const auto url = KivoProviderLogin::authorizeURL(QUrl(QStringLiteral("https://api.example.test/v1?stale=1")),
                                                     QStringLiteral("google"), QStringLiteral("S"),
                                                     QStringLiteral("N"), QStringLiteral("C"));
    ASSERT_TRUE(url);
    // Compared in encoded form, which shows that the colon and slashes of redirect_uri are left as
    // they are.
    EXPECT_EQ(url->toString(QUrl::FullyEncoded),
              QStringLiteral("https://api.example.test/v1/identity/google/native/authorize?state=S&nonce=N&"
                             "code_challenge=C&code_challenge_method=S256&redirect_uri=com.halvorine.kivomacos://auth/google"));
    // Without a scheme and a host there is nothing to open, so the result is empty.
    EXPECT_FALSE(KivoProviderLogin::authorizeURL(QUrl(QStringLiteral("not a url")), QStringLiteral("google"),
                                                 QStringLiteral("S"), QStringLiteral("N"), QStringLiteral("C")));
}

TEST(ProviderLoginPieces, CallbackChecks) {
    const QString state = QStringLiteral("st8");
    // Ends in "code=", so whatever a row appends becomes the code or the parameters after it.
    const QString base = scheme + QStringLiteral("://auth/apple?state=st8&code=");
    struct Case {
        QString text;
        QString provider;
        std::optional<QString> code;
    };
    const QString apple = QStringLiteral("apple");
    // The callback is passed as text because QUrl puts scheme and host in lower case, which would
    // hide the rows that differ in case alone. The length limit applies to the decoded code in
    // UTF-8 bytes: 512 pass and 513 do not. A code is returned decoded, so a%20b gives "a b".
    const Case cases[] = {
        {base + QStringLiteral("abc"), apple, QStringLiteral("abc")},
        {base + QStringLiteral("abc"), QStringLiteral("google"), std::nullopt},                  // wrong path
        {scheme + QStringLiteral("://auth/apple/?state=st8&code=abc"), apple, std::nullopt},      // wrong path
        {scheme + QStringLiteral("://AUTH/apple?state=st8&code=abc"), apple, std::nullopt},       // host case
        {scheme + QStringLiteral("://Auth/apple?state=st8&code=abc"), apple, std::nullopt},       // host case
        {QStringLiteral("COM.halvorine.kivomacos://auth/apple?state=st8&code=abc"), apple, std::nullopt},
        {QStringLiteral("https://auth/apple?state=st8&code=abc"), apple, std::nullopt},
        {scheme + QStringLiteral("://auth:8443/apple?state=st8&code=abc"), apple, std::nullopt},  // port
        {scheme + QStringLiteral("://eve@auth/apple?state=st8&code=abc"), apple, std::nullopt},   // user
        {scheme + QStringLiteral("://eve:pw@auth/apple?state=st8&code=abc"), apple, std::nullopt},
        {base + QStringLiteral("abc#"), apple, std::nullopt},                                      // empty fragment
        {base + QStringLiteral("abc#x"), apple, std::nullopt},
        {base + QStringLiteral("abc&state=st8"), apple, std::nullopt},                             // state twice
        {scheme + QStringLiteral("://auth/apple?state&code=abc"), apple, std::nullopt},           // no value
        {scheme + QStringLiteral("://auth/apple?state=other&code=abc"), apple, std::nullopt},
        {scheme + QStringLiteral("://auth/apple?code=abc"), apple, std::nullopt},
        {base + QStringLiteral("abc&error=access_denied"), apple, std::nullopt},
        {base, apple, std::nullopt},                                                               // empty code
        {scheme + QStringLiteral("://auth/apple?state=st8"), apple, std::nullopt},
        {base + QStringLiteral("abc&code=abd"), apple, std::nullopt},                              // code twice
        {base + QString(512, QLatin1Char('c')), apple, QString(512, QLatin1Char('c'))},
        {base + QString(513, QLatin1Char('c')), apple, std::nullopt},
        {base + QStringLiteral("%C3%A9") + QString(511, QLatin1Char('c')), apple, std::nullopt}, // 512 characters, 513 bytes
        {scheme + QStringLiteral("://auth/apple?state=st8&code=a%20b"), apple, QStringLiteral("a b")},
    };
    for (const Case& c : cases) {
        // Cut to 120 characters, as some rows carry codes of more than 500.
        SCOPED_TRACE(c.text.left(120).toStdString());
        EXPECT_EQ(KivoProviderLogin::callbackCode(c.text, c.provider, state), c.code);
    }
}

// Uses the login object that belongs to the model, so a test can start a sign-in through either of
// them and finish it through the login.
class ProviderLoginTest : public AccountCloud {
protected:
    KivoProviderLogin& login() { return model->provider(); }

    // The namespace is spelled out because the plain name would find this member and hide the free
    // function.
    QString followAuthorize(const QUrl& url) { return testing::followAuthorize(cloud, url); }
};

TEST_F(ProviderLoginTest, AGoogleSignInOpensTheAuthorizePageAndReturnsTheFiveEntries) {
    // Started without waiting for the end, since the sign-in cannot finish before the callback
    // delivered further down.
    auto outcome = async::testing::observe(login().authorize(QStringLiteral("google")));
    ASSERT_TRUE(spinUntil([&] { return login().isWaiting(); }));
    ASSERT_EQ(browser->opened.size(), 1u);
    EXPECT_EQ(browser->presented, 1);
    const QUrl opened = browser->opened.front();
    EXPECT_EQ(opened.path(), cloud.baseURL().path() + QStringLiteral("/identity/google/native/authorize"));
    const auto items = QUrlQuery(opened).queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 5);
    const QStringList names{QStringLiteral("state"), QStringLiteral("nonce"), QStringLiteral("code_challenge"),
                            QStringLiteral("code_challenge_method"), QStringLiteral("redirect_uri")};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(items[i].first, names[i]);
    // State, nonce and challenge are each 43 characters, the length 32 bytes have in base64url.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(items[i].second.size(), 43) << items[i].first.toStdString();
    // The two values must be drawn separately; one used for both would fail here.
    EXPECT_NE(items[0].second, items[1].second);
    EXPECT_EQ(items[3].second, QStringLiteral("S256"));
    EXPECT_EQ(items[4].second, QStringLiteral("com.halvorine.kivomacos://auth/google"));
    EXPECT_TRUE(opened.query(QUrl::FullyEncoded).endsWith(QStringLiteral("redirect_uri=com.halvorine.kivomacos://auth/google")));

    // A second sign-in is refused while this one still completes.
    const auto second = run(login().authorize(QStringLiteral("apple")));
    // The refusal comes at once and opens no second page, and the first sign-in goes on waiting
    // undisturbed.
    EXPECT_EQ(failureOf(second), "configuration_missing");
    EXPECT_EQ(browser->opened.size(), 1u);

    const QString state = items[0].second;
    // The code stands before the state here, unlike in the table of callbacks: the order of the
    // parameters does not matter.
    EXPECT_TRUE(login().deliverCallback(scheme + QStringLiteral("://auth/google?code=xyz&state=") + state));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_EQ(failureOf(outcome), "succeeded");
    const auto& result = *outcome->value;
    EXPECT_EQ(result.value(QStringLiteral("authorization_code")), QStringLiteral("xyz"));
    EXPECT_EQ(result.value(QStringLiteral("state")), state);
    EXPECT_EQ(result.value(QStringLiteral("nonce")), items[1].second);
    // The verifier itself is not among the five entries in the URL. Hashing the returned one has
    // to give the challenge that was sent, which ties the result to this very sign-in.
    EXPECT_EQ(KivoProviderLogin::codeChallenge(result.value(QStringLiteral("code_verifier"))), items[2].second);
    EXPECT_EQ(result.value(QStringLiteral("redirect_uri")), QStringLiteral("com.halvorine.kivomacos://auth/google"));
    EXPECT_EQ(result.size(), 5);
    EXPECT_FALSE(login().isWaiting());
    EXPECT_EQ(browser->closed, 1);
    // Nothing waits now: another callback is dropped.
    EXPECT_FALSE(login().deliverCallback(scheme + QStringLiteral("://auth/google?code=xyz&state=") + state));
}

TEST_F(ProviderLoginTest, RefusalsBeforeAnythingWaits) {
    EXPECT_EQ(failureOf(run(login().authorize(QStringLiteral("github")))), "configuration_missing");
    EXPECT_TRUE(browser->opened.empty());

    browser->refuses = true;
    EXPECT_EQ(failureOf(run(login().authorize(QStringLiteral("apple")))), "sign_in_required");
    // A browser that refuses must not leave the login waiting, or the next sign-in would be turned
    // down as a second one.
    EXPECT_FALSE(login().isWaiting());
    browser->refuses = false;

    // A login of its own, with a source of random bytes that reports failure. No state or verifier
    // can be made then, so the sign-in ends with an error.
    KivoProviderLogin::Parts parts;
    parts.baseURL = [url = cloud.baseURL()] { return url; };
    parts.launcher = [](const QUrl&) { return true; };
    parts.random = [](unsigned char*, std::size_t) { return false; };
    KivoProviderLogin noRandom(std::move(parts));
    EXPECT_EQ(failureOf(run(noRandom.authorize(QStringLiteral("apple")))), "request_failed");

    // A callback that fails its checks ends the sign-in with sign_in_required.
    auto outcome = async::testing::observe(login().authorize(QStringLiteral("apple")));
    ASSERT_TRUE(spinUntil([&] { return login().isWaiting(); }));
    // The login has to be waiting by now. The state differs from the one sent, and this ends the
    // sign-in at once instead of leaving it to wait for a better callback.
    login().deliverCallback(scheme + QStringLiteral("://auth/apple?code=x&state=forged"));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(failureOf(outcome), "sign_in_required");
}

TEST_F(ProviderLoginTest, CancelEndsWithCancelledAndTheModelShowsNoError) {
    auto outcome = async::testing::observe(model->signIn(QStringLiteral("apple")));
    ASSERT_TRUE(spinUntil([&] { return login().isWaiting(); }));
    EXPECT_TRUE(model->isLoading());
    // The function is there once the dialog is presented. Calling an empty std::function would
    // throw.
    ASSERT_TRUE(browser->cancel);
    browser->cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    // The model turns the cancel into an outcome, so the call ends with a value and not with an
    // exception.
    EXPECT_EQ(*outcome->value, OperationOutcome::failed);
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->isLoading());
    EXPECT_TRUE(cloud.requestsTo(QStringLiteral("identity/apple/native/exchange")).empty());
}

TEST_F(ProviderLoginTest, ADialogCancelAfterTheLoginIsGoneChangesNothing) {
    KivoProviderLogin::Parts parts;
    parts.baseURL = [url = cloud.baseURL()] { return url; };
    parts.launcher = [](const QUrl&) { return true; };
    std::function<void()> cancel;
    // Keeps the function a cancel button would call, so that the test can call it after the login
    // is gone. The function returned closes the dialog, and here there is nothing to close.
    parts.presenter = [&cancel](std::function<void()> given) -> std::function<void()> {
        cancel = std::move(given);
        return [] {};
    };
    auto gone = std::make_unique<KivoProviderLogin>(std::move(parts));
    auto outcome = async::testing::observe(gone->authorize(QStringLiteral("google")));
    ASSERT_TRUE(spinUntil([&] { return gone->isWaiting(); }));
    // Destroying the login must end the waiting call with a cancel; otherwise the wait below would
    // run out.
    gone.reset();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(failureOf(outcome), "cancelled");
    cancel(); // holds the login weakly
}

TEST_F(ProviderLoginTest, ProviderSignInThroughTheAuthorizeRedirectExchangesTheCode) {
    // The account the exchange signs in; the user ID below is compared with it.
    service.setProviderUser(bob);
    auto outcome = async::testing::observe(model->signIn(QStringLiteral("google")));
    ASSERT_TRUE(spinUntil([&] { return login().isWaiting(); }));
    // Plays the browser's part: the cloud answers the authorize page with a redirect, and its
    // target is the callback text to deliver.
    const QString location = followAuthorize(browser->opened.front());
    ASSERT_TRUE(location.startsWith(scheme + QStringLiteral("://auth/google?")));
    EXPECT_TRUE(login().deliverCallback(location));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(*outcome->value, OperationOutcome::ran);
    EXPECT_EQ(model->userID(), QString::fromLatin1(bob));
    const auto body = lastBody(QStringLiteral("identity/google/native/exchange"));
    EXPECT_EQ(body["client_id"], "kivo-macos");
    EXPECT_EQ(body["redirect_uri"], "com.halvorine.kivomacos://auth/google");
    // The exchange has to carry the same state as the page that was opened.
    EXPECT_EQ(body["state"], stateOf(browser->opened.front()).toStdString());
    for (const char* key : {"authorization_code", "nonce", "code_verifier", "device_id", "device_info"})
        EXPECT_TRUE(body.contains(key)) << key;
    // The balance has been loaded exactly once by the time the sign-in reports its end.
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("kivo/benefits")).size(), 1u);
}

TEST(ProviderExchangeBody, EntriesJoinTheClientBodyAndWinOnTheSameKey) {
    const nlohmann::json client = {{"client_id", "kivo-macos"},
                                   {"device_id", "D1"},
                                   {"device_info", {{"device_type", "desktop"}}},
                                   {"session_protocol", "counter_hmac_v1"}};
    struct Case {
        const char* name;
        QMap<QString, QString> entries;
        nlohmann::json expected;
    };
    // The expected bodies start as copies of the client body, so the keys no entry names are
    // checked to stay as they were.
    nlohmann::json added = client;
    added["state"] = "S";
    added["authorization_code"] = "C";
    nlohmann::json replaced = client;
    replaced["client_id"] = "from-entry";
    // The text takes the place of the whole device_info object; the two are not merged.
    replaced["device_info"] = "flat";
    const Case cases[] = {
        {"no entries", {}, client},
        {"new keys are added", {{QStringLiteral("state"), QStringLiteral("S")}, {QStringLiteral("authorization_code"), QStringLiteral("C")}}, added},
        {"same keys are replaced, an object by text too",
         {{QStringLiteral("client_id"), QStringLiteral("from-entry")}, {QStringLiteral("device_info"), QStringLiteral("flat")}},
         replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UserViewModel::exchangeBody(client, c.entries), c.expected);
    }
}

} // namespace
} // namespace kivo::account::testing
