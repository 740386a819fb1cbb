#pragma once

#include <QHashFunctions>

#include <cstddef>
#include <functional>

namespace kivo::async {

// Hashes a key with std::hash when the key has one, else with Qt's qHash (QUuid, QUrl, ...).
template <typename Key>
struct KeyHash {
    std::size_t operator()(const Key& key) const {
        if constexpr (requires { std::hash<Key>{}(key); })
            return std::hash<Key>{}(key);
        else
            return static_cast<std::size_t>(qHash(key));
    }
};

} // namespace kivo::async
