/*
 * Drives the account model against a fake cloud and an in-memory secret store, and checks both
 * what the model shows and which requests it sent. Tests that need an operation's end call run and
 * then read its outcome; tests that must act in the middle hold an answer at the fake cloud, start
 * the operation with observe, wait until the request has arrived, change something, and release
 * the answer. The keychain, the model and the cloud's request log are shared fixture state, so a
 * test that has already caused traffic counts requests before a step and compares afterwards.
 */
#include "AccountCloud.h"

#include "app/api/KivoKeychain.h"
#include "app/session/InMemorySecretBackend.h"
#include "base/Error.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <filesystem>

namespace kivo::account::testing {
namespace {

using async::testing::spinRounds;
using async::testing::spinUntil;
using Json = nlohmann::json;
using Call = session::InMemorySecretBackend::Call;

// The exact sentence expected both after an invalidated sign-in and for refused deletions, so a
// change of wording in the model has to be matched here.
const QString signInAgain = QStringLiteral("Please sign in again.");

// Lets queued notifications and the secret-store hops they start run to their end.
void settle() {
    // These rounds let queued notifications run and hand their store work to the pool. The wait
    // then blocks until the workers finish, and the second rounds deliver their results back on
    // this thread. Without that last step a result could still be queued when the test checks.
    spinRounds(10);
    QThreadPool::globalInstance()->waitForDone();
    spinRounds(10);
}

class UserViewModelTest : public AccountCloud {};

TEST_F(UserViewModelTest, EmailSignInSendsTheClientBodyStoresTheCredentialsAndRefreshes) {
    // The stored password has spaces around it, so the later sign-in can succeed only if the model
    // passes the password on untouched.
    service.addAccount("ann@example.com", " secret ", alice);
    const auto outcome = run(model->signIn(QStringLiteral(" ann@example.com"), QStringLiteral(" secret "), std::nullopt));
    // The model sends what it is given: trimming is the page's business. This e-mail is unknown.
    EXPECT_EQ(*outcome->value, OperationOutcome::failed);
    EXPECT_FALSE(model->isSignedIn());

    const auto signedIn = run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral(" secret "), std::nullopt));
    EXPECT_EQ(*signedIn->value, OperationOutcome::ran);
    EXPECT_EQ(model->userID(), QString::fromLatin1(alice));
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->isLoading());
    ASSERT_TRUE(keychain->load());
    EXPECT_EQ(keychain->load()->userIdentifier, QString::fromLatin1(alice));

    // Two sign-ins went to this route; the body checked is the latest one, which belongs to the
    // sign-in that succeeded.
    const Json body = lastBody(QStringLiteral("identity/login/email"));
    EXPECT_EQ(body["client_id"], "kivo-macos");
    EXPECT_EQ(body["device_id"], keychain->deviceID().toStdString());
    EXPECT_EQ(body["session_protocol"], "counter_hmac_v1");
    EXPECT_EQ(body["device_info"], (Json{{"device_name", "studio"},
                                         {"device_type", "desktop"},
                                         {"os_name", "Linux"},
                                         {"os_version", "6.1.0"},
                                         {"app_version", "1.0.0"}}));
    EXPECT_EQ(body["email"], "ann@example.com");
    EXPECT_EQ(body["password"], " secret ");
    // With no code given the key is left out altogether, rather than sent as null or empty.
    EXPECT_FALSE(body.contains("code"));
    // Unauthenticated, then the refresh after the sign-in.
    const auto login = cloud.requestsTo(QStringLiteral("identity/login/email"));
    EXPECT_FALSE(login.back().header("Authorization"));
    // One request each although two sign-ins ran: the failed one left nobody signed in and so
    // caused no refresh.
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("kivo/benefits")).size(), 1u);
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("users/info")).size(), 1u);
    EXPECT_TRUE(model->benefits());
}

TEST_F(UserViewModelTest, RegistrationCodeAndRegisterWithExactBodies) {
    const auto sent = run(model->sendRegistrationCode(QStringLiteral("new@example.com")));
    EXPECT_EQ(*sent->value, OperationOutcome::ran);
    EXPECT_FALSE(model->error());
    // The whole object is compared, so an additional key would fail the test as much as a missing
    // one.
    EXPECT_EQ(lastBody(QStringLiteral("identity/email/send-code")),
              (Json{{"app_name", "kivo-macos"}, {"email", "new@example.com"}, {"purpose", "register"}}));

    // An empty but present code still selects registration and is sent as "".
    const auto empty = run(model->signIn(QStringLiteral("new@example.com"), QStringLiteral("pw"), QString()));
    EXPECT_EQ(*empty->value, OperationOutcome::failed);
    EXPECT_EQ(lastBody(QStringLiteral("identity/email/verify-and-register"))["code"], "");
    EXPECT_TRUE(model->error());

    // The code the fake service issued for the send-code call above. The attempt with an empty
    // code did not use it up, so it still registers the account.
    const QString code = QString::fromStdString(service.codeFor("new@example.com"));
    const auto registered = run(model->signIn(QStringLiteral("new@example.com"), QStringLiteral("pw"), code));
    EXPECT_EQ(*registered->value, OperationOutcome::ran);
    EXPECT_TRUE(model->isSignedIn());
    const Json body = lastBody(QStringLiteral("identity/email/verify-and-register"));
    EXPECT_EQ(body["code"], code.toStdString());
    EXPECT_EQ(body["client_id"], "kivo-macos");
    EXPECT_EQ(body["password"], "pw");
}

TEST_F(UserViewModelTest, PasswordResetNeverSendsThePasswordWithoutACodeAndNeverSignsIn) {
    service.addAccount("ann@example.com", "old", alice);
    model->setError(QStringLiteral("earlier"));
    // The new password is passed in already here, with no code. The exact body compared below
    // shows that it stays out of the request.
    const auto requested = run(model->resetPassword(QStringLiteral("ann@example.com"), std::nullopt, QStringLiteral("new")));
    EXPECT_EQ(*requested->value, OperationOutcome::ran);
    EXPECT_FALSE(model->error()); // cleared when the work started
    EXPECT_EQ(lastBody(QStringLiteral("identity/password/reset/request")), (Json{{"email", "ann@example.com"}}));

    const QString code = QString::fromStdString(service.codeFor("ann@example.com"));
    const auto confirmed = run(model->resetPassword(QStringLiteral("ann@example.com"), code, QStringLiteral("new")));
    EXPECT_EQ(*confirmed->value, OperationOutcome::ran);
    EXPECT_EQ(lastBody(QStringLiteral("identity/password/reset/confirm")),
              (Json{{"email", "ann@example.com"}, {"code", code.toStdString()}, {"new_password", "new"}}));
    EXPECT_EQ(service.passwordOf("ann@example.com"), "new");
    EXPECT_FALSE(model->isSignedIn());
}

TEST_F(UserViewModelTest, ABusyModelOrARefusingCanBeginWorkSendsNothing) {
    service.addAccount("ann@example.com", "pw", alice);
    // Set before the sign-in starts, so that its answer is held and the model stays loading while
    // the other calls are tried.
    service.holdNext(QStringLiteral("identity/login/email"));
    // Starts the sign-in without waiting for its end; run would never return here, because the
    // answer is held until later in this same test.
    auto first = async::testing::observe(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("identity/login/email")).size() == 1; }));
    EXPECT_TRUE(model->isLoading());
    // Work that starts clears the error, as the password reset test shows. This text surviving the
    // two calls below therefore proves that they were skipped before starting.
    model->setError(QStringLiteral("shown"));
    const auto second = run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    EXPECT_EQ(*second->value, OperationOutcome::skipped);
    const auto code = run(model->sendRegistrationCode(QStringLiteral("ann@example.com")));
    EXPECT_EQ(*code->value, OperationOutcome::skipped);
    EXPECT_EQ(model->error(), QStringLiteral("shown"));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    EXPECT_EQ(*first->value, OperationOutcome::ran);
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("identity/login/email")).size(), 1u);
    EXPECT_TRUE(cloud.requestsTo(QStringLiteral("identity/email/send-code")).empty());

    // Signed in: a refused start sends nothing, but the sign-in still refreshes the signed-in user.
    model->canBeginWork = [] { return false; };
    // Marks the end of the log so far; the requests from this index on are those caused by the
    // refused sign-in.
    const std::size_t before = cloud.requests().size();
    const auto refused = run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    EXPECT_EQ(*refused->value, OperationOutcome::skipped);
    EXPECT_FALSE(model->isLoading());
    const auto after = paths();
    // Compares the tail of the log as an ordered list, so a stray login request, or the two
    // refresh requests in the other order, would fail.
    EXPECT_EQ((std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end())),
              (std::vector<std::string>{"GET kivo/benefits", "GET users/info"}));
}

TEST_F(UserViewModelTest, InvalidationWhileASignInWaitsDropsItsCredentials) {
    service.addAccount("ann@example.com", "pw", alice);
    service.holdNext(QStringLiteral("identity/login/email"));
    auto pending = async::testing::observe(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("identity/login/email")).size() == 1; }));
    // The generation is how the test sees that the invalidation was handled. The answer must not
    // be released before it changes, or the sign-in could finish first and the test would no
    // longer cover the overlap.
    const base::Uuid before = model->generation();
    emit api::KivoSessionEvents::shared().sessionInvalidated();
    ASSERT_TRUE(spinUntil([&] { return model->generation() != before; }));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return pending->done; }));
    EXPECT_EQ(*pending->value, OperationOutcome::failed);
    EXPECT_FALSE(model->isSignedIn());
    // The login was answered with valid credentials, yet none may be left in the store, or the
    // next start would find a user again.
    EXPECT_FALSE(keychain->load());
    EXPECT_EQ(model->error(), signInAgain);
}

TEST_F(UserViewModelTest, InvalidationWithFreshCredentialsStoredKeepsTheUser) {
    storeSignedIn(alice);
    const base::Uuid generation = model->generation();
    emit api::KivoSessionEvents::shared().sessionInvalidated();
    // Nothing is expected to change, so there is no condition to wait for. Settling gives a wrong
    // sign-out the time to happen before the checks.
    settle();
    EXPECT_EQ(model->userID(), QString::fromLatin1(alice));
    EXPECT_EQ(model->generation(), generation);

    // With nothing stored it signs out and says why in one sentence.
    keychain->clear();
    emit api::KivoSessionEvents::shared().sessionInvalidated();
    ASSERT_TRUE(spinUntil([&] { return !model->isSignedIn(); }));
    EXPECT_EQ(model->error(), QStringLiteral("Your session on this device has ended; please sign in again."));
}

TEST_F(UserViewModelTest, AFailedSaveOrDeviceIdentifierChangesNothing) {
    service.addAccount("ann@example.com", "pw", alice);
    (void)keychain->deviceID();
    // Only writes of the "session" entry fail; other calls get no fault. With the device
    // identifier already obtained above, the sign-in gets as far as saving its credentials and
    // fails there.
    backend->setFault([](Call call, const session::LumoraSecretQuery& query) -> std::optional<session::SecretStatus> {
        if ((call == Call::add || call == Call::update) && query.account == QLatin1String("session"))
            return session::secretStatus::notAvailable;
        return std::nullopt;
    });
    const auto outcome = run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    EXPECT_EQ(*outcome->value, OperationOutcome::failed);
    EXPECT_FALSE(model->isSignedIn());
    EXPECT_TRUE(model->error());
    EXPECT_FALSE(model->isLoading());

    // No device identifier: nothing is sent at all.
    backend->setFault([](Call, const session::LumoraSecretQuery&) -> std::optional<session::SecretStatus> {
        // Now the fault applies whatever the call or entry, so reading the device identifier fails
        // too.
        return session::secretStatus::notAvailable;
    });
    const std::size_t before = cloud.requests().size();
    const auto noDevice = run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    EXPECT_EQ(*noDevice->value, OperationOutcome::failed);
    EXPECT_TRUE(model->error());
    EXPECT_EQ(cloud.requests().size(), before);
}

TEST_F(UserViewModelTest, SignOutRevokesOnlyWhenCredentialsWereStored) {
    // Kept because sign-out removes the stored copy, while the session id and the expected header
    // are both derived from this access token.
    const auto credentials = storeSignedIn(alice);
    const auto session = session::LumoraSessionLogout::sessionID(credentials.accessToken);
    ASSERT_TRUE(session);
    run(model->signOut());
    EXPECT_FALSE(model->isSignedIn());
    EXPECT_FALSE(model->benefits());
    EXPECT_FALSE(keychain->load());
    // The revocation may reach the cloud after signOut has finished, so it is waited for instead
    // of checked at once.
    ASSERT_TRUE(spinUntil([&] { return cloud.revokedSessions().count(session->toString()) == 1; }));
    const auto logoutRequest = cloud.requestsTo(QStringLiteral("identity/logout")).back();
    // The logout carries the old token although the keychain is already empty, so the token has to
    // be picked up before the credentials are cleared.
    EXPECT_EQ(logoutRequest.header("Authorization"), "Bearer " + credentials.accessToken.toUtf8());

    // Nothing stored: the state is cleared and nothing is sent.
    const std::size_t logouts = cloud.requestsTo(QStringLiteral("identity/logout")).size();
    run(model->signOut());
    // Gives a wrongly sent logout time to arrive; counting straight away could miss it.
    settle();
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("identity/logout")).size(), logouts);
    EXPECT_FALSE(model->error());
}

TEST_F(UserViewModelTest, AFailingStoreKeepsTheUserSignedIn) {
    storeSignedIn(alice);
    // Set only after the user is stored, so the failure hits the sign-out and not the preparation.
    backend->setFault([](Call, const session::LumoraSecretQuery&) -> std::optional<session::SecretStatus> {
        return session::secretStatus::notAvailable;
    });
    run(model->signOut());
    EXPECT_EQ(model->userID(), QString::fromLatin1(alice));
    EXPECT_TRUE(model->error());
}

TEST_F(UserViewModelTest, DeletionRemovesTheLocalDataAndSignsOut) {
    storeSignedIn(alice);
    std::vector<QString> removed;
    // The lambda is a coroutine and its captures live in the closure object, so both the closure
    // and the list must outlive the deletion; run returns only after it has ended.
    AccountRemoval removal = [&removed](QString user) -> QCoro::Task<void> {
        removed.push_back(user);
        co_return;
    };
    const auto outcome = run(model->deleteAccount(removal));
    EXPECT_EQ(*outcome->value, OperationOutcome::ran);
    EXPECT_EQ(removed, (std::vector<QString>{QString::fromLatin1(alice)}));
    EXPECT_FALSE(model->isSignedIn());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(service.deactivatedUsers(), (std::set<std::string>{alice}));
    const auto request = cloud.requestsTo(QStringLiteral("users/deactivate")).back();
    EXPECT_EQ(request.method, "POST");
    // The request carries an empty JSON object, not an empty body.
    EXPECT_EQ(request.body, "{}");
    EXPECT_TRUE(request.header("Authorization"));
}

TEST_F(UserViewModelTest, DeletionRefusals) {
    struct Case {
        const char* name;
        bool signedIn;
        std::string status;
        // Holds the deactivation answer and signs out before it is released, so a successful
        // answer arrives for an account that is no longer signed in.
        bool signOutMeanwhile;
        bool removalFails;
        bool expectSignedIn;
        // The removal must run exactly once when true and not at all when false.
        bool expectRemoval;
        QString expectError;
    };
    // The rows follow the steps of a deletion. A "pending" status stops before the local removal
    // and keeps the user signed in. In the last row the service has already deactivated the
    // account, so the user is signed out even though the removal throws; the outcome is failed and
    // the thrown message is shown.
    const Case cases[] = {
        {"signed out", false, "success", false, false, false, false, signInAgain},
        {"status not success", true, "pending", false, false, true, false, signInAgain},
        {"account changed meanwhile", true, "success", true, false, false, false, signInAgain},
        {"library removal fails", true, "success", false, true, false, true, QStringLiteral("The folder is busy.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn)
            storeSignedIn(alice);
        else {
            // The store is emptied first, so that the new model reads no user when it starts.
            keychain->clear();
            makeModel();
        }
        service.setDeactivationStatus(c.status);
        int removals = 0;
        // The flag is copied while the counter is captured by reference. Counting comes before the
        // throw, so a failing removal still counts as 1.
        AccountRemoval removal = [&removals, fails = c.removalFails](QString) -> QCoro::Task<void> {
            ++removals;
            if (fails)
                throw base::Error("library_busy", "The folder is busy.");
            co_return;
        };
        if (c.signOutMeanwhile)
            service.holdNext(QStringLiteral("users/deactivate"));
        // The cloud's log carries over from one row to the next, so arrival is judged by growth:
        // after one earlier deactivation, the wait below needs a second.
        const std::size_t before = cloud.requestsTo(QStringLiteral("users/deactivate")).size();
        auto outcome = async::testing::observe(model->deleteAccount(removal));
        if (c.signOutMeanwhile) {
            ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("users/deactivate")).size() > before; }));
            run(model->signOut());
            cloud.releaseHeld();
        }
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        EXPECT_EQ(*outcome->value, OperationOutcome::failed);
        EXPECT_EQ(model->isSignedIn(), c.expectSignedIn);
        EXPECT_EQ(removals, c.expectRemoval ? 1 : 0);
        EXPECT_EQ(model->error(), c.expectError);
        if (!c.signedIn) {
            // Without a user the deletion is refused locally and no deactivation request goes out.
            EXPECT_EQ(cloud.requestsTo(QStringLiteral("users/deactivate")).size(), before);
        }
        // Three rows expect the same sentence, so an error left over from one row could make the
        // next pass without setting it.
        model->setError(std::nullopt);
    }
}

TEST_F(UserViewModelTest, TheStoredUserIsReadAtStart) {
    storeSignedIn(bob);
    EXPECT_TRUE(model->isResolved());
    EXPECT_EQ(model->userID(), QString::fromLatin1(bob));
    // Finding the stored user at start does not by itself load the benefits.
    EXPECT_FALSE(model->benefits());
}

// The program begins reading the stored user before it makes the model. The model takes that read over
// instead of reading again, but only a read of its own keychain.
TEST_F(UserViewModelTest, AStoredUserReadBeforeTheModelIsTakenOverOnlyFromItsOwnKeychain) {
    storeSignedIn(bob);
    const UserViewModel::EarlyStoredRead early = UserViewModel::beginStoredRead(keychain);
    // Waits for the early read to end with bob. Storing alice before that could let the read pick
    // her up, and the test could not tell the two reads apart.
    ASSERT_EQ(early.user.get(), QString::fromLatin1(bob));
    storeSignedIn(alice); // after the early read: a model that read again would find alice

    makeModel(early);
    EXPECT_TRUE(model->isResolved());
    EXPECT_EQ(model->userID(), QString::fromLatin1(bob));

    QTemporaryDir otherFolder;
    // A second keychain with its own backend and folder. It is empty, so its early read finds no
    // user.
    auto other = std::make_shared<api::KivoKeychain>(api::KivoKeychain::Parts{
        std::make_shared<session::InMemorySecretBackend>(), std::filesystem::path(otherFolder.path().toStdString())});
    const UserViewModel::EarlyStoredRead elsewhere = UserViewModel::beginStoredRead(other);
    ASSERT_EQ(elsewhere.user.get(), std::nullopt);
    makeModel(elsewhere);
    EXPECT_TRUE(model->isResolved());
    // Alice was stored last in the model's own keychain. Had the model accepted the other
    // keychain's read, it would have no user here.
    EXPECT_EQ(model->userID(), QString::fromLatin1(alice));
}

} // namespace
} // namespace kivo::account::testing
