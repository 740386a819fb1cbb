#pragma once

#include "app/async/KeyHash.h"
#include "app/async/TaskHandle.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kivo::async {

// What starting a task under a key does when a task already runs under it.
enum class IfRunning {
    Replace, // cancel the running task and start the new one
    Refuse,  // keep the running task; the new one is not started
};

// At most one task per key. A task leaves the set when it ends, or at once when it is cancelled or
// replaced (it then winds down on its own, and its end never removes a successor). Destroying the set
// cancels every task in it. Use it on one thread.
template <typename Key, typename T = void, typename Hash = KeyHash<Key>>
class KeyedTasks {
public:
    KeyedTasks() = default;
    KeyedTasks(const KeyedTasks&) = delete;
    KeyedTasks& operator=(const KeyedTasks&) = delete;
    ~KeyedTasks() { cancelAll(); }

    // Starts `body` (see TaskHandle::start) under `key`. False when refused.
    template <typename F>
    bool start(const Key& key, F body, IfRunning ifRunning) {
        if (auto running = tasks_->find(key); running != tasks_->end()) {
            if (ifRunning == IfRunning::Refuse)
                return false;
            tasks_->erase(running); // the handle's destruction cancels it
        }
        auto handle = TaskHandle<T>::start(std::move(body));
        handle.setOnFinished([tasks = std::weak_ptr<Map>(tasks_), key, id = handle.id()] {
            auto map = tasks.lock();
            if (!map)
                return;
            if (auto entry = map->find(key); entry != map->end() && entry->second.id() == id)
                map->erase(entry);
        });
        tasks_->emplace(key, std::move(handle));
        return true;
    }

    // Cancels the task under `key`; false when none runs there.
    bool cancel(const Key& key) {
        auto entry = tasks_->find(key);
        if (entry == tasks_->end())
            return false;
        auto handle = std::move(entry->second);
        tasks_->erase(entry);
        handle.cancel();
        return true;
    }

    void cancelAll() {
        Map tasks;
        tasks.swap(*tasks_);
        for (auto& [key, handle] : tasks)
            handle.cancel();
    }

    bool contains(const Key& key) const { return tasks_->contains(key); }
    std::size_t size() const { return tasks_->size(); }

    // Awaits the end of the task now under `key` (at once when there is none).
    [[nodiscard]] QCoro::Task<void> finished(const Key& key, base::CancellationToken token = {}) const {
        auto entry = tasks_->find(key);
        return entry == tasks_->end() ? TaskHandle<T>().finished(std::move(token))
                                      : entry->second.finished(std::move(token));
    }

    // Awaits the result of the task now under `key`. Throws std::out_of_range when there is none.
    [[nodiscard]] QCoro::Task<T> value(const Key& key, base::CancellationToken token = {}) const {
        return tasks_->at(key).value(std::move(token));
    }

private:
    using Map = std::unordered_map<Key, TaskHandle<T>, Hash>;
    std::shared_ptr<Map> tasks_ = std::make_shared<Map>();
};

} // namespace kivo::async
