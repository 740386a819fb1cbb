#pragma once

// What the media library's source files share: the account-changed failure, the sentence a failure shows,
// the project folders' names and the confinement of a path to its folder.

#include "app/api/KivoFailure.h"
#include "app/api/UserMessage.h"
#include "base/Uuid.h"

#include <QString>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace kivo::library {

inline api::KivoFailure accountChanged() { return api::KivoFailure("account_changed", 0); }

// The sentence the library shows for a failure: a known failure's own, else the storage failure's. Never a
// system's message, a path or an error code.
inline QString storageMessage(const std::exception& error) {
    return api::knownMessage(error).value_or(api::KivoFailure("storage_failed", 0).userMessage());
}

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

// isConfined(parent / name, relativePath), with `resolvedParent` the result of resolved(parent) (empty when
// that failed). Across a scan the owner's folder is resolved once: a project folder that is a real folder
// and a media name that is a plain name of no symbolic link resolve to themselves below it, which two lstat
// calls tell. Every other case takes isConfined() itself.
inline bool isConfinedBelow(const std::filesystem::path& parent, const std::string& resolvedParent,
                            const std::string& name, const std::string& relativePath) {
    const auto plain = [](const std::string& part) {
        return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos;
    };
    const auto slow = [&] { return isConfined(parent / name, relativePath); };
    if (resolvedParent.empty() || !plain(name) || !plain(relativePath))
        return slow();
    std::string folder = resolvedParent;
    if (folder.back() != '/')
        folder += '/';
    folder += name;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return slow();
    const std::string inside = folder + '/' + relativePath;
    if (::lstat(inside.c_str(), &info) == 0 ? S_ISLNK(info.st_mode) : errno != ENOENT)
        return slow();
    return true;
}

inline std::string upperID(const base::Uuid& id) { return id.toString(); }

} // namespace kivo::library
