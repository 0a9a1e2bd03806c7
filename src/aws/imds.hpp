// The EC2 instance metadata service (IMDS) at 169.254.169.254, or the
// endpoint that AWS_EC2_METADATA_SERVICE_ENDPOINT names. IMDSv2: a session
// token is asked for first (PUT /latest/api/token) and sent with each read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/http.hpp"

namespace gatewarden::aws {

// The most a metadata reply may hold: its documents are a few hundred bytes.
inline constexpr std::uint64_t kMetadataReplyLimit = std::uint64_t{1} << 20;

// The metadata service cannot be read: no token could be had and reads
// without one are turned off.
GATEWARDEN_ERROR_KIND(MetadataError, Error);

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

    // Whether reads without a token are refused: AWS_EC2_METADATA_V1_DISABLED
    // from the environment by default; callers that know the profile set its
    // ec2_metadata_v1_disabled here.
    void set_v1_disabled(bool disabled) { v1_disabled_ = disabled; }
    bool v1_disabled() const { return v1_disabled_; }

    // An IMDSv2 session token; nothing when the service gives none: any
    // answer but 200 (an IMDSv1-only service), no answer within the time
    // limit, no connection (a container behind a hop limit of 1).
    std::optional<std::string> token();
    // The token for the reads that follow: token(), where nothing means
    // plain reads; MetadataError when there is none and they are turned off.
    std::optional<std::string> read_token();
    // GET of `path` ("/latest/..."), with the token when there is one.
    // ConnectionError when no answer comes; ReplyTooLarge naming the path
    // for a reply larger than kMetadataReplyLimit.
    http::Response get(const std::string& path, const std::optional<std::string>& token);

  private:
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
    bool v1_disabled_;
};

}  // namespace gatewarden::aws
