// HTTP(S) transport over libcurl, shared by the AWS layer and the controller
// client. Certificate verification is always on; the trusted certificate
// authorities can be given as a bundle file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace gatewarden::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A body read while it is sent (from a file, say), so that it is never held
// whole in memory. Each attempt of a request gets its own.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills up to `capacity` bytes; 0 once `size()` bytes were given. Throws
    // when it cannot give the bytes it promised, which ends the attempt.
    virtual std::size_t read(char* into, std::size_t capacity) = 0;
    // Starts again from the first byte (a request sent again on a new connection).
    virtual void rewind() = 0;
};

// Every byte of `source`, from its first (fakes that look at a body).
std::string read_all(BodySource& source);

// The most a reply's body may hold unless its request says otherwise: the
// largest replies the tool reads are listings of large VPCs, megabytes each.
inline constexpr std::uint64_t kDefaultReplyLimit = std::uint64_t{64} << 20;

struct Request {
    std::string method = "GET";  // any method; sent as given
    std::string url;
    Fields headers;
    std::string body;                         // sent when not empty, with GET too
    std::shared_ptr<BodySource> body_source;  // sent instead of `body` when set
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::optional<std::string> ca_bundle;  // CA file; system store when absent
    // A reply whose body is larger is refused (ReplyTooLarge) and the rest
    // of it is not read.
    std::uint64_t reply_limit = kDefaultReplyLimit;
};

struct Response {
    long status = 0;
    Fields headers;  // names as received
    std::string body;
    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// No answer: refused connection, DNS failure, TLS failure (certificate
// rejected included), time-out, connection dropped.
GATEWARDEN_ERROR_KIND(ConnectionError, Error);

// The peer's certificate was refused (an untrusted issuer, a name mismatch,
// an expired certificate...), or the trusted CA file cannot be used. No
// outage: another try meets the same certificate, so callers do not retry
// it. Its text names the host and the check that failed.
GATEWARDEN_ERROR_KIND(CertificateError, ConnectionError);

// An answer whose body is larger than its request allows (Request::reply_limit);
// the transport stopped reading it there.
GATEWARDEN_ERROR_KIND(ReplyTooLarge, Error);

// "8 MiB" for a whole number of MiB, else the bytes ("1000 bytes").
std::string size_text(std::uint64_t bytes);

class Transport {
  public:
    virtual ~Transport() = default;
    // Throws ConnectionError when no HTTP answer arrives (CertificateError
    // when the peer's certificate is refused), ReplyTooLarge for an answer
    // larger than the request's reply_limit.
    virtual Response send(const Request& request) = 0;
};

// The proxies libcurl would find in the environment, by its own rules: a
// variable set empty counts as unset; "http_proxy" has no upper-case
// form, "https_proxy" falls back to "HTTPS_PROXY"; both fall back to
// "all_proxy", then "ALL_PROXY"; hosts to reach directly come from
// "no_proxy", then "NO_PROXY". Empty texts for none.
struct ProxySettings {
    std::string http;
    std::string https;
    std::string no_proxy;
    bool operator==(const ProxySettings&) const = default;
};
ProxySettings proxy_settings(const std::function<const char*(const char*)>& lookup);

// The libcurl transport; the environment's proxies are read once, when it is made.
std::shared_ptr<Transport> curl_transport();

// The process's transport (libcurl unless a test installed another).
Transport& transport();
// Test seam: installs a transport for the process; nullptr restores libcurl.
void set_transport(std::shared_ptr<Transport> transport);

// RFC 3986's unreserved characters ("A-Za-z0-9-_.~"), which percent-encoding keeps.
constexpr bool is_unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Percent-encoding of RFC 3986 unreserved characters kept ("A-Za-z0-9-_.~").
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded, fields in the given order (space as "+").
std::string form_encode(const Fields& fields);
// "?a=1&b=2" query text (form encoding), empty when there are no fields.
std::string query_string(const Fields& fields);

}  // namespace gatewarden::http
