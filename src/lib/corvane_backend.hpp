// The client of the Corvane controller's REST API: the generic request with
// retries, the two reply checks, the login that yields the session id, and the
// plain one-try requests that the other controller modules send.
//
// Every request verifies the controller's certificate against the trusted CA
// of the settings below, and is bounded by a connect and a total time-out.
// Passwords, API tokens and session ids never appear in what this module
// prints, logs or raises.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/http.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::corvane_backend {

inline constexpr const char* kLoggerName = "gatewarden.lib.corvane_backend";
inline constexpr const char* kKeywordForLog = "cvn-migration-function---";
// Used when a caller names no controller; the .invalid domain never resolves.
inline constexpr const char* kPlaceholderApiUrl = "https://controller.invalid/v2/api";
// Environment variable naming the controller's CA file when the run
// configuration names none.
inline constexpr const char* kCaBundleEnv = "GATEWARDEN_CA_BUNDLE";

// The most a controller reply may hold: a gateway listing of a large
// controller runs to a few hundred kilobytes.
inline constexpr std::uint64_t kReplyLimit = std::uint64_t{8} << 20;

// Transport settings of every controller request, for the whole process.
struct Settings {
    // CA file from the run configuration (controller.ca_bundle); when absent,
    // the file named by GATEWARDEN_CA_BUNDLE, else the system trust store.
    std::optional<std::string> ca_bundle;
    std::chrono::milliseconds connect_timeout{30'000};
    // Generous: the controller creates a gateway within the request.
    std::chrono::milliseconds total_timeout{1'800'000};
};
Settings& settings();

// Takes the controller transport settings from a run configuration mapping:
// controller.ca_bundle (a readable file), controller.connect_timeout and
// controller.request_timeout (seconds, positive). Keys that are absent keep
// the defaults. ValueError naming the key for a bad value.
void configure(const Json& config);

// The CA file that controller requests trust now; nothing means the system
// store. ValueError when GATEWARDEN_CA_BUNDLE names no file.
std::optional<std::string> trusted_ca_bundle();

// Whether `address` may stand between "https://" and the API path: a host
// name, an IPv4 address or a bracketed IPv6 address, with an optional port.
bool is_valid_controller_address(std::string_view address);
// "https://" + address + "/" + version + "/api"; ValueError for an address
// that is_valid_controller_address refuses.
std::string controller_api_url(const std::string& controller_ip, std::string_view version = "v2");

// --- one-try requests (the controller modules' direct calls) ---------------
//
// A reply larger than kReplyLimit is refused (http::ReplyTooLarge naming the
// action); a refused certificate is an http::CertificateError.

// POST of a form-encoded body.
http::Response post_form(const std::string& url, const http::Fields& form,
                         const http::Fields& headers = {});
// GET with the fields as query parameters.
http::Response get_query(const std::string& url, const http::Fields& query);
// GET whose fields travel as a form-encoded body, where the controller reads
// them for some actions.
http::Response get_form(const std::string& url, const http::Fields& form);
// The reply body as JSON, whatever the HTTP status; ValueError when the body
// is not JSON.
Json parse_reply(const http::Response& reply);

// --- the generic request ----------------------------------------------------

// What _send_corvane_api gives back: the reply of the try that got status
// 200; the failure text of a request type it cannot send; or nothing when no
// try was allowed.
using SendResult = std::variant<std::monostate, http::Response, std::string>;

// Sends one controller action, trying up to `retry_count` times until a reply
// with HTTP status 200 comes, waiting 1, 2, 4, 8 ... seconds between tries and
// printing its trace on standard output. CorvaneException listing the outcome
// of every try when none succeeds. A time-out counts as a connection failure.
// A refused certificate, or a reply larger than kReplyLimit, ends the tries at
// once with CorvaneException saying so: another try would meet the same.
SendResult _send_corvane_api(const std::string& api_endpoint_url = kPlaceholderApiUrl,
                             const std::string& request_method = "POST",
                             const http::Fields& payload = {},
                             const std::optional<http::Fields>& headers = std::nullopt,
                             int retry_count = 5,
                             const std::string& keyword_for_log = kKeywordForLog,
                             const std::string& indent = "");

// The reply held by a result; TypeError when it holds none.
const http::Response& reply_of(const SendResult& result);

// --- reply checks -------------------------------------------------------------

// False, after logging "  " + the reply at ERROR, when the reply's `return`
// equals false; true otherwise. KeyError when the reply has no `return`.
bool handleControllerApiFailure(const Json& response);
// CorvaneException "  " + the reply when its `return` equals false.
void handleControllerApiFailureAndExit(const Json& response);
// The text form of a reply in log lines and messages (Python's form), with the
// values of session ids, passwords and tokens masked.
std::string reply_text(const Json& reply);

// "  Returned: " + the reply's `return` + "  Result: " + its `results`, the
// line that follows a changing controller action; a refusal without
// `results` shows its whole text there. KeyError naming a missing key.
std::string returned_line(const Json& reply);

// --- login ----------------------------------------------------------------------

// Logs in (V2 with an API token when the controller hands one out, else V1)
// and returns (version "v2" or "v1", session id). A login reply without a
// session id, or any failure of the login itself, is logged and ends the
// process with status 1 (SystemExit); a failure of the token request reaches
// the caller. ValueError for a controller address that is not valid. Without
// a password (an unset password variable) the login carries none and the
// controller refuses it.
std::pair<std::string, std::string> getCid(const std::string& controller_ip,
                                           const std::string& ctrl_user,
                                           const std::optional<std::string>& ctrl_pwd);

// The API token, or nothing when the controller does not issue one.
std::optional<std::string> getApiToken(const std::string& api_endpoint_url = kPlaceholderApiUrl,
                                       const std::string& keyword_for_log = kKeywordForLog,
                                       const std::string& indent = "    ");

// The session id of a V2 login; ends the process like getCid when it fails.
std::string getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                     const std::optional<std::string>& ctrl_pwd,
                     const std::optional<std::string>& api_token);

// The login requests; they return the status-200 reply unread. The password
// is required: there is no built-in one; given as nothing, the form carries
// no password field. Without a token no "X-Access-Key" header is sent.
http::Response loginV2(const std::string& api_endpoint_url, const std::string& username,
                       const std::optional<std::string>& password,
                       const std::optional<std::string>& api_token,
                       const std::string& keyword_for_log = kKeywordForLog,
                       const std::string& indent = "    ");
http::Response login(const std::string& api_endpoint_url, const std::string& username,
                     const std::optional<std::string>& password,
                     const std::string& keyword_for_log = kKeywordForLog,
                     const std::string& indent = "    ");

}  // namespace gatewarden::lib::corvane_backend
