#pragma once

#include "diagnostics/StaticText.h"

#include <base/Uuid.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace diagnostics {

// The typed value of one event field. Only numbers, flags, program-defined labels and identifiers exist,
// so a log line cannot carry free text. The logger alone turns a value into text.
class DiagnosticValue {
public:
    enum class Kind { number, flag, label, id };

    static DiagnosticValue number(std::int64_t value) noexcept { return DiagnosticValue(Storage(std::in_place_index<0>, value)); }
    static DiagnosticValue flag(bool value) noexcept { return DiagnosticValue(Storage(std::in_place_index<1>, value)); }
    static DiagnosticValue label(StaticText value) noexcept { return DiagnosticValue(Storage(std::in_place_index<2>, value)); }
    static DiagnosticValue id(const base::Uuid& value) noexcept { return DiagnosticValue(Storage(std::in_place_index<3>, value)); }

    // Conversions for call sites: integers become numbers, bool a flag, a string literal a label, a UUID an id.
    // Templates keep a literal from decaying to a pointer and then to bool.
    template <typename B>
        requires std::same_as<B, bool>
    DiagnosticValue(B value) noexcept : storage_(std::in_place_index<1>, value) {}

    template <typename I>
        requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
                 (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
    DiagnosticValue(I value) noexcept : storage_(std::in_place_index<0>, static_cast<std::int64_t>(value)) {}

    template <std::size_t N>
    consteval DiagnosticValue(const char (&literal)[N]) noexcept : storage_(std::in_place_index<2>, StaticText(literal)) {}

    DiagnosticValue(StaticText value) noexcept : storage_(std::in_place_index<2>, value) {}
    DiagnosticValue(const base::Uuid& value) noexcept : storage_(std::in_place_index<3>, value) {}

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    std::int64_t asNumber() const { return std::get<0>(storage_); }
    bool asFlag() const { return std::get<1>(storage_); }
    StaticText asLabel() const { return std::get<2>(storage_); }
    const base::Uuid& asId() const { return std::get<3>(storage_); }

    friend bool operator==(const DiagnosticValue& a, const DiagnosticValue& b) noexcept {
        return a.storage_ == b.storage_;
    }

private:
    using Storage = std::variant<std::int64_t, bool, StaticText, base::Uuid>;
    explicit DiagnosticValue(Storage storage) noexcept : storage_(storage) {}

    Storage storage_;
};

// One event field. Keys are run-time text, in practice a short lower-case word.
struct DiagnosticField {
    DiagnosticField(std::string_view key, DiagnosticValue value) : key(key), value(value) {}

    std::string key;
    DiagnosticValue value;
};

// The fields of one event: a map from key to value. Setting a key that is already present replaces its
// value. The first few fields live inline, so building a typical event allocates nothing.
class DiagnosticFields {
public:
    static constexpr std::size_t inlineCapacity = 8;

    DiagnosticFields() noexcept = default;
    DiagnosticFields(std::initializer_list<DiagnosticField> fields) {
        for (const DiagnosticField& field : fields)
            set(field.key, field.value);
    }
    DiagnosticFields(const DiagnosticFields& other) { copyFrom(other); }
    DiagnosticFields(DiagnosticFields&& other) noexcept { moveFrom(std::move(other)); }
    DiagnosticFields& operator=(const DiagnosticFields& other) {
        if (this != &other) {
            clear();
            copyFrom(other);
        }
        return *this;
    }
    DiagnosticFields& operator=(DiagnosticFields&& other) noexcept {
        if (this != &other) {
            clear();
            moveFrom(std::move(other));
        }
        return *this;
    }
    ~DiagnosticFields() { clear(); }

    void set(std::string_view key, DiagnosticValue value) {
        for (DiagnosticField& field : *this) {
            if (field.key == key) {
                field.value = value;
                return;
            }
        }
        append(key, value);
    }

    // Appends without looking for an equal key; the caller knows the key is new.
    void append(std::string_view key, DiagnosticValue value) {
        if (!overflow_.empty() || size_ == inlineCapacity) {
            spill();
            overflow_.emplace_back(key, value);
        } else {
            ::new (inlineSlot(size_)) DiagnosticField(key, value);
        }
        ++size_;
    }

    const DiagnosticValue* find(std::string_view key) const noexcept {
        for (const DiagnosticField& field : *this)
            if (field.key == key)
                return &field.value;
        return nullptr;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    DiagnosticField* begin() noexcept { return data(); }
    DiagnosticField* end() noexcept { return data() + size_; }
    const DiagnosticField* begin() const noexcept { return data(); }
    const DiagnosticField* end() const noexcept { return data() + size_; }

    void clear() noexcept {
        if (overflow_.empty()) {
            for (std::size_t i = 0; i < size_; ++i)
                std::launder(inlineSlot(i))->~DiagnosticField();
        }
        overflow_.clear();
        size_ = 0;
    }

private:
    DiagnosticField* inlineSlot(std::size_t index) noexcept {
        return reinterpret_cast<DiagnosticField*>(inline_) + index;
    }
    const DiagnosticField* inlineSlot(std::size_t index) const noexcept {
        return reinterpret_cast<const DiagnosticField*>(inline_) + index;
    }
    DiagnosticField* data() noexcept { return overflow_.empty() ? std::launder(inlineSlot(0)) : overflow_.data(); }
    const DiagnosticField* data() const noexcept {
        return overflow_.empty() ? std::launder(inlineSlot(0)) : overflow_.data();
    }

    // Moves the inline fields to the heap once the inline room is used up.
    void spill() {
        if (!overflow_.empty())
            return;
        overflow_.reserve(inlineCapacity * 2 + 4);
        for (std::size_t i = 0; i < size_; ++i) {
            DiagnosticField* field = std::launder(inlineSlot(i));
            overflow_.push_back(std::move(*field));
            field->~DiagnosticField();
        }
    }

    void copyFrom(const DiagnosticFields& other) {
        for (const DiagnosticField& field : other)
            append(field.key, field.value);
    }

    void moveFrom(DiagnosticFields&& other) noexcept {
        if (!other.overflow_.empty()) {
            overflow_ = std::move(other.overflow_);
            size_ = other.size_;
        } else {
            for (std::size_t i = 0; i < other.size_; ++i) {
                DiagnosticField* field = std::launder(other.inlineSlot(i));
                ::new (inlineSlot(i)) DiagnosticField(std::move(*field));
                field->~DiagnosticField();
            }
            size_ = other.size_;
        }
        other.overflow_.clear();
        other.size_ = 0;
    }

    std::size_t size_ = 0;
    alignas(DiagnosticField) unsigned char inline_[inlineCapacity * sizeof(DiagnosticField)];
    std::vector<DiagnosticField> overflow_;
};

} // namespace diagnostics
