// The texts of requests and replies: percent and form encoding, query
// strings, a reply's headers by name, and a body source read whole.
#include <string>

#include "base/http.hpp"
#include "base/text.hpp"

namespace gatewarden::http {

namespace {

const char* const kHex = "0123456789ABCDEF";

}  // namespace

// Names compare without regard to ASCII case. When a header occurs more than once, the first one
// in stored order wins.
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
        // A read of 0 ends the loop even short of the announced size. The result is then cut to
        // the bytes that came, so a short source yields a short string and no error.
        if (n == 0) {
            break;
        }
        filled += n;
    }
    out.resize(filled);
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The byte must be unsigned: a negative char would give a negative index into kHex. Byte 0xE9
    // splits into 14 and 9 and becomes "%E9".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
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
            if (is_unreserved(c)) {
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
        // Once a field is written, out holds at least its "=", so this test finds the first field
        // even when names and values are empty.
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
    // No fields give no "?", so the result can be appended to a path as it is.
    if (fields.empty()) {
        return {};
    }
    std::string out = "?";
    out += form_encode(fields);
    return out;
}

}  // namespace gatewarden::http
