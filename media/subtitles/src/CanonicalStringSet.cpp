/*
 * Implements a string set in which canonically equivalent spellings count as one member. Values
 * are stored under the key from text::canonicalKey, and insertion, lookup and equality look at
 * that key alone. The stored value keeps the spelling it was inserted with.
 */
#include "media/subtitles/CanonicalStringSet.h"

#include "Text.h"

#include <algorithm>

namespace media {

CanonicalStringSet::CanonicalStringSet(std::initializer_list<std::string> values) {
    for (const auto& value : values)
        insert(value);
}

bool CanonicalStringSet::insert(std::string value) {
    std::string key = text::canonicalKey(value);
    // An equivalent value already present stays as it was: try_emplace then changes nothing and
    // the result is false, so the first spelling wins.
    return members_.try_emplace(std::move(key), std::move(value)).second;
}

bool CanonicalStringSet::contains(std::string_view value) const {
    return members_.find(text::canonicalKey(value)) != members_.end();
}

std::vector<std::string> CanonicalStringSet::members() const {
    std::vector<std::pair<std::string_view, std::string_view>> byKey;
    byKey.reserve(members_.size());
    for (const auto& [key, value] : members_)
        byKey.emplace_back(key, value);
    // Keys are NFC, so byte order is scalar-value order.
    std::sort(byKey.begin(), byKey.end());
    std::vector<std::string> out;
    out.reserve(byKey.size());
    for (const auto& entry : byKey)
        out.emplace_back(entry.second);
    return out;
}

bool operator==(const CanonicalStringSet& a, const CanonicalStringSet& b) {
    if (a.members_.size() != b.members_.size())
        return false;
    // Keys are unique, so with equal sizes a one-way inclusion check proves equality.
    for (const auto& entry : a.members_) {
        if (!b.members_.contains(entry.first))
            return false;
    }
    return true;
}

} // namespace media
