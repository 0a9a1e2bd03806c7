#include <gtest/gtest.h>

#include "base/pytext.hpp"

using gatewarden::Json;

TEST(FloatRepr, MatchesPython) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},      {100.0, "100.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},   {1.5e-05, "1.5e-05"}, {-0.0, "-0.0"},
        {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"}, {2.5e9, "2500000000.0"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(gatewarden::float_repr(value), expected) << expected;
    }
}
