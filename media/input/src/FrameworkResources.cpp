/*
 * Finds the folder that holds the framework's resource bundle and resolves files inside it.
 * Candidate folders come from an environment variable, the place of the loaded library and the
 * place of the executable, in that order. The first one that contains the bundle wins and is
 * remembered for the whole process.
 */
#include "media/input/FrameworkResources.h"

#include <cstdlib>
#include <dlfcn.h>
#include <system_error>
#include <unistd.h>

namespace media {

FrameworkResourceError::FrameworkResourceError(std::string resource)
    : base::Error("missing_resource", "A resource of the media framework is not installed: " + resource),
      resource_(std::move(resource)) {}

namespace FrameworkResources {

namespace {

// Passes its own address to dladdr, which names the binary this code was loaded from. Resolving
// symlinks then gives the real install folder; failure gives an empty path.
std::filesystem::path libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&libraryFolder), &info) && info.dli_fname && *info.dli_fname) {
        std::error_code error;
        auto path = std::filesystem::canonical(info.dli_fname, error);
        if (!error)
            return path.parent_path();
    }
    return {};
}

std::filesystem::path executableFolder() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path.parent_path();
}

bool holdsBundle(const std::filesystem::path& folder) {
    if (folder.empty())
        return false;
    std::error_code error;
    return std::filesystem::is_directory(folder / bundleName, error);
}

} // namespace

// The order is the search priority. A library in /opt/a/lib adds /opt/a/share/kivo first, then
// /opt/a/lib itself.
std::vector<std::filesystem::path> candidateFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* value = std::getenv(overrideVariable); value && *value)
        folders.emplace_back(value);
    if (const auto library = libraryFolder(); !library.empty()) {
        folders.push_back(library.parent_path() / "share" / "kivo");
        folders.push_back(library);
    }
    if (const auto executable = executableFolder(); !executable.empty()) {
        folders.push_back(executable);
        folders.push_back(executable.parent_path() / "share" / "kivo");
    }
    return folders;
}

const std::optional<std::filesystem::path>& bundlePath() {
    // The search runs once, on first use, and a failed search is remembered as well. Changing the
    // environment variable afterwards has no effect.
    static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
        for (const auto& folder : candidateFolders()) {
            if (holdsBundle(folder))
                return folder / bundleName;
        }
        return std::nullopt;
    }();
    return path;
}

std::filesystem::path resource(const std::string& relativePath) {
    const auto& bundle = bundlePath();
    if (!bundle)
        throw FrameworkResourceError(bundleName);
    auto path = *bundle / relativePath;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw FrameworkResourceError(relativePath);
    return path;
}

} // namespace FrameworkResources

} // namespace media
