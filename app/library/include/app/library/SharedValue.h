#pragma once

// An optional value that copies of its holder share rather than copy, so a record carrying a large
// subtitle document is copied, published to subscribers and handed to worker threads in constant time.
// The shared value is never changed in place: mutate() copies it first while another holder still has it.
// Reads it like a std::optional; compares by value.

#include <memory>
#include <optional>
#include <utility>

namespace kivo::library {

template <class T>
class SharedValue {
public:
    SharedValue() = default;
    SharedValue(std::nullopt_t) noexcept {}
    SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}
    SharedValue(std::optional<T> value) {
        if (value)
            value_ = std::make_shared<T>(std::move(*value));
    }

    // Holds `value` itself rather than a copy (nothing when it is null). Whoever made it changes it only
    // once no other holder is left, as mutate() does.
    static SharedValue of(std::shared_ptr<T> value) noexcept {
        SharedValue made;
        made.value_ = std::move(value);
        return made;
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    const T& value() const {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }

    // The value itself, for holders that keep it beyond this one (null when absent).
    std::shared_ptr<const T> shared() const noexcept { return value_; }

    // The value to change, no longer shared with any other holder. Throws std::bad_optional_access
    // when absent.
    T& mutate() {
        if (!value_)
            throw std::bad_optional_access();
        if (value_.use_count() != 1)
            value_ = std::make_shared<T>(*value_);
        return *value_;
    }

    void reset() noexcept { value_.reset(); }

    friend bool operator==(const SharedValue& a, const SharedValue& b) {
        if (a.value_ == b.value_)
            return true;
        return a.value_ && b.value_ && *a.value_ == *b.value_;
    }

private:
    // Held mutable only so mutate() can change a value no other holder has; every other access is const.
    std::shared_ptr<T> value_;
};

} // namespace kivo::library
