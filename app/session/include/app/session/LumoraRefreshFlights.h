#pragma once

#include "app/async/TaskHandle.h"
#include "base/Uuid.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::session {

// Runs an asynchronous operation at most once at a time per key: a caller that finds a flight under its
// key waits for that flight's outcome instead of starting another. Use one table from one thread (its
// look-up and insertion then never interleave with another caller's).
//
// A flight is a task of its own: no caller's cancellation reaches it, waiters take no cancellation token
// and always receive the outcome, and the table never cancels a flight it still lists.
template <typename T>
class LumoraRefreshFlights {
public:
    using Operation = std::function<QCoro::Task<T>()>;

    struct Flight {
        base::Uuid id;
        std::shared_ptr<async::TaskHandle<T>> task;
    };

    LumoraRefreshFlights() = default;
    LumoraRefreshFlights(const LumoraRefreshFlights&) = delete;
    LumoraRefreshFlights& operator=(const LumoraRefreshFlights&) = delete;

    // The flight's value, or the error its operation failed with (for the starter and every waiter alike).
    QCoro::Task<T> run(QString key, Operation operation) {
        // Look-up and insertion happen before the first suspension.
        if (const auto found = flights_->constFind(key); found != flights_->constEnd()) {
            const auto task = found->task; // keeps the flight alive while this caller waits
            if constexpr (std::is_void_v<T>) {
                co_await task->value();
                co_return;
            } else {
                co_return co_await task->value();
            }
        }

        const base::Uuid id = base::Uuid::random();
        const auto task = std::make_shared<async::TaskHandle<T>>(async::TaskHandle<T>::start(std::move(operation)));
        flights_->insert(key, Flight{id, task});
        const std::weak_ptr<Map> table = flights_;

        std::exception_ptr error;
        [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task->value();
            } else {
                auto result = co_await task->value();
                value.emplace(std::move(result));
            }
        } catch (...) {
            error = std::current_exception();
        }

        // Only this flight's own entry is removed; a later flight under the key stays.
        if (const auto map = table.lock()) {
            if (const auto entry = map->find(key); entry != map->end() && entry->id == id)
                map->erase(entry);
        }
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    }

    // The flights in progress (for inspection).
    bool contains(const QString& key) const { return flights_->contains(key); }
    qsizetype size() const { return flights_->size(); }

private:
    using Map = QHash<QString, Flight>;
    std::shared_ptr<Map> flights_ = std::make_shared<Map>();
};

// One refresh per credential key at a time, process-wide. Main thread only, as every table of flights.
class LumoraRefreshCoordinator {
public:
    LumoraRefreshCoordinator() = default;

    static LumoraRefreshCoordinator& shared();

    QCoro::Task<void> run(QString key, std::function<QCoro::Task<void>()> operation) {
        return flights.run(std::move(key), std::move(operation));
    }

    LumoraRefreshFlights<void> flights;
};

} // namespace kivo::session
