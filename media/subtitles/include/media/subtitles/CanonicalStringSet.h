#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace media {

// A set of strings in which canonically equivalent strings (equal NFC forms) are one member.
// A member keeps the spelling it was first inserted with.
class CanonicalStringSet {
public:
    CanonicalStringSet() = default;
    CanonicalStringSet(std::initializer_list<std::string> values);

    // True when the value was not yet a member.
    bool insert(std::string value);
    bool contains(std::string_view value) const;

    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }

    // The members in canonical order, each in its stored spelling.
    std::vector<std::string> members() const;

    friend bool operator==(const CanonicalStringSet& a, const CanonicalStringSet& b);

private:
    std::unordered_map<std::string, std::string> members_; // canonical key -> stored spelling
};

} // namespace media
