/*
 * Checks hexValue against a plain search in the digit strings for all 256 character values.
 */
#include "base/Hex.h"

#include <gtest/gtest.h>

#include <string>

TEST(Hex, ReadsEveryDigitInEitherCaseAndNothingElse) {
    const std::string digits = "0123456789abcdef", upper = "ABCDEF";
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (const auto at = digits.find(ch); at != std::string::npos)
            expected = static_cast<int>(at);
        // For 'B' the position is 1, so 11 is expected; characters in neither string keep -1.
        if (const auto at = upper.find(ch); at != std::string::npos)
            expected = 10 + static_cast<int>(at);
        EXPECT_EQ(base::hexValue(ch), expected) << "character " << c;
    }
}
