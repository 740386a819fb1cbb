/*
 * Checks three results of building an ApiPath: the readable text, the percent-encoded form and
 * whether the path is valid. One table drives the test, with fixed text alone or joined to further
 * segments through operator/.
 */
#include "app/api/ApiPath.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::api {
namespace {

TEST(ApiPath, FixedTextSplitsAndDynamicSegmentsStayWhole) {
    struct Case {
        ApiPath path;
        const char* text;
        const char* encoded;
        bool valid;
    };
    // The slash in "a/b" becomes %2F only in the encoded form, so text() cannot tell this one
    // segment from two. The ü is encoded as its UTF-8 bytes C3 BC, and the space as %20, not as a
    // plus.
    for (const Case& c : {
             Case{"kivo/benefits", "kivo/benefits", "kivo/benefits", true},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("job-1") / "retry", "kivo/subtitle-jobs/job-1/retry",
                  "kivo/subtitle-jobs/job-1/retry", true},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("a/b"), "kivo/subtitle-jobs/a/b", "kivo/subtitle-jobs/a%2Fb", true},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("x?y#z%"), "kivo/subtitle-jobs/x?y#z%",
                  "kivo/subtitle-jobs/x%3Fy%23z%25", true},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("ü d"), "kivo/subtitle-jobs/ü d", "kivo/subtitle-jobs/%C3%BC%20d",
                  true},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("."), "kivo/subtitle-jobs/.", "kivo/subtitle-jobs/.", false},
             Case{ApiPath("kivo/subtitle-jobs") / std::string(".."), "kivo/subtitle-jobs/..", "kivo/subtitle-jobs/..", false},
             Case{ApiPath("kivo/subtitle-jobs") / std::string(""), "kivo/subtitle-jobs/", "kivo/subtitle-jobs/", false},
             Case{ApiPath("kivo/subtitle-jobs") / std::string("..."), "kivo/subtitle-jobs/...", "kivo/subtitle-jobs/...", true},
         }) {
        EXPECT_EQ(c.path.text(), c.text);
        EXPECT_EQ(c.path.encoded(), c.encoded);
        // The segments ".", ".." and "" make a path invalid, yet both text forms are still
        // produced; "..." is an ordinary name.
        EXPECT_EQ(c.path.isValid(), c.valid) << c.text;
    }
}

} // namespace
} // namespace kivo::api
