// The fuzzers' seed corpora, run as ordinary tests. A seed's name says whether the decoder must accept it
// ("valid-") or refuse it ("invalid-").

#include "CallSurfaceHarness.h"
#include "DecodeProperties.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace editor_core::fuzz {
namespace {

// Runs the checks of the fuzz harnesses over seed files on disk, so a broken property fails an
// ordinary test run. Each test loads a corpus folder through seeds() and passes the raw bytes to a
// checker, which returns a problem text that must be empty. Decoder seeds are independent of each
// other, while call-surface seeds share one store and so depend on the order they run in. One test
// feeds deliberately broken functions to the round-trip check to prove that it can fail.
const std::filesystem::path corpus = KIVO_EDITOR_FUZZ_CORPUS_DIR;

// Seed name -> bytes, in name order.
std::map<std::string, std::string> seeds(const std::string& folder) {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
        // Binary mode keeps NUL bytes and line ends as they are; a NUL separates command from
        // metadata in call-surface seeds.
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        all.emplace(entry.path().filename().string(), bytes.str());
    }
    return all;
}

TEST(FuzzCorpus, DecoderSeedsKeepTheRoundTripProperties) {
    const std::map<std::string, std::function<Outcome(std::string_view)>> decoders = {
        {"command", check_command_properties}, {"project", check_project_properties}};
    for (const auto& [folder, check] : decoders) {
        const auto all = seeds(folder);
        // Without this floor, an empty folder would pass with nothing checked.
        EXPECT_GT(all.size(), 5u) << folder;
        for (const auto& [name, bytes] : all) {
            SCOPED_TRACE(folder + "/" + name);
            const Outcome outcome = check(bytes);
            EXPECT_EQ(outcome.problem, "");
            // A seed with neither prefix still has its properties checked, but may decode or not.
            if (name.rfind("valid-", 0) == 0) {
                EXPECT_TRUE(outcome.decoded);
            } else if (name.rfind("invalid-", 0) == 0) {
                EXPECT_FALSE(outcome.decoded);
            }
        }
    }
}

struct Broken {
    int value;
    friend bool operator==(const Broken&, const Broken&) = default;
};

// A value whose size count disagrees with its text, or that decodes back differently, is reported.
TEST(FuzzCorpus, RoundTripCheckReportsABrokenProperty) {
    // "ab" decodes to 2 and is written as "xxx". A size count of 3 matches, so the check goes on
    // to decode 3, which differs from 2.
    const auto decode = [](std::string_view text) { return Broken{static_cast<int>(text.size())}; };
    const auto write = [](const Broken& b) { return std::string(static_cast<std::size_t>(b.value) + 1, 'x'); };
    EXPECT_NE(detail::check_round_trip("ab", decode, write, [](const Broken& b) { return b.value + 1; }).problem.find(
                  "decodes to a different value"),
              std::string::npos);
    // Here the count says 2 for three written bytes, so the check stops before decoding again.
    EXPECT_NE(detail::check_round_trip("ab", decode, write, [](const Broken& b) { return b.value; }).problem.find(
                  "size count"),
              std::string::npos);
    const auto throws = [](std::string_view) -> Broken { throw std::runtime_error("boom"); };
    EXPECT_NE(detail::check_round_trip("ab", throws, write, [](const Broken&) { return 0; }).problem.find("boom"),
              std::string::npos);
}

TEST(FuzzCorpus, CallSurfaceSeedsKeepTheSessionProperties) {
    kivo::test::TempDir folder("fuzz-corpus");
    const auto all = seeds("call-surface");
    {
        // What a fresh store answers to a few seeds.
        CallSurfaceHarness harness(folder.path());
        // Order matters: undo needs the edit before it, and redo needs the undo.
        const std::vector<std::pair<std::string, int>> expected = {{"edit-setText.txt", 0},
                                                     {"stale-revision.txt", 1},
                                                     {"not-json.txt", 1},
                                                     {"metadata-invalid-utf8.txt", 2},
                                                     {"undo.txt", 0},
                                                     {"redo.txt", 0},
                                                     {"setText-with-metadata.txt", 0}};
        for (const auto& [name, code] : expected) {
            const auto result = harness.run(all.at(name));
            EXPECT_EQ(result.problem, "") << name;
            EXPECT_EQ(result.code, code) << name;
        }
    }
    // Uses the same file path, so the first harness must be destroyed before this one starts a new
    // store.
    CallSurfaceHarness harness(folder.path());
    int applied = 0;
    for (const auto& [name, bytes] : all) {
        const auto result = harness.run(bytes);
        EXPECT_EQ(result.problem, "") << name;
        applied += result.code == 0 ? 1 : 0;
    }
    EXPECT_GT(applied, 10);
    // run() reopens only on every 32nd clean input, so this covers the seeds after the last
    // reopen.
    EXPECT_EQ(harness.reopen_check(), "");
}

} // namespace
} // namespace editor_core::fuzz
