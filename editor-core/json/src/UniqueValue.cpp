#include "editor_core/json/UniqueValue.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace editor_core::json {
namespace {

// Objects with few members are checked by a linear scan; past this many names a hash set takes over,
// so a map with tens of thousands of entries stays linear in time.
constexpr std::size_t linear_names = 16;

// Up to eight bytes as a little-endian word, built in registers (a short variable-length memcpy into a
// word stalls the load that follows it).
inline std::uint64_t load_word(const char* p, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return word;
}

// A member name: a view into the input or into an owned copy. Two words, so it travels in registers.
struct Name {
    const char* data;
    std::size_t size;

    bool operator==(const Name& other) const noexcept {
        if (size != other.size) {
            return false;
        }
        if (size <= 8) {
            return load_word(data, size) == load_word(other.data, size);
        }
        return std::memcmp(data, other.data, size) == 0;
    }
};

// Mixes every byte of the name (word by word), so crafted names cannot collide on purpose cheaply.
std::uint64_t hash(const Name& name) noexcept {
    std::uint64_t h = (name.size + 1) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < name.size || i == 0; i += 8) {
        h = (h ^ load_word(name.data + i, name.size - i)) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    return h;
}

// An open-addressing set of names for one large object. A slot packs 32 bits of the hash with the index
// of the name, so the table stays small and most probes settle without touching the name itself.
class FlatNameSet {
public:
    explicit FlatNameSet(std::size_t expected) {
        std::size_t capacity = 64;
        while (capacity < expected * 2) {
            capacity *= 2;
        }
        slots_.assign(capacity, 0);
        names_.reserve(expected);
    }

    bool insert(Name name) {
        if ((names_.size() + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::uint64_t h = hash(name);
        const std::uint64_t tag = h >> 32;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                names_.push_back(name);
                slots_[i] = (tag << 32) | names_.size();
                return true;
            }
            if ((slot >> 32) == tag && names_[(slot & 0xFFFFFFFFu) - 1] == name) {
                return false;
            }
        }
    }

private:
    void grow() {
        std::vector<std::uint64_t> bigger(slots_.size() * 2, 0);
        const std::size_t mask = bigger.size() - 1;
        for (std::size_t n = 0; n < names_.size(); ++n) {
            const std::uint64_t h = hash(names_[n]);
            std::size_t i = static_cast<std::size_t>(h) & mask;
            while (bigger[i] != 0) {
                i = (i + 1) & mask;
            }
            bigger[i] = ((h >> 32) << 32) | (n + 1);
        }
        slots_.swap(bigger);
    }

    std::vector<std::uint64_t> slots_;
    std::vector<Name> names_;
};

class NameSets {
public:
    explicit NameSets(std::string_view input) : input_(input) {}

    void open() { frames_.push_back(Frame{names_.size(), owned_.size(), nullptr}); }

    void close() {
        const Frame& frame = frames_.back();
        names_.resize(frame.names_start);
        while (owned_.size() > frame.owned_start) {
            owned_.pop_back();
        }
        frames_.pop_back();
    }

    // False when the innermost open object already holds the name.
    bool insert(std::string_view text) {
        if (!within_input(text)) {
            // The name was unescaped into the reader's scratch buffer, which the next string overwrites.
            text = owned_.emplace_back(text);
        }
        const Name name{text.data(), text.size()};
        Frame& frame = frames_.back();
        if (frame.index) {
            return frame.index->insert(name);
        }
        for (std::size_t i = frame.names_start; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return false;
            }
        }
        names_.push_back(name);
        if (names_.size() - frame.names_start > linear_names) {
            frame.index = std::make_unique<FlatNameSet>(names_.size() - frame.names_start);
            for (std::size_t i = frame.names_start; i < names_.size(); ++i) {
                frame.index->insert(names_[i]);
            }
        }
        return true;
    }

private:
    struct Frame {
        std::size_t names_start;
        std::size_t owned_start;
        std::unique_ptr<FlatNameSet> index;
    };

    bool within_input(std::string_view name) const noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(name.data());
        const auto first = reinterpret_cast<std::uintptr_t>(input_.data());
        return address >= first && address + name.size() <= first + input_.size();
    }

    std::string_view input_;
    std::vector<Frame> frames_;
    std::vector<Name> names_;
    std::deque<std::string> owned_; // deque: growing it never moves the strings the views point into
};

} // namespace

void UniqueValue::read(Reader& reader) {
    NameSets names(reader.input());
    std::vector<char> open; // '[' or '{' per open container; the nesting budget bounds its size
    auto read_name = [&] {
        if (!names.insert(reader.read_string())) {
            reader.fail_here(message::duplicate_json_key);
        }
        reader.take_colon();
    };
    for (;;) {
        switch (reader.peek_nonblank()) {
        case -1:
            reader.fail_at_peek(message::eof_value);
        case '"':
            reader.read_string();
            break;
        case 'n':
            reader.read_literal("null");
            break;
        case 't':
            reader.read_literal("true");
            break;
        case 'f':
            reader.read_literal("false");
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!std::isfinite(reader.read_number().to_double())) {
                reader.fail_here(message::nonfinite_number);
            }
            break;
        case '[': {
            reader.enter_container();
            reader.advance();
            bool first = true;
            if (reader.next_element(first)) {
                open.push_back('[');
                continue;
            }
            reader.advance();
            reader.leave_container();
            break;
        }
        case '{': {
            reader.enter_container();
            reader.advance();
            bool first = true;
            names.open();
            if (reader.next_member(first)) {
                open.push_back('{');
                read_name();
                continue;
            }
            names.close();
            reader.advance();
            reader.leave_container();
            break;
        }
        default:
            reader.fail_at_peek(message::expected_value);
        }
        // The value is complete: continue in the innermost open container, closing those that end.
        for (;;) {
            if (open.empty()) {
                return;
            }
            bool first = false;
            if (open.back() == '[') {
                if (reader.next_element(first)) {
                    break;
                }
            } else {
                if (reader.next_member(first)) {
                    read_name();
                    break;
                }
                names.close();
            }
            reader.advance();
            reader.leave_container();
            open.pop_back();
        }
    }
}

void UniqueValue::from_json(std::string_view bytes) {
    Reader reader(bytes, InputForm::bytes);
    read(reader);
    if (reader.peek_nonblank() != -1) {
        reader.fail_at_peek(message::trailing_characters);
    }
}

} // namespace editor_core::json
