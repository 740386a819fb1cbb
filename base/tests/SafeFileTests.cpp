#include "base/SafeFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kivo-safefile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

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
    EXPECT_THROW(base::createDirectories(dir / "file"), base::FileError);
    EXPECT_NO_THROW(base::fsyncDirectory(dir / "a"));
}
