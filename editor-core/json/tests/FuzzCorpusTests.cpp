// The fuzzer's seed corpus, run as an ordinary test: every seed keeps the reader's properties, and the
// seed's name says whether it is JSON the reader must accept ("valid-") or refuse ("invalid-").
#include "ReaderProperties.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(FuzzCorpus, EverySeedKeepsTheReaderProperties) {
    const std::filesystem::path corpus = KIVO_JSON_CORPUS_DIR;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        const auto outcome = editor_core::json::fuzz::check_reader_properties(bytes.str());
        EXPECT_EQ(outcome.problem, "");
        if (name.rfind("valid-", 0) == 0) {
            EXPECT_TRUE(outcome.valid);
        } else if (name.rfind("invalid-", 0) == 0) {
            // Refused by the strict check; the duplicate-key seeds are still readable by the plain reader.
            EXPECT_THROW(editor_core::json::UniqueValue::from_json(bytes.str()), editor_core::json::DecodingError);
        }
        ++seeds;
    }
    EXPECT_GT(seeds, 0) << "no seeds found in " << corpus;
}

} // namespace
