#include "editor_core/json/UniqueValue.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

namespace editor_core::json {
namespace {

// Objects with few members are checked by a linear scan; past this many names a hash set takes over,
// so a map with tens of thousands of entries stays linear in time.
constexpr std::size_t linear_names = 16;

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
    bool insert(std::string_view name) {
        if (!within_input(name)) {
            // The name was unescaped into the reader's scratch buffer, which the next string overwrites.
            name = owned_.emplace_back(name);
        }
        Frame& frame = frames_.back();
        if (frame.index) {
            return frame.index->insert(name).second;
        }
        for (std::size_t i = frame.names_start; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return false;
            }
        }
        names_.push_back(name);
        if (names_.size() - frame.names_start > linear_names) {
            frame.index = std::make_unique<std::unordered_set<std::string_view>>(
                names_.begin() + static_cast<std::ptrdiff_t>(frame.names_start), names_.end());
        }
        return true;
    }

private:
    struct Frame {
        std::size_t names_start;
        std::size_t owned_start;
        std::unique_ptr<std::unordered_set<std::string_view>> index;
    };

    bool within_input(std::string_view name) const noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(name.data());
        const auto first = reinterpret_cast<std::uintptr_t>(input_.data());
        return address >= first && address + name.size() <= first + input_.size();
    }

    std::string_view input_;
    std::vector<Frame> frames_;
    std::vector<std::string_view> names_;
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
