// HTTP/1.1 messages as they cross the wire: the head of a request as it is
// sent, and a reader that takes an answer's bytes as they arrive. No I/O:
// the transport moves the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace gatewarden::http {

// The request line and headers, up to and including the empty line.
// `authority` is the Host header's value, sent first unless `headers` hold
// one; Content-Length is sent when `content_length` is set. A header with
// an empty value goes out as "Name:". ValueError for a method, target or
// header that would break the message (a line break in it, say).
std::string request_head(std::string_view method, std::string_view target,
                         std::string_view authority, const Fields& headers,
                         std::optional<std::uint64_t> content_length);

// Reads one answer. Interim answers (1xx) are passed over; the body is
// framed by Transfer-Encoding chunked, Content-Length or the end of the
// connection, and a HEAD request's, 204's or 304's answer has none. Bytes
// that are no HTTP answer, or an answer cut short, are a ConnectionError; a
// body larger than `body_limit`, announced or received, is ReplyTooLarge.
class ResponseReader {
  public:
    explicit ResponseReader(bool head_request = false,
                            std::uint64_t body_limit = kDefaultReplyLimit)
        : head_request_(head_request), body_limit_(body_limit) {}

    // Takes bytes received, returns how many belong to the answer: all of
    // them, unless the answer ends before their end.
    std::size_t take(std::string_view bytes);
    // The peer closed the connection: the end of a body read to the close,
    // a ConnectionError for any other answer not yet complete.
    void end_of_input();

    bool complete() const { return state_ == State::done; }
    // A byte of the answer arrived.
    bool started() const { return started_; }
    // Once complete: the connection may carry another request.
    bool keep_alive() const { return keep_alive_; }
    Response take_response() { return std::move(response_); }

  private:
    enum class State {
        status_line,
        headers,
        body,
        chunk_size,
        chunk_data,
        chunk_end,
        trailers,
        to_close,
        done
    };

    // Takes the bytes of a line-framed part up to its line break; the line
    // (without its break) once it is whole.
    std::optional<std::string_view> line(std::string_view bytes, std::size_t& used);
    void status_line(std::string_view text);
    void header_line(std::string_view text);
    void end_of_headers();
    void chunk_size_line(std::string_view text);
    void append_body(std::string_view bytes);

    bool head_request_;
    std::uint64_t body_limit_;
    State state_ = State::status_line;
    bool started_ = false;
    bool keep_alive_ = false;
    bool http10_ = false;
    std::size_t head_size_ = 0;  // bytes of status lines and headers so far
    std::string line_;           // a line not yet whole
    std::uint64_t remaining_ = 0;
    Response response_;
};

}  // namespace gatewarden::http
