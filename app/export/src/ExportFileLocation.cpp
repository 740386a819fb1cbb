/*
 * Turns stored export names into paths inside the project folder, and reads or deletes files
 * through those paths. One function decides whether a name is acceptable, first from its text and
 * then from the resolved paths; the lookup and the stale-file cleanup both go through it before
 * they touch the named file. The quiet removal at the end takes a ready path and checks nothing,
 * so its caller must choose that path.
 */
#include "app/export/ExportFileLocation.h"

#include "base/Uuid.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace kivo::exports {

namespace fs = std::filesystem;

namespace {

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "" and "b", a
// trailing slash gives a last "", and an empty name gives one "".
std::vector<std::string_view> pieces(std::string_view name) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const auto slash = name.find('/', start);
        result.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return result;
        start = slash + 1;
    }
}

std::string lowerExtension(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".srt" gives nothing, while "clip.MP4"
    // gives "mp4".
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string extension(fileName.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    // The weak form accepts a path whose last parts do not exist yet, so an export can be located
    // before it is written; links in the existing part are still followed.
    auto result = fs::weakly_canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

} // namespace

std::optional<fs::path> exportFileURL(std::string_view name, const library::LocalProject& project,
                                      const fs::path& projectFolder) {
    if (name == project.videoFilename || name.find('\\') != std::string_view::npos)
        return std::nullopt;
    const auto parts = pieces(name);
    for (const auto part : parts) {
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
    }
    if (parts.size() == 3) {
        if (parts[0] != "Exports" || !base::Uuid::parse(parts[1]))
            return std::nullopt;
    } else if (parts.size() != 1) {
        return std::nullopt;
    }
    const std::string extension = lowerExtension(parts.back());
    if (extension != "mp4" && extension != "srt" && extension != "vtt")
        return std::nullopt;

    const fs::path candidate = projectFolder / fs::path(std::string(name));
    const auto resolvedCandidate = resolved(candidate);
    const auto resolvedVideo = resolved(projectFolder / project.videoFilename);
    const auto resolvedFolder = resolved(projectFolder);
    if (!resolvedCandidate || !resolvedVideo || !resolvedFolder)
        return std::nullopt;
    // The closing slash matters: without it, folder "/p/a" would also accept "/p/ab/x.srt".
    const std::string folderPrefix = resolvedFolder->string() + "/";
    if (!resolvedCandidate->string().starts_with(folderPrefix))
        return std::nullopt;
    // On a file system that ignores case, "Movie.mp4" and "movie.MP4" are the same file, so a name
    // differing from the video only in case is refused too.
    if (equalIgnoringCase(resolvedCandidate->string(), resolvedVideo->string()))
        return std::nullopt;
    // This looks at the unresolved path, because a link to another file inside the folder passes
    // the prefix test above. A file that does not exist yet makes lstat fail and is accepted.
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return std::nullopt;
    return candidate;
}

bool isNonEmptyRegularFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

std::optional<fs::path> existingExportFile(std::string_view name, const library::LocalProject& project,
                                           const fs::path& projectFolder) {
    auto location = exportFileURL(name, project, projectFolder);
    if (!location || !isNonEmptyRegularFile(*location))
        return std::nullopt;
    return location;
}

std::set<std::string> removeStaleExportFiles(const std::set<std::string>& remove, const std::set<std::string>& keep,
                                             const library::LocalProject& project, const fs::path& projectFolder) {
    std::set<std::string> settled;
    for (const auto& name : remove) {
        if (keep.contains(name)) {
            settled.insert(name);
            continue;
        }
        const auto location = exportFileURL(name, project, projectFolder);
        if (!location) {
            settled.insert(name);
            continue;
        }
        std::error_code error;
        const auto status = fs::symlink_status(*location, error);
        if (!error && fs::exists(status)) {
            fs::remove_all(*location, error); // a link itself, never what it points at
            // Leaving the name out of the result lets the caller try again later.
            if (error)
                continue;
        }
        // A name directly in the project folder skips this, since its parent is the project folder
        // itself. It also runs when the file was already gone, which clears an empty folder left
        // earlier.
        if (name.starts_with("Exports/")) {
            // rmdir removes only an empty folder, and never follows a link.
            ::rmdir(location->parent_path().c_str());
        }
        settled.insert(name);
    }
    return settled;
}

void removeItemQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

} // namespace kivo::exports
