#include "kivo/test/LocalCloud.h"
#include <gtest/gtest.h>
TEST(LocalCloud, Placeholder) { EXPECT_EQ(kivo::test::LocalCloud::placeholderLine("en", 3), "Placeholder line 3"); }
