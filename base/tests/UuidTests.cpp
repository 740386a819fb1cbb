/*
 * Checks random identifiers for their version, variant and text form, and the parser for what it
 * accepts and refuses.
 */
#include "base/Uuid.h"

#include <gtest/gtest.h>

#include <set>

using base::Uuid;

TEST(Uuid, RandomIsVersion4UpperCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(id.version(), 4);
        // The two top bits of byte 8 must be 10, the RFC variant.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const std::string text = id.toString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        // Eight digits, a dash, four digits and a dash come first, so index 14 holds the version
        // digit.
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParseAcceptsBothCasesAndRoundTripsUpperCase) {
    const auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

// Three entries, those with the misplaced dash, the G and the plus sign, are exactly 36 characters
// long, so a length check alone would let them through.
TEST(Uuid, ParseRejectsMalformedText) {
    for (const char* text : {
             "",
             "0F8FAD5B-D9CB-469F-A165-70867728950",   // short
             "0F8FAD5B-D9CB-469F-A165-70867728950EE", // long
             "0F8FAD5BD9CB-469F-A165-70867728950E-",  // dash misplaced
             "0F8FAD5B-D9CB-469F-A165-70867728950G",  // not hex
             "{0F8FAD5B-D9CB-469F-A165-70867728950}",
             "0F8FAD5B+D9CB-469F-A165-70867728950E",
         }) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}
