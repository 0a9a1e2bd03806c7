// The EC2 instance metadata service (IMDS) at 169.254.169.254, or the
// endpoint that AWS_EC2_METADATA_SERVICE_ENDPOINT names. IMDSv2: a session
// token is asked for first (PUT /latest/api/token) and sent with each read.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/http.hpp"

namespace gatewarden::aws {

class InstanceMetadata {
  public:
    // Endpoint and time limit from the environment (AWS_EC2_METADATA_SERVICE_ENDPOINT,
    // AWS_METADATA_SERVICE_TIMEOUT in seconds, default 1).
    InstanceMetadata();
    // The endpoint from the environment, with this time limit.
    explicit InstanceMetadata(std::chrono::milliseconds timeout);
    InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout);

    // AWS_EC2_METADATA_DISABLED=true.
    static bool disabled();
    const std::string& endpoint() const { return endpoint_; }

    // An IMDSv2 session token; nothing when the service refuses one (any
    // answer but 200, as an IMDSv1-only service gives). ConnectionError when
    // no answer comes.
    std::optional<std::string> token();
    // GET of `path` ("/latest/..."), with the token when there is one.
    // ConnectionError when no answer comes.
    http::Response get(const std::string& path, const std::optional<std::string>& token);

  private:
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
};

}  // namespace gatewarden::aws
