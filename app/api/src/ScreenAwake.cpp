/*
 * Keeps running keep-awake activities under random tokens: begin() files a new activity and
 * returns its token, and end() takes it out and destroys it. The free functions share one table,
 * which uses a fallback without effect until install() supplies another.
 */
#include "app/api/ScreenAwake.h"

#include <diagnostics/Diagnostics.h>

#include <atomic>

namespace kivo::api {

namespace {

// Stands in until the application installs the system's keep-awake.
class NoKeepAwake final : public KeepAwake {
public:
    std::unique_ptr<Activity> begin(const QString&) override {
        static std::atomic<bool> logged{false};
        // exchange returns the earlier value, so only the first call in the process logs.
        if (!logged.exchange(true))
            LUMORA_RECORD(diagnostics::DiagnosticLevel::debug, diagnostics::DiagnosticCategory::app,
                          "keep_awake.unavailable", "Kivo/ScreenAwake");
        return std::make_unique<Activity>();
    }
};

} // namespace

ScreenAwakeTable::ScreenAwakeTable(std::shared_ptr<KeepAwake> keepAwake) { setKeepAwake(std::move(keepAwake)); }

void ScreenAwakeTable::setKeepAwake(std::shared_ptr<KeepAwake> keepAwake) {
    // Null selects the fallback, so begin() can use keepAwake_ unchecked. Activities already begun
    // stay in the table.
    keepAwake_ = keepAwake ? std::move(keepAwake) : std::make_shared<NoKeepAwake>();
}

base::Uuid ScreenAwakeTable::begin() {
    const base::Uuid token = base::Uuid::random();
    activities_.emplace(token, keepAwake_->begin(QString::fromLatin1(ScreenAwake::reason)));
    return token;
}

void ScreenAwakeTable::end(const base::Uuid& token) {
    const auto entry = activities_.find(token);
    if (entry == activities_.end())
        return;
    // The entry leaves the table before the activity is destroyed, so its destructor runs with the
    // token already gone.
    auto activity = std::move(entry->second);
    activities_.erase(entry);
    activity.reset(); // ends it
}

namespace ScreenAwake {

namespace {
ScreenAwakeTable& table() {
    static ScreenAwakeTable shared{nullptr};
    return shared;
}
} // namespace

base::Uuid begin() { return table().begin(); }
void end(const base::Uuid& token) { table().end(token); }
void install(std::shared_ptr<KeepAwake> keepAwake) { table().setKeepAwake(std::move(keepAwake)); }

} // namespace ScreenAwake

} // namespace kivo::api
