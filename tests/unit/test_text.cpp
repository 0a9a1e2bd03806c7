// ASCII case of protocol texts: only the 52 ASCII letters change or match
// across case; every other byte stays itself.
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

using namespace gatewarden;

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
    const std::string mixed = "Content-Type: X-Amz-Date_09 \xc3\x84\xc3\xa4@[`{";
    EXPECT_EQ(ascii_lower(mixed), "content-type: x-amz-date_09 \xc3\x84\xc3\xa4@[`{");
    EXPECT_EQ(ascii_upper(mixed), "CONTENT-TYPE: X-AMZ-DATE_09 \xc3\x84\xc3\xa4@[`{");
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(AsciiCase, EqualButForCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"HOST", "host", true},
        {"", "", true},
        {"host", "hosts", false},
        {"hosts", "host", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit, and are no letters
        {"[", "{", false},
        {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}
