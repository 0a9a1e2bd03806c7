// What the source files of the libcurl transport (base/http.hpp) share:
// libcurl's set-up and errors, the options that make a connection, and the
// way of sending through libcurl's own HTTP engine. Not part of the
// module's surface.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace gatewarden::http::detail {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, once.
void global_init();

// No answer in the time the request was given.
GATEWARDEN_ERROR_KIND(TimedOut, ConnectionError);

// A libcurl failure as ConnectionError (TimedOut for a time-out).
[[noreturn]] void fail(CURLcode code);

// A transfer of handle `h` to `authority` that failed with `code`; `detail`
// is its error buffer. A refused certificate, or a CA file that cannot be
// used, is a CertificateError naming the host and what failed.
[[noreturn]] void fail_transfer(CURL* h, CURLcode code, const char* detail,
                                std::string_view authority);

// The scheme of a URL, lower-cased; empty when it names none.
std::string scheme_of(std::string_view url);

// What makes the connection, for both ways of sending: the URL, the
// proxy, TLS with its checks and the time-outs.
void set_connection_options(CURL* h, const Request& request, const ProxySettings& proxies,
                            std::chrono::milliseconds total);

// A small body from a source is read whole, before anything is sent, so
// that it goes out with the headers in one write as a body given whole
// does; nothing when the source is large enough to be streamed.
std::optional<std::string> small_source_body(const Request& request);

// Whether a request whose body is `body` (its source's, or its own) says how
// long that body is: any body, and an empty one for the methods that carry one.
bool announces_length(const Request& request, const std::string& body);

// Sends `request` through libcurl's own HTTP engine (plain HTTP through a
// proxy: see http_proxy_engine.cpp).
Response engine_send(const Request& request, const ProxySettings& proxies);

}  // namespace gatewarden::http::detail
