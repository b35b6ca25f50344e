/*
 * Passes once the test binary compiles, links with googletest and runs.
 */
#include <gtest/gtest.h>
TEST(SystemSmoke, Builds) { SUCCEED(); }
