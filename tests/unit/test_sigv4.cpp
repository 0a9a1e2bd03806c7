// SigV4 against AWS's published signing examples (the signature test suite's
// vanilla cases and the IAM ListUsers walk-through).
#include <gtest/gtest.h>

#include "aws/sigv4.hpp"

using namespace gatewarden;

namespace {

// The expected signatures in this file hold for this key pair signing at kWhen, so changing either
// one invalidates every hex signature compared below.
const aws::Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// 2015-08-30T12:36:00Z
const clock::TimePoint kWhen{std::chrono::seconds(1440938160)};

}  // namespace

// Region, credentials and time are fixed, so the cases differ in method, URL, headers, body and
// service. Each one starts from a fresh request because sign writes its headers into the request
// it is given.
TEST(SigV4, PublishedVectors) {
    struct Case {
        const char* name;
        const char* method;
        const char* url;
        http::Fields headers;
        const char* body;
        const char* service;
        const char* signature;
    };
    // In the second case the URL has Param2 before Param1, but the published signature covers the
    // sorted query Param1=value1&Param2=value2. A signer that kept the order of the URL would pass
    // get-vanilla and fail here.
    const std::vector<Case> cases{
        {"get-vanilla",
         "GET",
         "https://example.amazonaws.com/",
         {},
         "",
         "service",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "https://example.amazonaws.com/?Param2=value2&Param1=value1",
         {},
         "",
         "service",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-vanilla",
         "POST",
         "https://example.amazonaws.com/",
         {},
         "",
         "service",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"post-x-www-form-urlencoded",
         "POST",
         "https://example.amazonaws.com/",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "Param1=value1",
         "service",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {"iam ListUsers",
         "GET",
         "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
         {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
         "",
         "iam",
         "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = c.method;
        request.url = c.url;
        request.headers = c.headers;
        request.body = c.body;
        const auto sig = aws::sign(request, kExample, {"us-east-1", c.service, false}, kWhen);
        // A signature mismatch says nothing about its cause, so the canonical request is printed
        // to be compared line by line with the published one.
        EXPECT_EQ(sig.signature, c.signature) << c.name << "\n" << sig.canonical_request;
        // sign appends Authorization after the other headers, so back() is that header. It must
        // carry the same text as the returned authorization.
        EXPECT_EQ(request.headers.back().second, sig.authorization) << c.name;
    }
}

// Tests key derivation alone, with the day of kWhen as the date. If this passes while the IAM case
// of PublishedVectors fails, the fault lies in the canonical request or the string to sign, not in
// the key.
TEST(SigV4, SigningKeyOfTheIamExample) {
    EXPECT_EQ(aws::to_hex(aws::signing_key(kExample.secret_key, "20150830", "us-east-1", "iam")),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// A retry signs the same request object again, so the second call meets the headers the first one
// left behind.
TEST(SigV4, HeadersAddedAndResignedOnRetry) {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:5000/";
    request.headers = {{"User-Agent", "x"}};
    // The third field is the session token; it is what brings x-amz-security-token into the signed
    // names expected below.
    const aws::Credentials temporary{"ASIAKEY", "secret", "token/+="};
    // The result is dropped on purpose: this call matters for the headers it writes into request.
    aws::sign(request, temporary, {"us-west-2", "ec2", false}, kWhen);
    const auto first =
        aws::sign(request, temporary, {"us-west-2", "ec2", false}, kWhen + std::chrono::seconds(5));
    // Host keeps its port; the token is signed; User-Agent is not; the second
    // signing replaced the first one's headers instead of adding to them.
    EXPECT_EQ(first.signed_headers, "host;x-amz-date;x-amz-security-token");
    // The keys are exact spellings, so a count of 1 also pins the case in which each header is
    // written.
    std::map<std::string, int> counts;
    for (const auto& [name, value] : request.headers) {
        ++counts[name];
    }
    EXPECT_EQ(counts["Authorization"], 1);
    EXPECT_EQ(counts["X-Amz-Date"], 1);
    EXPECT_EQ(counts["Host"], 1);
    EXPECT_NE(first.canonical_request.find("host:127.0.0.1:5000\n"), std::string::npos);
    // The scope holds only the day of the signing time, followed by region, service and the fixed
    // ending. A retry five seconds later on the same day therefore keeps the same scope.
    EXPECT_NE(first.string_to_sign.find("20150830/us-west-2/ec2/aws4_request"), std::string::npos);
}

TEST(SigV4, HeaderValuesAreSignedTrimmedAndJoinedByName) {
    struct Case {
        const char* name;
        http::Fields headers;
        const char* canonical;  // the header lines between the query and the signed names
        const char* signed_headers;
    };
    // Blanks at both ends go and an inner run of spaces, tabs, CR and LF becomes one space, even
    // between quotes. Names are lowercased and sorted, and values of one name are joined by commas
    // in the order sent: "2", "3" and "" give "2,3,", where the empty value still adds its comma.
    const std::vector<Case> cases{
        {"blanks around and inside",
         {{"My-Header1", "  value1  "}, {"My-Header2", "\t\"a   b \t\r\n c\"  "}},
         "host:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
         "x-amz-date:20150830T123600Z\n",
         "host;my-header1;my-header2;x-amz-date"},
        {"one name in several cases, values in the order sent",
         {{"X-b", "2"}, {"x-A", " 1 "}, {"x-b", "3"}, {"X-B", ""}},
         "host:example.amazonaws.com\nx-a:1\nx-amz-date:20150830T123600Z\nx-b:2,3,\n",
         "host;x-a;x-amz-date;x-b"},
        {"empty and blank values, unsigned names",
         {{"Empty", ""}, {"Blank", " \t "}, {"User-Agent", "ua"}, {"Expect", "100-continue"}},
         "blank:\nempty:\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n",
         "blank;empty;host;x-amz-date"},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = "GET";
        request.url = "https://example.amazonaws.com/";
        request.headers = c.headers;
        const auto sig = aws::sign(request, kExample, {"us-east-1", "service", false}, kWhen);
        // The prefix is method, path and an empty query line. Each canonical text ends in a
        // newline already, so the added one makes the blank line before the signed names. The
        // closing hex is the SHA-256 of an empty body.
        EXPECT_EQ(sig.canonical_request,
                  std::string("GET\n/\n\n") + c.canonical + "\n" + c.signed_headers + "\n" +
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
            << c.name;
        EXPECT_EQ(sig.signed_headers, c.signed_headers) << c.name;
    }
}

TEST(SigV4, S3PathIsSignedAsSentWithPayloadHash) {
    http::Request request;
    request.method = "PUT";
    request.url = "https://s3.us-east-1.amazonaws.com/bkt/a%20b/./x%2By";
    request.body = "hello";
    const auto sig = aws::sign(request, kExample, {"us-east-1", "s3", true}, kWhen);
    // The search starts at index 4, just past "PUT" and its newline, so it finds the end of the
    // path line. Starting at 0 would cut the text down to "PUT".
    EXPECT_EQ(sig.canonical_request.substr(0, sig.canonical_request.find('\n', 4)),
              "PUT\n/bkt/a%20b/./x%2By");
    EXPECT_NE(sig.signed_headers.find("x-amz-content-sha256"), std::string::npos);
    // The last line of a canonical request is the payload hash, here the SHA-256 of "hello".
    EXPECT_TRUE(sig.canonical_request.ends_with(
        "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"));
    // Other services normalise the path and encode it once more.
    http::Request other = request;
    // The copy still carries the headers of the first signing, the content hash among them, and
    // they would otherwise enter the second canonical request.
    other.headers.clear();
    const auto normal = aws::sign(other, kExample, {"us-east-1", "service", false}, kWhen);
    // The "." segment is dropped and each percent sign is encoded again, so a%20b becomes a%2520b
    // and x%2By becomes x%252By.
    EXPECT_TRUE(normal.canonical_request.starts_with("PUT\n/bkt/a%2520b/x%252By\n"));
}

// The raw 16-byte digest is encoded, which gives 24 characters ending in "==". Encoding its hex
// text instead would give a longer string. An empty body has a digest too.
TEST(SigV4, ContentMd5IsBase64OfTheDigest) {
    EXPECT_EQ(aws::md5_base64("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
    EXPECT_EQ(aws::md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

// The published HMAC-SHA256 vectors (RFC 4231), asked in turn several times:
// more keys than the pads kept for them, a key longer than a block among them.
TEST(SigV4, HmacOfManyKeysInTurn) {
    struct Case {
        std::string key;
        std::string data;
        const char* hex;
    };
    // Builds the 25-byte key 0x01 to 0x19 of the fourth vector.
    std::string counting;
    for (char c = 1; c <= 25; ++c) {
        counting += c;
    }
    // The last key has 131 bytes, more than the 64-byte block of SHA-256, so HMAC hashes it before
    // use. The others are shorter and are padded with zeros.
    const std::vector<Case> cases{
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Later rounds come back to keys used before, with other keys in between. Pads kept for the
    // wrong key would show up as a wrong digest in some round.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(aws::to_hex(aws::hmac_sha256(c.key, c.data)), c.hex) << round;
        }
        // The same key twice in a row, as requests of one scope ask it.
        EXPECT_EQ(aws::to_hex(aws::hmac_sha256(cases[1].key, cases[1].data)), cases[1].hex);
    }
}

TEST(SigV4, AmzDateOfAnyTime) {
    // The second and third times lie on either side of the leap day 2000-02-29, and 3661 seconds
    // add one hour, one minute and one second. The last time is beyond the range of a signed
    // 32-bit count of seconds.
    const std::vector<std::pair<long long, const char*>> cases{
        {0, "19700101T000000Z"},
        {951782399, "20000228T235959Z"},
        {951868800 + 3661, "20000301T010101Z"},
        {4102444800 - 1, "20991231T235959Z"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(aws::amz_date(clock::TimePoint{std::chrono::seconds(seconds)}), text) << seconds;
    }
}
