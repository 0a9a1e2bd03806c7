// Registration of the VPC's AWS account in the Corvane controller as an
// IAM-role-based account, when the controller does not know it yet.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::lib::cvn_account {

inline constexpr const char* kLoggerName = "gatewarden.lib.cvn_account";

// The four IAM role ARNs of one account; unset until a setter runs.
class CvnRole {
  public:
    // Each sets its ARN to "arn:aws:iam::<account>:role/<role name>"; an
    // account number held as a number is written in decimal digits.
    // ValueError for a role name that is null or not text.
    void set_role_arn(const Json& account_number, const Json& role_name);
    void set_role_ec2(const Json& account_number, const Json& role_ec2);
    void set_gw_role_arn(const Json& account_number, const Json& role_name);
    void set_gw_role_ec2(const Json& account_number, const Json& role_ec2);

    std::optional<std::string> aws_role_arn;
    std::optional<std::string> aws_role_ec2;
    std::optional<std::string> aws_gateway_role_arn;
    std::optional<std::string> aws_gateway_role_ec2;
};

// Whether the controller lists an account of exactly that name. A refused
// listing is logged and counts as "no".
bool is_account_exist(const std::string& account_name, bool is_aws_role_base);

// Asks the controller for its AWS account number and builds the ARNs: the
// application role in the VPC's account, the EC2 role in the controller's,
// and each gateway role that the configuration names in the VPC's account.
// Error "  connection to controller is not ready" when the controller refuses.
CvnRole set_cvn_role(const core::ConfigShaper& ca);

// Registers the account (nothing is sent in a dry run). A refusal is logged
// and the run goes on.
void create_role_base_account(const std::string& account_name, const Json& aws_account_number,
                              const CvnRole& cvn_role);

// Makes sure the VPC's account is registered. The constructor already asks
// the controller for its account number: Globals::CID and
// Globals::controller_ip must be published first.
class CreateCorvaneAccount {
  public:
    explicit CreateCorvaneAccount(const core::ConfigShaper& ca);
    void execute();

    Json aws_account_name;
    Json aws_account_id;
    CvnRole cvn_role;
};

}  // namespace gatewarden::lib::cvn_account
