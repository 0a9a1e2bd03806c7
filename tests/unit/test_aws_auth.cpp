// The client manager of a run: role assumptions, the instance identity
// document and the clients it hands out, over a scripted transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "aws/imds.hpp"
#include "base/clock.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "test_aws_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;
using lib::aws_auth::AwsClientManager;

namespace {

// Parses the text anew on each call, so a test can change its copy without touching another's. The
// null workflow_account stands for a run with one role only; tests that need the second role
// replace that member.
Json baseConfig() {
    return Json::parse(R"({
        "id": "replace_ngw_retain_eip_no_tmp_ngw",
        "hs_mode": 1,
        "log_output_path": "/srv/out",
        "workflow_account": null,
        "vpc": {"vpc_id": "vpc-1", "aws_account_id": "012345678901", "role_name": "vpc-role",
                "region": "eu-west-3", "eips": []},
        "controller": {"controller_ip": "10.0.0.1", "aws_account_name": null},
        "backup": {"backup_folder": "/srv/backups", "s3_bucket": "bkt", "ngw_backup_dir": "ngw"},
        "test": {}
    })");
}

// The secret and the token are derived from the key: "ASIA-X" comes with "secret-ASIA-X" and
// "token-ASIA-X". The expiration lies so far ahead that no renewal falls due on the real clock.
// Without with_token the SessionToken element is left out altogether, not sent empty.
std::string assume_role_reply(const std::string& key, bool with_token = true) {
    return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + key +
           "</AccessKeyId><SecretAccessKey>secret-" + key + "</SecretAccessKey>" +
           (with_token ? "<SessionToken>token-" + key + "</SessionToken>" : "") +
           "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
           "</AssumeRoleResponse>";
}

// Account and region differ from those written in the configurations of the tests, so an assertion
// on these values proves that they came from the document.
const char* kDocument = R"({"accountId": "222233334444", "region": "ap-southeast-2",
                            "instanceId": "i-1"})";

// Runs the manager's constructor against scripted replies and reads the recorded requests back to
// see what it did. Role assumptions are answered from the start; the metadata service is not, so a
// manager that turns to it without a test scripting it gets a connection error. Tests that need
// other answers reset the transport first, because the rule registered earlier wins when two
// match.
class ManagerTest : public ::testing::Test {
  protected:
    // Also called directly by tests after transport->reset(), which takes this rule away with the
    // rest.
    void SetUp() override {
        // Each assumption answers with keys named after the role.
        transport->on(gwt::body_has("Action=AssumeRole"), [](const http::Request& r) {
            // The body is form-encoded, so the slash of the ARN reads "%2F", and the marker
            // "role%2F" is seven characters long. A body with "role%2Fvpc-role&" gives the name
            // "vpc-role" and the key "ASIA-vpc-role"; if the ARN is the last parameter, find
            // returns npos and the rest of the body is taken.
            const std::string role = r.body.substr(r.body.find("role%2F") + 7);
            const std::string name = role.substr(0, role.find('&'));
            return http::Response{200, {}, assume_role_reply("ASIA-" + name)};
        });
    }

    // Scripts both steps of a metadata read, the token request and the document request, with a
    // status for each. The token rule has a body only for 200, so a refused request yields nothing
    // that could be taken for a token.
    void metadata(long token_status, long document_status) {
        transport->reply(gwt::url_has("/latest/api/token"), token_status,
                         token_status == 200 ? "imds-token" : "");
        // The statuses are captured by value because the handler runs long after this call has
        // returned. With a token status of 403 the document answers a plain read with
        // document_status; with 200 a read lacking the token gets 401, whatever document_status
        // says.
        transport->on(gwt::url_has("/instance-identity/document"), [=](const http::Request& r) {
            bool has_token = false;
            for (const auto& [k, v] : r.headers) {
                has_token |= k == "x-aws-ec2-metadata-token" && v == "imds-token";
            }
            // An instance that requires IMDSv2 refuses a read without the token.
            const long status = token_status == 200 && !has_token ? 401 : document_status;
            return http::Response{status, {}, status == 200 ? kDocument : ""};
        });
    }

    // Lists the role ARNs in the order in which they were requested, so a comparison with the
    // result also fixes that the VPC role comes before the workflow role. It checks the session
    // name of each request on the way, which covers the tests that only compare roles.
    std::vector<std::string> assumed_roles() const {
        std::vector<std::string> out;
        for (const auto& r : transport_const().with("Action=AssumeRole")) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(r.body, m, std::regex("RoleSessionName=([^&]*)")));
            EXPECT_EQ(m[1], "CorvaneGatewarden");
            std::regex_search(r.body, m, std::regex("RoleArn=([^&]*)"));
            // Copied out of the match before the replacements. Only the escapes an ARN needs are
            // undone: "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr" becomes "arn:aws:iam::1:role/r".
            std::string arn = m[1];
            arn = std::regex_replace(arn, std::regex("%3A"), ":");
            out.push_back(std::regex_replace(arn, std::regex("%2F"), "/"));
        }
        return out;
    }
    // The token path and the document path both contain "/latest/", so zero means that neither was
    // asked for.
    std::size_t metadata_requests() const { return transport_const().with("/latest/").size(); }
    // Lets the const helpers read the recorded requests through the scope's operator*. The member
    // itself is not declared const, so casting the qualifier away is well defined.
    const gwt::RuleTransport& transport_const() const {
        return *const_cast<gwt::RuleTransportScope&>(transport);
    }
    // The access key with which a client signs its requests.
    std::string signing_key_of(aws::ServiceClient& client, const std::string& op,
                               const Json& params = Json::object()) {
        // Good for one reply, so that the rule is used up by the call below. The body can be an
        // empty element because only the request is looked at.
        transport->reply(gwt::body_has("Action=" + op), 200, "<R/>", 1);
        client.call(op, params);
        // The last request is the operation itself: if the client has to renew its role
        // credentials for this call, the AssumeRole request is recorded before it.
        const auto& r = transport->requests.back();
        for (const auto& [k, v] : r.headers) {
            if (k == "Authorization") {
                // "Credential=" is eleven characters long, and the key ends at the first slash of
                // the credential scope.
                const auto start = v.find("Credential=") + 11;
                return v.substr(start, v.find('/', start) - start);
            }
        }
        // An unsigned request gives an empty string, which equals none of the expected keys.
        return {};
    }

    // The access key with which a CloudWatch client signs its requests.
    std::string metrics_signing_key_of(aws::ServiceClient& client) {
        // These are the members GetMetricStatistics requires; their values play no part in the
        // result.
        return signing_key_of(client, "GetMetricStatistics",
                              {{"Namespace", "n"},
                               {"MetricName", "m"},
                               {"StartTime", 0},
                               {"EndTime", 60},
                               {"Period", 60}});
    }

    // The base credentials sign the AssumeRole requests, and their key differs from the "ASIA-"
    // keys of the roles, so a signature tells which of them was used. The metadata service is
    // switched on explicitly and has a host of its own, apart from the endpoint the services
    // share.
    gwt::EnvScope env{{{"AWS_ACCESS_KEY_ID", "AKIA-BASE"},
                       {"AWS_SECRET_ACCESS_KEY", "base-secret"},
                       {"AWS_ENDPOINT_URL", "http://aws.test"},
                       {"AWS_EC2_METADATA_DISABLED", "false"},
                       {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://imds.test"}}};
    gwt::RuleTransportScope transport;
};

}  // namespace

// A workflow_account of null, {}, "", 0 or false counts as not given: the manager assumes the VPC
// role alone, asks no metadata and makes the S3 client without a role of its own.
TEST_F(ManagerTest, WithoutWorkflowAccountOneAssumptionAndADefaultS3Client) {
    for (const Json& workflow : {Json(), Json::object(), Json(""), Json(0), Json(false)}) {
        // Only the record is cleared; the rules stay. Without this the second pass would find two
        // assumptions in the list.
        transport->requests.clear();
        Json config = baseConfig();
        config["workflow_account"] = workflow;
        const AwsClientManager manager(config);
        EXPECT_EQ(assumed_roles(),
                  std::vector<std::string>{"arn:aws:iam::012345678901:role/vpc-role"})
            << workflow;
        EXPECT_EQ(metadata_requests(), 0u);
        EXPECT_EQ(manager.getEc2Client()->region(), "eu-west-3");
        EXPECT_EQ(manager.getCwClient()->region(), "eu-west-3");
        EXPECT_EQ(manager.getS3Client()->region(), "us-east-1");  // no region of its own
    }
}

// EC2 and CloudWatch work with the VPC role, S3 with the workflow role. The workflow account is
// complete here, so the metadata service is left alone.
TEST_F(ManagerTest, ClientsUseTheirRolesCredentials) {
    Json config = baseConfig();
    config["workflow_account"] = {
        {"aws_account_id", "999988887777"}, {"role_name", "wf-role"}, {"region", "us-west-1"}};
    const AwsClientManager manager(config);
    EXPECT_EQ(assumed_roles(),
              (std::vector<std::string>{"arn:aws:iam::012345678901:role/vpc-role",
                                        "arn:aws:iam::999988887777:role/wf-role"}));
    EXPECT_EQ(metadata_requests(), 0u);
    EXPECT_EQ(signing_key_of(*manager.getEc2Client(), "DescribeVpcs"), "ASIA-vpc-role");
    EXPECT_EQ(metrics_signing_key_of(*manager.getCwClient()), "ASIA-vpc-role");
    EXPECT_EQ(manager.getS3Client()->region(), "us-west-1");
    // S3 puts the operation into the path, not into an Action parameter, so signing_key_of cannot
    // match this request and the header is searched by hand below.
    transport->reply(gwt::url_has("/bkt/k"), 200, "body", 1);
    EXPECT_EQ(manager.getS3Client()->get_object("bkt", "k"), "body");
    bool workflow_key = false;
    for (const auto& [k, v] : transport->requests.back().headers) {
        workflow_key |=
            k == "Authorization" && v.find("Credential=ASIA-wf-role/") != std::string::npos;
    }
    EXPECT_TRUE(workflow_key);
    // The same objects on every call, also through the published manager.
    core::Globals::aws_client_manager = std::make_shared<AwsClientManager>(
        manager.getEc2Client(), manager.getCwClient(), manager.getS3Client());
    // Compares addresses, not contents: a manager built from three clients hands out those very
    // objects.
    EXPECT_EQ(core::Globals::awsClientManager().getEc2Client().get(), manager.getEc2Client().get());
    EXPECT_EQ(manager.getEc2Client().get(), manager.getEc2Client().get());
    EXPECT_EQ(manager.getS3Client().get(), manager.getS3Client().get());
    // The published manager is global and would outlive this test if it were left in place.
    core::Globals::reset();
}

// One missing value is enough to make the manager read the identity document, and then both values
// are taken from it: the configured account "111" and the configured region "eu-north-1" give way
// to the document's.
TEST_F(ManagerTest, MissingWorkflowAccountValuesComeFromTheIdentityDocument) {
    struct Case {
        const char* name;
        Json workflow;
        long token_status;
    };
    const std::vector<Case> cases{
        {"region missing",
         {{"aws_account_id", "111"}, {"role_name", "wf"}, {"region", nullptr}},
         200},
        {"account missing",
         {{"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", "eu-north-1"}},
         200},
        // IMDSv1-only service: the token request is refused, the plain read works.
        {"token refused",
         {{"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", nullptr}},
         403},
    };
    for (const auto& c : cases) {
        // Each case needs its own metadata rules, so everything is dropped and the assumption rule
        // is put back by SetUp.
        transport->reset();
        SetUp();
        metadata(c.token_status, 200);
        Json config = baseConfig();
        config["workflow_account"] = c.workflow;
        const AwsClientManager manager(config);
        // The VPC role is assumed first, so the last entry is the workflow role.
        EXPECT_EQ(assumed_roles().back(), "arn:aws:iam::222233334444:role/wf") << c.name;
        EXPECT_EQ(manager.getS3Client()->region(), "ap-southeast-2") << c.name;
        // One read serves for both the account and the region.
        EXPECT_EQ(transport->with("/instance-identity/document").size(), 1u) << c.name;
    }
}

// An answer other than 200 for the document ends the run with a printed line and SystemExit,
// unlike failures without such an answer, which pass through as exceptions.
TEST_F(ManagerTest, RefusedIdentityDocumentPrintsAndEndsTheRun) {
    for (const long status : {401L, 404L, 500L}) {
        transport->reset();
        SetUp();
        // The token is granted, so the refusal can only come from the document request.
        metadata(200, status);
        Json config = baseConfig();
        config["workflow_account"] = {
            {"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", "us-east-2"}};
        ::testing::internal::CaptureStdout();
        try {
            AwsClientManager manager(config);
            ADD_FAILURE() << "no exit for " << status;
        } catch (const SystemExit& exit) {
            // Any other exception type would pass this handler and fail the test.
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "  **Error** failed to deduce workflow account number from meta data\n");
        // The VPC role was assumed before; the workflow role never.
        EXPECT_EQ(assumed_roles(),
                  std::vector<std::string>{"arn:aws:iam::012345678901:role/vpc-role"});
    }
}

// Two failures that give no refusal status: no connection at all, then a 200 whose body is not
// JSON. Neither may be turned into SystemExit, which callers take as a reported end of the run.
TEST_F(ManagerTest, IdentityDocumentFailuresWithoutAnAnswerReachTheCaller) {
    Json config = baseConfig();
    config["workflow_account"] = {
        {"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", nullptr}};
    EXPECT_THROW(AwsClientManager{config}, http::ConnectionError);  // nobody at the endpoint
    transport->reply(gwt::url_has("/latest/api/token"), 200, "imds-token");
    transport->reply(gwt::url_has("/instance-identity/document"), 200, "not json");
    EXPECT_THROW(AwsClientManager{config}, std::exception);
}

// An account written as a JSON number goes into the ARN digit for digit. 123456789012 needs more
// than 32 bits, and 99 is not padded to twelve digits.
TEST_F(ManagerTest, AccountIdWrittenAsAnInteger) {
    Json config = baseConfig();
    config["vpc"]["aws_account_id"] = 123456789012;
    config["workflow_account"] = {
        {"aws_account_id", 99}, {"role_name", "wf"}, {"region", "us-east-2"}};
    const AwsClientManager manager(config);
    EXPECT_EQ(assumed_roles(), (std::vector<std::string>{"arn:aws:iam::123456789012:role/vpc-role",
                                                         "arn:aws:iam::99:role/wf"}));
}

TEST_F(ManagerTest, SessionThatCannotBeBuiltPrintsTheFailureLine) {
    // The rule from SetUp would answer first and with a token, so it has to go before this reply
    // is registered.
    transport->reset();
    transport->reply(gwt::body_has("Action=AssumeRole"), 200, assume_role_reply("ASIA-X", false));
    ::testing::internal::CaptureStdout();
    const auto result = lib::aws_auth::start_aws_session("arn:aws:iam::1:role/r");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Stops the test here if a session came back, since std::get on the wrong alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "The AWS new session attempt has failed");
    // The printed line carries a timestamp with six decimals before the message, while the
    // returned string is the message alone.
    EXPECT_TRUE(std::regex_match(
        printed,
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} The AWS new session attempt has failed\n)")))
        << printed;
    // The manager's construction ends with an error naming the role, the
    // operation and the member.
    ::testing::internal::CaptureStdout();
    try {
        // The same reply now meets the constructor, which cannot go on with the string result and
        // throws instead.
        AwsClientManager{baseConfig()};
        ADD_FAILURE() << "a manager without a session";
    } catch (const aws::CredentialsError& e) {
        EXPECT_STREQ(e.what(),
                     "The AWS new session attempt has failed for "
                     "arn:aws:iam::012345678901:role/vpc-role: the AssumeRole reply's Credentials "
                     "have no member 'SessionToken'");
    }
    ::testing::internal::GetCapturedStdout();
}

// A reply or document without a member the manager needs ends the
// construction with a KeyError that names the operation and the member,
// before any client is made from it.
TEST_F(ManagerTest, MissingMembersAreNamedWithTheirReply) {
    struct Case {
        const char* what;
        std::string assume_role;  // the AssumeRole reply
        const char* document;     // the instance identity document
        const char* error;
    };
    const std::string good = assume_role_reply("ASIA-X");
    // Each case leaves out one member and keeps the rest valid. The first fails at the VPC role,
    // before the document is asked for; the other two get past that assumption and fail on the
    // document.
    const std::vector<Case> cases{
        {"AssumeRole without Credentials",
         "<AssumeRoleResponse><AssumeRoleResult><AssumedRoleUser><Arn>a</Arn></AssumedRoleUser>"
         "</AssumeRoleResult></AssumeRoleResponse>",
         kDocument, "The AssumeRole reply has no member 'Credentials'"},
        {"a document without accountId", good, R"({"region": "ap-southeast-2"})",
         "The instance identity document has no member 'accountId'"},
        {"a document without region", good, R"({"accountId": "222233334444"})",
         "The instance identity document has no member 'region'"},
    };
    for (const auto& c : cases) {
        transport->reset();
        transport->reply(gwt::body_has("Action=AssumeRole"), 200, c.assume_role);
        transport->reply(gwt::url_has("/latest/api/token"), 200, "imds-token");
        transport->reply(gwt::url_has("/instance-identity/document"), 200, c.document);
        Json config = baseConfig();
        // With account and region both null the document has to supply both, so either gap in it
        // is noticed.
        config["workflow_account"] = {
            {"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", nullptr}};
        ::testing::internal::CaptureStdout();
        try {
            AwsClientManager{config};
            ADD_FAILURE() << c.what << ": built";
        } catch (const KeyError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
        // A missing member is reported by the exception only; the printed line is kept for a
        // refused document.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
    }
}

// Faults in the configuration and a refused assumption leave the constructor as exceptions,
// without SystemExit in between.
TEST_F(ManagerTest, ConfigurationFaultsReachTheCaller) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // Each change puts one fault into an otherwise valid configuration. The workflow_account cases
    // mark the border with the values that count as not given: null is accepted but a missing
    // member is not, and "" is accepted but "acct" is not.
    const std::vector<Case> cases{
        {"no role_name", [](Json& c) { c["vpc"].erase("role_name"); }},
        {"no region", [](Json& c) { c["vpc"].erase("region"); }},
        {"no workflow_account", [](Json& c) { c.erase("workflow_account"); }},
        {"workflow_account not a mapping", [](Json& c) { c["workflow_account"] = "acct"; }},
        {"workflow_account without role_name",
         [](Json& c) {
             c["workflow_account"] = {{"aws_account_id", "1"}, {"region", "r"}};
         }},
        {"unknown id", [](Json& c) { c["id"] = "nope"; }},
    };
    for (const auto& c : cases) {
        Json config = baseConfig();
        c.change(config);
        EXPECT_THROW(AwsClientManager{config}, Error) << c.name;
    }
    // The assumption's own failure reaches the caller too.
    transport->reset();
    // A 403 with an error code comes out as a ClientError, a different type from the
    // CredentialsError of a reply that lacks a member.
    transport->reply(gwt::body_has("Action=AssumeRole"), 403,
                     "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message>"
                     "</Error></ErrorResponse>");
    EXPECT_THROW(AwsClientManager{baseConfig()}, aws::ClientError);
}

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" of a time point, as STS writes an Expiration.
std::string iso8601(clock::TimePoint when) {
    const std::time_t seconds = clock::Clock::to_time_t(when);
    std::tm tm{};
    // The trailing "Z" of the format claims UTC, so the fields must come from gmtime_r and not
    // from local time.
    gmtime_r(&seconds, &tm);
    // The text takes 20 characters and its terminator, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

// One manager and its clients are kept through all the steps, so a new key can only come from a
// renewal inside them.
TEST_F(ManagerTest, RoleCredentialsAreRenewedBeforeTheyExpire) {
    // While it lives, clock::now() gives its time, both to the credentials under test and to the
    // expirations written below.
    clock::FakeClock fake;
    transport->reset();
    int issued = 0;
    // Each assumption answers with new keys that hold for an hour from now.
    transport->on(gwt::body_has("Action=AssumeRole"), [&](const http::Request&) {
        // Numbers the keys by assumption, so "ASIA-2" in a signature means that the role was
        // assumed a second time.
        const std::string key = "ASIA-" + std::to_string(++issued);
        return http::Response{
            200,
            {},
            "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + key +
                "</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t"
                "</SessionToken><Expiration>" +
                iso8601(clock::now() + std::chrono::hours(1)) +
                "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>"};
    });
    const AwsClientManager manager(baseConfig());
    auto& ec2 = *manager.getEc2Client();
    struct Step {
        std::chrono::minutes advance;
        std::string key;
        std::size_t assumptions;
    };
    // Minutes since the start: at 49 the first keys have 11 minutes left and stay; at 51 they have
    // 9 left and are replaced by keys that hold until 111; at 81 those have 30 left; at 111 they
    // have none, which brings the third assumption.
    const std::vector<Step> steps{
        {std::chrono::minutes(0), "ASIA-1", 1},
        {std::chrono::minutes(49), "ASIA-1", 1},
        // Less than ten minutes left: the same role is assumed again.
        {std::chrono::minutes(2), "ASIA-2", 2},
        {std::chrono::minutes(30), "ASIA-2", 2},
        {std::chrono::minutes(30), "ASIA-3", 3},
    };
    for (const auto& step : steps) {
        fake.advance(step.advance);
        EXPECT_EQ(signing_key_of(ec2, "DescribeVpcs"), step.key);
        // CloudWatch shares the renewed credentials with EC2: its call follows with the same key
        // and adds no assumption to the count below.
        EXPECT_EQ(metrics_signing_key_of(*manager.getCwClient()), step.key);
        EXPECT_EQ(transport->with("Action=AssumeRole").size(), step.assumptions);
    }
    // Same role and session name (assumed_roles checks it), no duration of
    // its own, signed by the base credentials each time.
    EXPECT_EQ(assumed_roles(),
              std::vector<std::string>(3, "arn:aws:iam::012345678901:role/vpc-role"));
    // Renewals are signed like the first request; role keys about to expire are not used to obtain
    // their successors.
    for (const auto& r : transport->with("Action=AssumeRole")) {
        EXPECT_EQ(r.body.find("DurationSeconds"), std::string::npos);
        bool base_key = false;
        for (const auto& [k, v] : r.headers) {
            base_key |=
                k == "Authorization" && v.find("Credential=AKIA-BASE/") != std::string::npos;
        }
        EXPECT_TRUE(base_key);
    }
}

TEST_F(ManagerTest, IdentityDocumentReadPlainlyWhenNoTokenComesUnlessTurnedOff) {
    struct Case {
        const char* name;
        bool drop_token;  // else refused with 403
        // No value leaves the variable unset, which allows plain reads just as "false" does.
        std::optional<std::string> v1_disabled;
        bool read;
    };
    // The setting decides only what happens after the token request has failed, be it dropped or
    // refused. "TRUE" counts like "true".
    const std::vector<Case> cases{
        // A container one hop too far: the PUT never gets through.
        {"token request cannot connect", true, std::nullopt, true},
        {"token refused", false, std::nullopt, true},
        {"plain reads turned off", true, "true", false},
        {"plain reads turned off, token refused", false, "TRUE", false},
        {"plain reads allowed explicitly", true, "false", true},
    };
    Json config = baseConfig();
    config["workflow_account"] = {
        {"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", nullptr}};
    for (const auto& c : cases) {
        transport->reset();
        SetUp();
        // Set on each pass, since env lasts for the whole test and would carry the value of the
        // case before.
        env.set("AWS_EC2_METADATA_V1_DISABLED", c.v1_disabled);
        if (c.drop_token) {
            transport->drop(gwt::url_has("/latest/api/token"));
        } else {
            transport->reply(gwt::url_has("/latest/api/token"), 403, "");
        }
        transport->reply(gwt::url_has("/instance-identity/document"), 200, kDocument);
        if (c.read) {
            const AwsClientManager manager(config);
            EXPECT_EQ(manager.getS3Client()->region(), "ap-southeast-2") << c.name;
        } else {
            EXPECT_THROW(AwsClientManager{config}, aws::MetadataError) << c.name;
        }
        // With plain reads turned off the document is not even requested; the error comes before a
        // request could leave without a token.
        EXPECT_EQ(transport->with("/instance-identity/document").size(), c.read ? 1u : 0u)
            << c.name;
    }
}
