#pragma once

#include "app/session/SecretBackend.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::session {

// A secret store in memory for tests: it records every call and can answer any call with a scripted
// status instead of doing it. Thread-safe.
class InMemorySecretBackend final : public SecretBackend {
public:
    enum class Call { copyItem, itemStatus, update, add };

    struct Record {
        Call call;
        LumoraSecretQuery query;
        std::optional<QByteArray> value; // what update and add were given

        friend bool operator==(const Record&, const Record&) = default;
    };

    // Asked before every call, outside the backend's lock (so it may change items). A status makes the call
    // answer it without doing anything; none lets the call run.
    using Fault = std::function<std::optional<SecretStatus>(Call, const LumoraSecretQuery&)>;

    SecretCopyResult copyItem(const LumoraSecretQuery& query) override;
    SecretStatus itemStatus(const LumoraSecretQuery& query) override;
    SecretStatus update(const LumoraSecretQuery& query, const QByteArray& value) override;
    SecretStatus add(const LumoraSecretQuery& query, const QByteArray& value) override;

    void setFault(Fault fault);
    // The next call of `call` answers `status` (once); scripted answers are used in the order given.
    void failNext(Call call, SecretStatus status);

    // Direct access to the items, not recorded.
    std::optional<QByteArray> item(const LumoraSecretQuery& query) const;
    void setItem(const LumoraSecretQuery& query, const QByteArray& value);
    void removeItem(const LumoraSecretQuery& query);
    std::size_t itemCount() const;

    std::vector<Record> calls() const;
    std::size_t count(Call call) const;
    void clearCalls();

private:
    using Key = std::pair<QString, QString>;
    static Key keyOf(const LumoraSecretQuery& query) { return {query.service, query.account}; }
    std::optional<SecretStatus> injected(Call call, const LumoraSecretQuery& query,
                                         std::optional<QByteArray> value);

    mutable std::mutex mutex_;
    std::map<Key, QByteArray> items_;
    std::vector<Record> calls_;
    std::vector<std::pair<Call, SecretStatus>> scripted_;
    Fault fault_;
};

} // namespace kivo::session
