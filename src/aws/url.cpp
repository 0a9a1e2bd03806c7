/*
 * Cuts http(s) URLs into scheme, host, port, path and query, and joins the first three again for
 * Host headers and origins. Scheme and host are lowered, while path and query stay percent-encoded
 * as given; decoding is a separate step.
 */
#include "aws/url.hpp"

#include <cctype>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

std::string Url::authority() const {
    // Only the scheme's own default is dropped: "https" with 443 gives the bare host, "http" with
    // 443 keeps ":443".
    const bool default_port =
        port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    return default_port ? host : host + ":" + port;
}

std::string Url::origin() const {
    return scheme + "://" + authority();
}

Url parse_url(std::string_view text) {
    Url url;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
        throw ValueError("Invalid endpoint: " + std::string(text));
    }
    url.scheme = ascii_lower(text.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https") {
        throw ValueError("Invalid endpoint: " + std::string(text));
    }
    std::string_view rest = text.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // An IPv6 address has colons of its own, so its port is sought only after the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            throw ValueError("Invalid endpoint: " + std::string(text));
        }
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            url.port = std::string(authority.substr(close + 2));
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        url.port = std::string(authority.substr(colon + 1));
    }
    if (host.empty()) {
        throw ValueError("Invalid endpoint: " + std::string(text));
    }
    url.host = ascii_lower(host);
    // The fragment goes first, so that a "?" inside it isn't taken for the start of a query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    url.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
    }
    return url;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A "%" without two hex digits after it is kept as it is: "100%" stays "100%", while "%41"
        // becomes "A".
        if (c == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace gatewarden::aws
