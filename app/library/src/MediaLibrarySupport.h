#pragma once

// What the media library's source files share: the account-changed failure, the project folders' names and
// the confinement of a path to its folder.

#include "app/api/KivoFailure.h"
#include "base/Uuid.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace kivo::library {

inline api::KivoFailure accountChanged() { return api::KivoFailure("account_changed", 0); }

// `path` with its symbolic links resolved and standardized; empty when it cannot be resolved.
inline std::string resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? std::string() : canonical.lexically_normal().string();
}

// Whether `relativePath` inside `folder`, with symbolic links resolved, stays inside that folder.
inline bool isConfined(const std::filesystem::path& folder, const std::string& relativePath) {
    std::string prefix = resolved(folder);
    if (prefix.empty())
        return false;
    if (prefix.back() != '/')
        prefix += '/';
    const std::string inside = resolved(std::filesystem::path(prefix + relativePath));
    return !inside.empty() && inside.size() > prefix.size() && inside.compare(0, prefix.size(), prefix) == 0;
}

inline std::string upperID(const base::Uuid& id) { return id.toString(); }

} // namespace kivo::library
