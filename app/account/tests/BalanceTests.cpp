/*
 * Drives the account model's balance checks and refreshes against the fake cloud and compares the
 * answer, the error text and the benefits the model keeps. A test stores a signed-in session for
 * alice where it needs one, sets the service's reply, and then runs the model call, so the reply
 * has to be in place first. The model's error doubles as a probe: it is preset or cleared
 * beforehand, which tells a call that writes it from one that leaves it alone.
 */
#include "AccountCloud.h"

#include <chrono>

namespace kivo::account::testing {
namespace {

using async::testing::spinUntil;

const QString signInAgain = QStringLiteral("Please sign in again.");
const QString unavailable = QStringLiteral("Translation is temporarily unavailable. Please try again later.");
const QString exhausted = QStringLiteral("There is not enough translation time for this video.");

class BalanceTest : public AccountCloud {};

// The extra text is pasted in before the closing brace, so it is either empty or starts with its
// own comma. With "" and 7 the result ends in "consumed_ms":0} and available_ms is 7.
std::string benefitsJson(const std::string& extra, std::int64_t available) {
    return R"({"is_pro":true,"available_ms":)" + std::to_string(available) +
           R"(,"reserved_ms":0,"consumed_ms":0)" + extra + "}";
}

TEST_F(BalanceTest, AdmissionRows) {
    storeSignedIn(alice);
    struct Row {
        std::string fields; // admission_state, blocked_reason, can_start as JSON members
        std::int64_t available;
        std::int64_t needed;
        // The message expected with a refusal; nullopt means the check admits the work.
        std::optional<QString> refusal;
    };
    // The order of the reasons shows in the two can_start:false rows: with 50 available the answer
    // is the unavailable text, with 0 it is the exhausted one. Needing nothing still takes a
    // positive balance: 1 for 0 passes, 0 for 0 does not.
    const Row rows[] = {
        {"", 1, 1, std::nullopt},
        {R"(,"admission_state":"open","can_start":true)", 0, 1, exhausted},
        {R"(,"admission_state":"closed","can_start":true)", 50, 1, unavailable},
        {R"(,"admission_state":"open","blocked_reason":"kivo_quota_exhausted","can_start":true)", 50, 1, std::nullopt},
        {R"(,"admission_state":"open","blocked_reason":"region_blocked","can_start":true)", 50, 1, unavailable},
        {R"(,"admission_state":"open","can_start":false)", 50, 1, unavailable},
        {R"(,"admission_state":"open","can_start":false)", 0, 1, exhausted},
        {R"(,"admission_state":"open","can_start":true)", 9, 10, exhausted},
        {R"(,"admission_state":"open","can_start":true)", 10, 10, std::nullopt},
        {R"(,"admission_state":"open","can_start":true)", 1, 0, std::nullopt},
        {R"(,"admission_state":"open","can_start":true)", 0, 0, exhausted},
        {R"(,"admission_state":"open","can_start":true)", -5, -1, exhausted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fields + " available " + std::to_string(row.available) + " needed " + std::to_string(row.needed));
        service.setBenefits(alice, benefitsJson(row.fields, row.available));
        model->setError(QStringLiteral("before"));
        const auto answer = run(model->checkBalance(row.needed));
        EXPECT_EQ(*answer->value, !row.refusal);
        // An admitted check leaves an earlier error standing; it does not clear it.
        EXPECT_EQ(model->error(), row.refusal ? *row.refusal : QStringLiteral("before"));
        ASSERT_TRUE(model->benefits()); // kept whatever the answer
        EXPECT_EQ(model->benefits()->availableMs, row.available);
    }
}

TEST_F(BalanceTest, SignedOutChecksSendNothing) {
    const auto answer = run(model->checkBalance());
    EXPECT_FALSE(*answer->value);
    EXPECT_EQ(model->error(), signInAgain);
    // Cleared so that the next check on the error speaks for the two silent refreshes alone.
    model->setError(std::nullopt);
    run(model->refresh());
    run(model->refreshBenefits(false));
    EXPECT_FALSE(model->error());
    run(model->refreshBenefits(true));
    EXPECT_EQ(model->error(), signInAgain);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(BalanceTest, ABalanceReplyAfterSignOutIsDropped) {
    storeSignedIn(alice);
    service.holdNext(QStringLiteral("kivo/benefits"));
    auto refreshing = async::testing::observe(model->refreshBenefits(true));
    // The request must have reached the cloud before the sign-out, or there would be no reply
    // under way to drop.
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("kivo/benefits")).size() == 1; }));
    run(model->signOut());
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return refreshing->done; }));
    EXPECT_FALSE(model->benefits());
    EXPECT_FALSE(model->error()); // the generation changed: no message even with showError
}

TEST_F(BalanceTest, RefreshBenefitsReportsOnlyWhenAsked) {
    storeSignedIn(alice);
    service.setBenefits(alice, std::nullopt);
    run(model->refreshBenefits(false));
    EXPECT_FALSE(model->error());
    run(model->refreshBenefits(true));
    EXPECT_EQ(model->error(), QStringLiteral("The request could not be completed. Please try again."));
}

TEST_F(BalanceTest, MembershipEndFollowsUserInfo) {
    storeSignedIn(alice);
    service.setUserInfo(alice, R"({"level_end_time":1900000000})");
    run(model->refresh());
    ASSERT_TRUE(model->membershipExpiration());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(model->membershipExpiration()->time_since_epoch()).count(),
              1900000000);

    // A failed user info for the same account clears it, and the balance still loads first.
    service.setUserInfo(alice, std::nullopt);
    service.setBenefits(alice, benefitsJson("", 7));
    run(model->refresh());
    EXPECT_FALSE(model->membershipExpiration());
    EXPECT_EQ(model->benefits()->availableMs, 7);

    for (const char* info : {R"({"level_end_time":0})", "{}"}) {
        // Every pass puts an end time back first, so the empty value must come from the second
        // reply and not from the pass before.
        service.setUserInfo(alice, R"({"level_end_time":1900000000})");
        run(model->refresh());
        service.setUserInfo(alice, std::string(info));
        run(model->refresh());
        EXPECT_FALSE(model->membershipExpiration()) << info;
    }
    // A failing balance is not reported by refresh.
    service.setBenefits(alice, std::nullopt);
    run(model->refresh());
    EXPECT_FALSE(model->error());
}

} // namespace
} // namespace kivo::account::testing
