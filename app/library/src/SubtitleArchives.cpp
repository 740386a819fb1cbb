/*
 * Saves a project's current subtitles as a JSON file in its folder and then notes the filename in
 * the project record. The file is written before the record is touched, so a failed write leaves
 * the record as it was.
 */
#include "app/library/SubtitleArchives.h"

#include "app/library/LibraryOrderings.h"
#include "app/library/MediaLibrary.h"

#include "app/api/KivoFailure.h"
#include "app/async/Guards.h"
#include "app/async/Hops.h"
#include "base/SafeFile.h"

namespace kivo::library {

namespace fs = std::filesystem;

// Accepts only the prefix, a UUID and the suffix. The prefix contains no dot, so it cannot overlap
// ".json" and the length subtraction below cannot wrap around.
std::optional<fs::path> subtitleArchiveFile(const fs::path& projectFolder, const std::string& name) {
    static constexpr std::string_view prefix = "subtitle-project-";
    static constexpr std::string_view suffix = ".json";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto id = base::Uuid::parse(middle);
    // Writing the id back out rejects other spellings the parser may accept, so one id has exactly
    // one filename.
    if (!id || id->toString() != middle)
        return std::nullopt;
    return projectFolder / name;
}

QCoro::Task<void> archiveSubtitles(MediaLibrary& library, base::Uuid projectID) {
    // 1.
    co_await async::guarded(&library, library.refreshFromEditor(projectID));
    // 2.
    const LocalProject* found = library.project(projectID);
    if (!found)
        throw api::KivoFailure("account_changed", 0);
    // A copy, because the library's entry may change or go away during the awaits below.
    const LocalProject captured = *found;
    // 3.
    const fs::path folder = library.projectDirectory(captured);
    const std::string filename = subtitleArchiveFilename(base::Uuid::random());
    // 4. Encoded and written on a worker; never replaces a file.
    auto write = [document = captured.resolvedSubtitleDocument(), path = folder / filename] {
        base::writeFileAtomically(path, document.toJson().dump(), false, 0600);
    };
    co_await async::guarded(&library, async::onPool(std::move(write)));
    // 5.
    std::function<void(LocalProject&)> record = ArchiveMutation{filename, captured};
    co_await async::guarded(&library, library.update(projectID, std::move(record)));
}

} // namespace kivo::library
