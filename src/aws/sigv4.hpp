// AWS Signature Version 4: signs an HTTP request with a credential scope of
// date, region and service, as every AWS service expects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/http.hpp"

namespace gatewarden::aws {

struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::string token;  // session token of temporary credentials; empty otherwise
};

struct SigningOptions {
    std::string region;
    std::string service;  // signing name: "ec2", "sts", "monitoring", "s3"
    // S3 signs the path as sent (no second encoding, no normalisation) and
    // carries the payload hash in x-amz-content-sha256.
    bool s3 = false;
    // Hex SHA-256 of a body that request.body does not hold (one read from a
    // file while it is sent); the body is hashed when empty.
    std::string payload_hash = {};
};

// Hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256 of `data` with `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Base64 of the raw MD5 of `data` (S3's Content-MD5).
std::string md5_base64(std::string_view data);

// SHA-256 of data given in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view piece);
    // Hex digest of the pieces given since the last reset; starts anew.
    std::string hex();
    void reset();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// What an upload of a file needs to know of its content, found by reading it
// in pieces rather than whole.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // hex
    std::string md5;     // base64 (Content-MD5)
};
// OSError naming the path when it cannot be read.
FileDigest digest_file(const std::string& path);

// "20150830T123600Z" for a time point.
std::string amz_date(clock::TimePoint when);

// The pieces of a signature, exposed so that tests can compare each one.
struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;
    std::string signature;
    std::string authorization;
};

// Adds Host (when missing), X-Amz-Date, X-Amz-Security-Token (temporary
// credentials), x-amz-content-sha256 (S3) and Authorization to `request`,
// signing every header it carries except User-Agent. Returns the pieces.
Signature sign(http::Request& request, const Credentials& credentials,
               const SigningOptions& options, clock::TimePoint when);

// The signing key of a scope (exposed for the published test vectors).
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);

// Percent-encoding of a URI path: every byte but unreserved ones and "/".
std::string uri_encode_path(std::string_view path);
// Lower-case hex of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace gatewarden::aws
