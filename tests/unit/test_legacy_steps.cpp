// The option-driven road's steps one by one: its controller actions, the
// spoke gateway lookup and backup, the EC2 steps and the backup files.
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "test_legacy_fixture.hpp"

namespace {

using namespace legacy_test;
using gw::LegacyController;

// --- console lines ------------------------------------------------------------

TEST_F(LegacyTest, ConsoleTimeShowsMicrosecondsOnlyWhenThereAreAny) {
    using std::chrono::microseconds;
    // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023. The offsets below
    // are added to this whole second, so they alone decide the fraction.
    const auto start = gatewarden::clock::TimePoint{std::chrono::seconds{1700000000}};
    // The fraction is left out when it is zero and otherwise has six digits, padded with zeros: 5
    // microseconds become .000005, not .5.
    const std::vector<std::pair<microseconds, std::string>> cases = {
        {microseconds{0}, "2023-11-14 22:13:20"},
        {microseconds{123456}, "2023-11-14 22:13:20.123456"},
        {microseconds{5}, "2023-11-14 22:13:20.000005"},
        {microseconds{999999}, "2023-11-14 22:13:20.999999"},
    };
    for (const auto& [offset, expected] : cases) {
        EXPECT_EQ(gw::console_time(start + offset), expected);
    }
}

// --- controller actions ---------------------------------------------------------

struct ActionCase {
    std::string name;
    // Takes the session and the output stream, so one loop can drive steps that have quite
    // different parameters.
    std::function<void(const LegacyController&, std::ostream&)> call;
    std::string action;
    // The fields expected after the session's own ones, in the order they are sent; the comparison
    // depends on that order.
    Fields own;
    std::string line;
};

// Table-driven: each row calls one step, and the loop checks the single request it sends and the
// two lines it prints.
TEST_F(LegacyTest, EachActionSendsItsFieldsAfterTheSessionAndPrintsItsLineAndTheReply) {
    // A null value stands for None. The step leaves the field out of the form instead of sending
    // an empty one, while the console line still prints the word None, as the last row shows.
    const Json none = nullptr;
    const std::vector<ActionCase> cases = {
        {"detach",
         [](auto& c, auto& o) { gw::detach_spoke_from_transit_gw(c, "spoke-a", "transit-1", o); },
         "detach_spoke_from_transit_gw",
         {{"spoke_gw", "spoke-a"}, {"transit_gw", "transit-1"}},
         "Detaching spoke gateway spoke-a from transit gateway transit-1"},
        {"disable ha",
         [](auto& c, auto& o) { gw::disable_spoke_ha(c, "spoke-a", o); },
         "disable_spoke_ha",
         {{"gw_name", "spoke-a"}},
         "Disabling HA on spoke gateway spoke-a"},
        {"delete",
         [](auto& c, auto& o) { gw::delete_existing_spoke(c, "spoke-a", o); },
         "delete_container",
         {{"cloud_type", "1"}, {"gw_name", "spoke-a"}},
         "Deleting existing spoke gateway spoke-a"},
        {"create with an address",
         [](auto& c, auto& o) {
             // The subnet, here with "~~" and a zone after it, is sent exactly as given. An
             // address adds two fields, `reuse_eip` set to "on" and the address itself, placed
             // before `cloud_type`.
             gw::create_spoke_gw(c, "acct", "spoke-b", "t3.small", "10.1.0.0/24~~us-east-1a",
                                 "vpc-1", "us-east-1", "198.51.100.7", "on", o);
         },
         "create_spoke_gw",
         {{"account_name", "acct"},
          {"gw_name", "spoke-b"},
          {"gw_size", "t3.small"},
          {"public_subnet", "10.1.0.0/24~~us-east-1a"},
          {"vpc_id", "vpc-1"},
          {"region", "us-east-1"},
          {"reuse_eip", "on"},
          {"eip", "198.51.100.7"},
          {"cloud_type", "1"},
          {"turbo_mode", "on"}},
         "Deploying new spoke gateway spoke-b"},
        {"create without an address",
         [none](auto& c, auto& o) {
             // Without an address both `reuse_eip` and `eip` are left out, so the form goes from
             // `region` straight to `cloud_type`.
             gw::create_spoke_gw(c, "acct", "spoke-b", "t3.small", "10.1.0.0/24", "vpc-1",
                                 "us-east-1", none, "off", o);
         },
         "create_spoke_gw",
         {{"account_name", "acct"},
          {"gw_name", "spoke-b"},
          {"gw_size", "t3.small"},
          {"public_subnet", "10.1.0.0/24"},
          {"vpc_id", "vpc-1"},
          {"region", "us-east-1"},
          {"cloud_type", "1"},
          {"turbo_mode", "off"}},
         "Deploying new spoke gateway spoke-b"},
        {"enable ha with an address",
         [](auto& c, auto& o) {
             // For the HA gateway an address adds `eip` alone; there is no `reuse_eip` field in
             // this action.
             gw::enable_spoke_ha(c, "acct", "spoke-b", "10.1.1.0/24", "198.51.100.8", o);
         },
         "enable_spoke_ha",
         {{"account_name", "acct"},
          {"gw_name", "spoke-b"},
          {"public_subnet", "10.1.1.0/24"},
          {"eip", "198.51.100.8"}},
         "Enabling HA on spoke gateway spoke-b"},
        {"enable ha without an address",
         [none](auto& c, auto& o) {
             gw::enable_spoke_ha(c, "acct", "spoke-b", "10.1.1.0/24", none, o);
         },
         "enable_spoke_ha",
         {{"account_name", "acct"}, {"gw_name", "spoke-b"}, {"public_subnet", "10.1.1.0/24"}},
         "Enabling HA on spoke gateway spoke-b"},
        {"snat",
         [](auto& c, auto& o) { gw::enable_single_ip_snat(c, "acct", "spoke-b", o); },
         "enable_snat",
         {{"account_name", "acct"}, {"gateway_name", "spoke-b"}},
         "Enabling Single IP SNAT on spoke gateway spoke-b"},
        {"fqdn",
         [](auto& c, auto& o) { gw::enable_egress_fqdn_discovery(c, "spoke-b", o); },
         "start_fqdn_discovery",
         {{"gateway_name", "spoke-b"}},
         "Enabling Egress FQDN Discovery on spoke gateway spoke-b"},
        {"attach transit",
         [](auto& c, auto& o) { gw::attach_spoke_to_transit_gw(c, "spoke-b", "transit-2", o); },
         "attach_spoke_to_transit_gw",
         {{"spoke_gw", "spoke-b"}, {"transit_gw", "transit-2"}},
         "Attaching spoke gateway spoke-b to transit gateway transit-2"},
        {"attach domain",
         [](auto& c, auto& o) { gw::attach_spoke_to_domain(c, "spoke-b", "prod", o); },
         "associate_attachment_to_multi_cloud_security_domain",
         {{"domain_name", "prod"}, {"attachment_name", "spoke-b"}},
         "Attaching spoke spoke-b to network domain prod"},
        {"a name that is None",
         [none](auto& c, auto& o) { gw::disable_spoke_ha(c, none, o); },
         "disable_spoke_ha",
         {},
         "Disabling HA on spoke gateway None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that the size check below counts this step's requests and the
        // printed lines are its own.
        controller->clear();
        out.str("");
        controller->once(c.action, Json{{"return", true}, {"results", "done"}});
        c.call(session(), out);

        // One request per step: the session already holds its id, so no login is sent ahead of the
        // action.
        ASSERT_EQ(controller->journal().size(), 1U);
        const auto& request = controller->journal()[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/api");
        EXPECT_TRUE(request.query.empty());
        // The session's fields lead every form, with the action name last among them. The row's
        // own fields are appended to these four before the comparison.
        Fields expected{{"CID", "cid-1"},
                        {"username", "admin"},
                        {"password", "Pa55-word"},
                        {"action", c.action}};
        expected.insert(expected.end(), c.own.begin(), c.own.end());
        EXPECT_EQ(request.form, expected);
        // The step's line comes first and the reply second, written in Python's notation: True
        // instead of true, and single quotes.
        EXPECT_EQ(printed(), (std::vector<std::string>{
                                 console(c.line), console("{'return': True, 'results': 'done'}")}));
    }
}

TEST_F(LegacyTest, RefusedActionIsPrintedAndTheStepReturns) {
    // Besides the refusal the reply carries a session id, a number and a null, to show how each is
    // printed: masked, as 2 and as None.
    controller->once("enable_snat", Json{{"return", false},
                                         {"results", "SNAT is on"},
                                         {"CID", "cid-1"},
                                         {"count", 2},
                                         {"extra", nullptr}});
    // A refusal does not throw. The step prints the reply and returns, so the output is the one
    // place where its caller's user sees that SNAT was not changed.
    gw::enable_single_ip_snat(session(), "acct", "spoke-b", out);
    // Session ids in a reply are masked like everywhere else.
    EXPECT_EQ(printed().back(), console("{'return': False, 'results': 'SNAT is on', 'CID': "
                                        "'********', 'count': 2, 'extra': None}"));
    // The whole output is searched, not just the last line, so neither the session id nor the
    // password may appear in the step's own line either.
    EXPECT_EQ(out.str().find("cid-1"), std::string::npos);
    EXPECT_EQ(out.str().find("Pa55-word"), std::string::npos);
}

// Two ways of getting no usable reply, each with its own error type: a page that is not JSON gives
// a ValueError, a refused connection a ConnectionError. In both cases the step's line is printed
// before the request goes out, so the console shows which step was under way.
TEST_F(LegacyTest, ActionWhoseReplyIsNotJsonEndsAfterItsActionLine) {
    const auto transport = std::make_shared<ScriptedTransport>();
    // The replies are used up in order, the first by the delete step and the second by the HA
    // step.
    transport->script = {ScriptedTransport::reply(502, "<html>Bad gateway</html>"),
                         ScriptedTransport::refused("Connection refused")};
    gatewarden::http::set_transport(transport);
    EXPECT_THROW(gw::delete_existing_spoke(session(), "spoke-a", out), gatewarden::ValueError);
    EXPECT_EQ(printed(),
              (std::vector<std::string>{console("Deleting existing spoke gateway spoke-a")}));
    out.str("");
    EXPECT_THROW(gw::disable_spoke_ha(session(), "spoke-a", out),
                 gatewarden::http::ConnectionError);
    EXPECT_EQ(printed(),
              (std::vector<std::string>{console("Disabling HA on spoke gateway spoke-a")}));
}

// A login succeeds only with a JSON object that holds a session id other than null. Every other
// answer in the table, even an error page, prints "Login failed" and leaves through SystemExit
// with status 0. That differs from the later actions, where a reply that is not JSON throws a
// ValueError.
TEST_F(LegacyTest, LoginReturnsTheSessionIdOrRefusesWithStatusZero) {
    struct Case {
        std::string name;
        long status;
        std::string body;
        std::optional<std::string> cid;  // nothing: "Login failed"
    };
    const std::vector<Case> cases = {
        {"session id", 200, R"({"return": true, "results": "ok", "CID": "abc123"})", "abc123"},
        {"refused", 200, R"({"return": false, "reason": "Invalid username or password."})", {}},
        {"empty body", 200, "", {}},
        {"error page", 500, "<html><body>Internal Server Error</body></html>", {}},
        {"not an object", 200, R"(["CID"])", {}},
        // No session can be used with a session id of None.
        {"session id None", 200, R"({"return": true, "CID": null})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto transport = std::make_shared<ScriptedTransport>();
        transport->script = {ScriptedTransport::reply(c.status, c.body)};
        gatewarden::http::set_transport(transport);
        out.str("");
        if (c.cid) {
            EXPECT_EQ(gw::get_corvane_cid("127.0.0.1:8443", "admin", "Pa55-word", out), *c.cid);
            // A successful login prints nothing, so the session id does not reach the console.
            EXPECT_EQ(out.str(), "");
        } else {
            try {
                gw::get_corvane_cid("127.0.0.1:8443", "admin", "Pa55-word", out);
                // Reached if no exception came. Without this line a login that wrongly returned
                // would still be caught by the check of the printed lines, but with a less telling
                // message.
                ADD_FAILURE() << "the login went on";
            } catch (const SystemExit& exit) {
                EXPECT_EQ(exit.status, 0);
            }
            EXPECT_EQ(printed(), (std::vector<std::string>{console("Login failed")}));
        }
        // One request per attempt: neither a refusal nor an error page leads to another try.
        ASSERT_EQ(transport->requests.size(), 1U);
        const auto& request = transport->requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "https://127.0.0.1:8443/v1/api");
        // The login is a plain form: the action first, then the user name and the password. No
        // session id is among the fields, since there is none yet.
        EXPECT_EQ(request.body, "action=login&username=admin&password=Pa55-word");
    }
}

// No answer is not the same as a refused login: the connection error reaches the caller, and
// "Login failed" is not printed.
TEST_F(LegacyTest, LoginThatGetsNoAnswerOrHasNoValidAddressIsAnError) {
    const auto transport = std::make_shared<ScriptedTransport>();
    transport->script = {ScriptedTransport::refused("Connection refused")};
    gatewarden::http::set_transport(transport);
    EXPECT_THROW(gw::get_corvane_cid("127.0.0.1:8443", "admin", "pw", out),
                 gatewarden::http::ConnectionError);
    // An address that would change where the request goes is never sent to.
    EXPECT_THROW(gw::get_corvane_cid("evil.example/x?y=", "admin", "pw", out),
                 gatewarden::ValueError);
    // Still 1 after two calls: the request is that of the first, so the second address was refused
    // before anything was sent. The script held a single reply, too.
    EXPECT_EQ(transport->requests.size(), 1U);
    EXPECT_EQ(out.str(), "");
}

// --- spoke gateway lookup and backup ------------------------------------------------

Json gateway_record(const std::string& name, const std::string& vpc,
                    const std::string& transit = "") {
    // Holds the members that the lookup and backup tests rely on. With the default for `transit`
    // the gateway counts as attached to nothing, which suits the HA records and the gateways whose
    // attachment does not matter.
    return Json{{"gw_name", name},
                {"account_name", "acct"},
                {"vpc_id", vpc},
                {"vpc_region", "us-east-1"},
                {"vpc_size", "t3.small"},
                {"high_perf", "no"},
                {"gw_subnet_cidr", "10.1.0.0/24"},
                {"gw_zone", "us-east-1a"},
                {"transit_gw_name", transit}};
}

// Answers gateway lookups from a list each test fills itself. An unknown name gets a refusal, as
// from a controller that has no such gateway.
class SpokeLookup : public LegacyTest {
  protected:
    void SetUp() override {
        LegacyTest::SetUp();
        // `this` is captured, so `records` is read at the time of the request. A test may
        // therefore fill or change the list after SetUp, as the backup test does between its two
        // runs.
        controller->on("get_gateway_info", [this](const gatewarden::testing::Received& r) {
            const std::string name = r.field("gateway_name");
            for (const auto& record : records) {
                if (record.at("gw_name") == name) {
                    return ok(record);
                }
            }
            return refused("Gateway " + name + " does not exist.");
        });
    }
    // The names in the order they were asked for, repeats included, so a test can check both which
    // lookups were made and their sequence.
    std::vector<std::string> asked() const {
        std::vector<std::string> names;
        for (const auto& r : controller->of("get_gateway_info")) {
            names.push_back(r.field("gateway_name"));
        }
        return names;
    }
    // Kept as a vector so that tests can refer to a record by position, such as records[3] for the
    // gateway the lookup should return.
    std::vector<Json> records;
};

TEST_F(SpokeLookup, EveryListedGatewayIsAskedForAndTheLastOfTheVpcWins) {
    // Two spokes with HA gateways in vpc-1, one spoke in another VPC, and one whose VPC id differs
    // in case alone. The last must not match, or it would win as the last in the list.
    records = {gateway_record("spoke-a", "vpc-1", "transit-a"),
               gateway_record("spoke-a-hagw", "vpc-1"),
               gateway_record("other", "vpc-2", "transit-o"),
               gateway_record("spoke-c", "vpc-1", "transit-c"),
               gateway_record("spoke-c-hagw", "vpc-1"),
               gateway_record("case", "VPC-1")};
    controller->on("list_spoke_gws", ok(Json::array({"spoke-a", "other", "spoke-c", "case"})));
    const Json found = gw::get_existing_gw_info(session(), "vpc-1", out);
    // An HA gateway is looked up by adding "-hagw" to the name, and only for a spoke of the wanted
    // VPC: neither "other-hagw" nor "case-hagw" is asked for.
    EXPECT_EQ(asked(), (std::vector<std::string>{"spoke-a", "spoke-a-hagw", "other", "spoke-c",
                                                 "spoke-c-hagw", "case"}));
    EXPECT_EQ(controller->of("list_spoke_gws").size(), 1U);
    // spoke-a matched first, but spoke-c replaces it in all four members, so the spoke, its
    // transit gateway and its HA record belong together.
    EXPECT_EQ(found, (Json{{"spoke_to_detach", "spoke-c"},
                           {"transit_to_detach_from", "transit-c"},
                           {"existing_spoke_gw_info", records[3]},
                           {"existing_spoke_hagw_info", records[4]}}));
    EXPECT_EQ(printed(),
              (std::vector<std::string>{console("Spoke gateway to detach spoke-c"),
                                        console("Transit gateway to detach from transit-c")}));
}

// Two ways to find nothing: an empty list, and a list whose one gateway is in another VPC. Both
// end the road with the status of a normal end, not with an error.
TEST_F(SpokeLookup, VpcWithoutSpokeGatewayEndsTheRoadWithStatusZero) {
    const std::vector<Json> lists = {Json::array(), Json::array({"other"})};
    records = {gateway_record("other", "vpc-2")};
    for (const auto& list : lists) {
        controller->on("list_spoke_gws", ok(list));
        out.str("");
        try {
            gw::get_existing_gw_info(session(), "vpc-1", out);
            ADD_FAILURE() << "the lookup returned";
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 0);
        }
        // The two "to detach" lines are printed even when the lookup found nothing, with None in
        // place of the names, and the reason follows.
        EXPECT_EQ(printed(), (std::vector<std::string>{
                                 console("Spoke gateway to detach None"),
                                 console("Transit gateway to detach from None"),
                                 console("Couldn't find a spoke gateway in the VPC vpc-1")}));
    }
}

// A record without its VPC or its transit gateway is not treated as "no match" or "not attached".
// Either guess could leave the old gateway in place unnoticed, so the lookup throws a KeyError.
TEST_F(SpokeLookup, RecordsWithoutTheMembersTheLookupReadsAreErrors) {
    Json without_vpc = gateway_record("spoke-a", "vpc-1");
    without_vpc.erase("vpc_id");
    Json without_transit = gateway_record("spoke-a", "vpc-1");
    without_transit.erase("transit_gw_name");
    for (const Json& record : {without_vpc, without_transit}) {
        // The HA record is complete in both rounds, so the error can only come from the spoke's
        // own record.
        records = {record, gateway_record("spoke-a-hagw", "vpc-1")};
        controller->on("list_spoke_gws", ok(Json::array({"spoke-a"})));
        EXPECT_THROW(gw::get_existing_gw_info(session(), "vpc-1", out), gatewarden::KeyError);
    }
    // A reply without results.
    controller->on("list_spoke_gws", Json{{"return", false}, {"reason", "CID is invalid"}});
    EXPECT_THROW(gw::get_existing_gw_info(session(), "vpc-1", out), gatewarden::KeyError);
    // All three failures come before the lookup prints its result, so no half-finished answer is
    // shown.
    EXPECT_EQ(out.str(), "");
}

TEST_F(SpokeLookup, BackupWritesBothRecordsOnceAsCompactAsciiJson) {
    Json spoke = gateway_record("spoke-a", "vpc-1", "transit-a");
    spoke["description"] = "Zürich 🚀";
    spoke["size"] = 2;
    // A boolean, a null and a fraction must be written as JSON values, in contrast to the console,
    // which prints them in Python's notation.
    spoke["tags"] = Json::array({true, nullptr, 1.5});
    records = {spoke, gateway_record("spoke-a-hagw", "vpc-1")};
    const std::string folder = path("backups/vpc-1/gw/");

    gw::backup_spoke_gw(session(), "spoke-a", folder, out);
    EXPECT_EQ(printed(),
              (std::vector<std::string>{
                  console("Backing up spoke gateway information"),
                  console("Backup directory " + folder + " doesn't exist, creating."),
                  console("Saving spoke gateway backup to " + folder + "spoke-a.txt"),
                  console("Saving spoke HA gateway backup to " + folder + "spoke-a-hagw.txt")}));
    // Compared as text, not parsed, because the form itself is the rule: members in the record's
    // order, a space after each comma and colon, ASCII only and no line break at the end.
    EXPECT_EQ(file("backups/vpc-1/gw/spoke-a.txt"),
              R"({"gw_name": "spoke-a", "account_name": "acct", "vpc_id": "vpc-1", )"
              R"("vpc_region": "us-east-1", "vpc_size": "t3.small", "high_perf": "no", )"
              R"("gw_subnet_cidr": "10.1.0.0/24", "gw_zone": "us-east-1a", )"
              R"("transit_gw_name": "transit-a", "description": "Z\u00fcrich \ud83d\ude80", )"
              R"("size": 2, "tags": [true, null, 1.5]})");
    EXPECT_EQ(gatewarden::Json::parse(file("backups/vpc-1/gw/spoke-a-hagw.txt")), records[1]);

    // A second run keeps both files, after asking for both records again.
    records[0]["vpc_size"] = "t3.large";
    controller->clear();
    out.str("");
    gw::backup_spoke_gw(session(), "spoke-a", folder, out);
    // Both records are fetched even though both files exist, so the check for a file does not save
    // the requests.
    EXPECT_EQ(controller->of("get_gateway_info").size(), 2U);
    EXPECT_EQ(
        printed(),
        (std::vector<std::string>{
            console("Backing up spoke gateway information"),
            console("File " + folder + "spoke-a.txt already exists. Skipping backup."),
            console("File " + folder + "spoke-a-hagw.txt already exists. Skipping backup.")}));
    // The old size is still there: the first backup was kept and not brought up to date.
    EXPECT_NE(file("backups/vpc-1/gw/spoke-a.txt").find("t3.small"), std::string::npos);
}

// Each file is checked for itself. A run stopped between the two writes, or a file removed by
// hand, leaves one of them, and the other must still be written.
TEST_F(SpokeLookup, BackupWritesTheSpokeFileWhenOnlyTheHaFileExists) {
    records = {gateway_record("spoke-a", "vpc-1"), gateway_record("spoke-a-hagw", "vpc-1")};
    // No slash at the end this time: the step puts one between folder and file name, as the
    // printed paths show, while a folder that ends in a slash does not get a second.
    const std::string folder = path("gw");
    std::filesystem::create_directories(folder);
    // The content is not even JSON. That it survives shows that an existing file is neither read
    // nor checked, just left alone.
    gatewarden::files::write_atomic(folder + "/spoke-a-hagw.txt", "kept");
    gw::backup_spoke_gw(session(), "spoke-a", folder, out);
    // The folder is there already, so the line about creating it does not appear between the first
    // line and the saves.
    EXPECT_EQ(
        printed(),
        (std::vector<std::string>{
            console("Backing up spoke gateway information"),
            console("Saving spoke gateway backup to " + folder + "/spoke-a.txt"),
            console("File " + folder + "/spoke-a-hagw.txt already exists. Skipping backup.")}));
    EXPECT_EQ(file("gw/spoke-a-hagw.txt"), "kept");
    EXPECT_EQ(Json::parse(file("gw/spoke-a.txt")), records[0]);
}

TEST_F(SpokeLookup, BackupFailsBeforeWritingWhenARecordIsMissingOrTheNameIsNoFileName) {
    records = {gateway_record("spoke-a", "vpc-1")};
    // Replaces the lookup from SetUp, so every name now gets a reply without results.
    controller->on("get_gateway_info", Json{{"return", false}, {"reason", "no such gateway"}});
    EXPECT_THROW(gw::backup_spoke_gw(session(), "spoke-a", path("gw/"), out), gatewarden::KeyError);
    // A gateway name from the controller never leads a backup out of its folder.
    for (const char* name : {"../escape", "..", "a/b"}) {
        // The controller would answer these names with the same refusal, which gave a KeyError
        // above. A ValueError instead means the name is checked before the reply's results are
        // read.
        EXPECT_THROW(gw::backup_spoke_gw(session(), name, path("gw/"), out),
                     gatewarden::ValueError);
    }
    // Neither the folder nor any output exists, so both the name and the records are settled
    // before the step touches the disk or announces a backup.
    EXPECT_FALSE(std::filesystem::exists(path("gw")));
    EXPECT_EQ(out.str(), "");
}

// --- EC2 steps ----------------------------------------------------------------------

class Ec2Steps : public LegacyTest {
  protected:
    // Two NAT gateways in two subnets of different zones, each with its own address. The tests
    // need two of everything to tell "the right one" from "the first one".
    void SetUp() override {
        LegacyTest::SetUp();
        subnet_a = ec2.addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a");
        subnet_b = ec2.addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b");
        ngw_a = ec2.addNatGateway(subnet_a, ec2.addAddress("198.51.100.1"));
        ngw_b = ec2.addNatGateway(subnet_b, ec2.addAddress("198.51.100.2"));
    }
    // The EC2 calls so far by name, in order. Tests use it to check that a lookup or a backup
    // precedes the change it belongs to.
    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const auto& call : ec2.calls()) {
            names.push_back(call.operation);
        }
        return names;
    }
    FakeNatNetwork ec2;
    std::string subnet_a, subnet_b, ngw_a, ngw_b;
};

// The tag is cut at its colons into a name and a value, and becomes a third filter after those for
// the VPC and the state.
TEST_F(Ec2Steps, NatGatewaysAreListedByVpcStateAndAnOptionalTag) {
    const Json vpc_and_state = Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}},
                                            {{"Name", "state"}, {"Values", {"available"}}}});
    struct Case {
        std::optional<std::string> tag;
        Json extra_filter;  // null: none
    };
    // "a:b:c" filters on tag a with value b, and the third part is dropped. Spaces are kept as
    // given, so " k : v" looks for the name " k " and the value " v". An empty tag counts as no
    // tag.
    const std::vector<Case> cases = {
        {std::nullopt, nullptr},
        {"", nullptr},
        {"Env:prod", {{"Name", "tag:Env"}, {"Values", {"prod"}}}},
        {"a:b:c", {{"Name", "tag:a"}, {"Values", {"b"}}}},
        {" k : v", {{"Name", "tag: k "}, {"Values", {" v"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.value_or("<none>"));
        ec2.clearJournal();
        out.str("");
        gw::get_ngws(ec2, c.tag, "vpc-1", out);
        Json filters = vpc_and_state;
        if (!c.extra_filter.is_null()) {
            filters.push_back(c.extra_filter);
        }
        // The filters are left to EC2: one request, with the tag filter last. The order matters
        // here because the parameters are compared as a whole.
        ASSERT_EQ(ec2.calls().size(), 1U);
        EXPECT_EQ(ec2.calls()[0].params, (Json{{"Filters", filters}}));
        // The tag is announced only when a filter results from it, so both an absent and an empty
        // tag leave the console silent.
        EXPECT_EQ(printed(),
                  c.extra_filter.is_null()
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{console("NAT gateway tag specified " + *c.tag)});
    }
}

TEST_F(Ec2Steps, NatGatewayListKeepsTheReplyOrderAndTagWithoutValueFailsBeforeAnyCall) {
    // Neither this deleted gateway nor the one in vpc-2 below may be listed; each is held back by
    // a different one of the two standing filters.
    ec2.addNatGateway(subnet_a, ec2.addAddress("198.51.100.3"), "deleted");
    ec2.addNatGateway(ec2.addSubnet("vpc-2", "10.9.0.0/24", "us-east-1a"),
                      ec2.addAddress("198.51.100.4"));
    const Json listed = gw::get_ngws(ec2, std::nullopt, "vpc-1", out);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("NatGatewayId"), ngw_a);
    EXPECT_EQ(listed[1].at("NatGatewayId"), ngw_b);
    // A VPC without NAT gateways gives an empty list and not an error; what that means is left to
    // the caller.
    EXPECT_TRUE(gw::get_ngws(ec2, std::nullopt, "vpc-3", out).empty());

    ec2.clearJournal();
    out.str("");
    // "Env" has no colon and thus no second part to take a value from. The error comes after the
    // tag was announced but before EC2 is asked, so a mistyped tag cannot turn into a listing of
    // every gateway.
    EXPECT_THROW(gw::get_ngws(ec2, std::string("Env"), "vpc-1", out), gatewarden::IndexError);
    EXPECT_TRUE(ec2.calls().empty());
    EXPECT_EQ(printed(), (std::vector<std::string>{console("NAT gateway tag specified Env")}));
}

// The address is looked up before the gateway is created. The lookup supplies the IP for the
// console line and makes an unknown allocation fail while nothing has been made yet.
TEST_F(Ec2Steps, TemporaryNatGatewayIsCreatedOnTheAllocationWithItsTags) {
    const std::string allocation = ec2.addAddress("203.0.113.9");
    const Json tags = Json::array({{{"Key", "Name"}, {"Value", "temp-gw1"}}});
    const Json created = gw::create_nat_gateway(ec2, subnet_a, allocation, tags, out);
    EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeAddresses", "CreateNatGateway"}));
    EXPECT_EQ(ec2.calls()[0].params, (Json{{"AllocationIds", {allocation}}}));
    // The tags travel in the creation request itself instead of a later call, so there is no
    // moment at which the gateway exists without its name.
    EXPECT_EQ(ec2.calls()[1].params,
              (Json{{"SubnetId", subnet_a},
                    {"AllocationId", allocation},
                    {gatewarden::aws::creation_tagging_member(),
                     Json::array({{{"ResourceType", "natgateway"}, {"Tags", tags}}})}}));
    const std::string id = created.at("NatGatewayId").get<std::string>();
    // The step returns the gateway as created, tags included, so the caller can take the new id
    // from the result.
    EXPECT_EQ(created.at("Tags"), tags);
    EXPECT_EQ(printed(),
              (std::vector<std::string>{console("Creating NAT gateway " + id + " using " +
                                                allocation + " with IP 203.0.113.9")}));

    // An allocation EC2 does not know stops the step before anything is made.
    ec2.clearJournal();
    EXPECT_THROW(gw::create_nat_gateway(ec2, subnet_a, "eipalloc-none", tags, out),
                 gatewarden::aws::ClientError);
    EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeAddresses"}));
}

// Only routes through the old gateway may move. The table therefore mixes two of those with one
// through the other NAT gateway and one through an internet gateway, and a second table has none
// to move.
TEST_F(Ec2Steps, RoutesOfTheOldGatewayMoveAfterTheTableIsBackedUpOnce) {
    const std::string table = ec2.addRouteTable("vpc-1");
    ec2.addRoute(table, "0.0.0.0/0", ngw_a);
    ec2.addRoute(table, "192.0.2.0/24", ngw_b);
    ec2.addRoute(table, "198.18.0.0/15", ngw_a);
    ec2.addRoute(table, "203.0.113.0/24", "igw-1", "GatewayId");
    const std::string untouched = ec2.addRouteTable("vpc-1");
    ec2.addRoute(untouched, "0.0.0.0/0", ngw_b);
    // A copy taken before any change. The backup file is compared with it later, when the table
    // itself has already been altered.
    const Json before = ec2.routeTable(table);
    const Json tables = Json::array({before, ec2.routeTable(untouched)});
    const std::string folder = path("backups/vpc-1/rt");

    gw::update_routes_to_new_ngw(tables, ngw_a, "nat-new", folder, ec2, out);

    EXPECT_EQ(ec2.routeTarget(table, "0.0.0.0/0"), "nat-new");
    EXPECT_EQ(ec2.routeTarget(table, "198.18.0.0/15"), "nat-new");
    EXPECT_EQ(ec2.routeTarget(table, "192.0.2.0/24"), ngw_b);
    EXPECT_EQ(ec2.routeTarget(untouched, "0.0.0.0/0"), ngw_b);
    // One ReplaceRoute per route: the route never disappears.
    EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeRouteTables", "ReplaceRoute",
                                                      "DescribeRouteTables", "ReplaceRoute"}));
    // Index 1 is the first ReplaceRoute, since the DescribeRouteTables of the backup comes before
    // it. The backup step runs for each route, and the second time it finds the file and leaves
    // it.
    EXPECT_EQ(ec2.calls()[1].params, (Json{{"DestinationCidrBlock", "0.0.0.0/0"},
                                           {"NatGatewayId", "nat-new"},
                                           {"RouteTableId", table}}));
    // The file holds the table as it was before its first change.
    EXPECT_EQ(Json::parse(file("backups/vpc-1/rt/" + table + ".txt")), before);
    // Nothing is printed about the second table: a table without a matching route is neither
    // backed up nor mentioned.
    EXPECT_EQ(printed(),
              (std::vector<std::string>{
                  console("Backup directory " + folder + " doesn't exist, creating."),
                  console("Saving route table to " + folder + "/" + table + ".txt"),
                  console("Updating route to 0.0.0.0/0 via nat-new in " + table),
                  console("File " + folder + "/" + table + ".txt already exists. Skipping backup."),
                  console("Updating route to 198.18.0.0/15 via nat-new in " + table)}));
}

// NAT64 and prefix-list routes move by their own members, in place; a
// route that is gone from its table is created, and any other refusal stops
// the road before a NAT gateway is deleted.
TEST_F(Ec2Steps, EveryDestinationKindMovesInPlaceByItsOwnMember) {
    const std::string table = ec2.addRouteTable("vpc-1");
    // One destination of each kind: an IPv6 block, a prefix list and an IPv4 block. Each is held
    // in a different member of the route, and the request has to use the same one.
    for (const char* destination : {"64:ff9b::/96", "pl-0123456789abcdef0", "10.9.0.0/16"}) {
        ec2.addRoute(table, destination, ngw_a);
    }
    const Json listed = Json::array({ec2.routeTable(table)});
    ec2.removeRoute(table, "10.9.0.0/16");  // listed, but gone by the time of the move
    gw::update_routes_to_new_ngw(listed, ngw_a, "nat-new", path("rt"), ec2, out);
    for (const char* destination : {"64:ff9b::/96", "pl-0123456789abcdef0", "10.9.0.0/16"}) {
        EXPECT_EQ(ec2.routeTarget(table, destination), "nat-new") << destination;
    }
    // The third route is tried with ReplaceRoute like the others; CreateRoute follows only after
    // EC2 answers that there is no such route.
    EXPECT_EQ(operations(),
              (std::vector<std::string>{"DescribeRouteTables", "ReplaceRoute",
                                        "DescribeRouteTables", "ReplaceRoute",
                                        "DescribeRouteTables", "ReplaceRoute", "CreateRoute"}));
    // Index 3 is the second ReplaceRoute, as every move is preceded by one DescribeRouteTables.
    EXPECT_EQ(ec2.calls()[3].params, (Json{{"DestinationPrefixListId", "pl-0123456789abcdef0"},
                                           {"NatGatewayId", "nat-new"},
                                           {"RouteTableId", table}}));

    // A refusal that does not mean "no such route". Creating the route in answer to it would be
    // wrong, so the error has to reach the caller.
    ec2.on("ReplaceRoute", [](const Json&) -> Json {
        throw gatewarden::aws::ClientError("RequestLimitExceeded", "Request limit exceeded.",
                                           "ReplaceRoute", 503);
    });
    EXPECT_THROW(gw::update_routes_to_new_ngw(Json::array({ec2.routeTable(table)}), "nat-new",
                                              ngw_b, path("rt"), ec2, out),
                 gatewarden::aws::ClientError);
    // The route still points to where the first move put it, so a failed move leaves the traffic
    // on a gateway that exists.
    EXPECT_EQ(ec2.routeTarget(table, "64:ff9b::/96"), "nat-new");
    EXPECT_TRUE(ec2.calls("DeleteRoute").empty());
}

TEST_F(Ec2Steps, OnlyRoutesToTheThreePrivateBlocksAreDeleted) {
    const std::string first = ec2.addRouteTable("vpc-1");
    ec2.addRoute(first, "10.0.0.0/8", "tgw-1", "TransitGatewayId");
    ec2.addRoute(first, "10.1.0.0/16", "tgw-1", "TransitGatewayId");
    ec2.addRoute(first, "172.16.0.0/12", "vgw-1", "GatewayId");
    ec2.addRoute(first, "192.168.0.0/16", ngw_a);
    ec2.addRoute(first, "192.168.0.0/24", ngw_a);
    // Pushed straight into the table: these two routes have no `DestinationCidrBlock` at all, so
    // the step must cope with its absence instead of reading it from every route.
    ec2.routeTable(first)["Routes"].push_back(
        {{"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", "igw-1"}});
    ec2.routeTable(first)["Routes"].push_back(
        {{"DestinationPrefixListId", "pl-1"}, {"GatewayId", "vpce-1"}});
    const std::string second = ec2.addRouteTable("vpc-1");
    // Same start as the private block but a longer prefix, /16 against /12, so a comparison of the
    // address part alone would wrongly delete it.
    ec2.addRoute(second, "172.16.0.0/16", "pcx-1", "VpcPeeringConnectionId");
    // A block a VGW propagates is the propagation's: EC2 refuses to delete it.
    ec2.routeTable(second)["Routes"].push_back({{"DestinationCidrBlock", "192.168.0.0/16"},
                                                {"GatewayId", "vgw-1"},
                                                {"Origin", "EnableVgwRoutePropagation"},
                                                {"State", "active"}});
    const Json before = ec2.routeTable(first);

    gw::delete_rfc1918_routes(Json::array({before, ec2.routeTable(second)}), path("backups"),
                              "vpc-1", ec2, out);

    std::vector<std::string> deleted;
    for (const auto& call : ec2.calls("DeleteRoute")) {
        EXPECT_EQ(call.params.at("RouteTableId"), first);
        deleted.push_back(call.params.at("DestinationCidrBlock").get<std::string>());
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
    std::vector<Json> kept;
    for (const auto& route : ec2.routeTable(first).at("Routes")) {
        for (const char* key :
             {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
            if (route.contains(key)) {
                kept.push_back(route.at(key));
            }
        }
    }
    EXPECT_EQ(kept,
              (std::vector<Json>{"10.0.0.0/16", "10.1.0.0/16", "192.168.0.0/24", "::/0", "pl-1"}));
    // The starting route, the peering route and the propagated one: nothing was taken from the
    // second table.
    EXPECT_EQ(ec2.routeTable(second).at("Routes").size(), 3U);
    EXPECT_EQ(Json::parse(file("backups/vpc-1/rt/" + first + ".txt")), before);
    // A table is backed up when a route is about to be deleted from it, so one that keeps all its
    // routes leaves no file.
    EXPECT_FALSE(std::filesystem::exists(path("backups/vpc-1/rt/" + second + ".txt")));
    // Index 2, after the lines for creating the folder and for saving the table: the backup comes
    // before the first deletion.
    EXPECT_EQ(printed()[2], console("Deleting route to 10.0.0.0/8 in " + first));
}

// One call for each pair of table and gateway, in the order of the lists. A table with no
// propagating gateway comes first here, to show that it is passed over without a call or a line.
TEST_F(Ec2Steps, PropagationIsTurnedOffForEveryVgwInListOrder) {
    const std::string first = ec2.addRouteTable("vpc-1");
    ec2.routeTable(first)["PropagatingVgws"] =
        Json::array({{{"GatewayId", "vgw-1"}}, {{"GatewayId", "vgw-2"}}});
    const std::string quiet = ec2.addRouteTable("vpc-1");
    gw::disable_vgw_propagation(Json::array({ec2.routeTable(quiet), ec2.routeTable(first)}), ec2,
                                out);
    const auto calls = ec2.calls("DisableVgwRoutePropagation");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].params, (Json{{"GatewayId", "vgw-1"}, {"RouteTableId", first}}));
    EXPECT_EQ(calls[1].params, (Json{{"GatewayId", "vgw-2"}, {"RouteTableId", first}}));
    EXPECT_EQ(printed(), (std::vector<std::string>{
                             console("Disabling route propagation for vgw-1 in " + first),
                             console("Disabling route propagation for vgw-2 in " + first)}));
}

// Checks the exact text of the backup, then runs the step again after the gateway has changed to
// show that the first state is the one kept.
TEST_F(Ec2Steps, NatGatewayBackupIsWrittenOnceWithItsTimesAsText) {
    const std::string folder = path("backups/vpc-1/ngw/");
    ec2.natGateway(ngw_a)["Tags"] = Json::array({{{"Key", "Name"}, {"Value", "sortie-nord-é"}}});
    // The microseconds must come through unchanged, with their leading zeros, while `CreateTime`
    // has none and is written without a fraction.
    ec2.natGateway(ngw_a)["DeleteTime"] = "2024-03-06 01:02:03.000450+00:00";
    gw::backup_ngw(ngw_a, folder, ec2, out);
    EXPECT_EQ(printed(), (std::vector<std::string>{
                             console("Backing up NAT gateway information for " + ngw_a),
                             console("Backup directory " + folder + " doesn't exist, creating."),
                             console("Saving NAT gateway backup to " + folder + ngw_a + ".txt")}));
    const std::string text = file("backups/vpc-1/ngw/" + ngw_a + ".txt");
    EXPECT_EQ(Json::parse(text), ec2.natGateway(ngw_a));
    // The text begins with `CreateTime`, so members keep the order of EC2's reply. A parsed
    // comparison alone might not show a change of form.
    EXPECT_TRUE(text.starts_with(R"({"CreateTime": "2024-03-05 14:07:09+00:00", )")) << text;
    EXPECT_NE(text.find(R"("DeleteTime": "2024-03-06 01:02:03.000450+00:00")"), std::string::npos);
    EXPECT_NE(text.find(R"("Value": "sortie-nord-\u00e9")"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with("\n"));

    // Again: EC2 is still asked, the file stays.
    ec2.clearJournal();
    out.str("");
    // Changed between the two runs, so that a rewritten file would show "deleting" and could be
    // told from the kept one.
    ec2.natGateway(ngw_a)["State"] = "deleting";
    gw::backup_ngw(ngw_a, folder, ec2, out);
    EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeNatGateways"}));
    EXPECT_EQ(printed().back(),
              console("File " + folder + ngw_a + ".txt already exists. Skipping backup."));
    EXPECT_EQ(Json::parse(file("backups/vpc-1/ngw/" + ngw_a + ".txt")).at("State"), "available");

    // A gateway EC2 no longer knows is an error even though its file exists.
    std::filesystem::copy_file(path("backups/vpc-1/ngw/" + ngw_a + ".txt"),
                               path("backups/vpc-1/ngw/nat-gone.txt"));
    // EC2 is asked before the file is looked for, so an existing backup does not hide that the
    // gateway is gone. A caller that resumes after a deletion must not call this step for such a
    // gateway.
    EXPECT_THROW(gw::backup_ngw("nat-gone", folder, ec2, out), gatewarden::aws::ClientError);
}

TEST_F(Ec2Steps, RouteTableBackupSettlesItsFolderBeforeAskingEc2) {
    // backup_rt makes its folder first; backup_ngw asks EC2 first.
    EXPECT_THROW(gw::backup_rt("rtb-none", ec2, path("rt"), out), gatewarden::aws::ClientError);
    // The folder stays although the step failed, since it was made before EC2 refused the unknown
    // table.
    EXPECT_TRUE(std::filesystem::is_directory(path("rt")));
    EXPECT_THROW(gw::backup_ngw("nat-none", path("ngw/"), ec2, out), gatewarden::aws::ClientError);
    EXPECT_FALSE(std::filesystem::exists(path("ngw")));
    EXPECT_EQ(printed(), (std::vector<std::string>{console("Backup directory " + path("rt") +
                                                           " doesn't exist, creating.")}));
    // An entry of the file's name, even a folder, is left alone.
    const std::string table = ec2.addRouteTable("vpc-1");
    // A folder with the backup's name: the check is whether anything of that name exists, not
    // whether it is a file.
    std::filesystem::create_directories(path("rt/" + table + ".txt"));
    out.str("");
    gw::backup_rt(table, ec2, path("rt"), out);
    EXPECT_EQ(printed(), (std::vector<std::string>{console("File " + path("rt/" + table + ".txt") +
                                                           " already exists. Skipping backup.")}));
}

// The zone is found in two steps: the backup files give the subnet of the gateway whose first
// address matches, and EC2 then gives the zone of that subnet. This works from the files, so the
// gateway itself may be deleted by then.
TEST_F(Ec2Steps, ZoneOfAnElasticIpComesFromTheFirstAddressOfABackedUpGateway) {
    const std::string folder = path("backups/vpc-1/ngw");
    gw::backup_ngw(ngw_a, folder + "/", ec2, out);
    gw::backup_ngw(ngw_b, folder + "/", ec2, out);
    // A second address of a gateway is not looked at.
    Json two_addresses = ec2.natGateway(ngw_a);
    // This copy keeps ngw_a's subnet and its first address, 198.51.100.1. Whichever of the two
    // files is read first, the lookup of that address therefore ends in us-east-1a.
    two_addresses["NatGatewayId"] = "nat-two";
    two_addresses["NatGatewayAddresses"].push_back({{"PublicIp", "198.51.100.77"}});
    gatewarden::files::write_atomic(folder + "/nat-two.txt", two_addresses.dump());
    // A temporary file left by a write cut off hard is passed over.
    gatewarden::files::write_atomic(folder + "/.nat-x.txt.tmp-abc123", "{");
    // Checks the test's own assumption. If such a name no longer counted as temporary, the
    // half-written content above would be read as a backup and the failure would be hard to trace.
    ASSERT_TRUE(gatewarden::files::is_temporary_name(".nat-x.txt.tmp-abc123"))
        << "the temporary name form changed";

    EXPECT_EQ(gw::get_az_from_ngw("198.51.100.1", folder, ec2), "us-east-1a");
    EXPECT_EQ(gw::get_az_from_ngw("198.51.100.2", folder, ec2), "us-east-1b");
    EXPECT_EQ(gw::get_az_from_ngw("198.51.100.77", folder, ec2), std::nullopt);
    EXPECT_EQ(ec2.calls("DescribeSubnets").back().params, (Json{{"SubnetIds", {subnet_b}}}));

    std::filesystem::create_directories(path("empty"));
    // An empty folder means "not found", whereas a folder that does not exist is an error. The
    // caller can thus tell an unknown address from backups that were not made.
    EXPECT_EQ(gw::get_az_from_ngw("198.51.100.1", path("empty"), ec2), std::nullopt);
    EXPECT_THROW(gw::get_az_from_ngw("198.51.100.1", path("missing"), ec2), std::exception);
    std::filesystem::create_directories(folder + "/a-folder");
    // The address is in no backup, so the search cannot end early at a match and has to reach the
    // folder entry, which cannot be read as a backup.
    EXPECT_THROW(gw::get_az_from_ngw("198.51.100.9", folder, ec2), std::exception);
}

}  // namespace
