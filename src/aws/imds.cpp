/*
 * Talks to the instance metadata service over HTTP, with the endpoint and timeout taken from the
 * environment unless the caller gives them. A read takes two steps: read_token obtains a session
 * token or decides that going without is allowed, and its result is handed to get. No token is
 * kept between calls.
 */
#include "aws/imds.hpp"

#include "aws/config.hpp"

namespace gatewarden::aws {

namespace {
constexpr const char* kDefaultEndpoint = "http://169.254.169.254";

// Seconds, fractions allowed, become milliseconds: "2.5" gives 2500. Unset, unparsable or
// out-of-range values give 1000.
std::chrono::milliseconds timeout_from_env() {
    if (const auto seconds = env("AWS_METADATA_SERVICE_TIMEOUT")) {
        try {
            const double value = std::stod(*seconds);
            // The upper bound also keeps the cast to an integer in range, and NaN fails both
            // comparisons.
            if (value > 0 && value <= 3600) {
                return std::chrono::milliseconds(static_cast<long long>(value * 1000));
            }
        } catch (const std::exception&) {
        }
    }
    return std::chrono::milliseconds(1000);
}

std::string endpoint_from_env() {
    std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kDefaultEndpoint);
    // Request paths start with a slash, so one left here would be doubled.
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint;
}
}  // namespace

InstanceMetadata::InstanceMetadata() : InstanceMetadata(endpoint_from_env(), timeout_from_env()) {}

InstanceMetadata::InstanceMetadata(std::chrono::milliseconds timeout)
    : InstanceMetadata(endpoint_from_env(), timeout) {}

// The other constructors delegate here, so the v1 switch is read from the environment however the
// object is made. The endpoint is used as passed, without trimming slashes.
InstanceMetadata::InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      timeout_(timeout),
      v1_disabled_(env_true("AWS_EC2_METADATA_V1_DISABLED")) {}

// The request methods below do not consult this, so callers must ask before using them.
bool InstanceMetadata::disabled() {
    return env_true("AWS_EC2_METADATA_DISABLED");
}

std::optional<std::string> InstanceMetadata::token() {
    http::Request request;
    request.method = "PUT";
    request.url = endpoint_ + "/latest/api/token";
    // The token is requested for 21600 seconds, which is six hours.
    request.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    request.connect_timeout = timeout_;
    request.total_timeout = timeout_;
    request.reply_limit = kMetadataReplyLimit;
    try {
        const http::Response response = http::transport().send(request);
        if (response.status != 200) {
            return std::nullopt;
        }
        return response.body;
    } catch (const http::ConnectionError&) {
        // As the SDKs do: a token request that cannot get through (a PUT
        // dropped one hop too far inside a container) falls back to plain reads.
        return std::nullopt;
    }
}

// An empty result means that a plain read is permitted; pass it on to get, which then leaves out
// the token header.
std::optional<std::string> InstanceMetadata::read_token() {
    auto got = token();
    if (!got && v1_disabled_) {
        throw MetadataError(
            "No instance metadata token could be had from " + endpoint_ +
            ", and reads without one are turned off (AWS_EC2_METADATA_V1_DISABLED or the "
            "profile's ec2_metadata_v1_disabled)");
    }
    return got;
}

// The status is not examined here, so callers must check it before using the body.
http::Response InstanceMetadata::get(const std::string& path,
                                     const std::optional<std::string>& token) {
    http::Request request;
    request.url = endpoint_ + path;
    if (token) {
        request.headers = {{"x-aws-ec2-metadata-token", *token}};
    }
    request.connect_timeout = timeout_;
    // The whole exchange may take twice the connect limit: 1000 ms to connect, 2000 ms in total.
    request.total_timeout = timeout_ * 2;
    request.reply_limit = kMetadataReplyLimit;
    try {
        return http::transport().send(request);
    } catch (const http::ReplyTooLarge& error) {
        // Rethrown as the same type, so existing handlers still match, with the path added to the
        // message.
        throw http::ReplyTooLarge("The instance metadata reply to " + path +
                                  " was refused: " + error.what());
    }
}

}  // namespace gatewarden::aws
