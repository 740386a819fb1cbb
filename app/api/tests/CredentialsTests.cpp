/*
 * Checks how a credentials record is read, written and judged fresh, and how the keychain stores,
 * clears and replaces it. The record tests start from one JSON text and change a member or a time;
 * the keychain tests run over an in-memory secret backend and a temporary folder. Freshness
 * without an argument depends on a wall clock set through a static function, so a test that sets
 * it has to hand back an empty function afterwards.
 */
#include "app/api/Credentials.h"
#include "app/api/KivoCoding.h"
#include "app/api/KivoKeychain.h"

#include <app/session/InMemorySecretBackend.h>
#include <app/session/LumoraCredentialIdentity.h>
#include <app/session/LumoraRefreshRequest.h>
#include <app/session/LumoraSessionStorageError.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <chrono>

namespace kivo::api {
namespace {

using namespace std::chrono;

// Holds the five required members but neither generation nor login_id, so decoding it takes the
// fallback for both.
const std::string minimal = R"({"access_token":"a","refresh_token":"r-1","expires_at":"2030-01-01T00:00:00Z",
                                "refresh_expires_at":"2030-02-01T00:00:00Z","user_identifier":"User-7"})";

Credentials decode(const std::string& text) { return KivoCoding::decoder().decode<Credentials>(text); }

// The fallback is computed from the refresh token and the user identifier, so reading the same
// stored text twice gives equal records. A random value would make them differ.
TEST(CredentialsRecord, MissingGenerationAndLoginIDComeFromTheLegacyGeneration) {
    const Credentials first = decode(minimal);
    const base::Uuid legacy = session::LumoraCredentialIdentity::legacyGeneration("r-1", "User-7");
    EXPECT_EQ(first.generation, legacy);
    EXPECT_EQ(first.loginID, legacy);
    EXPECT_EQ(decode(minimal), first); // the same every time

    // With a generation but no login_id, the login id copies the generation instead of the legacy
    // value. The uuid goes in as lower case and comes out as upper case, hence the two spellings.
    Json withGeneration = Json::parse(minimal);
    withGeneration["generation"] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const Credentials generated = KivoCoding::decoder().decodeValue<Credentials>(withGeneration);
    EXPECT_EQ(generated.generation.toString(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    EXPECT_EQ(generated.loginID, generated.generation);

    withGeneration["login_id"] = "00000000-0000-4000-8000-000000000001";
    EXPECT_EQ(KivoCoding::decoder().decodeValue<Credentials>(withGeneration).loginID.toString(),
              "00000000-0000-4000-8000-000000000001");
    withGeneration["generation"] = nullptr; // null counts as absent
    EXPECT_EQ(KivoCoding::decoder().decodeValue<Credentials>(withGeneration).generation, legacy);
}

TEST(CredentialsRecord, RequiredTextsAndTheWrittenForm) {
    // Each member is left out once and given as the number 5 once; neither may fall back to a
    // default.
    for (const char* member : {"access_token", "refresh_token", "expires_at", "refresh_expires_at", "user_identifier"}) {
        Json missing = Json::parse(minimal);
        missing.erase(member);
        EXPECT_THROW((void)KivoCoding::decoder().decodeValue<Credentials>(missing), KivoDecodingError) << member;
        Json wrong = Json::parse(minimal);
        wrong[member] = 5;
        EXPECT_THROW((void)KivoCoding::decoder().decodeValue<Credentials>(wrong), KivoDecodingError) << member;
    }
    // A generation may be absent or null, but text that is no uuid is an error and does not fall
    // back to the legacy value.
    Json badUuid = Json::parse(minimal);
    badUuid["generation"] = "not-a-uuid";
    EXPECT_THROW((void)KivoCoding::decoder().decodeValue<Credentials>(badUuid), KivoDecodingError);

    const Json written = KivoCoding::encoder().encode(decode(minimal));
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it)
        keys.push_back(it.key());
    // The text read had no generation or login_id, yet both are written: the derived values become
    // explicit, so reading the output back gives the same record.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "expires_at", "generation", "login_id",
                                              "refresh_expires_at", "refresh_token", "user_identifier"}));
    EXPECT_EQ(decode(written.dump()), decode(minimal));
}

// The limit is strict: 60 seconds left is already stale and 61 is fresh. An expiry half a second
// later leaves 60.5 seconds at the same `now`, which is fresh only if the fraction is read.
TEST(CredentialsRecord, FreshnessNeedsMoreThanAMinute) {
    const auto expiry = sys_days{2030y / January / 1};
    struct Case {
        const char* expiresAt;
        system_clock::time_point now;
        bool fresh;
    };
    for (const Case& c : {
             Case{"2030-01-01T00:00:00Z", expiry - 59s, false},
             Case{"2030-01-01T00:00:00Z", expiry - 60s, false},
             Case{"2030-01-01T00:00:00Z", expiry - 61s, true},
             Case{"2030-01-01T00:00:00.500Z", expiry - 60s, true}, // fractional seconds are read
             Case{"2030-01-01T00:00:00Z", expiry - 5min, true},
             Case{"2030-01-01T00:00:00Z", expiry - 30s, false},
             Case{"2030-01-01 00:00:00", expiry - 1h, false}, // unreadable: due for a refresh
             Case{"", expiry - 1h, false},
         }) {
        Credentials credentials = decode(minimal);
        credentials.expiresAt = c.expiresAt;
        EXPECT_EQ(credentials.isFresh(c.now), c.fresh) << c.expiresAt;
    }
    Credentials credentials = decode(minimal);
    // The call without an argument takes its time from this function, so 61 seconds remain here
    // and 59 after the next change.
    Credentials::setWallClock([expiry] { return expiry - 61s; });
    EXPECT_TRUE(credentials.isFresh());
    Credentials::setWallClock([expiry] { return expiry - 59s; });
    EXPECT_FALSE(credentials.isFresh());
    Credentials::setWallClock({});
    // The key holds the login id, not the generation. A refresh keeps the login id, so the key
    // stays the same across refreshes of one sign-in.
    EXPECT_EQ(credentials.flightKey(), "User-7:" + QString::fromStdString(credentials.loginID.toString()));
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A year before the expiry in `minimal`, so the outcome does not depend on the date of the
        // machine.
        Credentials::setWallClock([] { return system_clock::time_point(sys_days{2029y / January / 1}); });
        backend = std::make_shared<session::InMemorySecretBackend>();
        keychain = std::make_unique<KivoKeychain>(
            KivoKeychain::Parts{backend, std::filesystem::path(data.path().toStdString()) / "Kivo"});
    }
    void TearDown() override { Credentials::setWallClock({}); }

    // Lets a test reach the stored item directly in the backend, past the keychain, to inspect it
    // or plant a broken one.
    session::LumoraSecretQuery sessionItem() const { return {KivoKeychain::service, KivoKeychain::sessionAccount}; }

    QTemporaryDir data;
    std::shared_ptr<session::InMemorySecretBackend> backend;
    std::unique_ptr<KivoKeychain> keychain;
};

TEST_F(KeychainTest, SavedCredentialsReadBackAndTheFolderIsPrivate) {
    EXPECT_FALSE(keychain->load());
    EXPECT_FALSE(keychain->hasCredentials());
    const Credentials credentials = decode(minimal);
    keychain->save(credentials);
    EXPECT_EQ(keychain->load(), credentials);
    EXPECT_EQ(keychain->current(), credentials);
    EXPECT_TRUE(keychain->hasCredentials());

    // The item is the cloud coder's JSON under the application's service and account.
    const auto item = backend->item(sessionItem());
    ASSERT_TRUE(item);
    // `minimal` has no login_id, so finding it shows that the encoded record was stored.
    EXPECT_TRUE(Json::parse(item->toStdString()).contains("login_id"));

    struct stat info {};
    ASSERT_EQ(::stat((std::filesystem::path(data.path().toStdString()) / "Kivo" / "KivoSession").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(KeychainTest, ClearLeavesATombstoneAndGivesBackWhatWasStored) {
    const Credentials credentials = decode(minimal);
    keychain->save(credentials);
    EXPECT_EQ(keychain->clear(), credentials);
    EXPECT_FALSE(keychain->hasCredentials());
    EXPECT_FALSE(keychain->current());
    EXPECT_TRUE(backend->item(sessionItem())); // the item stays, holding the sign-out marker
    // The first call left only the marker, so there are no credentials to give back a second time.
    EXPECT_FALSE(keychain->clear());
}

// The three readers treat a broken item differently: load() gives nothing, hasCredentials() still
// says yes, and current() throws. A caller that must tell "signed out" from "unreadable" needs
// current().
TEST_F(KeychainTest, AnUndecodableItemIsCorrupt) {
    backend->setItem(sessionItem(), R"({"access_token":1})");
    EXPECT_FALSE(keychain->load());
    EXPECT_TRUE(keychain->hasCredentials());
    try {
        (void)keychain->current();
        ADD_FAILURE();
    } catch (const session::LumoraSessionStorageError& error) {
        EXPECT_EQ(error.kind(), session::LumoraSessionStorageError::Case::corrupt);
    }
    EXPECT_FALSE(keychain->clear()); // counts as nothing stored
}

TEST_F(KeychainTest, ARejectedRefreshClearsOnlyWhenItRequiresSignInForTheStoredToken) {
    const Credentials credentials = decode(minimal);
    keychain->save(credentials);
    const session::LumoraRefreshIdentity identity(credentials.refreshToken, credentials.generation);

    // The identity matches the stored token, but a 403 does not ask for a new sign-in, so the
    // credentials stay.
    EXPECT_FALSE(keychain->clearRejected(session::LumoraRefreshError(403, "SESSION_REVOKED", std::nullopt, identity)));
    EXPECT_EQ(keychain->current(), credentials);
    // Now the status is 401, but the refusal concerns another refresh token. Clearing here would
    // sign the user out over a token no longer stored.
    const session::LumoraRefreshIdentity other(QStringLiteral("another-token"), credentials.generation);
    EXPECT_FALSE(keychain->clearRejected(session::LumoraRefreshError(401, "SESSION_REVOKED", std::nullopt, other)));
    EXPECT_EQ(keychain->current(), credentials);

    EXPECT_TRUE(keychain->clearRejected(session::LumoraRefreshError(401, "SESSION_REVOKED", std::nullopt, identity)));
    EXPECT_FALSE(keychain->current());
}

TEST_F(KeychainTest, CommitRefreshKeepsTheLoginIDAndTheDeviceIDStays) {
    const Credentials spent = decode(minimal);
    keychain->save(spent);
    Credentials fresh = decode(minimal);
    fresh.accessToken = "a-2";
    fresh.refreshToken = "r-2";
    fresh.generation = base::Uuid::random();
    // A login id of its own, so the check below can show that commitRefresh replaced it with the
    // one from `spent`.
    fresh.loginID = base::Uuid::random();
    const Credentials committed = keychain->commitRefresh(fresh, spent);
    EXPECT_EQ(committed.accessToken, "a-2");
    EXPECT_EQ(committed.loginID, spent.loginID);
    EXPECT_EQ(keychain->current(), committed);

    const QString device = keychain->deviceID();
    EXPECT_FALSE(device.isEmpty());
    EXPECT_EQ(keychain->deviceID(), device);
}

} // namespace
} // namespace kivo::api
