/*
 * Checks that each awake token holds one system activity and that ending the token releases it
 * exactly once. A recording KeepAwake hands out activities that count their own destruction in a
 * shared log, so a release is observed through ownership, not through a call. The token rules are
 * then checked without a backend and through the process-wide table.
 */
#include "app/api/ScreenAwake.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kivo::api {
namespace {

// Records every activity begun and every release.
class RecordingKeepAwake final : public KeepAwake {
public:
    struct Log {
        std::vector<QString> reasons;
        int released = 0;
    };

    std::unique_ptr<Activity> begin(const QString& reason) override {
        log->reasons.push_back(reason);
        return std::make_unique<Recorded>(log);
    }

    // Each activity holds this log too, so one that outlives the recorder still has a valid
    // counter to increase.
    std::shared_ptr<Log> log = std::make_shared<Log>();

private:
    struct Recorded final : Activity {
        explicit Recorded(std::shared_ptr<Log> log) : log(std::move(log)) {}
        ~Recorded() override { ++log->released; }
        std::shared_ptr<Log> log;
    };
};

TEST(ScreenAwake, EachTokenReleasesItsActivityOnce) {
    auto recorder = std::make_shared<RecordingKeepAwake>();
    const auto log = recorder->log;
    ScreenAwakeTable table(recorder);

    const base::Uuid first = table.begin();
    const base::Uuid second = table.begin();
    EXPECT_NE(first, second);
    ASSERT_EQ(log->reasons.size(), 2u);
    EXPECT_EQ(log->reasons[0], "Video translation and subtitle export");
    EXPECT_EQ(table.activeCount(), 2u);

    table.end(first);
    EXPECT_EQ(log->released, 1);
    table.end(first); // a second end does nothing
    EXPECT_EQ(log->released, 1);
    table.end(base::Uuid::random()); // never issued
    EXPECT_EQ(log->released, 1);
    EXPECT_EQ(table.activeCount(), 1u);

    table.end(second);
    EXPECT_EQ(log->released, 2);
    EXPECT_EQ(table.activeCount(), 0u);
}

TEST(ScreenAwake, WithoutASystemKeepAwakeTokensStillWork) {
    // With no backend there is nothing to hold, but tokens are still issued and counted.
    ScreenAwakeTable table(nullptr);
    const base::Uuid token = table.begin();
    EXPECT_FALSE(token.isNil());
    EXPECT_EQ(table.activeCount(), 1u);
    table.end(token);
    EXPECT_EQ(table.activeCount(), 0u);

    // The process-wide table behaves the same.
    auto recorder = std::make_shared<RecordingKeepAwake>();
    // Installed before begin so that the activity is created by this recorder.
    ScreenAwake::install(recorder);
    const base::Uuid shared = ScreenAwake::begin();
    ScreenAwake::end(shared);
    ScreenAwake::end(shared);
    EXPECT_EQ(recorder->log->released, 1);
    // The table is process-wide, so the recorder is removed to keep it out of later tests.
    ScreenAwake::install(nullptr);
}

} // namespace
} // namespace kivo::api
