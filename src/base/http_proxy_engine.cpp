// Plain HTTP through a proxy, sent by libcurl's own HTTP engine: a proxy
// reads such a request in absolute form, and libcurl decides which hosts
// bypass it ("no_proxy"); it sends those requests itself.
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/http.hpp"
#include "base/http_internal.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

using namespace detail;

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

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace gatewarden::http
