#include "base/Digest.h"
#include "base/SafeFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

TEST(Digest, KnownVectors) {
    struct Case {
        std::string input;
        std::string sha256;
        std::string sha1;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::sha256Hex(c.input), c.sha256);
        EXPECT_EQ(base::sha1Hex(c.input), c.sha1);
    }
}

TEST(Digest, IncrementalEqualsOneShot) {
    base::Digest digest(base::Digest::Algorithm::sha256);
    digest.update("a");
    digest.update("bc");
    EXPECT_EQ(digest.finalHex(), base::sha256Hex("abc"));
}

TEST(Digest, FileDigestAndSymlinkRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("kivo-digest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "data") << "abc";
    EXPECT_EQ(base::sha256FileHex(dir / "data"), base::sha256Hex("abc"));
    std::filesystem::create_symlink(dir / "data", dir / "link");
    EXPECT_THROW(base::sha256FileHex(dir / "link"), base::FileError);
    std::filesystem::remove_all(dir);
}

namespace {

void digestAtExit() {
    std::string hex;
    try {
        hex = base::sha256Hex("abc");
    } catch (...) {
        hex = "refused";
    }
    std::fprintf(stderr, "digest at exit: %s\n", hex.c_str());
}

} // namespace

// A thread still winding down as the process exits may hash or handshake. With OpenSSL kept through exit,
// work after every static and exit handler registered later has run still gets OpenSSL whole.
TEST(DigestDeathTest, OpenSslKeptThroughExitStillWorksAfterTheExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, in which OpenSSL starts below
    EXPECT_EXIT(
        {
            std::atexit(digestAtExit); // runs after every exit handler registered later
            if (!base::keepOpenSslThroughExit())
                std::exit(3);
            (void)base::sha256Hex("start");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "digest at exit: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
