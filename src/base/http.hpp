// HTTP(S) transport over libcurl, shared by the AWS layer and the controller
// client. Certificate verification is always on; the trusted certificate
// authorities can be given as a bundle file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace gatewarden::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  // any method; sent as given
    std::string url;
    Fields headers;
    std::string body;  // sent when not empty, with GET too
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::optional<std::string> ca_bundle;  // CA file; system store when absent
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

class Transport {
  public:
    virtual ~Transport() = default;
    // Throws ConnectionError when no HTTP answer arrives.
    virtual Response send(const Request& request) = 0;
};

// The libcurl transport.
std::shared_ptr<Transport> curl_transport();

// The process's transport (libcurl unless a test installed another).
Transport& transport();
// Test seam: installs a transport for the process; nullptr restores libcurl.
void set_transport(std::shared_ptr<Transport> transport);

// Percent-encoding of RFC 3986 unreserved characters kept ("A-Za-z0-9-_.~").
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded, fields in the given order (space as "+").
std::string form_encode(const Fields& fields);
// "?a=1&b=2" query text (form encoding), empty when there are no fields.
std::string query_string(const Fields& fields);

}  // namespace gatewarden::http
