#include "base/http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>

#include "base/logging.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

namespace {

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

struct Exchange {
    CURL* handle = nullptr;
    Response response;
};

// A reply's body is received into one buffer of the size it announces (a
// listing runs to megabytes, and a doubling buffer holds up to twice that,
// plus the old copy while it grows); an announced size past this one is not
// trusted with memory before the bytes arrive.
constexpr curl_off_t kLargestReserve = 64 << 20;

// libcurl sends a request body of up to 64 KiB in the write of its headers.
constexpr std::uint64_t kLargestInlineBody = 64 << 10;

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string& body = exchange->response.body;
    if (body.empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(exchange->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
            body.reserve(static_cast<std::size_t>(std::min(length, kLargestReserve)));
        }
    }
    body.append(data, size * count);
    return size * count;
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
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        if (exchange->response.headers.empty()) {
            exchange->response.headers.reserve(16);
        }
        exchange->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sockets and the next time-out libcurl asks to be woken for, from its
// socket and timer callbacks.
struct Waits {
    std::vector<pollfd> sockets;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& sockets = static_cast<Waits*>(user)->sockets;
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [&](const pollfd& p) { return p.fd == socket; });
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets.end()) {
            sockets.erase(it);
        }
        return 0;
    }
    const short events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                            ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
    if (it == sockets.end()) {
        sockets.push_back({socket, events, 0});
    } else {
        it->events = events;
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& deadline = static_cast<Waits*>(user)->deadline;
    if (timeout_ms < 0) {
        deadline.reset();
    } else {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

// One handle per thread, reset before each request, driven by a multi handle
// of the thread. Its connection cache stays, so the thousands of calls of a
// run to one endpoint share a connection (and a TLS session) instead of
// opening one each; libcurl only reuses a connection made with the same
// host, port and TLS settings.
//
// The transfer is driven through libcurl's socket interface: this loop waits
// on the sockets libcurl names and tells it which became ready, so libcurl
// does not poll each socket again before it reads or writes it (a request
// costs about half the poll calls of curl_easy_perform).
class ThreadCurl {
  public:
    ThreadCurl() {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (multi_ != nullptr) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, &waits_);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, &waits_);
        }
    }
    ~ThreadCurl() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
    }
    ThreadCurl(const ThreadCurl&) = delete;
    ThreadCurl& operator=(const ThreadCurl&) = delete;

    // The thread's handle with every option at its default; nullptr when
    // libcurl could not make one.
    CURL* fresh() {
        if (multi_ == nullptr || easy_ == nullptr) {
            return nullptr;
        }
        curl_easy_reset(easy_);
        return easy_;
    }

    // Runs the transfer set up on the handle to its end.
    CURLcode perform() {
        waits_.sockets.clear();
        waits_.deadline.reset();
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        CURLcode code = run();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                code = message->data.result;
            }
        }
        curl_multi_remove_handle(multi_, easy_);
        return code;
    }

  private:
    // CURLE_OK once the transfer ended (its own result comes from
    // curl_multi_info_read), or the failure of the loop itself.
    CURLcode run() {
        using std::chrono::steady_clock;
        int running = 1;
        std::vector<std::pair<curl_socket_t, int>> ready;
        while (running > 0) {
            const auto now = steady_clock::now();
            if (waits_.deadline && *waits_.deadline <= now) {
                // libcurl gives its time-outs in whole milliseconds, rounded
                // down: when it finds nothing due yet, it sets no new timer,
                // and this one is tried again a millisecond later.
                waits_.deadline = now + std::chrono::milliseconds(1);
                if (curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running) !=
                    CURLM_OK) {
                    return CURLE_FAILED_INIT;
                }
                continue;
            }
            // Without a time-out of libcurl's, it is asked again within a
            // second, as curl_easy_perform does.
            long wait_ms = 1000;
            if (waits_.deadline) {
                wait_ms = std::min<long>(
                    wait_ms, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(
                                                   *waits_.deadline - now)
                                                   .count()));
            }
            const int count =
                ::poll(waits_.sockets.data(), waits_.sockets.size(), static_cast<int>(wait_ms));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return CURLE_RECV_ERROR;
            }
            if (count == 0) {
                if (!waits_.deadline && curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0,
                                                                 &running) != CURLM_OK) {
                    return CURLE_FAILED_INIT;
                }
                continue;
            }
            // The callbacks change the socket list while libcurl acts.
            ready.clear();
            for (const pollfd& p : waits_.sockets) {
                if (p.revents != 0) {
                    ready.emplace_back(p.fd, ready_bits(p));
                }
            }
            for (const auto& [socket, bits] : ready) {
                if (curl_multi_socket_action(multi_, socket, bits, &running) != CURLM_OK) {
                    return CURLE_FAILED_INIT;
                }
            }
        }
        return CURLE_OK;
    }

    // What poll found, as libcurl's own wait reports it: an error or hang-up
    // on a socket read from is left for the read to find.
    static int ready_bits(const pollfd& p) {
        int bits = 0;
        if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            bits |= CURL_CSELECT_IN;
        }
        if ((p.revents & POLLOUT) != 0) {
            bits |= CURL_CSELECT_OUT;
        }
        if ((p.revents & POLLNVAL) != 0 ||
            ((p.events & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) != 0)) {
            bits |= CURL_CSELECT_ERR;
        }
        return bits;
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    Waits waits_;
};

ThreadCurl& thread_curl() {
    thread_local ThreadCurl curl;
    return curl;
}

// The scheme of a URL, lower-cased; empty when it names none.
std::string scheme_of(std::string_view url) {
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, end));
}

class CurlTransport : public Transport {
  public:
    // libcurl would read the proxy variables at every request; they are read
    // once and given to it as options, which it then takes instead.
    CurlTransport() : proxies_(proxy_settings(&::getenv)) {}

    Response send(const Request& request) override {
        logging::flush_logs();
        global_init();
        ThreadCurl& curl = thread_curl();
        CURL* h = curl.fresh();
        if (h == nullptr) {
            throw ConnectionError("Could not start an HTTP request to " + request.url);
        }
        Exchange exchange;
        exchange.handle = h;

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // S3 keys may hold "/./" or "//": the path goes out as built.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        const std::string scheme = scheme_of(request.url);
        if (scheme == "http" || scheme == "https") {
            curl_easy_setopt(h, CURLOPT_PROXY,
                             (scheme == "http" ? proxies_.http : proxies_.https).c_str());
            curl_easy_setopt(h, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
        }
        // Certificates and host names are always checked.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (request.ca_bundle && !request.ca_bundle->empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle->c_str());
        }
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        }
        Upload upload{request.body_source.get(), nullptr};
        // A small body from a source goes out with the headers, in one write,
        // as a body given whole does; a large one is streamed.
        std::string small_body;
        if (upload.source != nullptr && upload.source->size() <= kLargestInlineBody) {
            small_body = read_all(*upload.source);
            upload.source = nullptr;
        }
        const std::string& body =
            upload.source != nullptr || request.body_source == nullptr ? request.body : small_body;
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
        } else if (!body.empty() || request.method == "POST" || request.method == "PUT" ||
                   request.body_source != nullptr) {
            // The body goes out with the headers (one write for a small one);
            // the method stays the one set above.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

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

        const CURLcode code = curl.perform();
        if (upload.failure) {
            std::rethrow_exception(upload.failure);
        }
        if (code != CURLE_OK) {
            throw ConnectionError("Could not connect to the endpoint URL: \"" + request.url +
                                  "\": " + curl_easy_strerror(code));
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.response.status);
        return std::move(exchange.response);
    }

  private:
    const ProxySettings proxies_;
};

std::shared_ptr<Transport>& installed() {
    static std::shared_ptr<Transport> transport;
    return transport;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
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
        if (unreserved(c)) {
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
            if (unreserved(c)) {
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
