/*
 * Checks how files are put in place: content goes to a temporary file beside the destination, is
 * synced and renamed to the final name, and then the folder is synced. The tests look at this from
 * two sides, through what is left on disk and through the steps a SafeWriteRecorder collects,
 * which unsafeWrites judges. Others cover refused opens, modes, temporary names and the fitting of
 * long names. Recorder, observer and late-failure handler have to be in place before the write
 * under test.
 */
#include "base/SafeFile.h"

#include "kivo/test/SafeWriteRecorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own, named after the process and the test, so tests run side by
// side do not meet.
class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kivo-safefile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, since several tests
        // count the folder's entries.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that it exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    fs::path dir;
};

} // namespace

TEST_F(SafeFileTest, AtomicWriteNeverReplacesWhenAsked) {
    base::writeFileAtomically(dir / "a.txt", "first", false);
    EXPECT_EQ(read(dir / "a.txt"), "first");
    try {
        base::writeFileAtomically(dir / "a.txt", "second", false);
        FAIL() << "expected file_exists";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.code(), "file_exists");
    }
    EXPECT_EQ(read(dir / "a.txt"), "first");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    base::writeFileAtomically(dir / "a.txt", "third", true);
    EXPECT_EQ(read(dir / "a.txt"), "third");
}

TEST_F(SafeFileTest, RenameNoReplaceKeepsTarget) {
    std::ofstream(dir / "from") << "new";
    std::ofstream(dir / "to") << "old";
    EXPECT_THROW(base::renameNoReplace(dir / "from", dir / "to"), base::FileError);
    EXPECT_EQ(read(dir / "to"), "old");
    base::renameNoReplace(dir / "from", dir / "moved");
    EXPECT_EQ(read(dir / "moved"), "new");
}

TEST_F(SafeFileTest, OpensRefuseSymbolicLinksAndNonRegularFiles) {
    std::ofstream(dir / "target") << "x";
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_THROW(base::openReadNoFollow(dir / "link"), base::FileError);
    EXPECT_THROW(base::openAppendNoFollow(dir / "link"), base::FileError);
    // A plain read-only open() of a folder succeeds on Linux, so refusing it takes a check of its
    // own.
    EXPECT_THROW(base::openReadNoFollow(dir), base::FileError);
    EXPECT_TRUE(base::openReadNoFollow(dir / "target"));

    auto fd = base::openAppendNoFollow(dir / "log", 0600);
    base::writeAll(fd.get(), "line\n");
    base::fsyncFile(fd.get());
    EXPECT_EQ(read(dir / "log"), "line\n");
    struct stat info{};
    ASSERT_EQ(::stat((dir / "log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SafeFileTest, CreateDirectoriesUsesPrivateMode) {
    base::createDirectories(dir / "a" / "b", 0700);
    struct stat info{};
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(dir / "file") << "x";
    // An existing entry will do only when it is a folder; a regular file in its place has to raise
    // an error.
    EXPECT_THROW(base::createDirectories(dir / "file"), base::FileError);
    EXPECT_NO_THROW(base::fsyncDirectory(dir / "a"));
}

namespace {

using Kind = base::SafeWriteStep::Kind;

// For a rename, path is the destination and from the source; the other kinds leave from empty.
base::SafeWriteStep step(Kind kind, const fs::path& path, const fs::path& from = {}) { return {kind, path, from}; }

} // namespace

// The checker every write path's test relies on: it must catch a skipped sync, whichever one.
TEST(SafeWriteOrder, CheckerFindsEverySkippedSync) {
    const fs::path tmp = "/d/.a.kivo-tmp", dest = "/d/a";
    struct Case {
        const char* name;
        std::vector<base::SafeWriteStep> steps;
        std::size_t problems;
    };
    // Each rename owes two things: a sync of its source after the last write to it, and a sync of
    // the destination's folder after the rename. Each one missing counts as a problem, so the last
    // case, with neither, expects 2. A sync of another file or folder, or one at the wrong moment,
    // counts as missing.
    const std::vector<Case> cases{
        {"sound", {step(Kind::write, tmp), step(Kind::syncFile, tmp), step(Kind::rename, dest, tmp), step(Kind::syncFolder, "/d")}, 0},
        {"file never synced", {step(Kind::write, tmp), step(Kind::rename, dest, tmp), step(Kind::syncFolder, "/d")}, 1},
        {"written after its sync", {step(Kind::write, tmp), step(Kind::syncFile, tmp), step(Kind::write, tmp), step(Kind::rename, dest, tmp), step(Kind::syncFolder, "/d")}, 1},
        {"another file synced", {step(Kind::write, tmp), step(Kind::syncFile, "/d/.b.kivo-tmp"), step(Kind::rename, dest, tmp), step(Kind::syncFolder, "/d")}, 1},
        {"folder never synced", {step(Kind::write, tmp), step(Kind::syncFile, tmp), step(Kind::rename, dest, tmp)}, 1},
        {"folder synced before the rename only", {step(Kind::syncFile, tmp), step(Kind::syncFolder, "/d"), step(Kind::rename, dest, tmp)}, 1},
        {"another folder synced", {step(Kind::syncFile, tmp), step(Kind::rename, dest, tmp), step(Kind::syncFolder, "/e")}, 1},
        {"nothing synced", {step(Kind::write, tmp), step(Kind::rename, dest, tmp)}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::unsafeWrites(c.steps).size(), c.problems) << c.name;
}

TEST_F(SafeFileTest, EveryWritePathSyncsFileThenRenamesThenSyncsFolder) {
    // Collects steps from here on, so it has to exist before the first write.
    kivo::test::SafeWriteRecorder recorder;
    base::writeFileAtomically(dir / "a.txt", "one", false);
    base::writeFileAtomically(dir / "a.txt", "two", true);
    {
        base::SafeFileWriter writer(dir / "b.bin");
        writer.write("part 1");
        writer.write("part 2");
        writer.commit(false);
    }
    // A file some other writer produced (an encoder writing to a path of its own).
    fs::create_directories(dir / "work");
    // Written with a plain stream, which reports no steps, so publishFile itself has to sync the
    // content before the rename.
    std::ofstream(dir / "work" / "out.mp4") << "media";
    base::publishFile(dir / "work" / "out.mp4", dir / "c.mp4", false);

    const auto steps = recorder.steps();
    EXPECT_TRUE(base::unsafeWrites(steps).empty());
    EXPECT_EQ(recorder.renamed(), (std::vector<fs::path>{dir / "a.txt", dir / "a.txt", dir / "b.bin", dir / "c.mp4"}));
    // The exact order of one write, so that a step done at the wrong moment shows.
    ASSERT_GE(steps.size(), 4u);
    // Steps 0 to 3 are the first write of a.txt: steps[0].path is the temporary file, which must
    // be the one synced and then renamed.
    EXPECT_EQ(steps[0].kind, Kind::write);
    EXPECT_EQ(steps[1].kind, Kind::syncFile);
    EXPECT_EQ(steps[1].path, steps[0].path);
    EXPECT_EQ(steps[2].kind, Kind::rename);
    EXPECT_EQ(steps[2].from, steps[0].path);
    EXPECT_EQ(steps[3].kind, Kind::syncFolder);
    EXPECT_EQ(steps[3].path, dir);
    // The move out of another folder syncs both folders.
    EXPECT_EQ(steps.back().kind, Kind::syncFolder);
    // The rename also took an entry out of work, so that folder's change has to reach the disk
    // too.
    EXPECT_EQ(steps.back().path, dir / "work");
    EXPECT_EQ(read(dir / "a.txt"), "two");
    EXPECT_EQ(read(dir / "b.bin"), "part 1part 2");
    EXPECT_EQ(read(dir / "c.mp4"), "media");
}

// For copies whose readers check them: in place under the name, replacing when asked, and nothing synced.
TEST_F(SafeFileTest, AnUnsyncedCommitPutsTheFileInPlaceWithoutASync) {
    kivo::test::SafeWriteRecorder recorder;
    std::ofstream(dir / "part") << "old";
    base::SafeFileWriter writer(dir / "part");
    writer.write("new bytes");
    writer.commitUnsynced(true);
    EXPECT_EQ(read(dir / "part"), "new bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    const auto steps = recorder.steps();
    EXPECT_EQ(recorder.renamed(), (std::vector<fs::path>{dir / "part"}));
    // Writes and renames are the only kinds allowed here; a sync of the file or its folder would
    // fail the check.
    EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const auto& step) { return step.kind != Kind::write && step.kind != Kind::rename; }));
    EXPECT_FALSE(base::unsafeWrites(steps).empty()) << "the checker still sees the rename without a sync";
}

TEST_F(SafeFileTest, UnfinishedOrRefusedWriteLeavesOnlyWhatWasThere) {
    std::ofstream(dir / "kept") << "old";
    {
        // Goes out of scope without a commit, which must remove the temporary file and leave no
        // file called never.
        base::SafeFileWriter writer(dir / "never");
        writer.write("half");
        EXPECT_TRUE(base::isTemporaryFileName(writer.temporaryPath().filename().string()));
        // rename() works only within one file system, so the temporary file sits in the
        // destination's own folder.
        EXPECT_EQ(writer.temporaryPath().parent_path(), dir);
    }
    // Both ways to commit must refuse to replace, and the writer's end must clean up after the
    // refusal.
    for (const bool synced : {true, false}) {
        base::SafeFileWriter writer(dir / "kept");
        writer.write("new");
        try {
            if (synced)
                writer.commit(false);
            else
                writer.commitUnsynced(false);
            FAIL() << "expected file_exists";
        } catch (const base::FileError& error) {
            EXPECT_EQ(error.code(), "file_exists");
        }
    }
    EXPECT_EQ(read(dir / "kept"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(SafeWriteNames, TemporaryNamesAreRecognised) {
    EXPECT_TRUE(base::isTemporaryFileName(".journal.json.0B1C.kivo-tmp"));
    // A temporary name needs the leading dot, the ending and something between them; each of these
    // lacks at least one.
    for (const char* name : {"journal.json", ".kivo-tmp", "a.kivo-tmp", ".hidden", "original.mp4"})
        EXPECT_FALSE(base::isTemporaryFileName(name)) << name;
}

namespace {

// Destination names of every length a folder admits: the temporary name stays short and is the writer's.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length: 0xE5 >> 4 is 0xE, so 3 bytes, and 0xF0 >> 3
        // is 0x1E, so 4. A continuation byte in the lead position gives 0 and is refused.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t j = 1; j < length; ++j)
            if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Stands outside the test so that the failure handler can reach it without a capture.
std::vector<std::string> lateFailures;

} // namespace

TEST_F(SafeFileTest, AnyNameTheFolderAdmitsIsWrittenThroughAShortTemporaryName) {
    const std::string title = repeated("\xE5\xAD\x97", 66); // 66 CJK characters, 198 bytes
    const std::vector<std::string> names = {
        "a",
        repeated("b", 32),
        repeated("c", 33),
        title + " (subtitled).mp4", // 214 bytes
        repeated("d", 251) + ".srt", // the longest the folder admits
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        base::SafeFileWriter writer(dir / name);
        const std::string temporary = writer.temporaryPath().filename().string();
        // The last name already fills 255 bytes, so a temporary name that added a dot and an
        // ending to the whole name would not fit in the folder.
        EXPECT_LE(temporary.size(), base::temporaryNameLimit);
        EXPECT_TRUE(validUtf8(temporary)) << temporary;
        EXPECT_TRUE(base::isTemporaryFileName(temporary));
        EXPECT_TRUE(base::isTemporaryFileFor(temporary, name));
        writer.write("bytes");
        writer.commit(true);
        EXPECT_EQ(read(dir / name), "bytes");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(names.size()));
}

TEST(SafeWriteNames, ATemporaryNameTellsItsDestinationFromOthers) {
    const std::string journal = "com.halvorine.kivomacos.multipart.v1.journal";
    const std::string other = "com.halvorine.kivomacos.multipart.v2.journal"; // the same first 35 bytes
    std::string ours;
    {
        // Made only for its temporary name; it ends with the block, uncommitted, and the copied
        // string is what the checks use.
        const base::SafeFileWriter writer(fs::temp_directory_path() / journal);
        ours = writer.temporaryPath().filename().string();
    }
    EXPECT_TRUE(base::isTemporaryFileFor(ours, journal));
    // The two names differ only in one digit late in the name, so a match on a shortened beginning
    // alone would wrongly accept this.
    EXPECT_FALSE(base::isTemporaryFileFor(ours, other));
    // A leftover of the earlier naming, which carried the whole name.
    EXPECT_TRUE(base::isTemporaryFileFor("." + journal + ".0A1B.kivo-tmp", journal));
    EXPECT_FALSE(base::isTemporaryFileFor("." + other + ".0A1B.kivo-tmp", journal));
    EXPECT_FALSE(base::isTemporaryFileFor(journal, journal));
}

TEST(SafeWriteNames, NamesAreFittedOnACharacterBoundaryKeepingTheExtension) {
    const std::string cjk = repeated("\xE5\xAD\x97", 100); // 300 bytes
    // The extension is kept and the rest is cut to what is left. In the emoji case a limit of 7
    // minus 4 for .srt leaves 3 bytes: a takes 1, the 4-byte emoji does not fit, so a.srt results.
    // A dot at the very start does not begin an extension, so the last name is simply cut to 7
    // bytes.
    const struct {
        std::string name;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"short.mp4", 255, "short.mp4"},
        {repeated("a", 300) + ".mp4", 255, repeated("a", 251) + ".mp4"},
        {cjk + " (subtitled).mp4", 255, repeated("\xE5\xAD\x97", 83) + ".mp4"}, // 249 + 4 bytes: the next would cut a character
        {cjk, 10, repeated("\xE5\xAD\x97", 3)},                               // no extension: the whole name is cut
        {"a\xF0\x9F\x8E\xAC" "clip.srt", 7, "a.srt"},                        // half an emoji is never kept
        {".hidden-name-without-extension", 7, ".hidden"},
    };
    for (const auto& c : cases) {
        const std::string fitted = base::fitFileName(c.name, c.limit);
        EXPECT_EQ(fitted, c.expected) << c.name.size() << " into " << c.limit;
        EXPECT_LE(fitted.size(), c.limit);
        EXPECT_TRUE(validUtf8(fitted));
    }
    EXPECT_EQ(base::fileNameLimit(fs::temp_directory_path()), 255u);
}

// The rename put the file in place; a folder sync that fails after it is handed to the late-failure
// handler, not thrown as if the write had failed.
TEST_F(SafeFileTest, AFolderSyncFailingAfterTheRenameIsReportedAsideNotThrown) {
    // The observer hears of the rename before the folder is synced, so moving the folder away at
    // that moment makes just the sync fail.
    struct MoveFolderOnRename : base::SafeWriteObserver {
        fs::path folder;
        fs::path movedTo;
        void step(const base::SafeWriteStep& step) override {
            if (step.kind == base::SafeWriteStep::Kind::rename)
                fs::rename(folder, movedTo); // the folder's sync then finds nothing to open
        }
    } mover;
    mover.folder = dir / "work";
    mover.movedTo = dir / "moved";
    lateFailures.clear();
    // Both setters return what was installed before, which is put back after the write, as mover
    // is a local object that later writes must not call.
    const auto previousHandler = base::setLateFileFailureHandler(
        [](const base::FileError& error) noexcept { lateFailures.push_back(error.code()); });
    const auto previousObserver = base::setSafeWriteObserver(&mover);

    fs::create_directories(mover.folder);
    EXPECT_NO_THROW(base::writeFileAtomically(mover.folder / "saved.srt", "content", true));

    base::setSafeWriteObserver(previousObserver);
    base::setLateFileFailureHandler(previousHandler);
    EXPECT_EQ(read(mover.movedTo / "saved.srt"), "content");
    EXPECT_EQ(lateFailures, (std::vector<std::string>{"sync_failed"}));
}
