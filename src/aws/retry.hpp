// The SDKs' standard retry mode: throttling codes, transient codes and
// statuses (500, 502, 503, 504) and connection failures are retried with
// capped exponential backoff and jitter, up to the configured attempts, as
// long as the client's retry quota lasts. Sleeping goes through the clock seam.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "aws/config.hpp"
#include "aws/protocol.hpp"
#include "base/http.hpp"

namespace gatewarden::aws {

bool is_throttling_code(const std::string& code);
bool is_transient(long status, const std::string& code);

class RetryingSender {
  public:
    explicit RetryingSender(int max_attempts = kDefaultMaxAttempts) : max_attempts_(max_attempts) {}

    struct Result {
        http::Response response;
        int attempts = 1;
        // Set for an answer of status 300 or more.
        std::optional<ErrorReply> error;
    };

    // Sends the request of `operation` that `make_request` builds and signs
    // (called once per attempt, so that each attempt is signed anew). Returns
    // the last answer, successful or not; throws http::ConnectionError when
    // the last attempt got no answer. A refused certificate
    // (http::CertificateError) and a reply larger than the request allows
    // (http::ReplyTooLarge, then naming the operation) end the call at the
    // first attempt: another would meet the same.
    Result send(const std::function<http::Request()>& make_request, const std::string& operation);

    int max_attempts() const { return max_attempts_; }

  private:
    bool acquire(int cost);
    void release(int cost);

    int max_attempts_;
    int quota_ = 500;
};

}  // namespace gatewarden::aws
