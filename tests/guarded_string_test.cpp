#include "talvern/guarded_string.h"

#include <gtest/gtest.h>

#include <string>

TEST(GuardedStackString, StartsInlineAndEmpty) {
    vh::GuardedStackString s;
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.capacity(), 256u);
    s.Assign(std::string(256, 'x').c_str());
    EXPECT_EQ(s.capacity(), 256u);
    EXPECT_EQ(s.length(), 256u);
}
