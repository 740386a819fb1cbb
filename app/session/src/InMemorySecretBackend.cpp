/*
 * Keeps secrets in a map in memory, records the calls made to it and can answer them with prepared
 * failures. The four backend operations first pass through injected(), which logs the call and may
 * supply a status that ends it before the items are touched. The remaining methods prepare faults
 * or inspect and change the state directly, without being logged. One mutex guards the items, the
 * log and the fault settings.
 */
#include "app/session/InMemorySecretBackend.h"

#include <algorithm>

namespace kivo::session {

// Returns the status to answer with, or nullopt to let the operation run. The call is logged
// before a fault is chosen, so failed calls are counted too. A scripted status wins over the
// general fault, which is then not consulted. The caller must not hold mutex_, since it is taken
// here.
std::optional<SecretStatus> InMemorySecretBackend::injected(Call call, const LumoraSecretQuery& query,
                                                            std::optional<QByteArray> value) {
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({call, query, std::move(value)});
        // Takes the oldest entry for this kind of call and leaves those for other kinds in place.
        const auto scripted = std::find_if(scripted_.begin(), scripted_.end(),
                                           [call](const auto& entry) { return entry.first == call; });
        if (scripted != scripted_.end()) {
            const SecretStatus status = scripted->second;
            // Each scripted status serves one call. It was copied out above because erasing
            // invalidates the iterator.
            scripted_.erase(scripted);
            return status;
        }
        fault = fault_;
    }
    // Runs on a copy with the mutex released, so the fault may call this object's methods without
    // blocking on a lock its own thread holds.
    if (fault)
        return fault(call, query);
    return std::nullopt;
}

SecretCopyResult InMemorySecretBackend::copyItem(const LumoraSecretQuery& query) {
    if (const auto status = injected(Call::copyItem, query, std::nullopt))
        return {*status, std::nullopt};
    // The lock is taken anew after injected(), so another thread may change the items between the
    // logging and the lookup.
    std::lock_guard lock(mutex_);
    const auto found = items_.find(keyOf(query));
    if (found == items_.end())
        return {secretStatus::itemNotFound, std::nullopt};
    return {secretStatus::success, found->second};
}

SecretStatus InMemorySecretBackend::itemStatus(const LumoraSecretQuery& query) {
    if (const auto status = injected(Call::itemStatus, query, std::nullopt))
        return *status;
    std::lock_guard lock(mutex_);
    return items_.contains(keyOf(query)) ? secretStatus::success : secretStatus::itemNotFound;
}

SecretStatus InMemorySecretBackend::update(const LumoraSecretQuery& query, const QByteArray& value) {
    if (const auto status = injected(Call::update, query, value))
        return *status;
    std::lock_guard lock(mutex_);
    const auto found = items_.find(keyOf(query));
    if (found == items_.end())
        return secretStatus::itemNotFound;
    found->second = value;
    return secretStatus::success;
}

SecretStatus InMemorySecretBackend::add(const LumoraSecretQuery& query, const QByteArray& value) {
    if (const auto status = injected(Call::add, query, value))
        return *status;
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing value untouched, so a duplicate add reports duplicateItem
    // without overwriting.
    return items_.try_emplace(keyOf(query), value).second ? secretStatus::success : secretStatus::duplicateItem;
}

void InMemorySecretBackend::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

void InMemorySecretBackend::failNext(Call call, SecretStatus status) {
    std::lock_guard lock(mutex_);
    // Entries queue up: after failNext(add, X) and failNext(add, Y), the first add answers X and
    // the second Y.
    scripted_.emplace_back(call, status);
}

std::optional<QByteArray> InMemorySecretBackend::item(const LumoraSecretQuery& query) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(keyOf(query));
    if (found == items_.end())
        return std::nullopt;
    return found->second;
}

void InMemorySecretBackend::setItem(const LumoraSecretQuery& query, const QByteArray& value) {
    std::lock_guard lock(mutex_);
    // Inserts or overwrites, unlike add and update, which each refuse one of the two.
    items_[keyOf(query)] = value;
}

void InMemorySecretBackend::removeItem(const LumoraSecretQuery& query) {
    std::lock_guard lock(mutex_);
    items_.erase(keyOf(query));
}

std::size_t InMemorySecretBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<InMemorySecretBackend::Record> InMemorySecretBackend::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it while other threads go on adding records.
    return calls_;
}

std::size_t InMemorySecretBackend::count(Call call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [call](const Record& record) { return record.call == call; }));
}

void InMemorySecretBackend::clearCalls() {
    std::lock_guard lock(mutex_);
    // Clears only the log; items, scripted statuses and the general fault stay.
    calls_.clear();
}

} // namespace kivo::session
