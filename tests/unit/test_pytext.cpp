/*
 * Compares text writers with fixed texts that Python gives for the same input: floats, parsed JSON
 * in four forms, lists of texts, rounded numbers and stripped strings. Each test walks a table or
 * a few literals and calls the function under test once per expected text. The golden table feeds
 * one parsed value to repr, str, compact dumps and indented dumps, so a difference between the
 * forms shows up beside its input. The tests keep no state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/pytext.hpp"

using gatewarden::Json;

// The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs all of
// 0.30000000000000004 while 123.456 stays short. Plain notation covers 0.0001 and
// 123456789012345.6; 1e-05 and 1e16 fall outside its range and take an exponent with a sign and at
// least two digits.
TEST(FloatRepr, MatchesPython) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {100.0, "100.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1.5e-05, "1.5e-05"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {123456789012345.6, "123456789012345.6"},
        {2.5e9, "2500000000.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e22, "1e+22"},
        {1e-05, "1e-05"},
        {123.456, "123.456"},
        {-1e-300, "-1e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, expected] : cases) {
        // Comparing texts makes the sign of zero count and lets NaN be checked: as doubles, 0.0
        // equals -0.0 and NaN equals nothing.
        EXPECT_EQ(gatewarden::float_repr(value), expected) << expected;
    }
}

// The fields are C strings, which end at the first NUL byte, so control characters in the input
// are given as JSON escapes.
struct Golden {
    // Need not be in the form dumps writes: 1e16 comes back as 1e+16, and 123456789012345680000.0
    // as 1.2345678901234568e+20.
    const char* json;
    const char* repr;
    // Differs from repr just for a text at the top level, which loses its quotes; texts inside
    // lists and objects keep them.
    const char* str;
    const char* dumps;
    // Empty lists and objects stay on one line as [] and {} at any depth, and no space follows the
    // comma that ends a line.
    const char* dumps_indent2;
};

// Expected texts were produced by Python 3 from the same JSON input.
const std::vector<Golden> kGoldens = {
    // {input JSON, repr, str, json.dumps, json.dumps(indent=2)} as Python gives them.
    {"{\"a\": 1, \"b\": [true, null], \"c\": \"it's\", \"d\": \"say \\\"hi\\\"\", \"e\": \"both ' "
     "and \\\"\", \"f\": {\"g\": 1.5}}",
     "{'a': 1, 'b': [True, None], 'c': \"it's\", 'd': 'say \"hi\"', 'e': 'both \\' and \"', 'f': "
     "{'g': 1.5}}",
     "{'a': 1, 'b': [True, None], 'c': \"it's\", 'd': 'say \"hi\"', 'e': 'both \\' and \"', 'f': "
     "{'g': 1.5}}",
     "{\"a\": 1, \"b\": [true, null], \"c\": \"it's\", \"d\": \"say \\\"hi\\\"\", \"e\": \"both ' "
     "and \\\"\", \"f\": {\"g\": 1.5}}",
     "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": \"it's\",\n  \"d\": \"say "
     "\\\"hi\\\"\",\n  \"e\": \"both ' and \\\"\",\n  \"f\": {\n    \"g\": 1.5\n  }\n}"},
    {"[0.0, 100.0, 1e16, 1.5e-05, -0.0, 0.30000000000000004, 123456789012345680000.0, 1e-07, "
     "0.0001]",
     "[0.0, 100.0, 1e+16, 1.5e-05, -0.0, 0.30000000000000004, 1.2345678901234568e+20, 1e-07, "
     "0.0001]",
     "[0.0, 100.0, 1e+16, 1.5e-05, -0.0, 0.30000000000000004, 1.2345678901234568e+20, 1e-07, "
     "0.0001]",
     "[0.0, 100.0, 1e+16, 1.5e-05, -0.0, 0.30000000000000004, 1.2345678901234568e+20, 1e-07, "
     "0.0001]",
     "[\n  0.0,\n  100.0,\n  1e+16,\n  1.5e-05,\n  -0.0,\n  0.30000000000000004,\n  "
     "1.2345678901234568e+20,\n  1e-07,\n  0.0001\n]"},
    {"[\"caf\\u00e9\", \"\\ud83d\\ude00\", \"tab\\there\", \"nl\\n\\r\", "
     "\"\\u0001\\u007f\\u00a0\\u00ad\\u0085\", \"back\\\\slash\", "
     "\"\\u2028\\u3000\\ufeff\\ue000\\u200b\", \"\", \"\\u00ff\\u0100\\u4e2d\"]",
     "['caf\303\251', '\360\237\230\200', 'tab\\there', 'nl\\n\\r', '\\x01\\x7f\\xa0\\xad\\x85', "
     "'back\\\\slash', '\\u2028\\u3000\\ufeff\\ue000\\u200b', '', '\303\277\304\200\344\270\255']",
     "['caf\303\251', '\360\237\230\200', 'tab\\there', 'nl\\n\\r', '\\x01\\x7f\\xa0\\xad\\x85', "
     "'back\\\\slash', '\\u2028\\u3000\\ufeff\\ue000\\u200b', '', '\303\277\304\200\344\270\255']",
     "[\"caf\\u00e9\", \"\\ud83d\\ude00\", \"tab\\there\", \"nl\\n\\r\", "
     "\"\\u0001\\u007f\\u00a0\\u00ad\\u0085\", \"back\\\\slash\", "
     "\"\\u2028\\u3000\\ufeff\\ue000\\u200b\", \"\", \"\\u00ff\\u0100\\u4e2d\"]",
     "[\n  \"caf\\u00e9\",\n  \"\\ud83d\\ude00\",\n  \"tab\\there\",\n  \"nl\\n\\r\",\n  "
     "\"\\u0001\\u007f\\u00a0\\u00ad\\u0085\",\n  \"back\\\\slash\",\n  "
     "\"\\u2028\\u3000\\ufeff\\ue000\\u200b\",\n  \"\",\n  \"\\u00ff\\u0100\\u4e2d\"\n]"},
    {"[null, true, false, -5, 18446744073709551615, -9223372036854775808, [], {}]",
     "[None, True, False, -5, 18446744073709551615, -9223372036854775808, [], {}]",
     "[None, True, False, -5, 18446744073709551615, -9223372036854775808, [], {}]",
     "[null, true, false, -5, 18446744073709551615, -9223372036854775808, [], {}]",
     "[\n  null,\n  true,\n  false,\n  -5,\n  18446744073709551615,\n  -9223372036854775808,\n  "
     "[],\n  {}\n]"},
    {"{\"nested\": {\"list\": [1, {\"x\": []}], \"empty\": {}}, \"k\\u00e9y\": \"v\", \"\\b\\f\": "
     "\"\\u001f\"}",
     "{'nested': {'list': [1, {'x': []}], 'empty': {}}, 'k\303\251y': 'v', '\\x08\\x0c': '\\x1f'}",
     "{'nested': {'list': [1, {'x': []}], 'empty': {}}, 'k\303\251y': 'v', '\\x08\\x0c': '\\x1f'}",
     "{\"nested\": {\"list\": [1, {\"x\": []}], \"empty\": {}}, \"k\\u00e9y\": \"v\", \"\\b\\f\": "
     "\"\\u001f\"}",
     "{\n  \"nested\": {\n    \"list\": [\n      1,\n      {\n        \"x\": []\n      }\n    ],\n "
     "   \"empty\": {}\n  },\n  \"k\\u00e9y\": \"v\",\n  \"\\b\\f\": \"\\u001f\"\n}"},
    {"\"plain text\"", "'plain text'", "plain text", "\"plain text\"", "\"plain text\""},
    {"\"it's\"", "\"it's\"", "it's", "\"it's\"", "\"it's\""},
    {"null", "None", "None", "null", "null"},
    {"true", "True", "True", "true", "true"},
    {"1.0", "1.0", "1.0", "1.0", "1.0"},
    {"42", "42", "42", "42", "42"},
};

TEST(TextForms, MatchPythonGoldens) {
    for (const auto& g : kGoldens) {
        const Json value = Json::parse(g.json);
        EXPECT_EQ(gatewarden::py_repr(value), g.repr) << g.json;
        EXPECT_EQ(gatewarden::py_str(value), g.str) << g.json;
        EXPECT_EQ(gatewarden::dumps(value), g.dumps) << g.json;
        EXPECT_EQ(gatewarden::dumps(value, 2), g.dumps_indent2) << g.json;
    }
}

TEST(TextForms, DumpsNonFiniteFloatsAsPythonDoes) {
    // JSON has no literals for these values, so they are built in code instead of parsed.
    const Json values = {std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
    // The spellings differ from float_repr, which gives nan, inf and -inf for the same doubles.
    EXPECT_EQ(gatewarden::dumps(values), "[NaN, Infinity, -Infinity]");
}

TEST(TextForms, ListOfTextsAndRounding) {
    // Quotes are chosen for each text alone, so one list can mix both kinds, and an empty text
    // still shows as ''.
    EXPECT_EQ(gatewarden::py_list_of_texts({"vpc-1", "it's", ""}), "['vpc-1', \"it's\", '']");
    EXPECT_EQ(gatewarden::py_list_of_texts({}), "[]");
    // round() and "%.Nf" as Python gives them (ties to even on the binary value).
    const std::vector<std::tuple<double, int, double>> rounds = {
        {2.675, 2, 2.67}, {0.5, 0, 0.0}, {1.5, 0, 2.0}, {2.5, 0, 2.0}, {1234.5678, 1, 1234.6}};
    for (const auto& [value, digits, expected] : rounds) {
        // No tolerance: the result must be the very double the literal names. 2.675 is stored
        // slightly below its decimal value and gives 2.67, while 0.5 and 2.5 are exact ties and go
        // to the even 0 and 2.
        EXPECT_EQ(gatewarden::py_round(value, digits), expected) << value;
    }
    // Checked through its text because a double comparison would accept 0.0 as well.
    EXPECT_EQ(gatewarden::float_repr(gatewarden::py_round(-0.5, 0)), "-0.0");
    // 0.125 is exact in binary, a true tie, so the even digit 2 wins. 0.05 is stored slightly
    // above its decimal value, so the next line rounds up to 0.1.
    EXPECT_EQ(gatewarden::format_fixed(0.125, 2), "0.12");
    EXPECT_EQ(gatewarden::format_fixed(0.05, 1), "0.1");
}

// Stripping works on whole characters at both ends and leaves inner spaces alone. A no-break space
// is the pair \xc2\xa0; the lone byte \xa0 is not one, so it must stay.
TEST(TextForms, StripRemovesWhatPythonStrips) {
    // Expected texts are Python's str.strip() of the same input.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  prod  ", "prod"},
        {"\t\n\x0b\x0c\r\x1c\x1f x \xc2\x85", "x"},
        {"\xc2\xa0\xe3\x80\x80名前\xe2\x80\x89", "名前"},  // no-break, ideographic, thin
        {"\xe2\x80\x8bzw\xe2\x80\x8b", "\xe2\x80\x8bzw\xe2\x80\x8b"},  // zero width is no space
        {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80", ""},
        {"a b", "a b"},
        {"", ""},
        {"   ", ""},
        {"é ", "é"},
        {"\xa0x\xa0", "\xa0x\xa0"},  // bytes that are no UTF-8 stay
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(gatewarden::py_strip(text), expected) << text;
    }
}
