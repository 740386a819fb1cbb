/*
 * Drives a credential store and a device identifier loader against an in-memory secret backend
 * that records calls and can be told to fail. The fixture tests put the one backend item into a
 * chosen state without going through the store, run a store operation, and then judge it by the
 * raw item, the recorded calls and the error kind rather than by the store's own word alone.
 * Several tests also watch the file credentials.lock in a temporary folder, since locked
 * operations must take it before they touch the backend and hold it until their callback has run.
 * Other writers are imitated by changing the backend directly, by fault hooks, or by scripted
 * statuses. The device identifier tests use their own local backends and need no folder.
 */
#include "TestCredential.h"

#include "app/session/InMemorySecretBackend.h"
#include "app/session/LumoraDeviceIdentifier.h"
#include "app/session/LumoraSessionStorageError.h"
#include "base/SafeFile.h"

#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

using namespace kivo::session;
using namespace kivo::session::testing;
using Call = InMemorySecretBackend::Call;
using Case = LumoraSessionStorageError::Case;

namespace {

// An empty result means the operation did not throw. Only the storage error type is caught, so an
// exception of an unrelated type passes through and fails the test that called this.
template <typename F>
std::optional<LumoraSessionStorageError> storageErrorOf(F&& operation) {
    try {
        operation();
    } catch (const LumoraSessionStorageError& error) {
        return error;
    }
    return std::nullopt;
}

// Absent and tombstone both read as "no credential" but are kept apart because they allow
// different things: a legacy import may fill an absent item, while a tombstone refuses it.
enum class ItemState { absent, credential, tombstone, undecodable };

const char* nameOf(ItemState state) {
    switch (state) {
    case ItemState::absent: return "absent";
    case ItemState::credential: return "credential";
    case ItemState::tombstone: return "tombstone";
    case ItemState::undecodable: return "undecodable";
    }
    // Reached only with a value outside the enumerators. With no default label above, compilers
    // can warn when a new state is added but not named here.
    return "?";
}

// The byte 0xff cannot occur in UTF-8, so this is no JSON tombstone. The tests also rely on
// decodeCredential throwing for it.
const QByteArray undecodableBytes("\xff\xfe not a credential");

// Builds the error a failed refresh would carry. The identity says which token was refused, and an
// empty generation makes it name the token alone, which the store's clear() treats differently
// from a full match.
LumoraRefreshError rejection(std::int64_t status, const char* code, const QString& token,
                             std::optional<base::Uuid> generation) {
    return LumoraRefreshError(status, QString::fromUtf8(code), std::nullopt, LumoraRefreshIdentity(token, generation));
}

// True when another open file description cannot take the lock right now.
bool lockIsHeld(const std::filesystem::path& location) {
    // A flock belongs to the open file description, so opening the file anew makes this probe
    // compete with the store even inside one process. Without O_CREAT the probe cannot create the
    // lock file, whose absence another test checks.
    const int fd = ::open(location.c_str(), O_RDWR | O_CLOEXEC);
    // A lock file that cannot be opened, for example because no operation has created it yet,
    // counts as not held.
    if (fd < 0)
        return false;
    // LOCK_NB makes the call return at once instead of waiting for a holder that may be this same
    // thread. EWOULDBLOCK separates contention from other failures, and errno is read before
    // close() can change it. If the probe did get the lock, closing the descriptor releases it.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// GoogleTest builds a new fixture for each test, so no item, recorded call or lock file carries
// over between tests. Inside one test they do carry over, which is why the table loops reset them
// by hand.
class CredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    kivo::test::TempDir folder{"store"};
    // Must stay below backend, because members are initialised in declaration order and the store
    // is handed that pointer here. The folder is given as a function, which lets another test
    // replace it with one that throws.
    TestStore store{testQuery(), [this] { return folder.path(); }, encodeCredential, decodeCredential, backend};
    TestCredential stored = TestCredential::make("anna", "refresh-1");
    // Same user as stored but another token. The refusal table also needs its generation to differ
    // from the one in stored.
    TestCredential other = TestCredential::make("anna", "refresh-x");

    // Writes straight to the backend, so no lock, generation or revision test stands in the way
    // and any state can follow any other. Tests that count updates and adds rely on these writes
    // not being counted as such.
    void put(ItemState state) {
        switch (state) {
        case ItemState::absent: backend->removeItem(testQuery()); break;
        case ItemState::credential: backend->setItem(testQuery(), encodeCredential(stored)); break;
        case ItemState::tombstone: backend->setItem(testQuery(), credentialstore::tombstoneData()); break;
        case ItemState::undecodable: backend->setItem(testQuery(), undecodableBytes); break;
        }
    }

    // Classifies the raw item without asking the store under test. ClearForARejectedRefresh needs
    // the direct look at the item to stay out of the recorded calls, because it checks whether
    // that list is empty.
    ItemState state() const {
        const auto item = backend->item(testQuery());
        if (!item)
            return ItemState::absent;
        // Tombstones are tested first, because their bytes are no credential and would otherwise
        // be reported as undecodable. One whose flag is false falls through to the decoder.
        if (const auto tombstone = credentialstore::decodeTombstone(*item); tombstone && tombstone->signedOut)
            return ItemState::tombstone;
        try {
            decodeCredential(*item);
            return ItemState::credential;
        } catch (...) {
            // Whatever the decoder throws counts, so this does not depend on its error type.
            return ItemState::undecodable;
        }
    }

    // Empty for an absent item, a tombstone and undecodable bytes alike. The state test comes
    // first so that the decode below cannot throw.
    std::optional<TestCredential> storedCredential() const {
        const auto item = backend->item(testQuery());
        if (!item || state() != ItemState::credential)
            return std::nullopt;
        return decodeCredential(*item);
    }
};

} // namespace

// Covers the operations that are allowed from each starting state and the state they must lead to.
// Refused operations have their own table in the next test.
TEST_F(CredentialStoreTest, EveryTransitionOfTheItem) {
    const TestCredential refreshed = stored.refreshed("refresh-2");
    struct Row {
        const char* name;
        ItemState from;
        std::function<void()> operation;
        ItemState to;
        std::optional<TestCredential> written; // the credential stored afterwards, when `to` is credential
    };
    const auto legacyToken = QStringLiteral("legacy-refresh");
    // The operations are closures that run after put(), so a row that passes store.loginRevision()
    // to saveLogin reads the revision of the item just placed, not the one present when the table
    // was built. The undecodable rows show that an unconditional clear works without decoding what
    // it replaces.
    const Row rows[] = {
        {"save without generation", ItemState::absent, [&] { store.save(other); }, ItemState::credential, other},
        {"saveLogin without revision", ItemState::absent, [&] { store.saveLogin(other, {}); }, ItemState::credential,
         other},
        {"importLegacyIfMissing", ItemState::absent, [&] { store.importLegacyIfMissing([&] { return other; }); },
         ItemState::credential, other},
        {"clear", ItemState::absent, [&] { store.clear(); }, ItemState::tombstone, std::nullopt},
        {"clearTakingSnapshot", ItemState::absent, [&] { EXPECT_EQ(store.clearTakingSnapshot(), std::nullopt); },
         ItemState::tombstone, std::nullopt},
        {"clear for a rejected legacy refresh", ItemState::absent,
         [&] {
             // With nothing stored there is no generation to compare, so the match is made between
             // the rejected token and the one the legacy callback returns. Both are
             // "legacy-refresh" here.
             EXPECT_TRUE(store.clear(rejection(401, "SESSION_REVOKED", legacyToken, std::nullopt),
                                     [&] { return std::optional(legacyToken); }));
         },
         ItemState::tombstone, std::nullopt},

        {"save without generation", ItemState::credential, [&] { store.save(other); }, ItemState::credential, other},
        {"save with the stored generation", ItemState::credential, [&] { store.save(other, stored.generation); },
         ItemState::credential, other},
        {"saveLogin with the stored revision", ItemState::credential,
         [&] { store.saveLogin(other, store.loginRevision()); }, ItemState::credential, other},
        {"commitRefresh of the stored generation", ItemState::credential,
         [&] { EXPECT_EQ(store.commitRefresh(refreshed, stored), refreshed); }, ItemState::credential, refreshed},
        {"clear", ItemState::credential, [&] { store.clear(); }, ItemState::tombstone, std::nullopt},
        {"clearTakingSnapshot", ItemState::credential, [&] { EXPECT_EQ(store.clearTakingSnapshot(), stored); },
         ItemState::tombstone, std::nullopt},
        {"clear for a rejected refresh of the stored token", ItemState::credential,
         [&] {
             // Token and generation both equal the stored ones, so the clear is accepted and the
             // empty legacy callback is not needed.
             EXPECT_TRUE(store.clear(rejection(401, "SESSION_REVOKED", stored.refreshToken, stored.generation), {}));
         },
         ItemState::tombstone, std::nullopt},

        {"save without generation", ItemState::tombstone, [&] { store.save(other); }, ItemState::credential, other},
        {"saveLogin with the tombstone's revision", ItemState::tombstone,
         [&] { store.saveLogin(other, store.loginRevision()); }, ItemState::credential, other},
        {"clear", ItemState::tombstone, [&] { store.clear(); }, ItemState::tombstone, std::nullopt},
        {"clearTakingSnapshot", ItemState::tombstone, [&] { EXPECT_EQ(store.clearTakingSnapshot(), std::nullopt); },
         ItemState::tombstone, std::nullopt},

        {"clear", ItemState::undecodable, [&] { store.clear(); }, ItemState::tombstone, std::nullopt},
        {"clearTakingSnapshot", ItemState::undecodable, [&] { EXPECT_EQ(store.clearTakingSnapshot(), std::nullopt); },
         ItemState::tombstone, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.from)) + ": " + row.name);
        // Replaces whatever the previous row left behind, so the rows do not depend on their
        // order.
        put(row.from);
        // loginRevision() fails as corrupt on undecodable bytes, so those rows compare with an
        // empty revision instead.
        const auto revisionBefore = row.from == ItemState::undecodable ? LumoraLoginRevision{} : store.loginRevision();
        // An ASSERT returns from the whole test, so the first row that throws also ends the
        // remaining ones.
        ASSERT_NO_THROW(row.operation());
        EXPECT_EQ(state(), row.to);
        if (row.to == ItemState::credential) {
            EXPECT_EQ(storedCredential(), row.written);
        }
        if (row.to == ItemState::tombstone) {
            // Every sign-out is told apart from the one before.
            EXPECT_TRUE(store.loginRevision().value->startsWith("signed-out:"));
            // This matters most when a tombstone replaces a tombstone: the item must get a new
            // generation even though the state stays the same. Otherwise a login begun before the
            // second sign-out would still hold a matching revision.
            EXPECT_NE(store.loginRevision(), revisionBefore);
        }
    }
}

// Covers operations that must change nothing, whether they throw or just return. Together with the
// table above it gives the store's rules for each state.
TEST_F(CredentialStoreTest, RefusalsLeaveTheItemAsItWas) {
    struct Row {
        const char* name;
        ItemState from;
        std::function<void()> operation;
        // Empty when the operation declines quietly, as withCurrent and a conditional clear do on
        // a tombstone, instead of throwing.
        std::optional<Case> error;
    };
    const auto refreshed = stored.refreshed("refresh-2");
    const auto revoked = rejection(401, "SESSION_REVOKED", stored.refreshToken, stored.generation);
    // The stale revision row uses the form "anna:" plus the login id, which would match if stored
    // were in the backend, but the item is absent. The callbacks that must not run fail the test
    // themselves: FAIL() returns without a value and so fits only the void lambda, while the
    // loader returns an optional and needs ADD_FAILURE().
    const Row rows[] = {
        {"save with a generation", ItemState::absent, [&] { store.save(other, stored.generation); },
         Case::accountChanged},
        {"commitRefresh", ItemState::absent, [&] { store.commitRefresh(refreshed, stored); }, Case::accountChanged},
        {"saveLogin with a stale revision", ItemState::absent,
         [&] { store.saveLogin(other, {QStringLiteral("anna:") + QString::fromStdString(stored.loginID.toString())}); },
         Case::accountChanged},
        {"save with another generation", ItemState::credential, [&] { store.save(other, other.generation); },
         Case::accountChanged},
        {"saveLogin without revision", ItemState::credential, [&] { store.saveLogin(other, {}); }, Case::accountChanged},
        {"save with a generation", ItemState::tombstone, [&] { store.save(other, stored.generation); },
         Case::accountChanged},
        {"commitRefresh (a refresh cannot undo a sign-out)", ItemState::tombstone,
         [&] { store.commitRefresh(refreshed, stored); }, Case::accountChanged},
        {"withCurrent", ItemState::tombstone, [&] { EXPECT_FALSE(store.withCurrent(stored, [] { FAIL(); })); },
         std::nullopt},
        {"clear for a rejected refresh", ItemState::tombstone, [&] { EXPECT_FALSE(store.clear(revoked, {})); },
         std::nullopt},
        {"importLegacyIfMissing", ItemState::tombstone,
         [&] { store.importLegacyIfMissing([]() -> std::optional<TestCredential> { ADD_FAILURE(); return {}; }); },
         std::nullopt},
        {"read", ItemState::undecodable, [&] { store.read(); }, Case::corrupt},
        {"save without generation", ItemState::undecodable, [&] { store.save(other); }, Case::corrupt},
        {"saveLogin", ItemState::undecodable, [&] { store.saveLogin(other, {}); }, Case::corrupt},
        {"loginRevision", ItemState::undecodable, [&] { store.loginRevision(); }, Case::corrupt},
        {"commitRefresh", ItemState::undecodable, [&] { store.commitRefresh(refreshed, stored); }, Case::corrupt},
        {"withCurrent", ItemState::undecodable, [&] { store.withCurrent(stored, [] {}); }, Case::corrupt},
        {"clear for a rejected refresh", ItemState::undecodable, [&] { store.clear(revoked, {}); }, Case::corrupt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.from)) + ": " + row.name);
        put(row.from);
        // Taken after put() and compared byte for byte afterwards, so even a rewrite that leaves
        // the state the same would show.
        const auto before = backend->item(testQuery());
        const auto error = storageErrorOf(row.operation);
        EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, row.error);
        EXPECT_EQ(backend->item(testQuery()), before);
        // Comparing bytes would miss a write of identical content, so the attempt itself is ruled
        // out as well.
        EXPECT_EQ(backend->count(Call::update) + backend->count(Call::add), 0u);
        // Keeps the counts per row, so a write in one row is not reported again by the rows after
        // it.
        backend->clearCalls();
    }
}

TEST_F(CredentialStoreTest, AnEmptyStore) {
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_FALSE(store.hasStoredSession());
    EXPECT_TRUE(store.canImportLegacy());
    EXPECT_EQ(store.loginRevision(), LumoraLoginRevision{});

    bool persisted = false;
    // The four queries above have already reached the backend, so they are dropped before the
    // calls of save() are counted.
    backend->clearCalls();
    store.save(stored, std::nullopt, [&] { persisted = true; });
    EXPECT_TRUE(persisted);
    // Read, then update, which finds nothing, then add.
    const auto calls = backend->calls();
    // Has to be an ASSERT, because the lines below index the three entries.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].call, Call::copyItem);
    EXPECT_EQ(calls[1].call, Call::update);
    EXPECT_EQ(calls[2].call, Call::add);
    EXPECT_EQ(calls[2].value, encodeCredential(stored));
    EXPECT_EQ(store.read(), stored);
    EXPECT_TRUE(store.hasStoredSession());
    EXPECT_FALSE(store.canImportLegacy());
    // For a credential the revision is the user identifier, a colon and the login id. It therefore
    // changes when someone signs in anew.
    EXPECT_EQ(store.loginRevision().value, "anna:" + QString::fromStdString(stored.loginID.toString()));
}

// Signing out hands back the old credential once, so a caller can still use it, and leaves a
// tombstone that reads as empty.
TEST_F(CredentialStoreTest, ClearTakingSnapshotAnswersWhatWasStoredOnce) {
    put(ItemState::credential);
    int cleared = 0;
    EXPECT_EQ(store.clearTakingSnapshot([&] { ++cleared; }), stored);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_FALSE(store.hasStoredSession());
    // Differs from the empty store, where this is true. If a tombstone allowed the import, an old
    // credential could come back after a sign-out.
    EXPECT_FALSE(store.canImportLegacy());
    const auto tombstone = credentialstore::decodeTombstone(*backend->item(testQuery()));
    ASSERT_TRUE(tombstone && tombstone->generation);
    // A version 4 UUID is random, which is what keeps two sign-outs from sharing a revision.
    EXPECT_EQ(tombstone->generation->version(), 4);
    const auto first = store.loginRevision();
    EXPECT_EQ(first.value, "signed-out:" + QString::fromStdString(tombstone->generation->toString()));

    // There is no credential left to hand back, yet the call still writes a new tombstone, so the
    // revision moves on.
    EXPECT_EQ(store.clearTakingSnapshot(), std::nullopt);
    EXPECT_NE(store.loginRevision(), first);
}

TEST_F(CredentialStoreTest, TombstonesAsTheyAreRead) {
    // Bytes count as a tombstone only if the flag is the JSON value true and the generation is
    // absent, null or a valid UUID. Without a generation the revision ends in "legacy"; with one,
    // the lower case text comes back in upper case. A string "true" or the generation "nope" sends
    // the bytes to the credential decoder.
    const struct {
        const char* bytes;
        std::optional<QString> revision; // none: the bytes go to decode (and fail as corrupt here)
    } cases[] = {
        {R"({"lumora_session_signed_out":true,"generation":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
         "signed-out:0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {R"({"generation":null,"other":1,"lumora_session_signed_out":true})", "signed-out:legacy"},
        {R"({"lumora_session_signed_out":true})", "signed-out:legacy"},
        {R"({"lumora_session_signed_out":false})", std::nullopt},
        {R"({"lumora_session_signed_out":"true"})", std::nullopt},
        {R"({"lumora_session_signed_out":true,"generation":"nope"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        backend->setItem(testQuery(), c.bytes);
        if (c.revision) {
            EXPECT_EQ(store.read(), std::nullopt);
            EXPECT_EQ(store.loginRevision().value, c.revision);
        } else {
            EXPECT_EQ(storageErrorOf([&] { store.read(); })->kind(), Case::corrupt);
        }
    }

    // A tombstone whose flag is false is the decoder's to read.
    std::vector<QByteArray> decoded;
    // This decoder accepts everything and notes what it was given, which shows that the store
    // passes the raw bytes on unchanged and does so once.
    TestStore lenient(testQuery(), [this] { return folder.path(); }, encodeCredential,
                      [&](const QByteArray& bytes) {
                          decoded.push_back(bytes);
                          return stored;
                      },
                      backend);
    backend->setItem(testQuery(), R"({"lumora_session_signed_out":false})");
    EXPECT_EQ(lenient.read(), stored);
    EXPECT_EQ(decoded, std::vector<QByteArray>{R"({"lumora_session_signed_out":false})"});
}

// A conditional clear first looks at the status and code, then at the stored item, and asks about
// the legacy token only where nothing is stored. Each case stops at one of these steps.
TEST_F(CredentialStoreTest, ClearForARejectedRefresh) {
    const QString legacyToken = QStringLiteral("legacy-refresh");
    const struct {
        const char* name;
        ItemState from;
        std::int64_t status;
        const char* code;
        QString token;
        // Decides whether the rejected identity carries the stored generation. Without it a match
        // on the token is enough, as the "expired" case shows, but with it the legacy token is not
        // considered even if the text is equal.
        bool withGeneration;
        std::optional<QString> legacy;
        bool cleared;
        // False where status or code already rule the clear out. Those cases must reach neither
        // the backend nor the lock.
        bool readsStore;
    } cases[] = {
        {"revoked, stored token", ItemState::credential, 401, "SESSION_REVOKED", "refresh-1", true, {}, true, true},
        {"invalid, token no longer stored", ItemState::credential, 401, "REFRESH_TOKEN_INVALID", "refresh-0", true, {},
         false, true},
        {"expired, other generation", ItemState::credential, 401, "REFRESH_TOKEN_EXPIRED", "refresh-1", false, {},
         true, true},
        {"status 400", ItemState::credential, 400, "SESSION_REVOKED", "refresh-1", true, {}, false, false},
        {"unknown code", ItemState::credential, 401, "REFRESH_UNKNOWN_ERROR", "refresh-1", true, {}, false, false},
        {"code in lower case", ItemState::credential, 401, "session_revoked", "refresh-1", true, {}, false, false},
        {"legacy token matches", ItemState::absent, 401, "ACCOUNT_DISABLED", "legacy-refresh", false, legacyToken,
         true, true},
        {"legacy token, tombstone stored", ItemState::tombstone, 401, "ACCOUNT_DISABLED", "legacy-refresh", false,
         legacyToken, false, true},
        {"legacy token does not match", ItemState::absent, 401, "ACCOUNT_DISABLED", "other", false, legacyToken, false,
         true},
        {"no legacy token", ItemState::absent, 401, "ACCOUNT_DISABLED", "legacy-refresh", false, std::nullopt, false,
         true},
        {"identity with a generation", ItemState::absent, 401, "ACCOUNT_DISABLED", "legacy-refresh", true, legacyToken,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.from);
        const auto before = backend->item(testQuery());
        // Must come after put(), so that the list holds only what clear() itself did.
        backend->clearCalls();
        // "refresh-1" with its generation is the stored credential; "expired" names the token only.
        const auto error = rejection(c.status, c.code, c.token,
                                     c.withGeneration ? std::optional(stored.generation) : std::nullopt);
        int didClear = 0;
        EXPECT_EQ(store.clear(error, [&] { return c.legacy; }, [&] { ++didClear; }), c.cleared);
        // The callback reports a clear that took place, so it must stay silent when the rejection
        // does not match.
        EXPECT_EQ(didClear, c.cleared ? 1 : 0);
        if (c.cleared) {
            EXPECT_EQ(state(), ItemState::tombstone);
        } else {
            EXPECT_EQ(backend->item(testQuery()), before);
        }
        EXPECT_EQ(!backend->calls().empty(), c.readsStore);
        // The lock file's existence stands as proof that the lock was taken, so it is checked only
        // for cases that should stop before it.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "credentials.lock") && !c.readsStore)
            << "the first test takes no lock";
        // The file outlives the lock, so it is removed or the next case would see the one left
        // here. Removing a file that does not exist is no error.
        std::filesystem::remove(folder.path() / "credentials.lock");
    }
}

TEST_F(CredentialStoreTest, CommitRefresh) {
    put(ItemState::credential);
    // A refreshed credential carrying another login id is stored with the stored one.
    auto refreshed = stored.refreshed("refresh-2");
    // Gives the refresh a login id of its own, so the check below can tell whether the stored id
    // was kept. A changed id would also change the login revision, as if someone had signed in
    // again.
    refreshed.loginID = base::Uuid::random();
    const auto committed = store.commitRefresh(refreshed, stored);
    EXPECT_EQ(committed.loginID, stored.loginID);
    EXPECT_EQ(committed.refreshToken, "refresh-2");
    EXPECT_EQ(store.read(), committed);

    // Another process's fresh refresh won: it is answered and nothing is written.
    auto winner = committed.refreshed("refresh-3");
    winner.fresh = true;
    backend->setItem(testQuery(), encodeCredential(winner));
    backend->clearCalls();
    // The base is the credential with refresh-2, but the item now holds refresh-3, so refresh-4
    // loses. Callers must go on with the returned credential, not with the one they passed in.
    EXPECT_EQ(store.commitRefresh(stored.refreshed("refresh-4"), committed), winner);
    EXPECT_EQ(backend->count(Call::update) + backend->count(Call::add), 0u);
}

TEST_F(CredentialStoreTest, CommitRefreshWhoseItemVanishesBeforeTheUpdateAddsNothing) {
    put(ItemState::credential);
    // Another program deletes the item between the read and the update.
    backend->setFault([this](Call call, const LumoraSecretQuery& query) -> std::optional<SecretStatus> {
        if (call == Call::update)
            backend->removeItem(query);
        return std::nullopt;
    });
    const auto error = storageErrorOf([&] { store.commitRefresh(stored.refreshed("refresh-2"), stored); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Case::unavailable);
    EXPECT_EQ(error->status(), secretStatus::itemNotFound);
    // save() answers a missing item with an add, as AnEmptyStore shows. If a commit did that too,
    // it would bring back a session that was deleted in the meantime.
    EXPECT_EQ(backend->count(Call::add), 0u);
    EXPECT_EQ(backend->itemCount(), 0u);
}

TEST_F(CredentialStoreTest, FailureStatusesBecomeUnavailableAndAreNotRetried) {
    put(ItemState::credential);
    // Pairs each operation with the backend call that is made to fail in it. The failed save and
    // clear write nothing, so the credential placed above serves all three cases.
    const struct {
        Call call;
        std::function<void()> operation;
    } cases[] = {
        {Call::copyItem, [&] { store.read(); }},
        {Call::update, [&] { store.save(other); }},
        {Call::update, [&] { store.clear(); }},
    };
    for (const auto& c : cases) {
        backend->clearCalls();
        backend->failNext(c.call, secretStatus::notAvailable);
        const auto error = storageErrorOf(c.operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Case::unavailable);
        EXPECT_EQ(error->status(), secretStatus::notAvailable);
        // The failed attempt is itself counted, so one means that there was no second try.
        EXPECT_EQ(backend->count(c.call), 1u);
        EXPECT_EQ(backend->count(Call::add), 0u);
    }
    // A status query that fails means "no import" and "a session may be stored".
    backend->failNext(Call::itemStatus, secretStatus::notAvailable);
    // Both queries answer on the cautious side when the backend fails: no import that might
    // overwrite an item, and no claim that the user is signed out.
    EXPECT_FALSE(store.canImportLegacy());
    backend->failNext(Call::copyItem, secretStatus::interactionNotAllowed);
    EXPECT_TRUE(store.hasStoredSession());
    // An item that is not there after a duplicate add fails as unavailable too.
    backend->removeItem(testQuery());
    backend->failNext(Call::add, secretStatus::duplicateItem);
    // The injected status stores nothing, so there is no item to update after the duplicate
    // either. The error then carries the duplicate status rather than "not found".
    EXPECT_EQ(storageErrorOf([&] { store.save(other); })->status(), secretStatus::duplicateItem);
}

TEST_F(CredentialStoreTest, ImportLegacyIfMissing) {
    // Nothing stored: the loaded credential is added, with no callbacks.
    int loads = 0;
    // The loader counts its runs, because the next call must leave it alone when an item already
    // exists.
    store.importLegacyIfMissing([&] {
        ++loads;
        return std::optional(stored);
    });
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(store.read(), stored);
    // A credential stored: load is not asked.
    store.importLegacyIfMissing([&] {
        ++loads;
        return std::optional(other);
    });
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(store.read(), stored);

    // Another process inserted between the test under the lock and the insert: its duplicate is success.
    backend->removeItem(testQuery());
    // Only the status is faked and no item appears, so this shows that the duplicate alone is
    // taken as success.
    backend->failNext(Call::add, secretStatus::duplicateItem);
    EXPECT_NO_THROW(store.importLegacyIfMissing([&] { return std::optional(other); }));

    // The static form: the status is tested without and again with the lock.
    std::vector<SecretStatus> statuses{secretStatus::itemNotFound, secretStatus::success};
    int inserts = 0;
    // Passes in the status query and the insert as functions, which allows a script: the first
    // query finds nothing, so the lock is taken, and the second finds an item, so the insert must
    // not run.
    TestStore::importLegacyIfMissing(
        [this] { return folder.path(); },
        [&] {
            // The script holds two answers, and front() on an empty vector is undefined, so it
            // relies on the status being asked no more than twice.
            const auto status = statuses.front();
            statuses.erase(statuses.begin());
            return status;
        },
        [&] { return std::optional(stored); },
        [&](const TestCredential&) {
            ++inserts;
            return secretStatus::success;
        });
    EXPECT_EQ(inserts, 0) << "an item appeared before the lock was taken";
    const auto error = storageErrorOf([&] {
        TestStore::importLegacyIfMissing([this] { return folder.path(); }, [] { return secretStatus::itemNotFound; },
                                         [&] { return std::optional(stored); },
                                         [](const TestCredential&) { return secretStatus::internalFailure; });
    });
    EXPECT_EQ(error->status(), secretStatus::internalFailure);
    // The status query fails at the first test, so load and insert are passed empty because
    // neither may be reached.
    EXPECT_EQ(storageErrorOf([&] {
                  TestStore::importLegacyIfMissing([this] { return folder.path(); },
                                                   [] { return secretStatus::notAvailable; }, {}, {});
              })->status(),
              secretStatus::notAvailable);
}

TEST_F(CredentialStoreTest, ARootThatFailsStopsEveryLockedOperationBeforeTheSecretStore) {
    put(ItemState::credential);
    backend->clearCalls();
    // Shares the backend with the fixture's store, so the credential placed above is visible to
    // it. Its folder function throws where the lock file's path is needed.
    TestStore broken(testQuery(), []() -> std::filesystem::path { throw base::Error("no_folder", "no folder"); },
                     encodeCredential, decodeCredential, backend);
    const auto revoked = rejection(401, "SESSION_REVOKED", stored.refreshToken, stored.generation);
    const std::function<void()> operations[] = {
        [&] { broken.save(other); },
        [&] { broken.commitRefresh(stored.refreshed("r"), stored); },
        [&] { broken.clear(revoked, {}); },
        [&] { broken.clearTakingSnapshot(); },
        [&] { broken.clear(); },
        [&] { broken.saveLogin(other, {}); },
        [&] { broken.withCurrent(stored, [] {}); },
    };
    for (const auto& operation : operations) {
        // storageErrorOf() does not catch base::Error, so the loop catches it here and checks that
        // the folder's own error arrives unchanged.
        try {
            operation();
            ADD_FAILURE() << "did not fail";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.code(), "no_folder");
        }
    }
    // Not even a read may come before the lock, since a decision based on an unlocked read could
    // be out of date by the time of the write.
    EXPECT_TRUE(backend->calls().empty());
    // Unlocked operations do not need the folder.
    EXPECT_EQ(broken.read(), stored);
}

TEST_F(CredentialStoreTest, CallbacksRunUnderTheLockAfterTheWrite) {
    const auto location = folder.path() / "credentials.lock";
    int calls = 0;
    // Builds a callback that checks lock and item at the moment it runs. The expected state is
    // captured by value because the parameter is gone once check() returns, while the other
    // captures live as long as the test.
    auto check = [&](ItemState expected) {
        return [&, expected] {
            ++calls;
            EXPECT_TRUE(lockIsHeld(location));
            EXPECT_EQ(state(), expected);
        };
    };
    store.save(stored, std::nullopt, check(ItemState::credential));
    EXPECT_TRUE(store.withCurrent(stored, check(ItemState::credential)));
    // The revision argument is read before saveLogin starts and takes the lock. It still matches
    // because nothing else writes in between.
    store.saveLogin(other, store.loginRevision(), check(ItemState::credential));
    EXPECT_TRUE(store.clearTakingSnapshot(check(ItemState::tombstone)));
    // The item is already a tombstone, yet the callback still runs, since an unconditional clear
    // always writes a new one here.
    store.clear(check(ItemState::tombstone));
    // One run for each of the five operations. Without this count, a callback that was dropped
    // would pass unnoticed.
    EXPECT_EQ(calls, 5);
    EXPECT_FALSE(lockIsHeld(location));
}

TEST_F(CredentialStoreTest, WithCurrentComparesUserGenerationAndTokenButNotTheLoginId) {
    put(ItemState::credential);
    auto sameButLogin = stored;
    sameButLogin.loginID = base::Uuid::random();
    auto otherUser = stored;
    otherUser.userIdentifier = "bob";
    auto otherToken = stored;
    otherToken.refreshToken = "refresh-9";
    auto otherGeneration = stored;
    otherGeneration.generation = base::Uuid::random();
    int performed = 0;
    EXPECT_TRUE(store.withCurrent(sameButLogin, [&] { ++performed; }));
    // Each of the three differs from the stored credential in a single field, so each field is
    // shown to block the call by itself.
    for (const auto& credential : {otherUser, otherToken, otherGeneration})
        EXPECT_FALSE(store.withCurrent(credential, [&] { ++performed; }));
    EXPECT_EQ(performed, 1);
}

TEST(CredentialStoreStatics, CheckedData) {
    // "Not found" takes precedence over any bytes that come with it.
    EXPECT_EQ(TestStore::checkedData(secretStatus::itemNotFound, QByteArray("x")), std::nullopt);
    EXPECT_EQ(TestStore::checkedData(secretStatus::success, QByteArray("x")), QByteArray("x"));
    // An empty value is still a value. Only a success without any data, as in the next check, is
    // corrupt.
    EXPECT_EQ(TestStore::checkedData(secretStatus::success, QByteArray()), QByteArray());
    EXPECT_EQ(storageErrorOf([] { TestStore::checkedData(secretStatus::success, std::nullopt); })->kind(),
              Case::corrupt);
    // Any status other than success and "not found" becomes an unavailable error that keeps the
    // status, even if bytes are present.
    EXPECT_EQ(*storageErrorOf([] { TestStore::checkedData(secretStatus::duplicateItem, QByteArray("x")); }),
              LumoraSessionStorageError::unavailable(secretStatus::duplicateItem));
}

TEST(DeviceIdentifier, CreatesOnceThenAnswersTheSameText) {
    InMemorySecretBackend backend;
    const LumoraSecretQuery query{"org.kivo.tests", "device"};
    const QString created = LumoraDeviceIdentifier::loadOrCreate(backend, query);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(created.size(), 36);
    EXPECT_EQ(created, created.toUpper());
    const auto parsed = base::Uuid::parse(created.toStdString());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(backend.item(query), created.toUtf8());
    EXPECT_EQ(LumoraDeviceIdentifier::loadOrCreate(backend, query), created);
    // Both calls together add once, so the second answer came from the stored item.
    EXPECT_EQ(backend.count(Call::add), 1u);
}

// A stored identifier is accepted if it is non-empty, valid UTF-8, and need not look like a UUID.
// The two bytes c3 28 fail because c3 must be followed by a continuation byte, and ff is never
// valid.
TEST(DeviceIdentifier, StoredValues) {
    const LumoraSecretQuery query{"org.kivo.tests", "device"};
    const struct {
        QByteArray stored;
        std::optional<QString> answer; // none: corrupt
    } cases[] = {
        {"not-a-uuid but text", "not-a-uuid but text"},
        {"gerät", QString::fromUtf8("gerät")},
        {"", std::nullopt},
        {QByteArray("\xc3\x28", 2), std::nullopt},
        {QByteArray("\xff", 1), std::nullopt},
    };
    for (const auto& c : cases) {
        InMemorySecretBackend backend;
        backend.setItem(query, c.stored);
        if (c.answer) {
            EXPECT_EQ(LumoraDeviceIdentifier::loadOrCreate(backend, query), *c.answer);
        } else {
            const auto error = storageErrorOf([&] { LumoraDeviceIdentifier::loadOrCreate(backend, query); });
            ASSERT_TRUE(error) << c.stored.toHex().toStdString();
            EXPECT_EQ(error->kind(), Case::corrupt);
        }
        EXPECT_EQ(backend.item(query), c.stored) << "never repaired or replaced";
        EXPECT_EQ(backend.count(Call::add) + backend.count(Call::update), 0u);
    }
}

TEST(DeviceIdentifier, ADuplicateAddReloadsWhatTheOtherWriterStored) {
    const LumoraSecretQuery query{"org.kivo.tests", "device"};
    InMemorySecretBackend backend;
    // Another process adds its identifier between our load and our add.
    backend.setFault([&](Call call, const LumoraSecretQuery& q) -> std::optional<SecretStatus> {
        if (call != Call::add)
            return std::nullopt;
        backend.setItem(q, "FROM-THE-OTHER-PROCESS");
        return secretStatus::duplicateItem;
    });
    EXPECT_EQ(LumoraDeviceIdentifier::loadOrCreate(backend, query), "FROM-THE-OTHER-PROCESS");

    // A duplicate whose reload finds nothing.
    InMemorySecretBackend vanished;
    // Nothing is stored alongside the injected duplicate, so the reload comes back empty and the
    // duplicate status is what gets reported.
    vanished.failNext(Call::add, secretStatus::duplicateItem);
    EXPECT_EQ(*storageErrorOf([&] { LumoraDeviceIdentifier::loadOrCreate(vanished, query); }),
              LumoraSessionStorageError::unavailable(secretStatus::duplicateItem));

    // Any other status is passed on.
    InMemorySecretBackend failing;
    failing.failNext(Call::copyItem, secretStatus::interactionNotAllowed);
    EXPECT_EQ(*storageErrorOf([&] { LumoraDeviceIdentifier::loadOrCreate(failing, query); }),
              LumoraSessionStorageError::unavailable(secretStatus::interactionNotAllowed));
    // The failure injected for the load has been used up by the call above, so this time the load
    // finds nothing and the add is reached.
    failing.failNext(Call::add, secretStatus::notAvailable);
    EXPECT_EQ(*storageErrorOf([&] { LumoraDeviceIdentifier::loadOrCreate(failing, query); }),
              LumoraSessionStorageError::unavailable(secretStatus::notAvailable));
}
