/*
 * Collects the steps that the safe-write code reports while a recorder is alive and hands tests
 * copies of them, so the results stay valid while other threads go on reporting.
 */
#pragma once

// Records every step of the safe-write path while it exists, from any thread.

#include "base/SafeFile.h"

#include <mutex>
#include <vector>

namespace kivo::test {

class SafeWriteRecorder : public base::SafeWriteObserver {
public:
    // previous_ is declared last, so the mutex and the list already exist when steps can start to
    // arrive from other threads.
    SafeWriteRecorder() : previous_(base::setSafeWriteObserver(this)) {}
    ~SafeWriteRecorder() override { base::setSafeWriteObserver(previous_); }
    SafeWriteRecorder(const SafeWriteRecorder&) = delete;
    SafeWriteRecorder& operator=(const SafeWriteRecorder&) = delete;

    void step(const base::SafeWriteStep& step) override {
        const std::lock_guard lock(mutex_);
        steps_.push_back(step);
    }

    std::vector<base::SafeWriteStep> steps() const {
        const std::lock_guard lock(mutex_);
        return steps_;
    }

    // The renames recorded so far, by destination.
    std::vector<std::filesystem::path> renamed() const {
        std::vector<std::filesystem::path> result;
        // Walks a copy from steps(), which takes mutex_ itself, so the lock must not be held here.
        for (const auto& step : steps())
            if (step.kind == base::SafeWriteStep::Kind::rename)
                result.push_back(step.path);
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<base::SafeWriteStep> steps_;
    base::SafeWriteObserver* previous_;
};

} // namespace kivo::test
