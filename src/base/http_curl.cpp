// What the transport leaves to libcurl whichever way it sends: its set-up,
// its failures (a refused certificate named with the check that failed), the
// options that make a connection, and the proxies it would take from the
// environment.
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/http.hpp"
#include "base/http_internal.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

namespace {

// libcurl sends a request body of up to 64 KiB in the write of its headers,
// and so does this transport.
constexpr std::uint64_t kLargestInlineBody = 64 << 10;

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

}  // namespace

namespace detail {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void fail(CURLcode code) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw TimedOut(curl_easy_strerror(code));
    }
    throw ConnectionError(curl_easy_strerror(code));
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

}  // namespace detail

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

}  // namespace gatewarden::http
