#pragma once

#include "app/platform/CaptureBackend.h"

#include <mutex>
#include <optional>
#include <vector>

namespace kivo::platform {

// A capture backend for tests: records what is asked of it and lets the test push fragments and failures
// as the sound server's thread would.
class FakeCaptureBackend : public CaptureBackend {
public:
    struct Record {
        int opened = 0;
        int started = 0;
        int closed = 0;
    };

    // When set, the next open() throws it.
    std::optional<std::exception_ptr> openError;

    std::unique_ptr<CaptureStream> open(CaptureCallbacks callbacks) override {
        std::lock_guard lock(mutex_);
        if (openError) {
            auto error = *openError;
            openError.reset();
            std::rethrow_exception(error);
        }
        ++record_.opened;
        current_ = std::make_shared<Callbacks>(Callbacks{std::move(callbacks), false, false});
        return std::make_unique<Stream>(this, current_);
    }

    Record record() {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // Delivers a fragment from the newest stream when it runs; false when it does not.
    bool push(const CaptureFormat& format, const void* data, std::size_t bytes) {
        auto current = latest();
        if (!current || !current->started || current->closed)
            return false;
        current->callbacks.onFragment(format, data, bytes);
        return true;
    }

    bool failStream(std::exception_ptr error) {
        auto current = latest();
        if (!current || current->closed)
            return false;
        current->callbacks.onFailure(std::move(error));
        return true;
    }

private:
    struct Callbacks {
        CaptureCallbacks callbacks;
        bool started;
        bool closed;
    };

    struct Stream : CaptureStream {
        Stream(FakeCaptureBackend* owner, std::shared_ptr<Callbacks> state) : owner(owner), state(std::move(state)) {}
        ~Stream() override { close(); }
        void start() override {
            std::lock_guard lock(owner->mutex_);
            ++owner->record_.started;
            state->started = true;
        }
        void close() noexcept override {
            std::lock_guard lock(owner->mutex_);
            if (state->closed)
                return;
            state->closed = true;
            ++owner->record_.closed;
        }
        FakeCaptureBackend* owner;
        std::shared_ptr<Callbacks> state;
    };

    std::shared_ptr<Callbacks> latest() {
        std::lock_guard lock(mutex_);
        return current_;
    }

    std::mutex mutex_;
    Record record_;
    std::shared_ptr<Callbacks> current_;
};

} // namespace kivo::platform
