#include "base/http.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <span>

#include "base/http_message.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// libcurl sends a request body of up to 64 KiB in the write of its headers,
// and so does this transport.
constexpr std::uint64_t kLargestInlineBody = 64 << 10;

// Connections kept open per thread, one per origin, CA bundle and proxy.
constexpr std::size_t kKeptConnections = 8;

// A connection idle for longer is looked at before it carries a request:
// servers close idle connections after seconds. One used since has not been
// closed for idleness; should its peer have closed it all the same, the
// request, unanswered, goes again on a new connection.
constexpr std::chrono::seconds kLookedAtAfterIdle{1};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// No answer in the time the request was given.
GATEWARDEN_ERROR_KIND(TimedOut, ConnectionError);

[[noreturn]] void fail(CURLcode code) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw TimedOut(curl_easy_strerror(code));
    }
    throw ConnectionError(curl_easy_strerror(code));
}

// What a refused certificate failed, from OpenSSL's verdict on its chain and
// libcurl's own words: libcurl checks the host name itself, after the chain.
std::string certificate_check(long verdict, std::string_view words) {
    if (words.find("subject name") != std::string_view::npos ||
        words.find("does not match") != std::string_view::npos) {
        return "name mismatch";
    }
    switch (verdict) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "untrusted issuer";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "not yet valid";
        case X509_V_ERR_CERT_REVOKED:
            return "revoked";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "name mismatch";
        default:
            return "not trusted";
    }
}

// A transfer of handle `h` to `authority` that failed with `code`; `detail`
// is its error buffer. A refused certificate, or a CA file that cannot be
// used, is a CertificateError naming the host and what failed.
[[noreturn]] void fail_transfer(CURL* h, CURLcode code, const char* detail,
                                std::string_view authority) {
    const std::string words = detail != nullptr && *detail != '\0' ? detail : "";
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verdict = X509_V_OK;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verdict);
        const std::string check = certificate_check(verdict, words);
        // OpenSSL's words for a fault of the chain; libcurl's for its own checks.
        const bool chain =
            verdict != X509_V_OK && verdict != X509_V_ERR_UNSPECIFIED && check != "name mismatch";
        const std::string why = chain ? X509_verify_cert_error_string(verdict) : words;
        throw CertificateError("The certificate of " + std::string(authority) + " was refused: " +
                               check + (why.empty() || why == check ? "" : " (" + why + ")"));
    }
    if (code == CURLE_SSL_CACERT_BADFILE) {
        throw CertificateError("The trusted CA file for " + std::string(authority) +
                               " cannot be used" + (words.empty() ? "" : ": " + words));
    }
    fail(code);
}

// The scheme of a URL, lower-cased; empty when it names none.
std::string scheme_of(std::string_view url) {
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, end));
}

// What makes the connection, for both ways of sending: the URL, the
// proxy, TLS with its checks and the time-outs.
void set_connection_options(CURL* h, const Request& request, const ProxySettings& proxies,
                            std::chrono::milliseconds total) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string scheme = scheme_of(request.url);
    if (scheme == "http" || scheme == "https") {
        curl_easy_setopt(h, CURLOPT_PROXY,
                         (scheme == "http" ? proxies.http : proxies.https).c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    }
    // Certificates and host names are always checked.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_bundle && !request.ca_bundle->empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle->c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, total.count())));
}

// A small body from a source is read whole, before anything is sent, so
// that it goes out with the headers in one write as a body given whole
// does; nothing when the source is large enough to be streamed.
std::optional<std::string> small_source_body(const Request& request) {
    if (request.body_source == nullptr || request.body_source->size() > kLargestInlineBody) {
        return std::nullopt;
    }
    return read_all(*request.body_source);
}

// Whether a request whose body is `body` (its source's, or its own) says how
// long that body is: any body, and an empty one for the methods that carry one.
bool announces_length(const Request& request, const std::string& body) {
    return !body.empty() || request.method == "POST" || request.method == "PUT" ||
           request.body_source != nullptr;
}

// --- libcurl's own HTTP, for plain HTTP through a proxy ---------------------------------
//
// A proxy reads such a request in absolute form, and libcurl decides which
// hosts bypass it ("no_proxy"); it sends those requests itself.

struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t limit = kDefaultReplyLimit;
    bool too_large = false;  // the body passed the limit: the transfer was stopped
    Response response;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string& body = transfer->response.body;
    const std::size_t n = size * count;
    if (body.empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
            if (static_cast<std::uint64_t>(length) > transfer->limit) {
                transfer->too_large = true;
                return 0;
            }
            body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, 64 << 20)));
        }
    }
    if (n > transfer->limit - body.size()) {
        transfer->too_large = true;
        return 0;  // libcurl ends the transfer
    }
    body.append(data, n);
    return n;
}

// The body of an upload, given to libcurl as it asks for it. A failure of the
// source is kept to be thrown once libcurl has given up the transfer.
struct Upload {
    BodySource* source = nullptr;
    std::exception_ptr failure;
};

std::size_t read_upload(char* into, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    try {
        return upload->source->read(into, size * count);
    } catch (...) {
        upload->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds to send the body again when a reused connection turned out closed.
int seek_upload(void* user, curl_off_t offset, int origin) {
    auto* upload = static_cast<Upload*>(user);
    if (offset != 0 || origin != SEEK_SET) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    try {
        upload->source->rewind();
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        upload->failure = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

// Called once per header line, also for the lines of interim answers (100
// Continue, redirects are not followed): a status line starts a new set.
std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

// One handle per thread, reset before each request; its connection cache
// stays between requests.
CURL* engine_handle() {
    struct Handle {
        CURL* handle = curl_easy_init();
        ~Handle() {
            if (handle != nullptr) {
                curl_easy_cleanup(handle);
            }
        }
    };
    thread_local Handle kept;
    if (kept.handle != nullptr) {
        curl_easy_reset(kept.handle);
    }
    return kept.handle;
}

Response engine_send(const Request& request, const ProxySettings& proxies) {
    CURL* h = engine_handle();
    if (h == nullptr) {
        fail(CURLE_FAILED_INIT);
    }
    Transfer transfer;
    transfer.handle = h;
    transfer.limit = request.reply_limit;
    set_connection_options(h, request, proxies, request.total_timeout);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // S3 keys may hold "/./" or "//": the path goes out as built.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    Upload upload{request.body_source.get(), nullptr};
    const std::optional<std::string> small_body = small_source_body(request);
    if (small_body) {
        upload.source = nullptr;
    }
    const std::string& body = small_body ? *small_body : request.body;
    if (upload.source != nullptr) {
        // Sent as libcurl asks for it, with the Content-Length of the
        // source; the method stays the one set above.
        upload.source->rewind();
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(upload.source->size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_upload);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
    } else if (announces_length(request, body)) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    struct curl_slist* list = nullptr;
    bool has_content_type = false;
    std::string line;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
        line.assign(name);
        if (value.empty()) {
            line += ';';
        } else {
            line.append(": ").append(value);
        }
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add these on its own; the signed request must go out as signed.
    list = curl_slist_append(list, "Expect:");
    if (!has_content_type) {
        list = curl_slist_append(list, "Content-Type:");
    }
    list = curl_slist_append(list, "Accept:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    std::unique_ptr<struct curl_slist, decltype(&curl_slist_free_all)> list_guard(
        list, &curl_slist_free_all);

    const CURLcode code = curl_easy_perform(h);
    if (upload.failure) {
        std::rethrow_exception(upload.failure);
    }
    if (transfer.too_large) {
        throw ReplyTooLarge("its body is larger than " + size_text(request.reply_limit));
    }
    if (code != CURLE_OK) {
        fail(code);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

// --- HTTP/1.1 of this transport's own, over connections libcurl makes -------------------
//
// libcurl makes each connection (name lookup, the proxy's tunnel, TLS with
// its certificate checks, the connect time-out) and leaves it open; the
// request and its answer are written and read here. libcurl's own HTTP
// engine formats each header it sends a character at a time and polls the
// socket several times a request: over a run's thousands of small requests,
// about a quarter of the tool's CPU time.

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

const char* const kHex = "0123456789ABCDEF";

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string read_all(BodySource& source) {
    source.rewind();
    std::string out;
    out.resize(static_cast<std::size_t>(source.size()));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t n = source.read(out.data() + filled, out.size() - filled);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    out.resize(filled);
    return out;
}

ProxySettings proxy_settings(const std::function<const char*(const char*)>& lookup) {
    const auto first = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = lookup(name);
            if (value != nullptr && *value != '\0') {
                return std::string(value);
            }
        }
        return std::string();
    };
    ProxySettings settings;
    // An upper-case HTTP_PROXY is never read: a CGI program gets the
    // request's "Proxy:" header under that name.
    settings.http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
    settings.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    settings.no_proxy = first({"no_proxy", "NO_PROXY"});
    return settings;
}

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

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string form_encode(const Fields& fields) {
    const auto append = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            if (is_unreserved(c)) {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        append(out, name);
        out += '=';
        append(out, value);
    }
    return out;
}

std::string query_string(const Fields& fields) {
    if (fields.empty()) {
        return {};
    }
    std::string out = "?";
    out += form_encode(fields);
    return out;
}

}  // namespace gatewarden::http
