// The AWS sessions and clients of one run.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::aws_auth {

class AwsClientManager {
public:
    // Built from the run configuration mapping of one VPC: assumes the role
    // `vpc.role_name` in `vpc.aws_account_id` for the EC2 and CloudWatch
    // clients in `vpc.region`; the S3 client belongs to the workflow account
    // (or the default credentials when `workflow_account` is empty).
    explicit AwsClientManager(const Json& config);

    std::shared_ptr<aws::ServiceClient> getEc2Client() const { return ec2_; }
    std::shared_ptr<aws::ServiceClient> getCwClient() const { return cw_; }
    std::shared_ptr<aws::S3Client> getS3Client() const { return s3_; }

    // Test seam: a manager holding the given clients.
    AwsClientManager(std::shared_ptr<aws::ServiceClient> ec2, std::shared_ptr<aws::ServiceClient> cw,
                     std::shared_ptr<aws::S3Client> s3)
        : ec2_(std::move(ec2)), cw_(std::move(cw)), s3_(std::move(s3)) {}

private:
    std::shared_ptr<aws::ServiceClient> ec2_;
    std::shared_ptr<aws::ServiceClient> cw_;
    std::shared_ptr<aws::S3Client> s3_;
};

}  // namespace gatewarden::lib::aws_auth
