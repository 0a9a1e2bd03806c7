/*
 * Sends form-encoded and query requests to the controller, masking their secrets in the errors and
 * trace text that quote them. A one-try call turns its fields into a request through base_request,
 * which checks the URL and copies the process-wide settings, then hands it to send.
 * _send_corvane_api runs the same steps in a retry loop, and the token and login requests go
 * through it. getCid asks for a token first, and whether one comes decides between the V2 and the
 * V1 login. configure has to run before the requests it is meant to affect, since each request
 * takes its settings when it is built.
 */
#include "lib/corvane_backend.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "aws/run_changes.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"

namespace gatewarden::lib::corvane_backend {

namespace {

// One fixed length for every secret, so the masked text does not tell how long the secret was.
constexpr const char* kMask = "********";

logging::Logger& log() {
    return logger(kLoggerName);
}

// Standard output, line by line: the request trace is printed, never logged.
void print(const std::string& line) {
    logging::flush_logs();  // the log lines before it come first
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed on every line so that the trace keeps its place among log lines even when standard
    // output is a pipe or a file.
    std::fflush(stdout);
}

// Names of fields, headers and reply keys whose values are secrets.
bool is_secret_name(std::string_view name) {
    // Lower-casing lets one list match both the reply key "CID" and the header "X-Access-Key".
    // Request redaction and reply masking both depend on this list, so a new secret field has to
    // be added here.
    const std::string key = ascii_lower(name);
    return key == "cid" || key == "password" || key == "api_token" || key == "x-access-key";
}

// The secret values a request carries, to be masked in any text about it.
class Secrets {
  public:
    void add(const http::Fields& fields) {
        for (const auto& [name, value] : fields) {
            // An empty value has to be skipped: find("") matches at every position, so redact
            // would insert the mask again and again without end.
            if (!is_secret_name(name) || value.empty())
                continue;
            // As given, and as it stands in an encoded URL or body.
            values_.push_back(value);
            values_.push_back(http::percent_encode(value));
            // The pair has an empty name, so its encoded text begins with "=", which substr(1)
            // drops. Form encoding can differ from percent encoding, as with a space written "+"
            // instead of "%20", so both spellings are kept.
            values_.push_back(http::form_encode({{"", value}}).substr(1));
        }
    }
    std::string redact(std::string text) const {
        // Longest first, so that no part of a longer secret is left over.
        std::vector<std::string> ordered = values_;
        // With the secrets "abc" and "abcdef", masking "abc" first would leave "def" readable in
        // the text.
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& secret : ordered) {
            // The search resumes behind the inserted mask, so a secret that itself consists of
            // asterisks cannot match inside the mask and keep the loop running.
            for (auto at = text.find(secret); at != std::string::npos;
                 at = text.find(secret, at + std::string_view(kMask).size())) {
                text.replace(at, secret.size(), kMask);
            }
        }
        return text;
    }

  private:
    // Three entries for each non-empty secret, identical when the value holds nothing that needs
    // encoding.
    std::vector<std::string> values_;
};

// DNS names may hold "_" (service and internal names resolve with it), so
// it is taken like a letter.
bool is_host_label(std::string_view label) {
    // The empty test comes first because front() and back() need at least one character. Empty
    // labels do occur: "a..b" yields one between its dots. 63 is the DNS limit for a label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool is_host_name(std::string_view host) {
    // One trailing dot makes a fully qualified name; it resolves the same.
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    // 253 is the longest host name DNS can carry in text form. A lone "." keeps its dot above and
    // fails later as an empty label.
    if (host.empty() || host.size() > 253)
        return false;
    bool all_numeric = true;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!is_host_label(label))
            return false;
        // Stays true only while every label so far is made of digits; one letter, "-" or "_"
        // anywhere makes the host an ordinary name.
        all_numeric = all_numeric && std::all_of(label.begin(), label.end(),
                                                 [](unsigned char c) { return std::isdigit(c); });
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (all_numeric) {
        // Digits and dots only: it must be a dotted-quad IPv4 address.
        in_addr address{};
        return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
    }
    return true;
}

bool is_port(std::string_view port) {
    // At most five digits, so strtol below cannot overflow.
    if (port.empty() || port.size() > 5)
        return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const long value = std::strtol(std::string(port).c_str(), nullptr, 10);
    // "0" and "65536" are refused, "65535" is accepted, and leading zeros do no harm: "00443" is
    // 443.
    return value >= 1 && value <= 65535;
}

// Refuses a URL whose address could change where or what the request goes to.
void check_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    bool valid = url.starts_with(scheme);
    if (valid) {
        const size_t slash = url.find('/', scheme.size());
        const std::string_view authority = std::string_view(url).substr(
            scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
        const std::string_view path =
            slash == std::string::npos ? "" : std::string_view(url).substr(slash);
        valid = is_valid_controller_address(authority) &&
                std::all_of(path.begin(), path.end(), [](unsigned char c) {
                    // A "?" or "#" already in the path would put the query that query_request
                    // appends inside another query or a fragment. Spaces, control characters and
                    // non-ASCII bytes are refused by the range test.
                    return c > 0x20 && c < 0x7f && c != '?' && c != '#' && c != '\\';
                });
    }
    if (!valid) {
        throw ValueError("Controller URL is not valid: " + py_repr_text(url));
    }
}

// Every request starts here, so none is built without the URL check, the time-outs, the CA file
// and the reply limit. The values are copied: a later configure does not change a request that
// already exists. ValueError comes from a bad URL or from an unusable CA file named by the
// environment.
http::Request base_request(const std::string& method, const std::string& url) {
    check_url(url);
    http::Request request;
    request.method = method;
    request.url = url;
    request.connect_timeout = settings().connect_timeout;
    request.total_timeout = settings().total_timeout;
    request.ca_bundle = trusted_ca_bundle();
    request.reply_limit = kReplyLimit;
    return request;
}

// The method is a parameter because get_form sends a GET that carries a form body.
http::Request form_request(const std::string& method, const std::string& url,
                           const http::Fields& form, const http::Fields& headers) {
    http::Request request = base_request(method, url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = http::form_encode(form);
    return request;
}

http::Request query_request(const std::string& url, const http::Fields& query) {
    http::Request request = base_request("GET", url);
    // The query is added after base_request has checked the bare URL: check_url refuses any "?",
    // and its error quotes the URL as it was before the fields joined it.
    request.url += http::query_string(query);
    return request;
}

// The controller action a request's fields name.
std::string action_of(const http::Fields& fields) {
    // The first field named "action" wins. The fallback text is worded to fit into the error
    // message that send builds.
    for (const auto& [name, value] : fields) {
        if (name == "action")
            return value;
    }
    return "the request";
}

// Sends once; a connection failure's text is stripped of the request's
// secrets (a transport may quote the URL, which can carry a session id).
http::Response send(const http::Request& request, const Secrets& secrets,
                    const std::string& action) {
    // Any controller action may move routes (SNAT does): reads kept for
    // reuse are stale from here on.
    aws::note_change();
    // Each exception is rebuilt with the type it had, because _send_corvane_api chooses by type
    // whether to try again or to give up.
    try {
        return http::transport().send(request);
    } catch (const http::CertificateError& error) {
        throw http::CertificateError(secrets.redact(error.what()));
    } catch (const http::ConnectionError& error) {
        throw http::ConnectionError(secrets.redact(error.what()));
    } catch (const http::ReplyTooLarge& error) {
        throw http::ReplyTooLarge("The controller's reply to " + action +
                                  " was refused: " + error.what());
    }
}

Secrets secrets_of(const http::Fields& fields, const http::Fields& headers = {}) {
    Secrets secrets;
    secrets.add(fields);
    secrets.add(headers);
    return secrets;
}

// What is wrong with a CA file, or nothing: it must be readable and hold at
// least one PEM certificate. Found here, the file and its problem are named
// before anything is sent; found by the TLS layer, they would only show as
// connections that fail try after try.
std::optional<std::string> ca_file_problem(const std::string& path) {
    std::error_code ignored;
    // The error_code overload returns false instead of throwing, so a directory and a missing path
    // give the same answer. A symbolic link to a regular file passes.
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return std::string("no such file");
    }
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::string("the file cannot be read: ") + std::strerror(errno);
    }
    int certificates = 0;
    // PEM_read_X509 passes over PEM blocks of other kinds and returns null at the end of the file
    // or at an error. The caller owns each certificate it returns, so each is freed once counted.
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        ++certificates;
        X509_free(certificate);
    }
    // The error flag belongs to the stream and has to be read before fclose.
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    // Even a normal end of file leaves an entry in OpenSSL's error queue; left there, it could be
    // mistaken for the failure of a later TLS call.
    ERR_clear_error();
    if (read_error) {
        return std::string("the file cannot be read");
    }
    if (certificates == 0) {
        return std::string("the file holds no PEM certificate");
    }
    return std::nullopt;
}

// Checks a CA file before its first use: once per process and file name,
// or every time when `again`.
void check_ca_file(const std::string& path, const std::string& origin, bool again = false) {
    static std::set<std::string> checked;
    if (checked.contains(path) && !again) {
        return;
    }
    if (const auto problem = ca_file_problem(path)) {
        throw ValueError(origin + ": " + *problem + ": " + py_repr_text(path));
    }
    // A path enters the set only after it has passed, so a file that failed is examined again on
    // the next call.
    checked.insert(path);
}

std::chrono::milliseconds seconds_setting(const Json& section, const char* key,
                                          std::chrono::milliseconds fallback) {
    const auto value = get(section, key);
    if (!value || is_none(*value))
        return fallback;
    // The type test comes first because get<double> throws for a value that is not a number. NaN
    // is not <= 0, so it takes isfinite to catch it.
    if (!value->is_number() || value->get<double>() <= 0 || !std::isfinite(value->get<double>())) {
        throw ValueError(std::string("controller.") + key +
                         " must be a positive number of seconds, not " + py_repr(*value));
    }
    // Rounded to whole milliseconds: 2.5 seconds become 2500.
    return std::chrono::milliseconds(
        static_cast<long long>(std::llround(value->get<double>() * 1000.0)));
}

Json masked(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
            // Whatever stands under a secret key is replaced whole, even an object or a list. A
            // null stays visible, so the text still shows that the controller sent no value.
            out[key] = is_secret_name(key) && !is_none(item) ? Json(kMask) : masked(item);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(masked(item));
        return out;
    }
    return value;
}

// The session id or token of a reply as text (controllers send text).
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : py_str(value);
}

// The login's form; no password field when there is no password.
http::Fields login_form(const std::string& username, const std::optional<std::string>& password) {
    http::Fields form{{"action", "login"}, {"username", username}};
    if (password)
        form.emplace_back("password", *password);
    return form;
}

[[noreturn]] void end_login(const std::string& line) {
    log().error(line);
    throw SystemExit{1};
}

// The session id of a login reply; ends the process when the login failed.
template <typename LoginCall>
std::string session_id_of(LoginCall&& login_call) {
    // The call is passed in unevaluated so that a failure while sending is handled here too, along
    // with a bad reply. A reply without CID raises KeyError and is reported as a password problem.
    // end_login throws from inside a handler, where the other handlers of this try no longer
    // apply, so SystemExit leaves the function.
    try {
        const Json reply = parse_reply(login_call());
        return text_of(at(reply, "CID"));
    } catch (const KeyError&) {
        end_login("  Check your Controller password");
    } catch (const std::exception& error) {
        end_login("  " + std::string(error.what()));
    }
}

}  // namespace

Settings& settings() {
    // Built at the first use, and shared by reference: configure replaces its content for the
    // whole process.
    static Settings instance;
    return instance;
}

void configure(const Json& config) {
    // Collected apart from the live settings, so that a ValueError over a bad key leaves the
    // previous ones in force.
    Settings fresh;
    const auto section = get(config, "controller");
    if (section && section->is_object()) {
        if (const auto ca = get(*section, "ca_bundle"); ca && !is_none(*ca)) {
            if (!ca->is_string() || ca->get<std::string>().empty()) {
                throw ValueError("controller.ca_bundle must name a CA file, not " + py_repr(*ca));
            }
            const std::string path = ca->get<std::string>();
            // Checked even if this path passed before, since the file may have changed since.
            check_ca_file(path, "controller.ca_bundle", true);
            fresh.ca_bundle = path;
        }
        fresh.connect_timeout = seconds_setting(*section, "connect_timeout", fresh.connect_timeout);
        fresh.total_timeout = seconds_setting(*section, "request_timeout", fresh.total_timeout);
    }
    // Assigned before the environment check because trusted_ca_bundle reads settings(). If that
    // check throws, the new settings already stand.
    settings() = fresh;
    // The file from the environment is checked now too, before anything is
    // logged or sent.
    trusted_ca_bundle();
}

std::optional<std::string> trusted_ca_bundle() {
    // The configured file was checked by configure, so it is returned as it is, and the
    // environment variable is not consulted.
    if (settings().ca_bundle)
        return settings().ca_bundle;
    const char* from_env = std::getenv(kCaBundleEnv);
    // An empty variable counts as unset.
    if (from_env == nullptr || *from_env == '\0')
        return std::nullopt;
    // Runs for every request, but the file is read only until it has passed once under this name.
    check_ca_file(from_env, kCaBundleEnv);
    return std::string(from_env);
}

bool is_valid_controller_address(std::string_view address) {
    std::string_view host = address;
    std::string_view port;
    bool has_port = false;
    if (address.starts_with('[')) {
        // For "[::1]:8443" the bracket closes at index 4, leaving "::1" for inet_pton and ":8443"
        // as the rest, whose port is checked without its colon. Anything other than a port behind
        // the bracket is refused.
        const size_t close = address.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string inside(address.substr(1, close - 1));
        in6_addr v6{};
        if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), &v6) != 1)
            return false;
        const std::string_view rest = address.substr(close + 1);
        if (rest.empty())
            return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    // Splitting at the first colon also refuses IPv6 without brackets: "fe80::1" gives the port
    // ":1", and "::1" an empty host.
    if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        has_port = true;
    }
    // has_port tells "host" from "host:": the first has no port to check, the second has an empty
    // one and is refused.
    return is_host_name(host) && (!has_port || is_port(port));
}

std::string controller_api_url(const std::string& controller_ip, std::string_view version) {
    // Checked here as well as in check_url, so that the error speaks of the address the user
    // configured and not of a URL built from it.
    if (!is_valid_controller_address(controller_ip)) {
        throw ValueError(
            "Controller address is not a host name or an IP address (with an optional port): " +
            py_repr_text(controller_ip));
    }
    return "https://" + controller_ip + "/" + std::string(version) + "/api";
}

http::Response post_form(const std::string& url, const http::Fields& form,
                         const http::Fields& headers) {
    return send(form_request("POST", url, form, headers), secrets_of(form, headers),
                action_of(form));
}

http::Response get_query(const std::string& url, const http::Fields& query) {
    return send(query_request(url, query), secrets_of(query), action_of(query));
}

http::Response get_form(const std::string& url, const http::Fields& form) {
    return send(form_request("GET", url, form, {}), secrets_of(form), action_of(form));
}

Json parse_reply(const http::Response& reply) {
    try {
        return parse_json(reply.body);
    } catch (const Json::parse_error&) {
        // The parser's own message can quote the part of the body where it stopped, so only the
        // HTTP status is passed on.
        throw ValueError("The controller's reply is not JSON (HTTP status " +
                         std::to_string(reply.status) + ")");
    }
}

SendResult _send_corvane_api(const std::string& api_endpoint_url, const std::string& request_method,
                             const http::Fields& payload,
                             const std::optional<http::Fields>& headers, int retry_count,
                             const std::string& keyword_for_log, const std::string& indent) {
    const std::string request_type = ascii_upper(request_method);
    const std::string prefix = indent + keyword_for_log;
    long latest_status = -1;
    std::optional<http::Response> latest_reply;
    // Gains one entry for each try that was sent, either a reply's status or an exception's text,
    // in the order of the tries.
    std::vector<std::string> outcomes;  // each already in its text form

    const Secrets secrets = secrets_of(payload, headers.value_or(http::Fields{}));
    // The URL check and the building of both requests stand before the loop, so their ValueError
    // reaches the caller at once instead of being counted and retried as a failed try.
    check_url(api_endpoint_url);
    const http::Request post =
        form_request("POST", api_endpoint_url, payload, headers.value_or(http::Fields{}));
    // The query form takes no headers; those of the caller travel only with a POST.
    const http::Request get = query_request(api_endpoint_url, payload);

    for (int i = 0; i < retry_count; ++i) {
        const bool sendable = request_type == "GET" || request_type == "POST";
        if (sendable) {
            try {
                http::Response reply =
                    send(request_type == "GET" ? get : post, secrets, action_of(payload));
                latest_status = reply.status;
                // Status and outcome are read before the reply is moved away below.
                outcomes.push_back("<Response [" + std::to_string(reply.status) + "]>");
                latest_reply = std::move(reply);
            } catch (const http::CertificateError& error) {
                // These two handlers stand before the general one, which would turn the failure
                // into one more try. An exception thrown inside a handler is not caught by the
                // others of the same try.
                throw CorvaneException("ERROR: Failed to invoke Corvane API. " +
                                       std::string(error.what()));
            } catch (const http::ReplyTooLarge& error) {
                throw CorvaneException("ERROR: Failed to invoke Corvane API. " +
                                       std::string(error.what()));
            } catch (const http::ConnectionError& error) {
                print(prefix + "WARNING: Oops, it looks like the server is not responding...");
                outcomes.push_back(py_repr_text(error.what()));
            } catch (const std::exception& error) {
                // send redacts the connection and certificate errors it rebuilds; other exceptions
                // arrive here with their own text, so it is masked before printing and before it
                // joins the outcomes.
                const std::string diagnostic = secrets.redact(describe_uncaught(error));
                print(prefix +
                      "Oops! Corvane Migration Function caught an exception! The traceback message "
                      "is: ");
                print(diagnostic);
                print(keyword_for_log +
                      "Oops! Corvane Mogration Function caught an exception! The traceback message "
                      "is: \n" +
                      diagnostic);
                outcomes.push_back(py_repr_text(diagnostic));
            }
        } else {
            print(keyword_for_log + "ERROR: Bad HTTPS request type: " + request_method);
        }

        // 200 is only ever stored together with its reply, and the loop ends here at once, so
        // latest_reply is set and belongs to this try.
        if (latest_status == 200)
            return *latest_reply;
        if (latest_status == 404) {
            print(prefix + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
        }
        if (i + 1 < retry_count) {
            // Doubles with each try: with retry_count 5 the waits are 1, 2, 4 and 8 seconds, 15 in
            // all. Capping the shift at 62 keeps the bit below the sign of a 64-bit value.
            const long long wait = 1LL << std::min(i, 62);
            print(prefix + "START: Wait until retry");
            print(prefix + "    i == " + std::to_string(i));
            print(prefix + "    Wait for: " + std::to_string(wait) + " second(s) until next retry");
            clock::sleep_for(std::chrono::seconds(wait));
            print(prefix + "ENDED: Wait until retry  \n\n");
        } else {
            // The last try has failed and is not followed by a wait. Two replies with status 500
            // are listed as "[<Response [500]>, <Response [500]>]".
            std::string listed = "[";
            for (size_t k = 0; k < outcomes.size(); ++k)
                listed += (k ? ", " : "") + outcomes[k];
            throw CorvaneException(
                "ERROR: Failed to invoke Corvane API. Max retry exceeded. The following includes "
                "all retry "
                "responses: " +
                listed + "]");
        }
        if (!sendable)
            return "ERROR: Bad HTTPS request type: " + request_method;
    }
    // Reached only when retry_count is zero or negative, because the last permitted try either
    // returns or throws.
    return std::monostate{};
}

const http::Response& reply_of(const SendResult& result) {
    // The reference points into the result, which has to outlive it. Passing a temporary is fine
    // in loginV2 and login because they copy the reply before the full expression ends.
    if (const auto* reply = std::get_if<http::Response>(&result))
        return *reply;
    throw TypeError("The controller request gave no reply");
}

std::string reply_text(const Json& reply) {
    // Masking works on the structure, by key, so it has to come before the conversion to text.
    return py_str(masked(reply));
}

std::string returned_line(const Json& reply) {
    const std::string returned = py_str(at(reply, "return"));
    // A controller may refuse with a reason and no results: the whole reply
    // stands in their place rather than the line failing.
    if (py_eq(at(reply, "return"), false) && !has_key(reply, "results")) {
        return "  Returned: " + returned + "  Result: " + reply_text(reply);
    }
    // Reached for a success too, where missing results raise KeyError. reply_text masks secrets
    // nested inside the results.
    return "  Returned: " + returned + "  Result: " + reply_text(at(reply, "results"));
}

bool handleControllerApiFailure(const Json& response) {
    // A missing `return` raises KeyError here rather than passing for success.
    if (py_eq(at(response, "return"), false)) {
        log().error("  " + reply_text(response));
        return false;
    }
    return true;
}

void handleControllerApiFailureAndExit(const Json& response) {
    if (py_eq(at(response, "return"), false)) {
        throw CorvaneException("  " + reply_text(response));
    }
}

std::pair<std::string, std::string> getCid(const std::string& controller_ip,
                                           const std::string& ctrl_user,
                                           const std::optional<std::string>& ctrl_pwd) {
    const std::string v2_url = controller_api_url(controller_ip, "v2");
    // The token request always goes to the V2 address; only when it yields no token is the V1
    // address built.
    const std::optional<std::string> token = getApiToken(v2_url);
    if (token) {
        return {"v2", getCidV2(v2_url, ctrl_user, ctrl_pwd, token)};
    }
    log().info("- Use controller login V1 API");
    const std::string v1_url = controller_api_url(controller_ip, "v1");
    // The version goes back with the session id so that the caller can address later requests to
    // the API that issued it.
    return {"v1", session_id_of([&] { return login(v1_url, ctrl_user, ctrl_pwd); })};
}

std::optional<std::string> getApiToken(const std::string& api_endpoint_url,
                                       const std::string& keyword_for_log,
                                       const std::string& indent) {
    log().info("- Use Controller login V2 API");
    const SendResult result =
        _send_corvane_api(api_endpoint_url, "GET", {{"action", "get_api_token"}}, std::nullopt, 5,
                          keyword_for_log, indent + "    ");
    const Json reply = parse_reply(reply_of(result));
    // Anything but true, including a missing `return`, means that no token is available, and
    // getCid then falls back to V1. A reply that does claim success must hold results and
    // api_token.
    if (const auto flag = get(reply, "return"); flag && py_eq(*flag, true)) {
        constexpr const char* kTokenReply = "The controller's get_api_token reply";
        const Json& token = member_of(member_of(reply, "results", kTokenReply), "api_token",
                                      std::string(kTokenReply) + "'s results");
        // A null token counts as none, so getCid falls back to V1 without the error line below.
        if (is_none(token))
            return std::nullopt;
        return text_of(token);
    }
    log().error("  not available!");
    return std::nullopt;
}

std::string getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                     const std::optional<std::string>& ctrl_pwd,
                     const std::optional<std::string>& api_token) {
    return session_id_of([&] { return loginV2(api_ep_url, ctrl_user, ctrl_pwd, api_token); });
}

http::Response loginV2(const std::string& api_endpoint_url, const std::string& username,
                       const std::optional<std::string>& password,
                       const std::optional<std::string>& api_token,
                       const std::string& keyword_for_log, const std::string& indent) {
    http::Fields headers;
    // An absent token leaves the header list empty instead of sending an empty key.
    if (api_token)
        headers.emplace_back("X-Access-Key", *api_token);
    // A login answered with any status but 200 is repeated up to five times, so a lasting failure
    // shows only after about 15 seconds of waiting.
    return reply_of(_send_corvane_api(api_endpoint_url, "POST", login_form(username, password),
                                      headers, 5, keyword_for_log, indent + "    "));
}

http::Response login(const std::string& api_endpoint_url, const std::string& username,
                     const std::optional<std::string>& password, const std::string& keyword_for_log,
                     const std::string& indent) {
    // Differs from loginV2 only in sending no extra headers; the caller chooses the API version
    // through the URL.
    return reply_of(_send_corvane_api(api_endpoint_url, "POST", login_form(username, password),
                                      std::nullopt, 5, keyword_for_log, indent + "    "));
}

}  // namespace gatewarden::lib::corvane_backend
