#pragma once

// Change-only feeds of service state for views. A service keeps one value in a ViewState, or many values by
// key in a KeyedViewState; a view observes one ViewState (directly through its signals, or through a
// StateReader) and redraws only when that value really changes. Main thread only: reads, writes and
// notifications happen synchronously, in call order.

#include "app/async/KeyHash.h"

#include <QObject>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::async {

// The signals of every ViewState, whatever its value type.
class ViewStateSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // A different value is about to be stored; value() still gives the old one.
    void willChange();
    // The new value has been stored.
    void changed();
};

// One published value. Writing a value equal to the current one does nothing at all.
template <std::equality_comparable Value>
class ViewState final : public ViewStateSignals {
public:
    // Nothing is published at creation.
    explicit ViewState(Value initial) : value_(std::move(initial)) {}

    static std::shared_ptr<ViewState> create(Value initial) { return std::make_shared<ViewState>(std::move(initial)); }

    const Value& value() const noexcept { return value_; }

    void setValue(Value value) {
        if (value == value_)
            return;
        emit willChange();
        value_ = std::move(value);
        emit changed();
    }

private:
    Value value_;
};

// A weak reference to a ViewState: reads as absent once nobody else holds the state.
template <std::equality_comparable Value>
class WeakViewState {
public:
    explicit WeakViewState(const std::shared_ptr<ViewState<Value>>& state) : state_(state) {}

    std::shared_ptr<ViewState<Value>> value() const { return state_.lock(); }

private:
    std::weak_ptr<ViewState<Value>> state_;
};

// Values by key with a fallback, observed per key through ViewState objects that it holds only weakly:
// whoever displays a key holds that key's state, and when the last holder lets go the key is no longer
// observed. Not observable itself.
template <typename Key, std::equality_comparable Value, typename Hash = KeyHash<Key>>
class KeyedViewState {
public:
    using Values = std::unordered_map<Key, Value, Hash>;
    using Observers = std::unordered_map<Key, WeakViewState<Value>, Hash>;
    using StatePtr = std::shared_ptr<ViewState<Value>>;

    explicit KeyedViewState(Value fallback) : fallback_(std::move(fallback)) {}

    KeyedViewState(const KeyedViewState&) = delete;
    KeyedViewState& operator=(const KeyedViewState&) = delete;

    // The key's observer: the same object for every caller while someone holds it, else a new one that
    // starts from the stored value (or the fallback). Hold the result for as long as the key is observed.
    StatePtr state(const Key& key) {
        if (auto entry = observers_.find(key); entry != observers_.end()) {
            if (auto live = entry->second.value())
                return live;
        }
        // A miss: drop every entry whose object has gone (the key's own dead entry too).
        std::erase_if(observers_, [](const auto& entry) { return !entry.second.value(); });
        auto state = ViewState<Value>::create(storedOrFallback(values_, key));
        observers_.insert_or_assign(key, WeakViewState<Value>(state));
        return state;
    }

    // Stores the key's value, or removes it when absent, and shows it (or the fallback) on the key's live
    // observer. A dead observer entry is left as it is.
    void set(std::optional<Value> value, const Key& key) {
        if (value)
            values_.insert_or_assign(key, *value);
        else
            values_.erase(key);
        auto entry = observers_.find(key);
        if (entry == observers_.end())
            return;
        if (auto live = entry->second.value())
            live->setValue(value ? std::move(*value) : fallback_);
    }

    // Replaces every stored value and shows the new value (or the fallback) on every live observer. Dead
    // observer entries are skipped and kept.
    void replaceAll(Values values) {
        values_ = std::move(values);
        // Collected first: an observer's handler may call back into this object.
        std::vector<std::pair<Key, StatePtr>> live;
        for (const auto& [key, weak] : observers_) {
            if (auto state = weak.value())
                live.emplace_back(key, std::move(state));
        }
        for (auto& [key, state] : live)
            state->setValue(storedOrFallback(values_, key));
    }

    const Values& values() const noexcept { return values_; }
    const Observers& observers() const noexcept { return observers_; }
    const Value& fallback() const noexcept { return fallback_; }

private:
    Value storedOrFallback(const Values& values, const Key& key) const {
        auto stored = values.find(key);
        return stored == values.end() ? fallback_ : stored->second;
    }

    Values values_;
    Observers observers_;
    Value fallback_;
};

// Renders one ViewState: `content` runs with the current value at once and again after every change the
// state publishes (so never for a write of an equal value). Holds the state for as long as it lives.
template <std::equality_comparable Value>
class StateReader {
public:
    StateReader(std::shared_ptr<ViewState<Value>> state, std::function<void(const Value&)> content)
        : state_(std::move(state)), content_(std::move(content)) {
        connection_ = QObject::connect(state_.get(), &ViewStateSignals::changed, [this] { draw(); });
        draw();
    }

    ~StateReader() { QObject::disconnect(connection_); }

    StateReader(const StateReader&) = delete;
    StateReader& operator=(const StateReader&) = delete;

    const std::shared_ptr<ViewState<Value>>& state() const noexcept { return state_; }

private:
    void draw() { content_(state_->value()); }

    std::shared_ptr<ViewState<Value>> state_;
    std::function<void(const Value&)> content_;
    QMetaObject::Connection connection_;
};

} // namespace kivo::async
