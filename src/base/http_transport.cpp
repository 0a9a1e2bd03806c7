// The libcurl transport. libcurl makes each connection (name lookup, the
// proxy's tunnel, TLS with its certificate checks, the connect time-out) and
// leaves it open; the request and its answer are written and read here, in
// HTTP/1.1 of this transport's own, and the connection is kept for the next
// request. libcurl's own HTTP engine formats each header it sends a
// character at a time and polls the socket several times a request: over a
// run's thousands of small requests, about a quarter of the tool's CPU time.
// It still sends plain HTTP through a proxy (http_proxy_engine.cpp).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/http.hpp"
#include "base/http_internal.hpp"
#include "base/http_message.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

using namespace detail;

namespace {

// Connections kept open per thread, one per origin, CA bundle and proxy.
constexpr std::size_t kKeptConnections = 8;

// A connection idle for longer is looked at before it carries a request:
// servers close idle connections after seconds. One used since has not been
// closed for idleness; should its peer have closed it all the same, the
// request, unanswered, goes again on a new connection.
constexpr std::chrono::seconds kLookedAtAfterIdle{1};

// Where a request goes and what it asks for there.
struct Target {
    std::string scheme;
    std::string authority;  // the Host header: host, and ":port" unless the scheme's default
    std::string path;       // path and query as built
};

// The scheme and Host header of an origin ("scheme://host[:port]"), read by
// libcurl's URL parser, with the flags libcurl parses a transfer's URL with.
std::pair<std::string, std::string> parse_origin(const std::string& origin) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (parsed == nullptr) {
        fail(CURLE_OUT_OF_MEMORY);
    }
    if (curl_url_set(parsed.get(), CURLUPART_URL, origin.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        fail(CURLE_URL_MALFORMAT);
    }
    const auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        std::string out(text);
        curl_free(text);
        return out;
    };
    std::string scheme = part(CURLUPART_SCHEME, 0).value_or("");
    if (scheme != "http" && scheme != "https") {
        fail(CURLE_UNSUPPORTED_PROTOCOL);
    }
    const std::optional<std::string> host = part(CURLUPART_HOST, 0);
    const std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port) {
        fail(CURLE_URL_MALFORMAT);
    }
    const bool default_port = *port == (scheme == "https" ? "443" : "80");
    return {std::move(scheme), default_port ? *host : *host + ":" + *port};
}

Target target_of(std::string_view url) {
    // The origin ends where the path, the query or the fragment begins; the
    // path goes out as built ("/./" and "//" included), without the fragment.
    const auto scheme_end = url.find("://");
    const std::size_t origin_end =
        scheme_end == std::string_view::npos
            ? url.size()
            : std::min(url.size(), url.find_first_of("/?#", scheme_end + 3));
    const std::string_view origin = url.substr(0, origin_end);

    // The few origins of a run are parsed once each.
    thread_local std::vector<std::pair<std::string, std::pair<std::string, std::string>>> parsed;
    auto known = std::find_if(parsed.begin(), parsed.end(),
                              [&](const auto& entry) { return entry.first == origin; });
    if (known == parsed.end()) {
        auto scheme_and_authority = parse_origin(std::string(origin));
        if (parsed.size() >= 16) {
            parsed.clear();
        }
        parsed.emplace_back(std::string(origin), std::move(scheme_and_authority));
        known = std::prev(parsed.end());
    }
    Target target{known->second.first, known->second.second, {}};
    std::string_view rest = url.substr(origin_end);
    rest = rest.substr(0, rest.find('#'));
    if (!rest.starts_with('/')) {
        target.path.push_back('/');
    }
    target.path.append(rest);
    return target;
}

// A connection libcurl made and left open for this transport to use.
class Connection {
  public:
    Connection(std::string key, CURL* handle) : key_(std::move(key)), handle_(handle) {}
    ~Connection() { curl_easy_cleanup(handle_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& key() const { return key_; }
    Clock::duration idle() const { return Clock::now() - last_used_; }
    void used() { last_used_ = Clock::now(); }

    // Makes the connection for `request` to `authority` (host and port).
    void open(const Request& request, std::string_view authority, const ProxySettings& proxies,
              CURLSH* share, Clock::time_point deadline) {
        set_connection_options(
            handle_, request, proxies,
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        curl_easy_setopt(handle_, CURLOPT_SHARE, share);
        curl_easy_setopt(handle_, CURLOPT_CONNECT_ONLY, 1L);
        // This transport speaks HTTP/1.1: TLS offers nothing else.
        curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        char detail[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, detail);
        const CURLcode code = curl_easy_perform(handle_);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
        if (code != CURLE_OK) {
            fail_transfer(handle_, code, detail, authority);
        }
        if (curl_easy_getinfo(handle_, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK ||
            socket_ == CURL_SOCKET_BAD) {
            fail(CURLE_COULDNT_CONNECT);
        }
    }

    // Nothing arrived while the connection was idle: a peer that closed it,
    // or said anything unasked, is not sent another request.
    bool quiet() const {
        pollfd p{socket_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Sends what the socket takes of `bytes` now: how many bytes, nothing
    // when it takes none now, 0 when the peer no longer takes any.
    std::optional<std::size_t> send_now(std::string_view bytes) {
        std::size_t sent = 0;
        const CURLcode code = curl_easy_send(handle_, bytes.data(), bytes.size(), &sent);
        if (code == CURLE_AGAIN) {
            return std::nullopt;
        }
        return code == CURLE_OK ? sent : 0;
    }

    // Receives what arrived into `buffer`: how many bytes, 0 once the peer
    // closed the connection, nothing when no byte of an answer is there (TLS
    // records of another kind included).
    std::optional<std::size_t> receive_now(std::span<char> buffer) {
        std::size_t received = 0;
        const CURLcode code = curl_easy_recv(handle_, buffer.data(), buffer.size(), &received);
        if (code == CURLE_AGAIN) {
            return std::nullopt;
        }
        if (code != CURLE_OK) {
            fail(code);
        }
        return received;
    }

    // Waits until the socket is ready for one of `events`; what it is ready for.
    short wait(short events, Clock::time_point deadline) const {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                fail(CURLE_OPERATION_TIMEDOUT);
            }
            pollfd p{socket_, events, 0};
            const int count =
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
            if (count > 0) {
                // An error or hang-up is left for the next read or write to report.
                return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? events : p.revents;
            }
            if (count < 0 && errno != EINTR) {
                fail(CURLE_RECV_ERROR);
            }
        }
    }

  private:
    std::string key_;
    CURL* handle_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    Clock::time_point last_used_;
};

// The connections of a thread, kept for the requests that follow, and the
// name lookups and TLS sessions their handles share.
class Connections {
  public:
    Connections() : share_(curl_share_init()) {
        if (share_ != nullptr) {
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~Connections() {
        kept_.clear();  // the handles go before the share they use
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
        }
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // The kept connection for `key`, taken out of the cache; nullptr when none is.
    std::unique_ptr<Connection> take(const std::string& key) {
        const auto found = std::find_if(kept_.begin(), kept_.end(),
                                        [&](const auto& c) { return c->key() == key; });
        if (found == kept_.end()) {
            return nullptr;
        }
        std::unique_ptr<Connection> connection = std::move(*found);
        kept_.erase(found);
        return connection;
    }

    // A new connection for `request` to `authority`.
    std::unique_ptr<Connection> open(const std::string& key, const Request& request,
                                     std::string_view authority, const ProxySettings& proxies,
                                     Clock::time_point deadline) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr || share_ == nullptr) {
            if (handle != nullptr) {
                curl_easy_cleanup(handle);
            }
            fail(CURLE_FAILED_INIT);
        }
        auto connection = std::make_unique<Connection>(key, handle);
        connection->open(request, authority, proxies, share_, deadline);
        return connection;
    }

    // Keeps `connection` for the next request to its origin; the one used
    // longest ago goes when too many are kept.
    void keep(std::unique_ptr<Connection> connection) {
        connection->used();
        if (kept_.size() >= kKeptConnections) {
            kept_.erase(kept_.begin());
        }
        kept_.push_back(std::move(connection));
    }

    std::span<char> buffer() { return buffer_; }

  private:
    CURLSH* share_;
    std::vector<std::unique_ptr<Connection>> kept_;
    std::vector<char> buffer_ = std::vector<char>(64 << 10);
};

Connections& thread_connections() {
    thread_local Connections connections;
    return connections;
}

// One request and its answer on a connection.
class Conversation {
  public:
    Conversation(Connection& connection, std::span<char> buffer, bool head_request,
                 std::uint64_t reply_limit, Clock::time_point deadline)
        : connection_(connection),
          buffer_(buffer),
          reader_(head_request, reply_limit),
          deadline_(deadline) {}

    // Sends `bytes`; false once the peer stopped taking them, by closing the
    // connection or by answering first (a server that refuses an upload
    // before its end). Whatever else arrives meanwhile, a TLS session ticket
    // say, does not stop it.
    bool send(std::string_view bytes) {
        while (!bytes.empty() && !reader_.started() && !closed_) {
            const std::optional<std::size_t> sent = connection_.send_now(bytes);
            if (!sent) {
                if ((connection_.wait(POLLOUT | POLLIN, deadline_) & POLLIN) != 0) {
                    take_what_arrived();
                }
                continue;
            }
            if (*sent == 0) {
                return false;
            }
            bytes.remove_prefix(*sent);
        }
        return bytes.empty();
    }

    // Reads the answer to its end. Before its first byte, the answer is
    // waited for: asking first would only find nothing there.
    void receive() {
        bool wait_first = !reader_.started();
        while (!reader_.complete()) {
            if (closed_) {
                reader_.end_of_input();
                break;
            }
            if (wait_first) {
                connection_.wait(POLLIN, deadline_);
            }
            wait_first = !take_what_arrived();
        }
    }

    const ResponseReader& reader() const { return reader_; }
    Response take_response() { return reader_.take_response(); }
    // The connection can carry the next request.
    bool reusable() const { return reader_.keep_alive() && !closed_ && !extra_; }

  private:
    // Takes what arrived; false when nothing did.
    bool take_what_arrived() {
        const std::optional<std::size_t> received = connection_.receive_now(buffer_);
        if (!received) {
            return false;
        }
        if (*received == 0) {
            closed_ = true;
            return true;
        }
        if (reader_.take({buffer_.data(), *received}) < *received) {
            extra_ = true;  // bytes past the answer
        }
        return true;
    }

    Connection& connection_;
    std::span<char> buffer_;
    ResponseReader reader_;
    Clock::time_point deadline_;
    bool closed_ = false;
    bool extra_ = false;
};

// Nothing of an answer came on a connection kept from an earlier request:
// the peer had closed it, and the request goes again on a new one.
struct Stale {};

class CurlTransport : public Transport {
  public:
    // libcurl would read the proxy variables at every request; they are read
    // once and given to it as options, which it then takes instead.
    CurlTransport() : proxies_(proxy_settings(&::getenv)) {}

    Response send(const Request& request) override {
        logging::flush_logs();
        global_init();
        try {
            if (scheme_of(request.url) == "http" && !proxies_.http.empty()) {
                return engine_send(request, proxies_);
            }
            return framed_send(request);
        } catch (const CertificateError&) {
            throw;  // it names the host; the URL may carry a secret
        } catch (const ConnectionError& error) {
            throw ConnectionError("Could not connect to the endpoint URL: \"" + request.url +
                                  "\": " + error.what());
        }
    }

  private:
    Response framed_send(const Request& request) {
        const Clock::time_point deadline = Clock::now() + request.total_timeout;
        const Target target = target_of(request.url);
        const std::optional<std::string> small_body = small_source_body(request);
        BodySource* streamed = small_body ? nullptr : request.body_source.get();
        const std::string& body = small_body ? *small_body : request.body;
        std::optional<std::uint64_t> length;
        if (streamed != nullptr) {
            length = streamed->size();
        } else if (announces_length(request, body)) {
            length = body.size();
        }
        const std::string head =
            request_head(request.method, target.path, target.authority, request.headers, length);
        const std::string key = target.scheme + "://" + ascii_lower(target.authority) + '\n' +
                                request.ca_bundle.value_or("") + '\n' +
                                (target.scheme == "http" ? proxies_.http : proxies_.https) + '\n' +
                                proxies_.no_proxy;

        Connections& connections = thread_connections();
        std::unique_ptr<Connection> connection = connections.take(key);
        if (connection != nullptr &&
            (connection->idle() < kLookedAtAfterIdle || connection->quiet())) {
            try {
                return exchange(connections, std::move(connection), request, head, body, streamed,
                                true, deadline);
            } catch (const Stale&) {
                // The peer had closed it: the request goes again on a new connection.
            }
        }
        connection = connections.open(key, request, target.authority, proxies_, deadline);
        return exchange(connections, std::move(connection), request, head, body, streamed, false,
                        deadline);
    }

    // Sends the request on a connection and reads its answer, keeping the
    // connection for the next request when the answer allows; Stale when a
    // reused connection gave nothing back.
    static Response exchange(Connections& connections, std::unique_ptr<Connection> connection,
                             const Request& request, const std::string& head,
                             const std::string& body, BodySource* streamed, bool reused,
                             Clock::time_point deadline) {
        Conversation conversation(*connection, connections.buffer(), request.method == "HEAD",
                                  request.reply_limit, deadline);
        bool whole = false;
        try {
            if (streamed != nullptr) {
                whole = send_streamed(conversation, head, *streamed);
            } else if (body.empty()) {
                whole = conversation.send(head);
            } else {
                std::string message;
                message.reserve(head.size() + body.size());
                message.append(head).append(body);
                whole = conversation.send(message);
            }
            conversation.receive();
        } catch (const TimedOut&) {
            throw;
        } catch (const ConnectionError&) {
            if (reused && !conversation.reader().started()) {
                throw Stale{};
            }
            throw;
        }
        if (whole && conversation.reusable()) {
            connections.keep(std::move(connection));
        }
        return conversation.take_response();
    }

    // Sends the head with the start of the body, then the rest of it as the
    // source gives it; false when the peer stopped taking it.
    static bool send_streamed(Conversation& conversation, const std::string& head,
                              BodySource& source) {
        constexpr std::size_t kPiece = 64 << 10;
        source.rewind();
        std::vector<char> piece(head.begin(), head.end());
        piece.resize(head.size() + kPiece);
        std::uint64_t left = source.size();
        std::size_t filled = head.size();
        while (true) {
            while (left > 0 && filled < piece.size()) {
                const std::size_t n = source.read(
                    piece.data() + filled,
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size() - filled)));
                if (n == 0) {
                    throw ValueError("A request body's source ended " + std::to_string(left) +
                                     " bytes short of its size");
                }
                filled += n;
                left -= n;
            }
            if (!conversation.send({piece.data(), filled})) {
                return false;
            }
            if (left == 0) {
                return true;
            }
            piece.resize(kPiece);
            filled = 0;
        }
    }

    const ProxySettings proxies_;
};

std::shared_ptr<Transport>& installed() {
    static std::shared_ptr<Transport> transport;
    return transport;
}

}  // namespace

std::shared_ptr<Transport> curl_transport() {
    return std::make_shared<CurlTransport>();
}

Transport& transport() {
    auto& current = installed();
    if (!current) {
        current = curl_transport();
    }
    return *current;
}

void set_transport(std::shared_ptr<Transport> transport) {
    installed() = std::move(transport);
}

}  // namespace gatewarden::http
