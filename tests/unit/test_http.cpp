// The libcurl transport against a one-shot server on loopback, and the
// encodings of form bodies and query strings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "base/http.hpp"

using namespace gatewarden;

namespace {

// Accepts one connection on a free loopback port, keeps the raw request and
// answers with `reply` (or closes without answering when it is empty); with
// `at_once`, answers on the first bytes received instead of a whole request.
class OneShotServer {
  public:
    explicit OneShotServer(std::string reply, bool at_once = false)
        : reply_(std::move(reply)), at_once_(at_once) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that no client came for
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request as received (complete once the transport returned).
    const std::string& request() const { return request_; }
    // The request as received once the client closed the connection.
    const std::string& finished() {
        thread_.join();
        return request_;
    }

  private:
    void serve() {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        while (!(at_once_ && !request_.empty())) {
            const auto head_end = request_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const auto cl = request_.find("Content-Length: ");
                if (cl != std::string::npos && cl < head_end) {
                    length = std::stoul(request_.substr(cl + 16));
                }
                if (request_.size() >= head_end + 4 + length) {
                    break;
                }
            }
            const auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        if (!reply_.empty()) {
            ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    std::string reply_;
    bool at_once_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

// A body given in pieces of at most `piece` bytes; fails with ValueError
// once `fail_at` bytes were given.
class PiecesSource : public http::BodySource {
  public:
    PiecesSource(std::string text, std::size_t piece, std::size_t fail_at)
        : text_(std::move(text)), piece_(piece), fail_at_(fail_at) {}
    std::uint64_t size() const override { return text_.size(); }
    std::size_t read(char* into, std::size_t capacity) override {
        if (given_ >= fail_at_) {
            throw ValueError("the source failed");
        }
        const std::size_t n =
            std::min({capacity, piece_, text_.size() - given_, fail_at_ - given_});
        text_.copy(into, n, given_);
        given_ += n;
        return n;
    }
    void rewind() override {
        given_ = 0;
        ++rewinds;
    }
    int rewinds = 0;

  private:
    std::string text_;
    std::size_t piece_;
    std::size_t fail_at_;
    std::size_t given_ = 0;
};

}  // namespace

TEST(HttpTransport, BodyFromASourceGoesOutAsReadWithItsLength) {
    std::string large(1 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 131 % 251);
    }
    struct Case {
        const char* name;
        std::string body;
        std::size_t piece;
    };
    const std::vector<Case> cases{
        {"empty", "", 7}, {"small, in pieces", "0123456789abcdef", 3}, {"large", large, 65536}};
    for (const auto& c : cases) {
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        http::Request request;
        request.method = "PUT";
        request.url = server.url("/bkt/k");
        request.headers = {{"Content-Type", "binary/octet-stream"}};
        auto source = std::make_shared<PiecesSource>(c.body, c.piece, std::string::npos);
        request.body_source = source;
        EXPECT_EQ(http::curl_transport()->send(request).status, 200) << c.name;
        const std::string& sent = server.request();
        EXPECT_TRUE(sent.starts_with("PUT /bkt/k HTTP/1.1\r\n")) << c.name;
        EXPECT_NE(sent.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(sent.find("Transfer-Encoding"), std::string::npos) << c.name;
        EXPECT_EQ(sent.find("Expect:"), std::string::npos) << c.name;
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + c.body)) << c.name;
        EXPECT_EQ(http::read_all(*source), c.body) << c.name;
    }
}

TEST(HttpTransport, ASourceThatFailsEndsTheRequestUnfinishedWithItsError) {
    {
        // A small body is read whole before anything is sent: nothing goes out.
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        http::Request request;
        request.method = "PUT";
        request.url = server.url("/bkt/k");
        request.body_source = std::make_shared<PiecesSource>(std::string(3000, 'x'), 1000, 2000);
        EXPECT_THROW(http::curl_transport()->send(request), ValueError);
        EXPECT_EQ(server.request(), "");
    }
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string body(200000, 'x');
    http::Request request;
    request.method = "PUT";
    request.url = server.url("/bkt/k");
    request.body_source = std::make_shared<PiecesSource>(body, 1000, 150000);
    EXPECT_THROW(http::curl_transport()->send(request), ValueError);
    // The server never got the whole body it was promised.
    const std::string& sent = server.finished();
    const auto head_end = sent.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(sent.find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_LE(sent.size() - head_end - 4, 150000u);
}

TEST(HttpTransport, SendsAnyMethodWithBodyAndHeaders) {
    OneShotServer server(
        "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Amz-Bucket-Region: eu-west-1\r\n"
        "Connection: close\r\n\r\nhello");
    http::Request request;
    request.method = "GET";
    request.url = server.url("/api?a=1");
    request.body = "CID=abc&action=list";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Custom", "v"}};
    const auto response = http::curl_transport()->send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.header("x-amz-bucket-region"), "eu-west-1");
    EXPECT_FALSE(response.header("missing"));
    const std::string& sent = server.request();
    EXPECT_TRUE(sent.starts_with("GET /api?a=1 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("X-Custom: v\r\n"), std::string::npos);
    EXPECT_NE(sent.find("Content-Length: 19\r\n"), std::string::npos);
    EXPECT_TRUE(sent.ends_with("\r\n\r\nCID=abc&action=list"));
    // Nothing is added that a signature would not cover.
    EXPECT_EQ(sent.find("Expect:"), std::string::npos);
    EXPECT_EQ(sent.find("Accept:"), std::string::npos);
}

TEST(HttpTransport, PathGoesOutAsBuilt) {
    OneShotServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    http::Request request;
    request.method = "DELETE";
    request.url = server.url("/bkt/x//y/./z%2B");
    EXPECT_EQ(http::curl_transport()->send(request).status, 204);
    EXPECT_TRUE(server.request().starts_with("DELETE /bkt/x//y/./z%2B HTTP/1.1\r\n"));
}

TEST(HttpTransport, NoAnswerIsAConnectionError) {
    {
        OneShotServer server("");  // closes without answering
        http::Request request;
        request.url = server.url();
        EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError);
    }
    // A port nobody listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError);

    // A peer that takes the request and never answers: the time-out ends it.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = 0;
    ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(silent, 4);  // connections complete without being accepted
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    request.total_timeout = std::chrono::milliseconds(200);
    try {
        http::curl_transport()->send(request);
        ADD_FAILURE() << "a request nobody answered returned";
    } catch (const http::ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout was reached"), std::string::npos) << e.what();
    }
    ::close(silent);
}

TEST(HttpTransport, TlsFailuresAreConnectionErrors) {
    // A peer that does not speak TLS fails the handshake; a CA bundle that
    // cannot be read fails too, instead of checking less. There is no way to
    // ask for less checking.
    for (const std::optional<std::string>& ca_bundle :
         {std::optional<std::string>(), std::optional<std::string>("/nonexistent/ca.pem")}) {
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true);
        http::Request request;
        request.url = "https" + server.url().substr(4);
        request.ca_bundle = ca_bundle;
        EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError)
            << ca_bundle.value_or("system store");
    }
}

TEST(HttpEncoding, FormsAndQueries) {
    EXPECT_EQ(http::percent_encode("a b/ü+~-_.*"), "a%20b%2F%C3%BC%2B~-_.%2A");
    EXPECT_EQ(
        http::form_encode(
            {{"Action", "AssumeRole"}, {"RoleArn", "arn:aws:iam::1:role/a b"}, {"empty", ""}}),
        "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa+b&empty=");
    EXPECT_EQ(http::query_string({}), "");
    EXPECT_EQ(http::query_string({{"CID", "x&y"}, {"action", "list"}}), "?CID=x%26y&action=list");
}

// A body is received whole into one buffer of the size the reply announces,
// whatever the framing; an announced size that never arrives is a
// connection error, not memory taken on trust.
TEST(HttpTransport, BodiesOfEveryFraming) {
    const std::string big(3 << 20, 'x');
    std::string chunked;
    for (std::size_t at = 0; at < big.size(); at += 1 << 16) {
        chunked += "10000\r\n" + big.substr(at, 1 << 16) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        std::string reply;
        std::string body;
        bool sized;  // received into a buffer of its announced size
    };
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\nConnection: close\r\n\r\n" + big,
         big, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked,
         big, false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, big, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "", false},
    };
    for (const auto& c : cases) {
        OneShotServer server(c.reply);
        http::Request request;
        request.url = server.url();
        const auto response = http::curl_transport()->send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), c.body.size());
        EXPECT_TRUE(response.body == c.body);
        if (c.sized) {
            EXPECT_EQ(response.body.capacity(), c.body.size());
        }
    }
    OneShotServer liar(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n"
        "Connection: close\r\n\r\nhello");
    http::Request request;
    request.url = liar.url();
    EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError);
}

TEST(HttpProxies, FoundInTheEnvironmentAsLibcurlFindsThem) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Env env;
        http::ProxySettings expected;
    };
    const std::vector<Case> cases{
        {"none", {}, {}},
        {"per scheme",
         {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "a,b"}},
         {"h:1", "s:2", "a,b"}},
        {"upper case: never HTTP_PROXY",
         {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "c"}},
         {"", "s:2", "c"}},
        {"lower case first",
         {{"https_proxy", "s:1"}, {"HTTPS_PROXY", "s:2"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}},
         {"", "s:1", "a"}},
        {"all_proxy for the rest",
         {{"http_proxy", "h:1"}, {"all_proxy", "x:3"}},
         {"h:1", "x:3", ""}},
        {"ALL_PROXY last", {{"ALL_PROXY", "X:4"}}, {"X:4", "X:4", ""}},
        {"set empty is unset",
         {{"http_proxy", ""},
          {"https_proxy", ""},
          {"all_proxy", "x:3"},
          {"no_proxy", ""},
          {"NO_PROXY", "c"}},
         {"x:3", "x:3", "c"}},
    };
    for (const auto& c : cases) {
        const auto settings = http::proxy_settings([&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(settings, c.expected) << c.what;
    }
}

// The environment's proxy serves requests, except to the hosts it names.
TEST(HttpProxies, TheEnvironmentsProxyIsUsed) {
    const char* names[] = {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    std::map<std::string, std::string> saved;
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) {
            saved[name] = value;
        }
        ::unsetenv(name);
    }
    {
        OneShotServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::setenv("http_proxy", proxy.url().c_str(), 1);
        http::Request request;
        request.url = "http://gatewarden.invalid/x?y=1";
        EXPECT_EQ(http::curl_transport()->send(request).body, "ok");
        EXPECT_TRUE(proxy.request().starts_with("GET http://gatewarden.invalid/x?y=1 HTTP/1.1\r\n"))
            << proxy.request();
    }
    {
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // nobody listens there
        ::setenv("no_proxy", "127.0.0.1", 1);
        http::Request request;
        request.url = server.url("/direct");
        EXPECT_EQ(http::curl_transport()->send(request).body, "ok");
        EXPECT_TRUE(server.request().starts_with("GET /direct HTTP/1.1\r\n")) << server.request();
    }
    for (const char* name : names) {
        ::unsetenv(name);
    }
    for (const auto& [name, value] : saved) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}
