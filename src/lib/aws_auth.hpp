// The AWS sessions and clients of one run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "aws/client.hpp"
#include "aws/session.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::aws_auth {

// The text start_aws_session returns (and prints after the time) when the
// session cannot be built from the temporary credentials.
inline constexpr const char* kSessionFailure = "The AWS new session attempt has failed";
// Printed before the process ends when the metadata service refuses the document.
inline constexpr const char* kMetadataFailure =
    "  **Error** failed to deduce workflow account number from meta data";

// The instance identity document of the EC2 instance the tool runs on. An
// IMDSv2 token is asked for first; the document is read with it, or plainly
// when the token request is refused, times out or cannot connect (not when
// AWS_EC2_METADATA_V1_DISABLED or the profile's ec2_metadata_v1_disabled
// turns plain reads off: aws::MetadataError). Any status but 200 prints the error line
// and ends the process with status 1 (SystemExit); no answer at all
// (http::ConnectionError) or a body that is not JSON reaches the caller.
Json get_aws_metadata();

// A role session or, when it cannot be built from the role's temporary
// credentials, the failure text.
using SessionOrFailure = std::variant<std::shared_ptr<aws::Session>, std::string>;
// Assumes `role_arn` (RoleSessionName "CorvaneGatewarden") with the default
// credentials, or with those of `profile`; AWS errors reach the caller, and
// so does a reply without Credentials (MissingMember). Credentials without
// a key, secret or token print the failure line and give the failure text.
SessionOrFailure start_aws_session(const std::string& role_arn,
                                   const std::optional<std::string>& profile = std::nullopt);

class AwsClientManager {
  public:
    // Built from the run configuration mapping of one VPC: assumes the role
    // `vpc.role_name` in `vpc.aws_account_id` for the EC2 and CloudWatch
    // clients in `vpc.region`; the S3 client belongs to the workflow account
    // (or the default credentials when `workflow_account` is empty). A role
    // session that cannot be built is an aws::CredentialsError naming the
    // role and the member its AssumeRole reply lacked; an instance identity
    // document without accountId or region, a MissingMember.
    explicit AwsClientManager(const Json& config);

    std::shared_ptr<aws::ServiceClient> getEc2Client() const { return ec2_; }
    std::shared_ptr<aws::ServiceClient> getCwClient() const { return cw_; }
    std::shared_ptr<aws::S3Client> getS3Client() const { return s3_; }

    // Test seam: a manager holding the given clients.
    AwsClientManager(std::shared_ptr<aws::ServiceClient> ec2,
                     std::shared_ptr<aws::ServiceClient> cw, std::shared_ptr<aws::S3Client> s3)
        : ec2_(std::move(ec2)), cw_(std::move(cw)), s3_(std::move(s3)) {}

  private:
    std::shared_ptr<aws::ServiceClient> ec2_;
    std::shared_ptr<aws::ServiceClient> cw_;
    std::shared_ptr<aws::S3Client> s3_;
};

}  // namespace gatewarden::lib::aws_auth
