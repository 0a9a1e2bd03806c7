/*
 * Checks the helpers that give JSON values the behaviour of Python: equality across number kinds,
 * truth, and reading by key or index. Tables of JSON texts are parsed row by row, so the number
 * kinds are those the parser picks. The reading test separates a missing key from one that holds
 * null, and ties failures to KeyError, TypeError and IndexError.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "base/errors.hpp"
#include "base/value.hpp"

using gatewarden::Json;

// Expected results are Python's == on the values json.loads gives.
TEST(Values, PythonEqualityOfNumbersBoolsAndStructures) {
    // Numbers are compared by exact value. 9007199254740993 is 2^53 + 1 and has no double of its
    // own; a cast would round it to 9007199254740992 and make that row true. In the same way -1
    // cast to unsigned 64 bits would equal 18446744073709551615.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"1", "1.0", true},
        {"true", "1", true},
        {"true", "1.0", true},
        {"false", "0", true},
        {"\"1\"", "1", false},
        {"null", "0", false},
        {"null", "null", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"-1", "18446744073709551615", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"9007199254740992", "9007199254740992.0", true},
        {"-9223372036854775808", "-9223372036854775808.0", true},
        {"1.5", "1", false},
        {"1e300", "1", false},
        {"[1, true]", "[1.0, 1]", true},
        {"{\"a\": 1, \"b\": 2}", "{\"b\": 2.0, \"a\": true}", true},
        {"[1]", "[1, 2]", false},
        {"\"a\"", "\"a\"", true},
        {"{}", "[]", false},
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(gatewarden::py_eq(Json::parse(a), Json::parse(b)), equal) << a << " == " << b;
        // Both orders are tried, since a comparison that branches on the kind of its left operand
        // could be right one way only.
        EXPECT_EQ(gatewarden::py_eq(Json::parse(b), Json::parse(a)), equal) << b << " == " << a;
    }
    EXPECT_TRUE(gatewarden::py_eq(Json(2.0), std::int64_t{2}));
    EXPECT_FALSE(
        gatewarden::py_eq(Json(std::numeric_limits<std::uint64_t>::max()), std::int64_t{-1}));
    EXPECT_FALSE(gatewarden::py_eq(Json(9007199254740992.0), std::int64_t{9007199254740993}));
    EXPECT_TRUE(gatewarden::py_eq(Json(1), true));
    EXPECT_FALSE(gatewarden::py_eq(Json("True"), true));
}

TEST(Values, PythonTruth) {
    // For texts and containers only emptiness counts: " ", [0] and {"a": null} are true in spite
    // of what they hold.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"null", false}, {"false", false},        {"0", false},
        {"0.0", false},  {"-0.0", false},         {"\"\"", false},
        {"[]", false},   {"{}", false},           {"true", true},
        {"1", true},     {"0.1", true},           {"\" \"", true},
        {"[0]", true},   {"{\"a\": null}", true}, {"18446744073709551615", true},
    };
    for (const auto& [value, truth] : cases) {
        EXPECT_EQ(gatewarden::truthy(Json::parse(value)), truth) << value;
    }
}

TEST(Values, ReadingNeverInsertsAndMissingIsNotNull) {
    const Json j = Json::parse(R"({"a": null, "list": [1, 2, 3]})");
    EXPECT_TRUE(gatewarden::at(j, "a").is_null());
    EXPECT_TRUE(gatewarden::get(j, "a").has_value());
    EXPECT_FALSE(gatewarden::get(j, "b").has_value());
    // find_key points into the value itself; a key holding null is found.
    ASSERT_NE(gatewarden::find_key(j, "a"), nullptr);
    EXPECT_TRUE(gatewarden::find_key(j, "a")->is_null());
    // This compares addresses, so a copy would fail even with equal content.
    EXPECT_EQ(gatewarden::find_key(j, "list"), &j.at("list"));
    EXPECT_EQ(gatewarden::find_key(j, "b"), nullptr);
    EXPECT_EQ(gatewarden::find_key(j.at("list"), "a"), nullptr);
    // The fallback replaces a missing key only; a null that is present is returned as null.
    EXPECT_EQ(gatewarden::get_or(j, "b", 5), 5);
    EXPECT_TRUE(gatewarden::get_or(j, "a", 5).is_null());
    try {
        (void)gatewarden::at(j, "b");
        FAIL() << "no error";
    } catch (const gatewarden::KeyError& error) {
        EXPECT_STREQ(error.what(), "'b'");
    }
    EXPECT_FALSE(j.contains("b"));
    EXPECT_THROW((void)gatewarden::at(j, "list").at("x"), std::exception);
    // The list's own member at is called in the line above, while this goes through the helper,
    // which must raise TypeError for a text key on a list.
    EXPECT_THROW((void)gatewarden::at(gatewarden::at(j, "list"), "x"), gatewarden::TypeError);
    const Json& list = gatewarden::at(j, "list");
    // With three elements the valid indexes run from -3 to 2, so 3 and -4 each lie one step
    // outside.
    EXPECT_EQ(gatewarden::at(list, std::int64_t{-1}), 3);  // from the end, as Python
    EXPECT_THROW((void)gatewarden::at(list, std::int64_t{3}), gatewarden::IndexError);
    EXPECT_THROW((void)gatewarden::at(list, std::int64_t{-4}), gatewarden::IndexError);
}
