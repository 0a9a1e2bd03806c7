// The libcurl transport against a one-shot server on loopback, and the
// encodings of form bodies and query strings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http.hpp"

using namespace gatewarden;

namespace {

// A socket listening on a free loopback port; `port` learns which.
int listen_on_loopback(int& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, backlog);
    return fd;
}

// The Content-Length a request announces in its head (which ends at
// `head_end`), 0 when it announces none.
std::size_t announced_length(const std::string& received, std::size_t head_end) {
    const auto cl = received.find("Content-Length: ");
    return cl != std::string::npos && cl < head_end ? std::stoul(received.substr(cl + 16)) : 0;
}

// Accepts one connection on a free loopback port, keeps the raw request and
// answers with `reply` (or closes without answering when it is empty); with
// `at_once`, answers on the first bytes received instead of a whole request.
// With `endless`, the answer goes on with it again and again, until the
// client stops reading and goes.
class OneShotServer {
  public:
    explicit OneShotServer(std::string reply, bool at_once = false, std::string endless = "")
        : reply_(std::move(reply)), at_once_(at_once), endless_(std::move(endless)) {
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = listen_on_loopback(port_, 1);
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
    // The bytes of the answer written before the client went.
    std::uint64_t sent() {
        thread_.join();
        return sent_;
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
                if (request_.size() >= head_end + 4 + announced_length(request_, head_end)) {
                    break;
                }
            }
            const auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        for (const std::string* part = &reply_; !part->empty(); part = &endless_) {
            const auto n = ::send(client, part->data(), part->size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent_ += static_cast<std::uint64_t>(n);
            if (endless_.empty()) {
                break;
            }
        }
        ::close(client);
    }

    std::string reply_;
    bool at_once_ = false;
    std::string endless_;
    std::uint64_t sent_ = 0;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

// Answers requests from a script, one step per request, over as many
// connections as the client makes, one at a time; keeps what each
// connection received.
class ScriptedServer {
  public:
    enum class Then {
        keep,           // the connection stays open for the next request
        close,          // closed once answered
        close_unheard,  // closed without an answer
        answer_early,   // answered once the head arrived, the body left unread
    };
    struct Step {
        std::string reply;
        Then then = Then::keep;
    };

    explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        fd_ = listen_on_loopback(port_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request heads each connection received, in order.
    std::vector<std::vector<std::string>> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    // Lets a connection answered early go.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void serve() {
        std::size_t step = 0;
        while (step < steps_.size()) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.emplace_back();
            }
            std::string received;
            char buffer[4096];
            bool open = true;
            while (open && step < steps_.size()) {
                const Step& now = steps_[step];
                std::size_t end = received.find("\r\n\r\n");
                std::size_t length = 0;
                while (end == std::string::npos ||
                       (now.then != Then::answer_early &&
                        received.size() < end + 4 + (length = announced_length(received, end)))) {
                    const auto n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    received.append(buffer, static_cast<std::size_t>(n));
                    end = received.find("\r\n\r\n");
                }
                if (!open) {
                    break;
                }
                {
                    std::lock_guard lock(mutex_);
                    heads_.back().push_back(received.substr(0, end));
                }
                received.erase(0, std::min(received.size(), end + 4 + length));
                ++step;
                if (now.then == Then::close_unheard) {
                    break;
                }
                ::send(client, now.reply.data(), now.reply.size(), MSG_NOSIGNAL);
                if (now.then == Then::answer_early) {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return released_; });
                    break;
                }
                open = now.then == Then::keep;
            }
            ::close(client);
        }
    }

    std::vector<Step> steps_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::vector<std::string>> heads_;
    std::thread thread_;
};

// A TLS server on loopback with a certificate made for the test, trusted
// through a CA bundle file of its own. It answers each request once its body
// arrived whole (after a pause in the body when asked: the client's buffers
// fill meanwhile) with the body's size, and keeps the connection open.
// A test server's certificate: the address it is made for, and when it is
// valid, in seconds from now.
struct TestCertificate {
    std::string address = "127.0.0.1";
    long not_before = -60;
    long not_after = 3600;
};

class TlsServer {
  public:
    explicit TlsServer(std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                       const TestCertificate& made = {})
        : pause_(pause), ctx_(SSL_CTX_new(TLS_server_method())) {
        // Its writes to a client gone at the end would end the test otherwise.
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), made.not_before);
        X509_gmtime_adj(X509_getm_notAfter(cert), made.not_after);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(made.address.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        const std::string alt_name = "IP:" + made.address;
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, alt_name.c_str()},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        char folder[] = "/tmp/gw-tls-XXXXXX";
        ca_file_ = std::string(::mkdtemp(folder)) + "/ca.pem";
        std::FILE* out = std::fopen(ca_file_.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
        fd_ = listen_on_loopback(port_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::shutdown(client_, SHUT_RDWR);  // the client keeps its connection open
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
        std::remove(ca_file_.c_str());
        ::rmdir(ca_file_.substr(0, ca_file_.rfind('/')).c_str());
    }
    std::string url(const std::string& path = "/") const { return "https://" + authority() + path; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_file_; }
    int handshakes() const { return handshakes_; }

  private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            client_ = client;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                while (answer(ssl)) {
                }
            }
            SSL_free(ssl);
            ::close(client);
        }
    }

    // Reads one request and answers it; false once the client went.
    bool answer(SSL* ssl) {
        std::string received;
        char buffer[16384];
        std::size_t end = std::string::npos;
        while ((end = received.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t length = announced_length(received, end);
        if (length > 0 && pause_.count() > 0) {
            std::this_thread::sleep_for(pause_);
        }
        std::size_t body = received.size() - end - 4;
        while (body < length) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            body += static_cast<std::size_t>(n);
        }
        const std::string text = std::to_string(body);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0;
    }

    std::chrono::milliseconds pause_;
    SSL_CTX* ctx_;
    std::string ca_file_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> client_ = -1;
    std::atomic<int> handshakes_ = 0;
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
    int port = 0;
    ::close(listen_on_loopback(port, 1));
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError);

    // A peer that takes the request and never answers: the time-out ends it
    // (its connections complete without being accepted).
    const int silent = listen_on_loopback(port, 4);
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    request.total_timeout = std::chrono::milliseconds(200);
    try {
        http::curl_transport()->send(request);
        ADD_FAILURE() << "a request nobody answered returned";
    } catch (const http::ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout was reached"), std::string::npos) << e.what();
    }
    ::close(silent);
}

// A connection is kept for the next request while its answers allow; one the
// server closed is not used again, and a request that got nothing back on a
// kept connection goes once more on a new one.
TEST(HttpTransport, ConnectionsAreKeptWhileTheAnswersAllow) {
    using Then = ScriptedServer::Then;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string ok_close =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    struct Case {
        const char* what;
        std::vector<ScriptedServer::Step> steps;
        std::vector<std::size_t> requests_per_connection;
    };
    const std::vector<Case> cases{
        {"kept alive", {{ok}, {ok}, {ok}}, {3}},
        {"closed as announced", {{ok_close}, {ok}, {ok}}, {1, 2}},
        {"closed unannounced", {{ok, Then::close}, {ok}}, {1, 1}},
        {"closed with the request unanswered: sent again",
         {{ok}, {"", Then::close_unheard}, {ok}},
         {2, 1}},
        {"HTTP/1.0 closes", {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {ok}}, {1, 1}},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.steps);
        const auto transport = http::curl_transport();
        const std::size_t sends =
            c.steps.size() - std::count_if(c.steps.begin(), c.steps.end(), [](const auto& s) {
                return s.then == Then::close_unheard;
            });
        for (std::size_t i = 0; i < sends; ++i) {
            http::Request request;
            request.method = "POST";
            request.url = server.url("/n" + std::to_string(i));
            request.body = "Action=Describe";
            const auto response = transport->send(request);
            EXPECT_EQ(response.status, 200) << c.what;
            EXPECT_EQ(response.body, "ok") << c.what;
        }
        const auto heads = server.heads();
        std::vector<std::size_t> counts;
        for (const auto& connection : heads) {
            counts.push_back(connection.size());
        }
        EXPECT_EQ(counts, c.requests_per_connection) << c.what;
        for (const auto& connection : heads) {
            for (const auto& head : connection) {
                EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
            }
        }
    }
}

TEST(HttpTransport, ARequestUnansweredOnANewConnectionIsNotSentAgain) {
    ScriptedServer server({{"", ScriptedServer::Then::close_unheard},
                           {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    http::Request request;
    request.method = "POST";
    request.url = server.url();
    request.body = "Action=ReplaceRoute";
    EXPECT_THROW(http::curl_transport()->send(request), http::ConnectionError);
    EXPECT_EQ(server.heads().size(), 1u);
}

// A server that refuses an upload before its end (S3 checks the signature
// first) is heard: its answer is the result, not the broken upload.
TEST(HttpTransport, AnAnswerBeforeTheWholeBodyIsTheResult) {
    ScriptedServer server({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied",
                            ScriptedServer::Then::answer_early}});
    http::Request request;
    request.method = "PUT";
    request.url = server.url("/bkt/log");
    request.body_source =
        std::make_shared<PiecesSource>(std::string(64 << 20, 'x'), 1 << 16, std::string::npos);
    const auto response = http::curl_transport()->send(request);
    server.release();
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "denied");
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

// A refused certificate names the host and the check that failed, and is no
// outage to try again; a peer that speaks no TLS is one.
TEST(HttpTransport, RefusedCertificatesNameTheHostAndTheCheck) {
    struct Case {
        const char* what;
        TestCertificate certificate;
        bool trusted;  // its CA file is given
        const char* check;
    };
    const std::vector<Case> cases{
        {"issuer nobody trusts", {}, false, "untrusted issuer"},
        {"expired", {"127.0.0.1", -7200, -3600}, true, "expired"},
        {"valid only later", {"127.0.0.1", 3600, 7200}, true, "not yet valid"},
        {"made for another address", {"127.0.0.2", -60, 3600}, true, "name mismatch"},
    };
    for (const auto& c : cases) {
        TlsServer server(std::chrono::milliseconds(0), c.certificate);
        http::Request request;
        request.url = server.url("/?CID=secret-session");
        if (c.trusted) {
            request.ca_bundle = server.ca_file();
        }
        try {
            http::curl_transport()->send(request);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const http::CertificateError& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text.starts_with("The certificate of " + server.authority() +
                                         " was refused: " + c.check))
                << c.what << ": " << text;
            EXPECT_EQ(text.find("secret-session"), std::string::npos) << text;
        }
    }

    TlsServer server;
    http::Request request;
    request.url = server.url();
    request.ca_bundle = "/nonexistent/ca.pem";
    try {
        http::curl_transport()->send(request);
        ADD_FAILURE() << "a CA file that cannot be read was taken";
    } catch (const http::CertificateError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("The trusted CA file for " +
                                                      server.authority() + " cannot be used"))
            << e.what();
    }

    OneShotServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true);
    request.url = "https" + plain.url().substr(4);
    request.ca_bundle.reset();
    try {
        http::curl_transport()->send(request);
        ADD_FAILURE() << "plain HTTP taken for TLS";
    } catch (const http::CertificateError& e) {
        ADD_FAILURE() << "no TLS taken for a refused certificate: " << e.what();
    } catch (const http::ConnectionError&) {
    }
}

// A body larger than its request allows is refused as soon as it is
// announced or, when its length is not announced, once that much arrived:
// the rest is never read, however much the peer would send.
TEST(HttpTransport, StopsReadingAtTheReplyLimit) {
    constexpr std::uint64_t kLimit = 1 << 20;
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string piece;
        bool proxied;  // sent by libcurl's own engine, through a proxy
    };
    const std::vector<Case> cases{
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n",
         std::string(0x4000, 'x'), false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, false},
        {"to the end of the connection", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n",
         std::string(0x4000, 'x'), false},
        {"announced, through a proxy", "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n",
         std::string(0x4000, 'x'), true},
        {"chunked, through a proxy", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
         true},
    };
    const char* saved_proxy = std::getenv("http_proxy");
    const std::string saved = saved_proxy ? saved_proxy : "";
    for (const auto& c : cases) {
        OneShotServer server(c.head, false, c.piece);
        http::Request request;
        request.url = server.url();
        request.reply_limit = kLimit;
        if (c.proxied) {
            ::setenv("http_proxy", server.url().c_str(), 1);
            request.url = "http://gatewarden.invalid/";
        } else {
            ::unsetenv("http_proxy");
        }
        try {
            http::curl_transport()->send(request);
            ADD_FAILURE() << c.what << ": read whole";
        } catch (const http::ReplyTooLarge& e) {
            EXPECT_STREQ(e.what(), "its body is larger than 1 MiB") << c.what;
        }
        // What the socket buffers took besides: far less than the peer offered.
        EXPECT_LT(server.sent(), 16 * kLimit) << c.what;
    }
    if (saved_proxy) {
        ::setenv("http_proxy", saved.c_str(), 1);
    } else {
        ::unsetenv("http_proxy");
    }

    // A reply of the limit exactly is read.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    http::Request request;
    request.url = server.url();
    request.reply_limit = 5;
    EXPECT_EQ(http::curl_transport()->send(request).body, "hello");
}

// Over TLS too, an upload larger than the buffers goes out whole while the
// server is slow to read it (the session tickets it sent after the handshake
// are there to read meanwhile, and are no answer), and a connection carries
// request after request with one handshake.
TEST(HttpTransport, TlsConnectionsAreKeptAndCarryLargeUploads) {
    TlsServer server(std::chrono::milliseconds(300));
    const auto transport = http::curl_transport();
    const auto send = [&](std::shared_ptr<http::BodySource> source, std::string body) {
        http::Request request;
        request.method = "PUT";
        request.url = server.url("/bkt/k");
        request.ca_bundle = server.ca_file();
        request.body = std::move(body);
        request.body_source = std::move(source);
        request.total_timeout = std::chrono::milliseconds(20'000);
        return transport->send(request);
    };
    const std::size_t large = 32 << 20;
    EXPECT_EQ(
        send(std::make_shared<PiecesSource>(std::string(large, 'x'), 1 << 16, std::string::npos),
             "")
            .body,
        std::to_string(large));
    EXPECT_EQ(send(nullptr, "hello").body, "5");
    EXPECT_EQ(send(nullptr, "again").body, "5");
    EXPECT_EQ(server.handshakes(), 1);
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
    request.reply_limit = std::numeric_limits<std::uint64_t>::max();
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
