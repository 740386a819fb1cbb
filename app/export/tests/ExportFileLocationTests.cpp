/*
 * Checks how a stored export name is turned into a path inside a project folder, and how files
 * under such names are found and deleted. Each test gets a fresh temporary folder holding a
 * project with a source video. The tests go from the shape of the name, through symbolic links and
 * what is on disk, to clean-up, which must leave the source video, kept files and anything outside
 * the project alone.
 */
#include "app/export/ExportFileLocation.h"

#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace kivo::exports {
namespace {

namespace fs = std::filesystem;

const std::string exportID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Creates missing parent folders, so tests can name nested files directly. An empty content string
// still creates the file, with size zero.
void write(const fs::path& path, const std::string& content = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// The member order matters: folder is initialised from temp, so temp must be declared first.
struct ExportFileLocation : ::testing::Test {
    kivo::test::TempDir temp{"export-location"};
    fs::path folder = temp.path() / "project";
    library::LocalProject project;

    void SetUp() override {
        fs::create_directories(folder);
        project.videoFilename = "original.mp4";
        write(folder / "original.mp4");
    }

    std::optional<fs::path> locate(const std::string& name, const fs::path& in) { return exportFileURL(name, project, in); }
};

TEST_F(ExportFileLocation, NameShapes) {
    const std::string three = "Exports/" + exportID + "/";
    // Accepted names have one piece, or three: "Exports", a UUID in either letter case, and a file
    // name. Apart from original.mp4 none of these files exists, so acceptance does not depend on
    // the file being there.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {three + "Video.mp4", true},
        {"Exports/" + std::string("0f8fad5b-d9cb-469f-a165-70867728950e") + "/a.vtt", true},
        {"Video.SRT", true},
        {"Día 1_ clip_2_.srt", true},
        {"Video", false},
        {three + "Video.mov", false},
        {"exports/" + exportID + "/Video.mp4", false},
        {"Exports/abc/Video.mp4", false},
        {three + "sub/Video.mp4", false},
        {"Exports/" + exportID, false},
        {"/Video.srt", false},
        {"Exports//" + exportID + "/Video.srt", false},
        {three + "Video.srt/", false},
        {"./Video.srt", false},
        {"Exports/" + exportID + "/../Video.srt", false},
        {"../Video.srt", false},
        {"..", false},
        {"a\\b.srt", false},
        {"original.mp4", false}, // the source video itself
        {"ORIGINAL.MP4", false}, // differs only in letter case
        {".srt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto location = locate(c.name, folder);
        EXPECT_EQ(location.has_value(), c.accepted) << c.name;
        // Dereferencing needs a value; a wrong refusal has already been reported by the check
        // above.
        if (location && c.accepted) {
            EXPECT_EQ(*location, folder / c.name) << "the plain join, not the resolved path";
        }
    }
}

TEST_F(ExportFileLocation, SymbolicLinks) {
    const std::string name = "Exports/" + exportID + "/Video.mp4";

    // A linked project root is resolved on both sides and still accepted.
    const fs::path linkedRoot = temp.path() / "linked-project";
    fs::create_directory_symlink(folder, linkedRoot);
    // The result keeps the linked root as the caller gave it, although the check itself resolves
    // links.
    EXPECT_EQ(locate(name, linkedRoot), linkedRoot / name);

    // A link as the candidate itself is refused, even pointing inside.
    write(folder / "inside.srt");
    fs::create_symlink(folder / "inside.srt", folder / "link.srt");
    EXPECT_FALSE(locate("link.srt", folder));
    // A link to the source video under another name is refused.
    fs::create_symlink(folder / "original.mp4", folder / "video-link.mp4");
    EXPECT_FALSE(locate("video-link.mp4", folder));

    // "Exports" linked outside the project refuses every three-piece name.
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    // This has to come after the linked-root check, which uses the same name and expects it to be
    // accepted. Creating the link would also throw if Exports already existed.
    fs::create_directory_symlink(outside, folder / "Exports");
    EXPECT_FALSE(locate(name, folder));
    EXPECT_TRUE(locate("Video.srt", folder)) << "one-piece names are unaffected";
}

// One byte is enough to count as non-empty. The link points at full.srt, which passes under its
// own name, and original.mp4 is a regular file with content but is still refused as the source
// video.
TEST_F(ExportFileLocation, ExistingFileNeedsARegularNonEmptyFile) {
    write(folder / "full.srt", "1");
    write(folder / "empty.srt", "");
    fs::create_directories(folder / "dir.srt");
    fs::create_symlink(folder / "full.srt", folder / "link.srt");
    EXPECT_TRUE(existingExportFile("full.srt", project, folder));
    for (const char* name : {"empty.srt", "dir.srt", "link.srt", "missing.srt", "original.mp4"})
        EXPECT_FALSE(existingExportFile(name, project, folder)) << name;
}

TEST_F(ExportFileLocation, StaleFileCleanUp) {
    const std::string idA = "Exports/" + exportID + "/a.mp4";
    const std::string otherID = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
    const std::string shared1 = "Exports/" + otherID + "/one.srt";
    const std::string shared2 = "Exports/" + otherID + "/two.srt";
    write(folder / idA);
    write(folder / shared1);
    write(folder / shared2);
    write(folder / "kept.srt");
    // A second kind of entry in the shared folder: after the first clean-up it holds two.srt and
    // this file.
    write(folder / "Exports" / otherID / ".hidden");

    // A linked export folder pointing outside: refused, and nothing outside is touched.
    const std::string linkedID = "2C4E28BA-2FA1-41D2-883F-0016D3CCA427";
    const fs::path outside = temp.path() / "outside";
    write(outside / "victim.srt");
    // The Exports folder must exist by now, which the writes above ensure, because creating a link
    // does not create its parent.
    fs::create_directory_symlink(outside, folder / "Exports" / linkedID);
    const std::string linked = "Exports/" + linkedID + "/victim.srt";

    // One name for each outcome: two files to delete, a kept file, a missing file, a path leading
    // out of the project, a file behind a linked folder, and the source video.
    const std::set<std::string> remove{idA, shared1, "kept.srt", "missing.srt", "../escape.srt", linked, "original.mp4"};
    const auto settled = removeStaleExportFiles(remove, {"kept.srt", "original.mp4"}, project, folder);

    // Settled means that a name needs no further attempt, not that a file was deleted: refused,
    // missing and kept names are reported as well.
    EXPECT_EQ(settled, remove);
    EXPECT_FALSE(fs::exists(folder / idA));
    EXPECT_FALSE(fs::exists(folder / "Exports" / exportID)) << "an emptied export folder goes";
    EXPECT_FALSE(fs::exists(folder / shared1));
    EXPECT_TRUE(fs::exists(folder / shared2));
    EXPECT_TRUE(fs::exists(folder / "Exports" / otherID)) << "a folder with entries, hidden ones too, stays";
    EXPECT_TRUE(fs::exists(folder / "kept.srt"));
    EXPECT_TRUE(fs::exists(folder / "original.mp4"));
    EXPECT_TRUE(fs::exists(outside / "victim.srt"));
    // The link itself survives, not just the file behind it.
    EXPECT_TRUE(fs::is_symlink(folder / "Exports" / linkedID));

    // The hidden entry gone, the last file's removal takes the folder with it.
    fs::remove(folder / "Exports" / otherID / ".hidden");
    // With .hidden gone, two.srt is the folder's last entry, so deleting it leaves the folder
    // empty.
    EXPECT_EQ(removeStaleExportFiles({shared2}, {}, project, folder), std::set<std::string>{shared2});
    EXPECT_FALSE(fs::exists(folder / "Exports" / otherID));
}

} // namespace
} // namespace kivo::exports
