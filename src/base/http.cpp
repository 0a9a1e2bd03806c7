#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/logging.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

namespace {

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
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
        exchange->response.headers.emplace_back(trim(line.substr(0, colon)),
                                                trim(line.substr(colon + 1)));
    }
    return size * count;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle per thread, reset before each request. Its connection cache
// stays, so the thousands of calls of a run to one endpoint share a
// connection (and a TLS session) instead of opening one each; libcurl only
// reuses a connection made with the same host, port and TLS settings.
CURL* thread_handle() {
    struct Handle {
        CURL* curl = nullptr;
        ~Handle() {
            if (curl != nullptr) {
                curl_easy_cleanup(curl);
            }
        }
    };
    thread_local Handle handle;
    if (handle.curl == nullptr) {
        handle.curl = curl_easy_init();
    } else {
        curl_easy_reset(handle.curl);
    }
    return handle.curl;
}

class CurlTransport : public Transport {
  public:
    Response send(const Request& request) override {
        logging::flush_logs();
        global_init();
        CURL* h = thread_handle();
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
        for (const auto& [name, value] : request.headers) {
            has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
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
        if (code != CURLE_OK) {
            throw ConnectionError("Could not connect to the endpoint URL: \"" + request.url +
                                  "\": " + curl_easy_strerror(code));
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.response.status);
        return std::move(exchange.response);
    }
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
