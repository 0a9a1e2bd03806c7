/*
 * Builds the head of an HTTP/1.1 request as one string, and turns the bytes of an answer, cut into
 * pieces at any point, into a Response. The reader is a state machine: take() feeds body bytes
 * straight to the body and gathers other bytes into lines, and each line's handler picks the next
 * state. The empty line after the headers is the turning point, where the body's framing and the
 * reuse of the connection are settled. Whoever reads the socket calls take() until the answer is
 * complete, and end_of_input() when the peer closes, since some bodies end only there.
 */
#include "base/http_message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace gatewarden::http {

namespace {

// The status lines and headers of one answer, interim answers and trailers
// included, are not trusted with more memory than this.
constexpr std::size_t kLargestHead = 1 << 20;

// A body is received into one buffer of the size it announces (a listing
// runs to megabytes, and a doubling buffer holds up to twice that, plus the
// old copy while it grows); an announced size past this one is not trusted
// with memory before the bytes arrive.
constexpr std::uint64_t kLargestReserve = 64 << 20;

// The characters of RFC 9110's tokens (methods, header names), and those
// a header's value may hold (anything but a line break or NUL).
struct CharClasses {
    // Both tables are indexed by the byte as an unsigned value, 0 to 255. Bytes from 128 up are no
    // token characters but may stand in a value.
    std::array<bool, 256> token{};
    std::array<bool, 256> value{};
    constexpr CharClasses() {
        for (int c = 0; c < 256; ++c) {
            token[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                           std::string_view::npos;
            value[c] = c != '\r' && c != '\n' && c != '\0';
        }
    }
};
// Built at compile time, so a check costs one look-up per character.
constexpr CharClasses kChars;

// An empty text is no token, so an empty method or header name is refused.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return kChars.token[static_cast<unsigned char>(c)];
    });
}

// Visible characters only: no space, no line break, no control character.
bool is_visible(std::string_view text) {
    // Bytes from 0x80 up pass, as only 0x00 to 0x20 and 0x7f are refused. The cast matters: where
    // char is signed, those high bytes would compare as negative.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

// Unlike a token, a value may be empty; request_head() then writes the name and colon alone.
bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return kChars.value[static_cast<unsigned char>(c)]; });
}

// The result is a view into `text`, valid only as long as the text behind it. A text of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The comma-separated elements of a header value, trimmed, empty ones left out.
template <typename Visit>
void for_each_element(std::string_view value, Visit visit) {
    // For "close, , te" the visits are "close" and "te". The elements are views into the header's
    // value, so a visitor may keep one while that value stays unchanged.
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view element = trim_blanks(value.substr(0, comma));
        if (!element.empty()) {
            visit(element);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
}

[[noreturn]] void weird(const char* what) {
    throw ConnectionError(std::string("Weird server reply (") + what + ")");
}

// Serves both a length announced above the limit and a body that outgrows it while arriving; the
// message names the limit, not the size met.
[[noreturn]] void too_large(std::uint64_t limit) {
    throw ReplyTooLarge("its body is larger than " + size_text(limit));
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    // Only whole mebibytes are shortened: 67108864 gives "64 MiB", while 1572864 (one and a half)
    // stays "1572864 bytes", so the text is exact.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) {
        return std::to_string(bytes / kMiB) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string request_head(std::string_view method, std::string_view target,
                         std::string_view authority, const Fields& headers,
                         std::optional<std::uint64_t> content_length) {
    // Everything is checked before a byte is written. A line break or space let into the request
    // line would end it early or shift its parts.
    if (!is_token(method)) {
        throw ValueError("Not an HTTP method: \"" + std::string(method) + "\"");
    }
    if (!is_visible(target) || !is_visible(authority)) {
        throw ValueError("Not a request target of HTTP: \"" + std::string(target) + "\" at \"" +
                         std::string(authority) + "\"");
    }
    bool has_host = false;
    // The 64 covers the fixed text: 12 bytes around the target, 8 for the Host line, up to 38 for
    // Content-Length with 20 digits and 2 for the empty line, 60 in all. Each header adds 4 for
    // its colon, space and line break.
    std::size_t size = method.size() + target.size() + authority.size() + 64;
    for (const auto& [name, value] : headers) {
        // The value is left out of the text: it may be a secret.
        if (!is_token(name) || !is_field_value(value)) {
            throw ValueError("Not an HTTP header: \"" + name + "\"");
        }
        has_host = has_host || ascii_iequals(name, "Host");
        size += name.size() + value.size() + 4;
    }
    std::string head;
    head.reserve(size);
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_host) {
        head.append("Host: ").append(authority).append("\r\n");
    }
    for (const auto& [name, value] : headers) {
        head.append(name).append(":");
        if (!value.empty()) {
            head.append(" ").append(value);
        }
        head.append("\r\n");
    }
    if (content_length) {
        head.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

std::size_t ResponseReader::take(std::string_view bytes) {
    // Set even if these bytes turn out to be no HTTP, so that end_of_input() can tell a silent
    // close from an answer cut short.
    started_ = started_ || !bytes.empty();
    std::size_t used = 0;
    // Each turn uses at least one byte: the counted states are entered only with `remaining_`
    // above zero, and line() takes something from any non-empty rest. Bytes past the end of the
    // answer are left to the caller through the returned count.
    while (used < bytes.size() && state_ != State::done) {
        const std::string_view rest = bytes.substr(used);
        switch (state_) {
            case State::body:
            case State::chunk_data: {
                // The smaller value is picked in 64 bits before narrowing, so a length beyond
                // size_t is not cut off. With 10 bytes remaining and 25 at hand, 10 are taken and
                // the other 15 go round the loop again or back to the caller.
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
                append_body(rest.substr(0, n));
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = state_ == State::body ? State::done : State::chunk_end;
                }
                break;
            }
            case State::to_close:
                append_body(rest);
                used = bytes.size();
                break;
            default: {
                std::size_t n = 0;
                const auto text = line(rest, n);
                used += n;
                if (!text) {
                    // The line is not whole yet: its start waits in `line_`, which must not be
                    // cleared, until the next call brings more.
                    break;
                }
                switch (state_) {
                    case State::status_line:
                        status_line(*text);
                        break;
                    case State::headers:
                        header_line(*text);
                        break;
                    case State::chunk_size:
                        chunk_size_line(*text);
                        break;
                    case State::chunk_end:
                        if (!text->empty()) {
                            weird("chunk not ended by a line break");
                        }
                        state_ = State::chunk_size;
                        break;
                    default:  // trailers: passed over
                        if (text->empty()) {
                            state_ = State::done;
                        }
                        break;
                }
                // Cleared only after the handler has run, because `text` may be a view into
                // `line_`. Handlers must copy what they keep.
                line_.clear();
            }
        }
    }
    return used;
}

void ResponseReader::end_of_input() {
    // Without a length or chunks, the close is the only mark of the body's end, so it completes
    // the answer here. In the counted and line states it means that bytes are lost.
    if (state_ == State::to_close) {
        state_ = State::done;
        keep_alive_ = false;
        return;
    }
    if (state_ == State::done) {
        return;
    }
    if (!started_) {
        throw ConnectionError("Server returned nothing (no headers, no data)");
    }
    throw ConnectionError("Transferred a partial file");
}

std::optional<std::string_view> ResponseReader::line(std::string_view bytes, std::size_t& used) {
    const auto end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    used = end == std::string_view::npos ? bytes.size() : end + 1;
    // The lines that frame chunks count alone; the head's lines together.
    const bool head =
        state_ == State::status_line || state_ == State::headers || state_ == State::trailers;
    // `head_size_` already includes the earlier pieces of an unfinished head line, so only the new
    // bytes are added. It is not reset between interim answers, which therefore share one limit
    // with the final one.
    const std::size_t counted = (head ? head_size_ : line_.size()) + used;
    if (counted > kLargestHead) {
        throw ConnectionError("Weird server reply (headers larger than " +
                              std::to_string(kLargestHead) + " bytes)");
    }
    if (head) {
        head_size_ = counted;
    }
    // No line break yet: all of `bytes` counts as used and is kept for the next call.
    if (end == std::string_view::npos) {
        line_.append(part);
        return std::nullopt;
    }
    // A line that lies whole in the input is returned as a view of it without a copy; `line_` is
    // used only to join pieces.
    std::string_view text = part;
    if (!line_.empty()) {
        line_.append(part);
        text = line_;
    }
    // Done after joining, as the "\r" may have come at the end of an earlier piece. A line ended
    // by "\n" alone is accepted too.
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    return text;
}

void ResponseReader::status_line(std::string_view text) {
    // "HTTP/1.1 200 OK"; the reason phrase may be empty or missing.
    if (!(text.starts_with("HTTP/1.1 ") || text.starts_with("HTTP/1.0 ")) || text.size() < 12 ||
        (text.size() > 12 && text[12] != ' ')) {
        weird("no HTTP/1.x status line");
    }
    // The prefix takes 9 characters, so the code stands at 9 to 11 and a space, if anything, at
    // 12. All three must be digits: "20x" stops early, and "099" is below 100.
    int status = 0;
    const char* digits = text.data() + 9;
    const auto [end, error] = std::from_chars(digits, digits + 3, status);
    if (error != std::errc() || end != digits + 3 || status < 100) {
        weird("status code");
    }
    if (status == 101) {
        weird("a change of protocol nobody asked for");
    }
    http10_ = text[7] == '0';
    response_.status = status;
    // Drops the headers of an interim answer, so the Response holds those of the final one only.
    response_.headers.clear();
    state_ = State::headers;
}

void ResponseReader::header_line(std::string_view text) {
    if (text.empty()) {
        end_of_headers();
        return;
    }
    if (text.front() == ' ' || text.front() == '\t') {
        // A folded line continues the header before it.
        if (response_.headers.empty()) {
            weird("folded line before any header");
        }
        // "a" continued by a line "  b" becomes "a b"; a continuation of blanks alone changes
        // nothing.
        std::string& value = response_.headers.back().second;
        const std::string_view more = trim_blanks(text);
        if (!more.empty()) {
            if (!value.empty()) {
                value += ' ';
            }
            value.append(more);
        }
        return;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return;  // no header: passed over, as libcurl's own reader does
    }
    if (response_.headers.empty()) {
        response_.headers.reserve(16);
    }
    // Only the first colon splits, so a value such as "host:8080" stays whole.
    response_.headers.emplace_back(std::string(trim_blanks(text.substr(0, colon))),
                                   std::string(trim_blanks(text.substr(colon + 1))));
}

void ResponseReader::end_of_headers() {
    if (response_.status < 200) {
        state_ = State::status_line;  // an interim answer: the real one follows
        return;
    }
    bool close = false;
    bool keep = false;
    std::optional<std::string_view> last_coding;
    std::optional<std::uint64_t> length;
    // Fields may repeat, so the whole list is gone through before deciding: connection tokens add
    // up, the last coding wins, and lengths must agree. "5, 5" is accepted as 5, while "5, 6" or
    // "5x" is refused.
    for (const auto& [name, value] : response_.headers) {
        if (ascii_iequals(name, "Connection")) {
            for_each_element(value, [&](std::string_view token) {
                close = close || ascii_iequals(token, "close");
                keep = keep || ascii_iequals(token, "keep-alive");
            });
        } else if (ascii_iequals(name, "Transfer-Encoding")) {
            for_each_element(value, [&](std::string_view coding) { last_coding = coding; });
        } else if (ascii_iequals(name, "Content-Length")) {
            for_each_element(value, [&](std::string_view text) {
                std::uint64_t n = 0;
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), n);
                if (error != std::errc() || end != text.data() + text.size() ||
                    (length && *length != n)) {
                    weird("Content-Length");
                }
                length = n;
            });
        }
    }
    // HTTP/1.0 closes unless keep-alive is named, HTTP/1.1 stays open unless close is. In both,
    // "close" wins over "keep-alive".
    keep_alive_ = http10_ ? keep && !close : !close;
    const int status = response_.status;
    // Must come before the framing below: the answer to HEAD may announce a length of 5000 with no
    // body behind it, and waiting for those bytes would hang or swallow the next answer.
    if (head_request_ || status == 204 || status == 304) {
        state_ = State::done;
        return;
    }
    // A coding takes precedence over a length. Only a final "chunked" marks its own end: "gzip,
    // chunked" is read in chunks, "chunked, gzip" to the close. The chunks are removed here, but
    // no other coding is undone.
    if (last_coding) {
        // A length beside a coding is not to be trusted for what follows.
        keep_alive_ = keep_alive_ && !length;
        if (ascii_iequals(*last_coding, "chunked")) {
            state_ = State::chunk_size;
        } else {
            state_ = State::to_close;
            keep_alive_ = false;
        }
        return;
    }
    if (!length) {
        state_ = State::to_close;
        keep_alive_ = false;
        return;
    }
    if (*length > body_limit_) {
        too_large(body_limit_);  // refused before a byte of it is read
    }
    remaining_ = *length;
    response_.body.reserve(static_cast<std::size_t>(std::min(*length, kLargestReserve)));
    // An announced length of 0 is complete at once; no later byte would arrive to move it out of
    // the body state.
    state_ = remaining_ == 0 ? State::done : State::body;
}

void ResponseReader::chunk_size_line(std::string_view text) {
    // Anything after a semicolon is an extension and is ignored: "1a;x=y" gives 26. "0x10" is
    // refused, as parsing stops at the "x".
    const std::string_view digits = trim_blanks(text.substr(0, text.find(';')));
    std::uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        size > std::numeric_limits<std::uint64_t>::max() / 2) {
        weird("chunk size");
    }
    // The size is not held against the body limit here; append_body() does that as the bytes
    // arrive. A size of 0 ends the body, with trailer lines up to an empty one still to be read.
    remaining_ = size;
    state_ = size == 0 ? State::trailers : State::chunk_data;
}

void ResponseReader::append_body(std::string_view bytes) {
    // Written as a subtraction so that no sum can overflow; it cannot wrap, because the body never
    // grows past the limit. For chunked bodies and those read to the close, this is the only check
    // of their size.
    if (bytes.size() > body_limit_ - response_.body.size()) {
        too_large(body_limit_);
    }
    response_.body.append(bytes);
}

}  // namespace gatewarden::http
