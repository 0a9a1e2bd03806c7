// Registration of the VPC's AWS account in the controller: the role ARNs, the
// lookup by name, the registration form, dry run and refusals.
#include <gtest/gtest.h>

#include <map>

#include "base/errors.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/cvn_account.hpp"
#include "test_controller_support.hpp"

namespace gatewarden {
namespace {

using core::ConfigShaper;
using core::Globals;
using lib::cvn_account::CreateCorvaneAccount;
using lib::cvn_account::CvnRole;
using testing::LogLine;
using testing::ScriptedTransport;
using testing::TransportScope;

const std::string kUrl = "https://10.9.8.7/v2/api";

// Builds a whole configuration in which just the arguments vary. The account id is a Json so that
// a case can pass text with a leading zero or a plain number. A nullptr becomes JSON null, which
// means "not configured" here: with a null aws_account_name the component derives the name from
// the id, so 012345678901 gives aws-012345678901.
Json config(const Json& account_id, const Json& gateway_role_app, const Json& gateway_role_ec2,
            const Json& account_name = nullptr) {
    return Json{
        {"id", "replace_ngw_retain_eip_no_tmp_ngw"},
        {"hs_mode", 1},
        {"log_output_path", "/srv/out"},
        {"workflow_account", Json::object()},
        {"vpc",
         {{"vpc_id", "vpc-1"},
          {"aws_account_id", account_id},
          {"role_name", "ops"},
          {"region", "us-east-1"},
          {"spoke_gw_name", "spoke"}}},
        {"controller",
         {{"controller_ip", "10.9.8.7"},
          {"controller_user", "admin"},
          {"controller_password_env", "PW"},
          {"aws_account_name", account_name},
          {"ctrl_role_app", "ctrl-app"},
          {"ctrl_role_ec2", "ctrl-ec2"},
          {"gateway_role_app", gateway_role_app},
          {"gateway_role_ec2", gateway_role_ec2}}},
        {"backup",
         {{"backup_folder", "/srv/backups"}, {"s3_bucket", "bkt"}, {"ngw_backup_dir", "ngw"}}},
        {"test",
         {{"input_test_config", "in"}, {"output_test_config", "out"}, {"enable_test", false}}}};
}

// Takes the value between "action=" and the next '&'. The fields come from the body, or from the
// URL when the body is empty, and must contain "action=", whose length is the 7. In
// "CID=sess-1&action=list_accounts&aws_iam_role_based=True" the match is at 11 and the next '&' at
// 31, so 13 characters are taken from position 18. When no '&' follows, the count becomes very
// large and substr stops at the end of the text.
std::string action_of(const http::Request& request) {
    const std::string& fields = request.body.empty() ? request.url : request.body;
    const size_t at = fields.find("action=");
    return fields.substr(at + 7, fields.find('&', at) - at - 7);
}

// A controller whose three actions answer with the given bodies.
class AccountTest : public ::testing::Test {
  protected:
    // Presets the session id and the address, so the component can send its requests without a
    // login. The handler looks into `answers` when a request arrives, not when it is installed, so
    // a test can change a reply at any time before run().
    void SetUp() override {
        Globals::reset();
        Globals::CID = "sess-1";
        Globals::controller_ip = "10.9.8.7";
        transport_->handler = [this](const http::Request& request) {
            const std::string action = action_of(request);
            const auto found = answers.find(action);
            // An action without a prepared answer marks the test as failed, then looks like a
            // refused connection to the component. An extra request therefore can't slip through
            // unnoticed.
            if (found == answers.end()) {
                ADD_FAILURE() << "unexpected action " << action;
                return ScriptedTransport::refused();
            }
            return ScriptedTransport::reply(200, found->second);
        };
    }
    void TearDown() override { Globals::reset(); }

    // Gives method and action in the order sent, for example "GET list_accounts", so one
    // comparison checks the count, the order and the HTTP method.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& request : transport_->requests)
            out.push_back(request.method + " " + action_of(request));
        return out;
    }
    // Returns the first request with this action, so a test that runs the component twice without
    // clearing gets the older one. The reference points into transport_->requests and must not be
    // used after that list is cleared. A missing action throws, which fails the test with the
    // action's name.
    const http::Request& request(const std::string& action) const {
        for (const auto& request : transport_->requests) {
            if (action_of(request) == action)
                return request;
        }
        throw std::runtime_error("no request " + action);
    }
    // Exceptions from the constructor and from execute() both pass through here, so a test sees
    // either with one EXPECT_THROW or catch around the call.
    void run(const Json& cfg) {
        const ConfigShaper ca(cfg);
        CreateCorvaneAccount account(ca);
        account.execute();
    }

    // Reply bodies by action, kept as raw text so that a test can also supply something that isn't
    // JSON. By default the controller knows just the account "prod": a derived name such as
    // aws-012345678901 is not found and leads to a registration, while "prod" is found.
    std::map<std::string, std::string> answers = {
        {"get_ctrl_aws_acct_num", R"({"return": true, "results": "111122223333"})"},
        {"list_accounts",
         R"({"return": true, "results": {"account_list": [{"account_name": "prod"}]}})"},
        {"setup_account_profile", R"({"return": true, "results": "created"})"},
    };
    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
    // Initialized from transport_, so it must stay declared after it. Members are destroyed in
    // reverse order, which ends the scope before the fixture lets go of the transport.
    TransportScope scope_{transport_};
    testing::PackageLogCapture logs_;
};

// Progress lines come from the account component's logger, while refused replies are logged at
// ERROR by the backend's. Expected lines carry the logger name too, so moving a message from one
// component to the other breaks these tests.
LogLine info(const std::string& text) {
    return {logging::INFO, lib::cvn_account::kLoggerName, text};
}
LogLine refusal(const std::string& text) {
    return {logging::ERROR, lib::corvane_backend::kLoggerName, text};
}

// The app roles and the gateway roles belong to the VPC's account, but ctrl-ec2 belongs to the
// controller's own account, whose number comes from the get_ctrl_aws_acct_num reply. That is why
// 111122223333 appears in one ARN alone.
TEST_F(AccountTest, RoleArnsAndTheRegistrationFormFollowTheGatewayRoles) {
    struct Case {
        std::string name;
        Json account_id, gateway_app, gateway_ec2;
        std::vector<std::optional<std::string>> arns;  // app, ec2, gateway app, gateway ec2
        std::string form;
    };
    // The form is compared as exact text, so field order and encoding count: ':' is sent as %3A
    // and '/' as %2F. The account number keeps its leading zero, which would be lost if the id
    // passed through an integer.
    const std::string common =
        "action=setup_account_profile&CID=sess-1&account_name=aws-012345678901&cloud_type=1"
        "&aws_account_number=012345678901&aws_iam=true"
        "&aws_role_arn=arn%3Aaws%3Aiam%3A%3A012345678901%3Arole%2Fctrl-app"
        "&aws_role_ec2=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fctrl-ec2";
    // A single gateway role still gets its ARN in cvn_role, but the form carries the gateway
    // fields only when both roles are present. The two half-configured cases therefore expect
    // `common` unchanged. The last case gives the id as a JSON number and expects the same digits
    // in the name, the number field and the ARNs.
    const std::vector<Case> cases = {
        {"no_gateway_roles",
         "012345678901",
         nullptr,
         nullptr,
         {"arn:aws:iam::012345678901:role/ctrl-app", "arn:aws:iam::111122223333:role/ctrl-ec2",
          std::nullopt, std::nullopt},
         common},
        {"gateway_app_only",
         "012345678901",
         "gw-app",
         nullptr,
         {"arn:aws:iam::012345678901:role/ctrl-app", "arn:aws:iam::111122223333:role/ctrl-ec2",
          "arn:aws:iam::012345678901:role/gw-app", std::nullopt},
         common},
        {"gateway_ec2_only",
         "012345678901",
         nullptr,
         "gw-ec2",
         {"arn:aws:iam::012345678901:role/ctrl-app", "arn:aws:iam::111122223333:role/ctrl-ec2",
          std::nullopt, "arn:aws:iam::012345678901:role/gw-ec2"},
         common},
        {"both_gateway_roles",
         "012345678901",
         "gw-app",
         "gw-ec2",
         {"arn:aws:iam::012345678901:role/ctrl-app", "arn:aws:iam::111122223333:role/ctrl-ec2",
          "arn:aws:iam::012345678901:role/gw-app", "arn:aws:iam::012345678901:role/gw-ec2"},
         common + "&aws_gateway_role_app=arn%3Aaws%3Aiam%3A%3A012345678901%3Arole%2Fgw-app"
                  "&aws_gateway_role_ec2=arn%3Aaws%3Aiam%3A%3A012345678901%3Arole%2Fgw-ec2"},
        {"account_id_as_number",
         210987654321,
         "gw-app",
         "gw-ec2",
         {"arn:aws:iam::210987654321:role/ctrl-app", "arn:aws:iam::111122223333:role/ctrl-ec2",
          "arn:aws:iam::210987654321:role/gw-app", "arn:aws:iam::210987654321:role/gw-ec2"},
         "action=setup_account_profile&CID=sess-1&account_name=aws-210987654321&cloud_type=1"
         "&aws_account_number=210987654321&aws_iam=true"
         "&aws_role_arn=arn%3Aaws%3Aiam%3A%3A210987654321%3Arole%2Fctrl-app"
         "&aws_role_ec2=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fctrl-ec2"
         "&aws_gateway_role_app=arn%3Aaws%3Aiam%3A%3A210987654321%3Arole%2Fgw-app"
         "&aws_gateway_role_ec2=arn%3Aaws%3Aiam%3A%3A210987654321%3Arole%2Fgw-ec2"},
    };
    for (const auto& c : cases) {
        // The transport is shared by the cases, so without this actions() would also list the
        // requests of earlier ones.
        transport_->requests.clear();
        const ConfigShaper ca(config(c.account_id, c.gateway_app, c.gateway_ec2));
        CreateCorvaneAccount account(ca);
        const CvnRole& role = account.cvn_role;
        // Read before execute(): the controller's account number is already in aws_role_ec2, so it
        // has been fetched by the time the object is constructed.
        EXPECT_EQ((std::vector<std::optional<std::string>>{role.aws_role_arn, role.aws_role_ec2,
                                                           role.aws_gateway_role_arn,
                                                           role.aws_gateway_role_ec2}),
                  c.arns)
            << c.name;
        account.execute();
        // The order is fixed by need: the account number for the ARNs, then the listing, then the
        // POST, which is sent because the derived name isn't in the default listing.
        EXPECT_EQ(actions(),
                  (std::vector<std::string>{"GET get_ctrl_aws_acct_num", "GET list_accounts",
                                            "POST setup_account_profile"}))
            << c.name;
        EXPECT_EQ(request("setup_account_profile").body, c.form) << c.name;
        EXPECT_EQ(request("setup_account_profile").url, kUrl) << c.name;
    }
}

// The lookups are GET requests with a form body. Their field order differs, action first in one
// and CID first in the other, and both are compared literally.
TEST_F(AccountTest, LookupsSendTheirFieldsAsAFormBodyOfAGet) {
    run(config("012345678901", nullptr, nullptr, "prod"));
    const http::Request& number = request("get_ctrl_aws_acct_num");
    EXPECT_EQ(number.method, "GET");
    EXPECT_EQ(number.url, kUrl);
    EXPECT_EQ(number.body, "action=get_ctrl_aws_acct_num&CID=sess-1");
    const http::Request& listing = request("list_accounts");
    EXPECT_EQ(listing.url, kUrl);
    EXPECT_EQ(listing.body, "CID=sess-1&action=list_accounts&aws_iam_role_based=True");
    EXPECT_EQ(actions().size(), 2u);  // found: no registration
    EXPECT_EQ(logs_.lines(),
              (std::vector<LogLine>{info("- Check if account prod exists in controller"),
                                    info("  Found!")}));
}

// Names are compared by case and by whitespace, so "PROD" and "prod " don't count as "prod" and
// the account is registered. Duplicates of the right name are simply a match.
TEST_F(AccountTest, TheNameMustMatchExactly) {
    struct Case {
        std::string list;
        bool registered;
    };
    const std::vector<Case> cases = {
        {R"([])", true},
        {R"([{"account_name": "PROD"}])", true},
        {R"([{"account_name": "prod "}, {"account_name": "other"}])", true},
        {R"([{"account_name": "other"}, {"account_name": "prod"}, {"account_name": "prod"}])",
         false},
        // The list stops at the first match: a later broken entry is never read.
        {R"([{"account_name": "prod"}, {"name": "broken"}])", false},
    };
    for (const auto& c : cases) {
        // Requests and log lines both pile up in the fixture, so each case clears both before it
        // counts them.
        transport_->requests.clear();
        logs_.clear();
        // Splices the case's list into an otherwise valid reply, so the list is the one thing that
        // differs between cases.
        answers["list_accounts"] =
            R"({"return": true, "results": {"account_list": )" + c.list + "}}";
        run(config("012345678901", nullptr, nullptr, "prod"));
        // A registration adds the "Not found!", "Create" and "Returned" lines plus a third
        // request. The reply's JSON true is printed as True.
        const std::vector<LogLine> expected =
            c.registered
                ? std::vector<LogLine>{info("- Check if account prod exists in controller"),
                                       info("  Not found!"),
                                       info("- Create account prod in controller"),
                                       info("  Returned: True  Result: created")}
                : std::vector<LogLine>{info("- Check if account prod exists in controller"),
                                       info("  Found!")};
        EXPECT_EQ(logs_.lines(), expected) << c.list;
        EXPECT_EQ(actions().size(), c.registered ? 3u : 2u) << c.list;
    }
}

// The lookups change nothing in the controller, so a dry run still sends them and reports what it
// would do. The "Create account" line is logged, but no POST follows and hence no "Returned" line.
TEST_F(AccountTest, DryRunAsksButDoesNotRegister) {
    Globals::dry_run = true;
    answers["list_accounts"] = R"({"return": true, "results": {"account_list": []}})";
    run(config("012345678901", "gw-app", "gw-ec2", "prod"));
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"GET get_ctrl_aws_acct_num", "GET list_accounts"}));
    EXPECT_EQ(
        logs_.lines(),
        (std::vector<LogLine>{info("- Check if account prod exists in controller"),
                              info("  Not found!"), info("- Create account prod in controller")}));
}

// The three refusals weigh differently. Without the controller's account number aws_role_ec2 can't
// be built, so the run ends with an exception; a refused listing or registration is logged and
// execute() returns normally.
TEST_F(AccountTest, Refusals) {
    // The controller's account number refused: the set-up fails.
    answers["get_ctrl_aws_acct_num"] = R"({"return": false, "reason": "not ready"})";
    try {
        run(config("012345678901", nullptr, nullptr, "prod"));
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "  connection to controller is not ready");
    }
    // The reply is logged by the backend, while the friendlier sentence exists only in the
    // exception's text. The single request shows that the listing was never reached.
    EXPECT_EQ(logs_.lines(),
              std::vector<LogLine>{refusal("  {'return': False, 'reason': 'not ready'}")});
    EXPECT_EQ(actions().size(), 1u);

    // The listing refused: the account is registered; the registration
    // refused: logged, with the reply line, and the run goes on.
    logs_.clear();
    transport_->requests.clear();
    // The number now arrives as a JSON number instead of text. The last check of this test makes
    // sure it still ends up in the ARN as 111122223333.
    answers["get_ctrl_aws_acct_num"] = R"({"return": true, "results": 111122223333})";
    answers["list_accounts"] = R"({"return": false, "reason": "busy"})";
    answers["setup_account_profile"] = R"({"return": false, "results": "exists", "reason": "dup"})";
    run(config("012345678901", nullptr, nullptr, "prod"));
    EXPECT_EQ(
        logs_.lines(),
        (std::vector<LogLine>{info("- Check if account prod exists in controller"),
                              refusal("  {'return': False, 'reason': 'busy'}"),
                              info("- Create account prod in controller"),
                              refusal("  {'return': False, 'results': 'exists', 'reason': 'dup'}"),
                              info("  Returned: False  Result: exists")}));

    // A refusal that carries no results is logged with its text.
    logs_.clear();
    answers["setup_account_profile"] = R"({"return": false, "reason": "dup"})";
    run(config("012345678901", nullptr, nullptr, "prod"));
    // With "results" present the line shows its value, as in "exists" above. Without it the whole
    // reply is shown, so the reason isn't lost.
    EXPECT_EQ(logs_.lines().back(),
              info("  Returned: False  Result: {'return': False, 'reason': 'dup'}"));
    EXPECT_NE(request("setup_account_profile")
                  .body.find("arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fctrl-ec2"),
              std::string::npos);
}

// A refusal has "return": false and is handled, but a reply that isn't JSON, or lacks a member the
// code needs, throws out of run(). A registration reply with "return": true and no "results" is
// thus a KeyError, although a refused one without "results" is merely logged.
TEST_F(AccountTest, BrokenRepliesAndConfigurationsReachTheCaller) {
    struct Case {
        std::string action;
        std::string body;
        std::string error_type;
    };
    const std::vector<Case> cases = {
        {"get_ctrl_aws_acct_num", "<html/>", "ValueError"},
        {"get_ctrl_aws_acct_num", R"({"results": "1"})", "KeyError"},
        {"get_ctrl_aws_acct_num", R"({"return": true})", "KeyError"},
        {"list_accounts", R"({"return": true, "results": {}})", "KeyError"},
        {"list_accounts", R"({"return": true, "results": {"account_list": [{"name": "x"}]}})",
         "KeyError"},
        {"setup_account_profile", R"({"return": true})", "KeyError"},
    };
    const auto saved = answers;
    for (const auto& c : cases) {
        // The order matters. Restoring first leaves one broken reply per case, the empty list
        // makes the run go on to the registration, and the case's own body comes last so that it
        // can replace that empty list.
        answers = saved;
        answers["list_accounts"] = R"({"return": true, "results": {"account_list": []}})";
        answers[c.action] = c.body;
        // Stays empty when nothing is thrown, which then differs from error_type and fails the
        // case.
        std::string type;
        try {
            run(config("012345678901", nullptr, nullptr, "prod"));
        } catch (const std::exception& error) {
            type = exception_type_name(error);
        }
        EXPECT_EQ(type, c.error_type) << c.action << " " << c.body;
    }

    // With good replies back in place, the configuration is the one possible cause of the next two
    // errors. A role key that is absent gives AttributeError, while one that is present but null
    // gives ValueError.
    answers = saved;
    Json missing_role = config("012345678901", nullptr, nullptr);
    missing_role["controller"].erase("ctrl_role_ec2");
    EXPECT_THROW(run(missing_role), AttributeError);
    Json null_role = config("012345678901", nullptr, nullptr);
    null_role["controller"]["ctrl_role_app"] = nullptr;
    EXPECT_THROW(run(null_role), ValueError);
}

TEST_F(AccountTest, ABadControllerAddressIsRefusedBeforeAnyRequest) {
    Globals::controller_ip = "10.9.8.7/x#";
    EXPECT_THROW(run(config("012345678901", nullptr, nullptr)), ValueError);
    EXPECT_TRUE(transport_->requests.empty());
}

}  // namespace
}  // namespace gatewarden
