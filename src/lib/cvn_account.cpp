/*
 * Builds IAM role ARNs and registers an AWS account through the controller's v2 web API, passing
 * Globals::CID with each call. Constructing CreateCorvaneAccount reads the configuration and runs
 * set_cvn_role, so a refusing controller already throws there. execute() then looks the account
 * name up and posts the stored ARNs when the lookup says no. Each reply goes through parse_reply
 * and then handleControllerApiFailure; on a false result set_cvn_role throws, is_account_exist
 * answers no, and create_role_base_account carries on.
 */
#include "lib/cvn_account.hpp"

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/corvane_backend.hpp"

namespace gatewarden::lib::cvn_account {

namespace {

namespace cb = corvane_backend;
using core::Globals;

logging::Logger& log() {
    return logger(kLoggerName);
}

std::string api_url() {
    return cb::controller_api_url(Globals::controller_ip, "v2");
}

// With account 123456789012 and role "app" this gives "arn:aws:iam::123456789012:role/app"; `what`
// only labels the error message.
std::string role_arn(const Json& account_number, const Json& role_name, const char* what) {
    if (!role_name.is_string()) {
        throw ValueError(std::string("The role name for ") + what + " must be text, not " +
                         py_repr(role_name));
    }
    return "arn:aws:iam::" + config_text(account_number) + ":role/" + role_name.get<std::string>();
}

}  // namespace

void CvnRole::set_role_arn(const Json& account_number, const Json& role_name) {
    aws_role_arn = role_arn(account_number, role_name, "aws_role_arn");
}

void CvnRole::set_role_ec2(const Json& account_number, const Json& role_ec2) {
    aws_role_ec2 = role_arn(account_number, role_ec2, "aws_role_ec2");
}

void CvnRole::set_gw_role_arn(const Json& account_number, const Json& role_name) {
    // The label in the error is the form field that create_role_base_account fills from this ARN,
    // not the member's name.
    aws_gateway_role_arn = role_arn(account_number, role_name, "aws_gateway_role_app");
}

void CvnRole::set_gw_role_ec2(const Json& account_number, const Json& role_ec2) {
    aws_gateway_role_ec2 = role_arn(account_number, role_ec2, "aws_gateway_role_ec2");
}

bool is_account_exist(const std::string& account_name, bool is_aws_role_base) {
    log().info("- Check if account " + account_name + " exists in controller");
    const Json reply = cb::parse_reply(
        cb::get_form(api_url(), {{"CID", Globals::CID},
                                 {"action", "list_accounts"},
                                 {"aws_iam_role_based", is_aws_role_base ? "True" : "False"}}));
    // False here also means "not found", so after a refused listing execute() goes on to try the
    // registration.
    if (!cb::handleControllerApiFailure(reply))
        return false;
    for (const Json& account : at(at(reply, "results"), "account_list")) {
        if (at(account, "account_name") == Json(account_name)) {
            log().info("  Found!");
            return true;
        }
    }
    log().info("  Not found!");
    return false;
}

CvnRole set_cvn_role(const core::ConfigShaper& ca) {
    // One try: a controller that is not ready fails the set-up at once.
    const Json reply = cb::parse_reply(
        cb::get_form(api_url(), {{"action", "get_ctrl_aws_acct_num"}, {"CID", Globals::CID}}));
    // The ARNs cannot be completed without this reply: it supplies the account number for
    // aws_role_ec2.
    if (!cb::handleControllerApiFailure(reply)) {
        throw Error("  connection to controller is not ready");
    }
    // A reference into `reply`, which must therefore stay alive until the ARNs are built.
    const Json& controller_account = at(reply, "results");
    const Json& vpc_account = ca.attr("aws_account_id");

    CvnRole role;
    role.set_role_arn(vpc_account, ca.attr("ctrl_role_app"));
    role.set_role_ec2(controller_account, ca.attr("ctrl_role_ec2"));
    // A null gateway role stays unset. Naming just one of the two has no effect on the
    // registration, which sends them only as a pair.
    if (const Json& app = ca.attr("gateway_role_app"); !is_none(app))
        role.set_gw_role_arn(vpc_account, app);
    if (const Json& ec2 = ca.attr("gateway_role_ec2"); !is_none(ec2))
        role.set_gw_role_ec2(vpc_account, ec2);
    return role;
}

void create_role_base_account(const std::string& account_name, const Json& aws_account_number,
                              const CvnRole& cvn_role) {
    log().info("- Create account " + account_name + " in controller");
    http::Fields form = {{"action", "setup_account_profile"},
                         {"CID", Globals::CID},
                         {"account_name", account_name},
                         {"cloud_type", "1"},
                         {"aws_account_number", config_text(aws_account_number)},
                         {"aws_iam", "true"},
                         {"aws_role_arn", cvn_role.aws_role_arn.value_or("")},
                         {"aws_role_ec2", cvn_role.aws_role_ec2.value_or("")}};
    if (cvn_role.aws_gateway_role_arn && cvn_role.aws_gateway_role_ec2) {
        form.emplace_back("aws_gateway_role_app", *cvn_role.aws_gateway_role_arn);
        form.emplace_back("aws_gateway_role_ec2", *cvn_role.aws_gateway_role_ec2);
    }
    // Only the post is skipped; the requests in set_cvn_role and is_account_exist have no dry-run
    // check here.
    if (Globals::dry_run)
        return;

    const Json reply = cb::parse_reply(cb::post_form(api_url(), form));
    // The result is not used, so a refusal does not throw here and the reply's line is logged
    // either way.
    cb::handleControllerApiFailure(reply);
    log().info(cb::returned_line(reply));
}

CreateCorvaneAccount::CreateCorvaneAccount(const core::ConfigShaper& ca)
    : aws_account_name(ca.attr("aws_account_name")),
      aws_account_id(ca.attr("aws_account_id")),
      cvn_role(set_cvn_role(ca)) {}

void CreateCorvaneAccount::execute() {
    // Converted once, so the lookup and the registration use the same spelling.
    const std::string name = config_text(aws_account_name);
    if (!is_account_exist(name, true)) {
        create_role_base_account(name, aws_account_id, cvn_role);
    }
}

}  // namespace gatewarden::lib::cvn_account
