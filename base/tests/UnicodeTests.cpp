/*
 * Checks normalisation, comparison, grapheme counting and UTF-8 validation on strings whose
 * non-ASCII bytes are written as escapes, so the tested bytes do not depend on the encoding of the
 * source.
 */
#include "base/Unicode.h"

#include <gtest/gtest.h>

namespace u = base::unicode;

TEST(Unicode, NfcComposesAndEqualityIsCanonical) {
    const std::string decomposed = "e\xCC\x81"; // e + combining acute
    const std::string composed = "\xC3\xA9";    // é
    EXPECT_EQ(u::nfc(decomposed), composed);
    EXPECT_EQ(u::nfc(composed), composed);
    EXPECT_TRUE(u::canonicallyEqual(decomposed, composed));
    EXPECT_FALSE(u::canonicallyEqual("e", composed));
    EXPECT_EQ(u::canonicalCompare(decomposed, composed), 0);
    EXPECT_LT(u::canonicalCompare("a", "b"), 0);
    // The bytes encode U+FF41, a full-width a. By scalar value it comes after z (U+007A), though a
    // language-aware order would put it beside a.
    EXPECT_GT(u::canonicalCompare("\xEF\xBD\x81", "z"), 0) << "order by scalar value, not by locale";
}

TEST(Unicode, GraphemeCountAndPrefix) {
    struct Case {
        std::string text;
        std::size_t clusters;
        std::size_t keep;
        std::string prefix;
    };
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // ZWJ family
    const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";                                    // regional pair
    // flag + flag is four regional indicators, which pair up from the left: two clusters, the
    // first 8 bytes long. CR LF counts as one cluster, so a, CR LF, b makes 3.
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 5, "abc"},
        {"e\xCC\x81x", 2, 1, "e\xCC\x81"},
        {family + "a", 2, 1, family},
        {flag + flag, 2, 1, flag},
        {"a\r\nb", 3, 2, "a\r\n"},
        {"abc", 3, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::graphemeCount(c.text), c.clusters) << c.text;
        EXPECT_EQ(std::string(u::prefixGraphemes(c.text, c.keep)), c.prefix) << c.text;
    }
}

TEST(Unicode, Utf8Validity) {
    EXPECT_TRUE(u::isValidUtf8("plain \xC3\xA9"));
    // 0xC3 announces a second byte, which is missing here.
    EXPECT_FALSE(u::isValidUtf8("\xC3"));
    EXPECT_FALSE(u::isValidUtf8("\xED\xA0\x80")); // surrogate
    EXPECT_EQ(u::nfc("a\xFF"), "a\xEF\xBF\xBD") << "bad bytes become U+FFFD";
}
