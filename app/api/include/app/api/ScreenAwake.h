#pragma once

#include <base/Uuid.h>

#include <QString>

#include <map>
#include <memory>

namespace kivo::api {

// A way to keep the machine from idle sleep (logind's inhibitor on Linux, app/platform).
class KeepAwake {
public:
    // One running activity; destroying it ends the activity.
    class Activity {
    public:
        virtual ~Activity() = default;
    };

    virtual ~KeepAwake() = default;
    // Never fails: when the system offers no way, the activity does nothing.
    virtual std::unique_ptr<Activity> begin(const QString& reason) = 0;
};

// Activities by token. Each begin is matched by one end with its token; ending a token twice, or one never
// issued, does nothing. Main thread only, like its callers.
class ScreenAwakeTable {
public:
    explicit ScreenAwakeTable(std::shared_ptr<KeepAwake> keepAwake);

    base::Uuid begin();
    void end(const base::Uuid& token);
    std::size_t activeCount() const { return activities_.size(); }

    void setKeepAwake(std::shared_ptr<KeepAwake> keepAwake);

private:
    std::shared_ptr<KeepAwake> keepAwake_;
    std::map<base::Uuid, std::unique_ptr<KeepAwake::Activity>> activities_;
};

// The process-wide table, kept for the whole run.
namespace ScreenAwake {

inline constexpr const char* reason = "Video translation and subtitle export";

// Begins an activity and returns its token.
base::Uuid begin();
// Ends the token's activity; unknown or already ended tokens do nothing.
void end(const base::Uuid& token);
// The application installs the system's keep-awake at start-up; until then activities do nothing.
void install(std::shared_ptr<KeepAwake> keepAwake);

} // namespace ScreenAwake

} // namespace kivo::api
