// Splitting of the http(s) URLs the AWS layer builds and is given.
#pragma once

#include <string>
#include <string_view>

namespace gatewarden::aws {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // lower case; IPv6 addresses keep their brackets
    std::string port;    // empty when not given
    std::string path;    // as given (percent-encoded); "" when absent
    std::string query;   // without "?"; "" when absent

    // "host" or "host:port" as the Host header carries it (default ports left out).
    std::string authority() const;
    // scheme://authority
    std::string origin() const;
};

// ValueError for a text that is no http(s) URL.
Url parse_url(std::string_view text);

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace gatewarden::aws
