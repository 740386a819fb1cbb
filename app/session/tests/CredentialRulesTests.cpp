// The legacy generation and the three commit rules over a recording read and persist.
#include "app/session/LumoraCredentialCommit.h"
#include "app/session/LumoraCredentialIdentity.h"
#include "app/session/LumoraSessionStorageError.h"

#include <gtest/gtest.h>

#include <QString>

#include <optional>
#include <string>
#include <vector>

using namespace kivo::session;

namespace {

// The smallest type that meets LumoraStoredCredential. Freshness is a plain flag, so a case can
// set it without a clock. The defaulted comparison covers all six fields, so the answer checks
// notice a change in any of them.
struct RuleCredential {
    QString userIdentifier;
    QString refreshToken;
    base::Uuid generation;
    base::Uuid loginID;
    bool fresh = false;
    QString accessToken;

    bool isFresh() const { return fresh; }
    friend bool operator==(const RuleCredential&, const RuleCredential&) = default;
};
// Stops the build here, with a clear cause, if the concept comes to ask for more than this type
// offers.
static_assert(LumoraStoredCredential<RuleCredential>);

// Random on each run: the rules may only compare these ids, so no test depends on their actual
// values.
const base::Uuid genA = base::Uuid::random();
const base::Uuid genB = base::Uuid::random();
const base::Uuid loginA = base::Uuid::random();
const base::Uuid loginB = base::Uuid::random();

// The defaults form the base credential, and a case overrides only what it is about:
// credential("u2") differs from credential() in the user alone.
RuleCredential credential(QString user = "u1", QString token = "rt_1", base::Uuid generation = genA,
                          base::Uuid login = loginA, bool fresh = false, QString access = "at_1") {
    return RuleCredential{std::move(user), std::move(token), generation, login, fresh, std::move(access)};
}

// The stored side: what read gives, what persist received, and the order of the calls.
struct Recorder {
    Recorder(std::optional<RuleCredential> stored, bool readFails, bool persistFails = false)
        : stored(std::move(stored)), readFails(readFails), persistFails(persistFails) {}

    std::optional<RuleCredential> stored;
    bool readFails = false;
    bool persistFails = false;
    std::vector<std::string> calls;
    std::vector<RuleCredential> persisted;

    // The returned callable points back at this recorder, which must outlive the rule's run. The
    // call is logged before the throw, so failing reads show up in `calls` too.
    auto read() {
        return [this]() -> std::optional<RuleCredential> {
            calls.push_back("read");
            // This status and the one in persist() differ so that outcomeOf() can tell which side
            // failed.
            if (readFails)
                throw LumoraSessionStorageError::unavailable(-25300);
            return stored;
        };
    }
    auto persist() {
        return [this](const RuleCredential& value) {
            calls.push_back("persist");
            if (persistFails)
                throw LumoraSessionStorageError::unavailable(-61);
            // Reached only on success, so `persisted` holds what was really stored, while `calls`
            // holds the attempts too.
            persisted.push_back(value);
        };
    }
};

enum class Expect { ok, accountChanged, readFailure, persistFailure };

// Runs `rule` and reports how it ended.
template <typename Rule>
Expect outcomeOf(Rule&& rule) {
    // Account changes are told by kind, the two failures by the status the recorder threw. Any
    // other error is thrown on, so the test fails instead of reporting a wrong outcome.
    try {
        rule();
        return Expect::ok;
    } catch (const LumoraSessionStorageError& error) {
        if (error.kind() == LumoraSessionStorageError::Case::accountChanged)
            return Expect::accountChanged;
        if (error.status() == -25300)
            return Expect::readFailure;
        if (error.status() == -61)
            return Expect::persistFailure;
        throw;
    }
}

} // namespace

// The three spellings of the same address must give one digest, since the user is lowered before
// hashing, while another token must give another digest.
TEST(LegacyGeneration, MatchesTheReferenceDigests) {
    // First 16 bytes of: printf 'lumora.legacy-credential.v1\0<lower-cased user>\0<token>' | sha256sum
    struct Case {
        const char* user;
        const char* token;
        const char* uuid;
    };
    const Case cases[] = {
        {"", "", "8758A150-EBDA-1822-761B-061B7C266CF2"},
        {"Alice@Example.com", "rt_1", "B6554D07-6CDB-B4B4-E699-F879A5B440CE"},
        {"alice@example.com", "rt_1", "B6554D07-6CDB-B4B4-E699-F879A5B440CE"},
        {"ALICE@EXAMPLE.COM", "rt_1", "B6554D07-6CDB-B4B4-E699-F879A5B440CE"},
        {"alice@example.com", "rt_2", "FEA4336F-B0D8-7C29-DD9E-A56C50EB38C6"},
        // Dotted capital I lowers to "i" and U+0307, two code points.
        {"\xC4\xB0stanbul", "t", "1A67D8DF-C681-407E-298D-71C1C2A249E8"},
        {"i\xCC\x87stanbul", "t", "1A67D8DF-C681-407E-298D-71C1C2A249E8"},
    };
    // The table lists the user first, but legacyGeneration() takes the token first.
    for (const auto& c : cases)
        EXPECT_EQ(LumoraCredentialIdentity::legacyGeneration(QString::fromUtf8(c.token), QString::fromUtf8(c.user)).toString(),
                  c.uuid)
            << c.user << " / " << c.token;
    // The combining dot stays after lowering, so the dotted spelling is a different user from
    // plain "istanbul".
    EXPECT_NE(LumoraCredentialIdentity::legacyGeneration("t", "istanbul"),
              LumoraCredentialIdentity::legacyGeneration("t", QString::fromUtf8("\xC4\xB0stanbul")));
}

TEST(StorageError, CasesAreToldApartAndCarryNoUserText) {
    const auto unavailable = LumoraSessionStorageError::unavailable(-25308);
    EXPECT_EQ(unavailable.kind(), LumoraSessionStorageError::Case::unavailable);
    EXPECT_EQ(unavailable.status(), -25308);
    EXPECT_EQ(LumoraSessionStorageError::corrupt().kind(), LumoraSessionStorageError::Case::corrupt);
    EXPECT_EQ(LumoraSessionStorageError::accountChanged().code(), "account_changed");
    EXPECT_EQ(LumoraSessionStorageError::accountChanged().diagnosticCode().view(), "account_changed");
    // The status takes part in the comparison: two unavailable errors with different statuses are
    // not equal.
    EXPECT_FALSE(unavailable == LumoraSessionStorageError::unavailable(-1));
    EXPECT_TRUE(LumoraSessionStorageError::corrupt() == LumoraSessionStorageError::corrupt());
}

// User, login, generation and refresh token must all match what is stored, the user in exact
// letter case. The access token and freshness may differ, as the second case shows.
TEST(CommitRules, VerifyRefreshRequestNeedsTheSameStoredCredential) {
    const RuleCredential given = credential();
    struct Case {
        const char* name;
        std::optional<RuleCredential> stored;
        bool readFails;
        Expect expect;
    };
    const Case cases[] = {
        {"same", given, false, Expect::ok},
        {"sameButAccessTokenAndFreshness", credential("u1", "rt_1", genA, loginA, true, "at_2"), false, Expect::ok},
        {"nothingStored", std::nullopt, false, Expect::accountChanged},
        {"otherUser", credential("u2"), false, Expect::accountChanged},
        {"userInOtherCase", credential("U1"), false, Expect::accountChanged},
        {"otherLogin", credential("u1", "rt_1", genA, loginB), false, Expect::accountChanged},
        {"otherGeneration", credential("u1", "rt_1", genB), false, Expect::accountChanged},
        {"otherToken", credential("u1", "rt_2"), false, Expect::accountChanged},
        {"readFails", given, true, Expect::readFailure},
    };
    for (const auto& c : cases) {
        Recorder recorder(c.stored, c.readFails);
        EXPECT_EQ(outcomeOf([&] { LumoraCredentialCommit::verifyRefreshRequest(given, recorder.read()); }), c.expect)
            << c.name;
        // One read and nothing more in each case, whether the rule accepts, refuses or fails.
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"read"}) << c.name;
    }
}

// A missing or foreign credential is an empty answer here, not an accountChanged error as in
// verifyRefreshRequest(). Only a failed read throws.
TEST(CommitRules, NewerCredentialIsAFreshOneOfTheSameSignInWithAnotherGeneration) {
    const RuleCredential spent = credential();
    // Same user and login as `spent` but another generation, and fresh. The cases below each take
    // away one of these conditions.
    const RuleCredential newer = credential("u1", "rt_2", genB, loginA, true, "at_2");
    struct Case {
        const char* name;
        std::optional<RuleCredential> stored;
        bool readFails;
        Expect expect;
        std::optional<RuleCredential> answer;
    };
    const Case cases[] = {
        {"freshOtherGeneration", newer, false, Expect::ok, newer},
        {"staleOtherGeneration", credential("u1", "rt_2", genB, loginA, false), false, Expect::ok, std::nullopt},
        {"sameGenerationFresh", credential("u1", "rt_1", genA, loginA, true), false, Expect::ok, std::nullopt},
        {"nothingStored", std::nullopt, false, Expect::ok, std::nullopt},
        {"otherUser", credential("u2", "rt_2", genB, loginA, true), false, Expect::ok, std::nullopt},
        {"otherLogin", credential("u1", "rt_2", genB, loginB, true), false, Expect::ok, std::nullopt},
        {"readFails", newer, true, Expect::readFailure, std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder recorder(c.stored, c.readFails);
        // Stays empty when the rule throws, which is what the readFails case expects.
        std::optional<RuleCredential> answer;
        EXPECT_EQ(outcomeOf([&] { answer = LumoraCredentialCommit::newerCredential(spent, recorder.read()); }), c.expect)
            << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"read"}) << c.name;
    }
}

// Three endings are checked. If the stored credential is still the refreshed one, the new one is
// written. If a fresh one of another generation is stored, that one is returned and nothing is
// written. Otherwise the account counts as changed.
TEST(CommitRules, RefreshStoresOnlyOverTheCredentialThatWasRefreshed) {
    const RuleCredential old = credential();
    // The refreshed credential carries another login id: the stored one is kept.
    const RuleCredential fresh = credential("u1", "rt_2", genB, loginB, true, "at_2");
    RuleCredential expected = fresh;
    // The commit keeps the stored login id, so `fresh` with loginB over a credential with loginA
    // must come out with loginA.
    expected.loginID = loginA;
    // As if another refresh had been stored in the meantime: same user and login, new generation,
    // fresh. The concurrentStale case is like it but not fresh, and is refused.
    const RuleCredential concurrent = credential("u1", "rt_9", base::Uuid::random(), loginA, true, "at_9");

    struct Case {
        const char* name;
        std::optional<RuleCredential> stored;
        RuleCredential fresh;
        bool readFails;
        bool persistFails;
        Expect expect;
        std::optional<RuleCredential> answer;
        // The expected order of calls shows whether a failure came before the write or in it: a
        // refused commit has only "read", while persistFails has both.
        std::vector<std::string> calls;
    };
    const std::vector<std::string> readOnly{"read"};
    const std::vector<std::string> readThenPersist{"read", "persist"};
    const Case cases[] = {
        {"commits", old, fresh, false, false, Expect::ok, expected, readThenPersist},
        {"storedLoginWinsEvenIfOldDiffers", credential("u1", "rt_1", genA, loginB), fresh, false, false, Expect::ok,
         [&] { auto e = fresh; e.loginID = loginB; return e; }(), readThenPersist},
        {"nothingStored", std::nullopt, fresh, false, false, Expect::accountChanged, std::nullopt, readOnly},
        {"otherUserStored", credential("u2"), fresh, false, false, Expect::accountChanged, std::nullopt, readOnly},
        {"sameGenerationOtherToken", credential("u1", "rt_x"), fresh, false, false, Expect::accountChanged, std::nullopt, readOnly},
        {"freshForAnotherUser", old, credential("u2", "rt_2", genB, loginA, true), false, false, Expect::accountChanged,
         std::nullopt, readOnly},
        {"concurrentFreshWins", concurrent, fresh, false, false, Expect::ok, concurrent, readOnly},
        {"concurrentStale", credential("u1", "rt_9", genB, loginA, false), fresh, false, false, Expect::accountChanged,
         std::nullopt, readOnly},
        {"readFails", old, fresh, true, false, Expect::readFailure, std::nullopt, readOnly},
        {"persistFails", old, fresh, false, true, Expect::persistFailure, std::nullopt, readThenPersist},
    };
    for (const auto& c : cases) {
        // Each case gets its own recorder, so calls and stored values do not carry over.
        Recorder recorder(c.stored, c.readFails, c.persistFails);
        std::optional<RuleCredential> answer;
        EXPECT_EQ(outcomeOf([&] {
                      answer = LumoraCredentialCommit::refresh(c.fresh, old, recorder.read(), recorder.persist());
                  }),
                  c.expect)
            << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(recorder.calls, c.calls) << c.name;
        // After a commit the stored value and the returned one must be the same, login id
        // included. The size is asserted first because the next line reads element 0.
        if (c.expect == Expect::ok && c.calls == readThenPersist) {
            ASSERT_EQ(recorder.persisted.size(), 1u) << c.name;
            EXPECT_EQ(recorder.persisted[0], *c.answer) << c.name;
        }
    }
}
