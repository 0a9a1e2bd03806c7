// JSON from outside the program: refused past the nesting limit as text that
// is no JSON, whatever the nesting is made of, and every walk of a value
// within the limit stays on the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_parse.hpp"
#include "base/packed_json.hpp"
#include "base/pytext.hpp"

using namespace gatewarden;

namespace {

// `levels` lists within one another around `inner`.
std::string lists(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` mappings within one another, each under the key "a".
std::string mappings(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += R"({"a": )";
    }
    return text + "null" + std::string(levels, '}');
}

}  // namespace

TEST(ParseJson, RefusesNestingPastTheLimitAsTextThatIsNoJson) {
    const std::size_t limit = kMaxJsonNesting;
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    const std::vector<Case> cases{
        {"lists at the limit", lists(limit), true},
        {"mappings at the limit", mappings(limit), true},
        {"lists one level past it", lists(limit + 1), false},
        {"mappings one level past it", mappings(limit + 1), false},
        {"lists and mappings by turns past it",
         [&] {
             std::string text;
             for (std::size_t i = 0; i <= limit; ++i) {
                 text += i % 2 ? "[" : R"({"k": )";
             }
             return text;
         }(),
         false},
        {"200,000 levels", lists(200'000), false},
        {"levels after each other, never deep",
         [&] {
             std::string text = "[";
             for (int i = 0; i < 1000; ++i) {
                 if (i > 0) {
                     text += ',';
                 }
                 text += lists(limit - 1);
             }
             return text + "]";
         }(),
         true},
        // Brackets in texts open nothing, escaped quotes included.
        {"brackets in a text", lists(limit - 1, "\"" + std::string(100'000, '[') + "\""), true},
        {"brackets after an escaped quote",
         lists(limit - 1, R"("\"[[[[\\", ")" + std::string(1000, '[') + "\""), true},
        {"a text left open", "[\"" + std::string(100'000, '['), false},
    };
    for (const auto& c : cases) {
        try {
            const Json value = parse_json(c.text);
            EXPECT_TRUE(c.parses) << c.what;
        } catch (const Json::parse_error& e) {
            EXPECT_FALSE(c.parses) << c.what << ": " << e.what();
        }
    }
    try {
        parse_json(lists(200'000));
    } catch (const Json::parse_error& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.parse_error.101] parse error at byte 513: syntax error while "
                     "parsing value - nested deeper than 512 levels");
    }
}

// What the limit is for: copies, comparisons, text forms and packing of the
// deepest value that can be read are all safe (the process would end on a
// value nested far deeper).
TEST(ParseJson, TheDeepestValueReadIsWalkedSafely) {
    const std::string text = mappings(kMaxJsonNesting);
    const Json value = parse_json(text);
    const Json copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, value);
    EXPECT_EQ(dumps(copy), text);
    std::string repr = text;
    std::replace(repr.begin(), repr.end(), '"', '\'');
    repr.replace(repr.find("null"), 4, "None");
    EXPECT_EQ(py_repr(copy), repr);
    EXPECT_EQ(PackedJson(copy).unpack(), value);
}
