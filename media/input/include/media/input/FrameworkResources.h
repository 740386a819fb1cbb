#pragma once

#include "base/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace media {

// A resource of the framework that is not installed; a broken installation, reported instead of aborting.
class FrameworkResourceError : public base::Error {
public:
    enum class Case { missingResource };

    explicit FrameworkResourceError(std::string resource);

    Case kind() const noexcept { return Case::missingResource; }
    const std::string& resource() const noexcept { return resource_; }

private:
    std::string resource_;
};

// The framework's resource bundle: a folder named "LumoraFFmpegKit_LumoraFFmpegKit.bundle".
namespace FrameworkResources {

inline constexpr const char* bundleName = "LumoraFFmpegKit_LumoraFFmpegKit.bundle";
// Names a folder holding the bundle; looked at first, so tests and relocated installs can point elsewhere.
inline constexpr const char* overrideVariable = "KIVO_MEDIA_RESOURCES";

// The bundle folders tried, in order: the override variable's folder; the install's data folder
// (<prefix>/share/kivo beside the library's lib folder); the library's own folder; the executable's folder
// and its data folder.
std::vector<std::filesystem::path> candidateFolders();

// Looked up once per process, on first use, thread-safe; none when no candidate holds the bundle.
const std::optional<std::filesystem::path>& bundlePath();

// A file inside the bundle, e.g. "Fonts/NotoSansCJKsc-Regular.otf"; throws FrameworkResourceError
// (missingResource) when the bundle or the file is absent.
std::filesystem::path resource(const std::string& relativePath);

} // namespace FrameworkResources

} // namespace media
