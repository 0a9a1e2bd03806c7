#include "lib/aws_auth.hpp"

#include <chrono>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "aws/credentials.hpp"
#include "aws/imds.hpp"
#include "base/clock.hpp"
#include "base/json_parse.hpp"
#include "base/pytext.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::lib::aws_auth {

namespace {

constexpr const char* kSessionName = "CorvaneGatewarden";
constexpr const char* kIdentityDocument = "/latest/dynamic/instance-identity/document";
constexpr const char* kIdentityDocumentName = "The instance identity document";

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time, as the failure line shows it.
std::string local_now() {
    const auto now = clock::now();
    const std::time_t seconds = clock::Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
        std::chrono::seconds(1);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros.count()));
    return std::string(text) + fraction;
}

std::string role_arn(const Json& account_id, const Json& role_name) {
    return "arn:aws:iam::" + config_text(account_id) + ":role/" + config_text(role_name);
}

// A region as configured; null leaves the client to the default region.
std::string region_text(const Json& region) {
    return is_none(region) ? "" : config_text(region);
}

// The temporary credentials of an AssumeRole reply could not be taken; its
// text names the member.
struct BuildFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* kAssumeRoleReply = "The AssumeRole reply";

// The temporary credentials of an AssumeRole reply and their expiry (none
// when the reply has no readable Expiration: they are then kept). A reply
// without Credentials is a MissingMember that reaches the caller; a missing
// or unreadable field in them is a BuildFailure.
aws::Expiring temporary_credentials(const Json& reply) {
    const Json& credentials = member_of(reply, "Credentials", kAssumeRoleReply);
    const auto field = [&](const char* name) {
        const Json* value = find_key(credentials, name);
        if (value == nullptr || !value->is_string()) {
            throw BuildFailure("the AssumeRole reply's Credentials have no " +
                               std::string(value == nullptr ? "member " : "text in ") +
                               py_repr_text(name));
        }
        return value->get<std::string>();
    };
    aws::Expiring out;
    out.credentials = {field("AccessKeyId"), field("SecretAccessKey"), field("SessionToken")};
    if (const auto expiration = get(credentials, "Expiration");
        expiration && expiration->is_string()) {
        out.expiration = aws::parse_expiration(expiration->get<std::string>());
    }
    return out;
}

// A role session, or the failure text with what made the session fail.
struct Attempt {
    SessionOrFailure session;
    std::string failure;
};

Attempt attempt_session(const std::string& role_arn, const std::optional<std::string>& profile) {
    const aws::Session base = profile ? aws::Session(*profile) : aws::Session();
    const std::shared_ptr<aws::ServiceClient> sts = base.client("sts");
    const Json params{{"RoleArn", role_arn}, {"RoleSessionName", kSessionName}};
    aws::Expiring first;
    try {
        first = temporary_credentials(sts->call("AssumeRole", params));
    } catch (const BuildFailure& failure) {
        std::cout << local_now() << " " << kSessionFailure << std::endl;
        return {std::string(kSessionFailure), failure.what()};
    }
    // A run may outlast the role's credentials (an hour by default): they are
    // renewed before they expire, with the same role and session name.
    auto renewed = aws::refreshing_credentials(
        std::move(first),
        [sts, params] {
            try {
                return temporary_credentials(sts->call("AssumeRole", params));
            } catch (const BuildFailure& failure) {
                throw aws::CredentialsError(std::string("Renewing the role's credentials "
                                                        "failed: ") +
                                            failure.what());
            }
        },
        "assume-role");
    return {std::make_shared<aws::Session>(std::move(renewed)), ""};
}

// The session of `role_arn`; an error naming the role and what the
// AssumeRole reply lacked when it could not be built.
std::shared_ptr<aws::Session> role_session(const std::string& role_arn) {
    Attempt attempt = attempt_session(role_arn, std::nullopt);
    if (const auto* session = std::get_if<std::shared_ptr<aws::Session>>(&attempt.session)) {
        return *session;
    }
    throw aws::CredentialsError(std::string(kSessionFailure) + " for " + role_arn + ": " +
                                attempt.failure);
}

}  // namespace

Json get_aws_metadata() {
    if (aws::InstanceMetadata::disabled()) {
        throw http::ConnectionError(
            "The instance metadata service is turned off (AWS_EC2_METADATA_DISABLED)");
    }
    aws::InstanceMetadata metadata(std::chrono::milliseconds(2000));
    metadata.set_v1_disabled(
        aws::Settings::load().flag("AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled"));
    // IMDSv2 first: instances that require it refuse a plain read. Without
    // a token (refused, timed out, unreachable) the read is plain, unless
    // plain reads are turned off (MetadataError).
    const std::optional<std::string> token = metadata.read_token();
    const http::Response response = metadata.get(kIdentityDocument, token);
    if (response.status != 200) {
        std::cout << kMetadataFailure << std::endl;
        throw SystemExit{1};
    }
    return parse_json(response.body);
}

SessionOrFailure start_aws_session(const std::string& role_arn,
                                   const std::optional<std::string>& profile) {
    return attempt_session(role_arn, profile).session;
}

AwsClientManager::AwsClientManager(const Json& config) {
    const core::ConfigShaper shaper(config);
    const Json& vpc = at(config, "vpc");
    const Json& region = at(vpc, "region");
    const Json& account_id = at(vpc, "aws_account_id");
    const Json& role_name = at(vpc, "role_name");

    const std::shared_ptr<aws::Session> vpc_session = role_session(role_arn(account_id, role_name));
    ec2_ = vpc_session->client("ec2", region_text(region));
    cw_ = vpc_session->client("cloudwatch", region_text(region));

    const Json& workflow = shaper.attr("workflow_account");
    if (!truthy(workflow)) {
        s3_ = aws::Session().s3_client();
        return;
    }
    Json workflow_account_id = at(workflow, "aws_account_id");
    const Json& workflow_role = at(workflow, "role_name");
    Json workflow_region = at(workflow, "region");
    if (is_none(workflow_account_id) || is_none(workflow_region)) {
        const Json document = get_aws_metadata();
        workflow_account_id = member_of(document, "accountId", kIdentityDocumentName);
        workflow_region = member_of(document, "region", kIdentityDocumentName);
    }
    s3_ = role_session(role_arn(workflow_account_id, workflow_role))
              ->s3_client(region_text(workflow_region));
}

}  // namespace gatewarden::lib::aws_auth
