// HTTP/1.1 on the wire: request heads as sent, and answers read from bytes
// however they arrive (whole, a byte at a time, split anywhere).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/http_message.hpp"

using namespace gatewarden;
using http::ResponseReader;

namespace {

// What one run of read() leaves behind, for the tests to compare against their tables.
struct Read {
    http::Response response;
    bool keep_alive = false;
    // Summed from what take() returns, so it counts heads, chunk framing and trailers as well as
    // the body.
    std::size_t used = 0;  // bytes that belonged to the answer
};

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), then the end
// of the input when the answer is not complete by then; bodies of any size
// unless `limit` is given.
Read read(const std::string& bytes, std::size_t piece, bool head_request = false,
          std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    ResponseReader reader(head_request, limit);
    Read out;
    std::size_t at = 0;
    // Completion is checked before each piece, so an answer that ends exactly on a piece boundary
    // is not fed the bytes after it.
    while (at < bytes.size() && !reader.complete()) {
        // The last piece is whatever remains: 10 bytes in pieces of 7 go in as 7, then 3.
        const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
        const std::size_t used = reader.take(std::string_view(bytes).substr(at, n));
        out.used += used;
        at += n;
        // A count short of the piece means that the answer ended inside it. The loop has to stop
        // here, because `at` has already moved past the whole piece and the bytes left over would
        // be skipped.
        if (used < n) {
            break;
        }
    }
    // A body without a length or chunks can only finish here, and an answer that was cut short
    // throws from here. Empty input never enters the loop, so its error also comes from this call.
    if (!reader.complete()) {
        reader.end_of_input();
    }
    out.keep_alive = reader.keep_alive();
    out.response = reader.take_response();
    return out;
}

std::string header(const http::Response& response, const std::string& name) {
    return response.header(name).value_or("<none>");
}

}  // namespace

TEST(HttpRequestHead, WrittenAsSent) {
    // The whole head is compared as one string, which pins the order of the lines, the spacing and
    // the blank line at the end. Host comes first, the caller's headers follow in their given
    // order, and the length comes last. An empty value leaves nothing after the colon, not even a
    // space.
    EXPECT_EQ(http::request_head(
                  "POST", "/", "ec2.us-east-1.amazonaws.com",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Empty", ""}}, 19),
              "POST / HTTP/1.1\r\nHost: ec2.us-east-1.amazonaws.com\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nX-Empty:\r\n"
              "Content-Length: 19\r\n\r\n");
    // A Host header of the caller's (the one it signed) goes out instead of
    // the authority, in its place; no length when there is no body.
    EXPECT_EQ(http::request_head("GET", "/bkt/a//b/./c?list-type=2", "127.0.0.1:9000",
                                 {{"X-Amz-Date", "20240305T140709Z"}, {"host", "127.0.0.1:9000"}},
                                 std::nullopt),
              "GET /bkt/a//b/./c?list-type=2 HTTP/1.1\r\nX-Amz-Date: 20240305T140709Z\r\n"
              "host: 127.0.0.1:9000\r\n\r\n");
}

// Each row spoils one input and leaves the others valid, so a row that is not refused points at
// the check that is missing. An exception other than ValueError is not caught and fails the test.
TEST(HttpRequestHead, RefusesWhatWouldBreakTheMessage) {
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        http::Fields headers;
    };
    const std::vector<Case> cases{
        {"method with a space", "GET /x", "/", {}},
        {"empty method", "", "/", {}},
        {"target with a line break", "GET", "/a\r\nX-Injected: 1", {}},
        {"target with a space", "GET", "/a b", {}},
        {"header name with a colon", "GET", "/", {{"X-A: b", "c"}}},
        {"header name with a space", "GET", "/", {{"X A", "c"}}},
        {"header value with a line break", "GET", "/", {{"X-Token", "secret\r\nX-Injected: 1"}}},
    };
    for (const auto& c : cases) {
        try {
            http::request_head(c.method, c.target, "h", c.headers, std::nullopt);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << c.what << ": sent";
        } catch (const ValueError& e) {
            // A header's value can be a secret: it is never shown.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << c.what;
        }
    }
}

TEST(HttpResponseReader, ReadsEveryFramingHoweverTheBytesArrive) {
    struct Case {
        const char* what;
        std::string bytes;
        bool head_request;
        long status;
        std::string body;
        bool keep_alive;
        std::vector<std::pair<std::string, std::string>> headers;  // some it must hold
    };
    // Chunk sizes are hexadecimal: 5 covers "hello" and A covers the ten bytes of " from AWS!", 15
    // in all. The extension after the semicolon and the space after A must be ignored. The trailer
    // after the 0 chunk is consumed, but must not show up among the headers.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhello\r\nA \r\n from AWS!\r\n0\r\nX-Trailer: t\r\n\r\n";
    // The connection is expected to stay usable only when the message itself marks its end and
    // neither the version nor a Connection header says otherwise. A body read to the close
    // therefore always gives false, and so does a length sent beside a chunked coding, where the
    // 99 is ignored and the chunks yield "ok". The 304 row announces 7 bytes, yet is complete at
    // its blank line.
    const std::vector<Case> cases{
        {"length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Amz-Request-Id: r1\r\n\r\nhello",
         false,
         200,
         "hello",
         true,
         {{"x-amz-request-id", "r1"}}},
        {"chunked, with extensions and trailers",
         chunked,
         false,
         200,
         "hello from AWS!",
         true,
         {{"X-Trailer", "<none>"}}},
        {"read to the close",
         "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nuntil the end",
         false,
         200,
         "until the end",
         false,
         {}},
        {"interim answers passed over",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false,
         201,
         "ok",
         true,
         {{"X-Interim", "<none>"}}},
        {"HEAD: no body whatever the length",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         true,
         200,
         "",
         true,
         {{"Content-Length", "10"}}},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true, {}},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false, 304, "", true, {}},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", true, {}},
        {"Connection: close",
         "HTTP/1.1 500 Oops\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nx",
         false,
         500,
         "x",
         false,
         {}},
        {"HTTP/1.0 closes",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false,
         200,
         "x",
         false,
         {}},
        {"HTTP/1.0 kept alive on request",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
         false,
         200,
         "x",
         true,
         {}},
        {"line feeds alone, no reason phrase",
         "HTTP/1.1 403\nContent-Length: 3\nX-A:   padded  \n\nabc",
         false,
         403,
         "abc",
         true,
         {{"X-A", "padded"}}},
        {"folded header",
         "HTTP/1.1 200 OK\r\nX-Long: first\r\n   second\r\nContent-Length: 0\r\n\r\n",
         false,
         200,
         "",
         true,
         {{"X-Long", "first second"}}},
        {"coding and length: the coding frames it, the connection closes",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         false,
         200,
         "ok",
         false,
         {}},
        {"another coding: read to the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw",
         false,
         200,
         "raw",
         false,
         {}},
        {"one length given twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
         false,
         200,
         "ok",
         true,
         {}},
    };
    for (const auto& c : cases) {
        // Whole input, single bytes and sevens must all give the same result. Single bytes split
        // every line ending between its CR and LF, and every chunk size from its data.
        for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            const std::string label = std::string(c.what) + ", pieces of " + std::to_string(piece);
            const Read got = read(c.bytes, piece, c.head_request);
            EXPECT_EQ(got.response.status, c.status) << label;
            EXPECT_EQ(got.response.body, c.body) << label;
            EXPECT_EQ(got.keep_alive, c.keep_alive) << label;
            // Each row holds one answer with nothing after it, so every byte must be claimed,
            // including the interim heads and the trailer.
            EXPECT_EQ(got.used, c.bytes.size()) << label;
            for (const auto& [name, value] : c.headers) {
                EXPECT_EQ(header(got.response, name), value) << label << ": " << name;
            }
        }
    }
}

TEST(HttpResponseReader, StopsAtTheEndOfTheAnswer) {
    // What follows an answer is no part of it; the transport does not reuse
    // such a connection.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ResponseReader reader;
    // The call is given 57 bytes and must claim 40: the 17 bytes of the second status line stay
    // with the caller.
    EXPECT_EQ(reader.take(answer + "HTTP/1.1 200 OK\r\n"), answer.size());
    // Complete without end_of_input(), since the announced length alone settles where the answer
    // ends.
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.take_response().body, "ok");
}

TEST(HttpResponseReader, WhatIsNoAnswerIsAConnectionError) {
    struct Case {
        const char* what;
        std::string bytes;
        // A fragment to be found in the exception's text. It separates bytes that break the
        // protocol from an answer that merely stopped early ("partial").
        const char* error;
    };
    // The over-long length exceeds 18446744073709551615, the largest 64-bit value, and must be
    // refused rather than wrap. In "chunk not ended" the size 2 takes "ok", and "ay" stands where
    // the line ending belongs. The body of 1000000000000 bytes must fail for being cut after five,
    // so the announced length alone must not cause a different error, such as a failed allocation.
    const std::vector<Case> cases{
        {"nothing", "", "Server returned nothing"},
        {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", "Weird server reply"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "Weird server reply"},
        {"status code", "HTTP/1.1 2x0 OK\r\n\r\n", "Weird server reply"},
        {"a switch of protocol", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "Weird server reply"},
        {"lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "Weird server reply"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Weird server reply"},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "Weird server reply"},
        {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "Weird server reply"},
        {"chunk not ended",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n",
         "Weird server reply"},
        {"headers without end", "HTTP/1.1 200 OK\r\n" + std::string(1 << 20, 'x') + "\r\n",
         "Weird server reply"},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Len", "partial"},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nhello",
         "partial"},
        {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
         "partial"},
        {"cut before the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "partial"},
    };
    for (const auto& c : cases) {
        try {
            // Both take() and end_of_input() run inside this call, so it does not matter which of
            // them throws.
            read(c.bytes, 0);
            ADD_FAILURE() << c.what << ": read as an answer";
        } catch (const http::ConnectionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// A large announced body gets its whole room at once, not a doubling buffer.
TEST(HttpResponseReader, ReservesTheAnnouncedBody) {
    ResponseReader sized;
    sized.take("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'x'));
    // Fatal on failure, so the response is never taken from an unfinished reader.
    ASSERT_TRUE(sized.complete());
    // Equality is the point: a buffer grown step by step would usually end with more room than the
    // body needs. The capacity also has to survive the hand-over from reader to caller.
    EXPECT_EQ(sized.take_response().body.capacity(), 3000000u);
}

// A body larger than the reader's limit is refused when its length is
// announced, before a byte of it, and otherwise as soon as the bytes that
// arrived pass the limit; a body of the limit exactly, or none, is read.
TEST(HttpResponseReader, RefusesABodyLargerThanItsLimit) {
    constexpr std::uint64_t kLimit = 10;
    struct Case {
        const char* what;
        std::string bytes;
        bool head_request;
        bool refused;
    };
    // The chunked rows differ by one byte around the limit: 6 + 5 = 11 is refused though no last
    // chunk ever arrives, while 6 + 4 = 10 is read. An error status gets no exemption, and a HEAD
    // request's length is accepted because no body follows it.
    const std::vector<Case> cases{
        {"announced, nothing of it sent", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
         true},
        {"an error's, announced", "HTTP/1.1 500 Oops\r\nContent-Length: 300000000\r\n\r\nx", false,
         true},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk", false,
         true},
        {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'x'), false,
         true},
        {"the limit exactly", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false,
         false},
        {"chunks up to the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n",
         false, false},
        {"a HEAD request's length", "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n", true,
         false},
    };
    for (const auto& c : cases) {
        // The verdict must not depend on how the bytes are split: whole input can pass the limit
        // in one step, single bytes creep up to it.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            try {
                const Read got = read(c.bytes, piece, c.head_request, kLimit);
                // Getting this far means that read() did not throw, which is right only for rows
                // that are not refused.
                EXPECT_FALSE(c.refused) << c.what << ": read " << got.response.body.size();
                EXPECT_LE(got.response.body.size(), kLimit) << c.what;
            } catch (const http::ReplyTooLarge& e) {
                // Only ReplyTooLarge is caught. The row that announces 11 bytes and sends none
                // must thus be refused at its head, since an error about a cut body would escape
                // and fail the test.
                EXPECT_TRUE(c.refused) << c.what;
                // The message quotes the limit, so this text has to change together with kLimit.
                EXPECT_STREQ(e.what(), "its body is larger than 10 bytes") << c.what;
            }
        }
    }
}
