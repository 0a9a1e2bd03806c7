// What the spoke commands send to the controller, the lookups, resize, SNAT
// and the classic spoke gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/errors.hpp"
#include "commands/memento.hpp"
#include "lib/spoke.hpp"
#include "test_spoke_support.hpp"

namespace gatewarden::lib::spoke {
namespace {

using core::Globals;
using testing::FakeController;
using testing::Fields;
using testing::ngw_record;
using testing::ok;
using testing::refused;
using testing::SpokeTest;

// Builds one gateway record of a list_vpcs_summary reply; an HA gateway is the same kind of record
// nested in its primary. Leaving out ha omits hagw_details_list altogether, while an empty array
// keeps the key with no entries, and the tests use both forms. No vpc_id is set, so a test that
// depends on the VPC must add it.
Json summary(const std::string& name, const std::string& cidr, Json ha = nullptr) {
    Json record{{"gw_name", name},
                {"public_subnet", cidr},
                {"private_ip", "10.0.0.10"},
                {"public_ip", "203.0.113.1"},
                {"gw_subnet_id", "subnet-" + name}};
    if (!ha.is_null())
        record["hagw_details_list"] = ha;
    return record;
}

// Every action answered with success, so that each operation runs its whole
// road.
void answerEverything(FakeController& controller) {
    // These are standing replies: they answer each such request until a test queues a different
    // one with once(). Tests that loop over cases set them a single time and call clear() between
    // cases.
    for (const char* action :
         {"create_multicloud_primary_gateway", "change_gw_sizing", "enable_snat", "disable_snat",
          "delete_multicloud_gateway", "create_spoke_gw", "enable_spoke_ha", "disable_spoke_ha",
          "delete_container"}) {
        controller.on(action, ok());
    }
    // The reply names the new HA gateway, and that name, spk1-hagw, is the one the listing after
    // an HA creation asks for, even when the caller gave no name.
    controller.on("create_multicloud_ha_gateway",
                  Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "spk1-hagw"}});
    // The same listing is returned whichever gateway is asked for. Its two subnets match those the
    // creations use, so the primary and the HA gateway can each be found by subnet.
    controller.on("list_vpcs_summary",
                  ok(Json::array({summary("spk1", "10.0.1.0/24",
                                          Json::array({summary("spk1-hagw", "10.0.2.0/24")}))})));
    // Echoes the requested name, so one handler serves lookups of different gateways. The fixed
    // size t3.small differs from the c5.xlarge of the resize case, which makes that case go on to
    // send a change.
    controller.on("get_gateway_info", [](const testing::Received& request) {
        return ok(Json{{"gw_name", request.field("gateway_name")},
                       {"gw_subnet_cidr", "10.0.9.0/24"},
                       {"vpc_size", "t3.small"}});
    });
    // The primary comes first here, yet the removal is expected to delete spk1-hagw before spk1,
    // so the order of deletion can't simply be the order of this listing.
    controller.on("list_primary_and_ha_spoke_gateways",
                  ok(Json::array({Json{{"name", "spk1"}}, Json{{"name", "spk1-hagw"}}})));
}

// One expected request. Query and form are kept apart so that a field sent in the wrong place
// fails even when its name and value are right.
struct Sent {
    std::string method;
    std::string path;
    Fields query;
    Fields form;
};

// The call is stored and run later, inside the loop, after the journal has been cleared for its
// case.
struct FieldCase {
    std::string name;
    std::function<void()> call;
    std::vector<Sent> sent;
};

// gateway_name has to stay last: the HA variant of this list is made by overwriting the value of
// the last field.
const Fields kListSpk1{{"action", "list_vpcs_summary"},
                       {"CID", "cid-0001"},
                       {"account_name", ""},
                       {"acx_gw_only", "no"},
                       {"gateway_name", "spk1"}};

// Pins the exact traffic of each operation: the number of requests, their order, method and path,
// and the fields in their order. Adding a lookup to a command or moving a field breaks a case
// here.
TEST_F(SpokeTest, EveryActionSendsItsFieldsInOrderOnItsPath) {
    answerEverything(*controller);
    const std::string v1 = "/v1/api", v2 = "/v2/api";
    // The nine fields a primary creation sends in any case; eip and tag are added behind them when
    // given.
    const Fields primary9{{"CID", kCid},
                          {"action", "create_multicloud_primary_gateway"},
                          {"cloud_type", "1"},
                          {"account_name", "acct"},
                          {"vpc_id", "vpc-1"},
                          {"vpc_region", "us-east-1"},
                          {"gw_name", "spk1"},
                          {"gw_size", "t3.small"},
                          {"gw_subnet", "10.0.1.0/24"}};
    // Takes the base list by value, so primary9 and ha7 stay unchanged for the cases that follow.
    const auto with = [](Fields fields, const Fields& more) {
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    // autogen_hagw_name stays "yes" even in the case that also sends an explicit ha_gw_name.
    const Fields ha7{{"CID", kCid},
                     {"action", "create_multicloud_ha_gateway"},
                     {"cloud_type", "1"},
                     {"primary_gw_name", "spk1"},
                     {"gw_size", "t3.small"},
                     {"gw_subnet", "10.0.2.0/24"},
                     {"autogen_hagw_name", "yes"}};
    Fields list_ha = kListSpk1;
    list_ha.back().second = "spk1-hagw";
    // The first record gives the subnet of the gateway, the second that of its HA gateway. With no
    // size passed, the classic deployment takes c5.large from the first record.
    const ngw::NgwInfos two{ngw_record("nat-1", "10.0.1.0/24", "c5.large"),
                            ngw_record("nat-2", "10.0.2.0/24")};
    // The last argument selects the kind of creation: true sends the primary request, false the HA
    // one. The closures below hold these two objects by reference, so they must live until the
    // loop has finished.
    HsSpokeCmd primary_cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", true);
    HsSpokeCmd ha_cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", false);

    // Each creation first looks for the spoke's gateway in the subnet (a step
    // that stopped after the controller made it); here it finds none.
    const auto fresh = [&](const std::function<void()>& create) {
        // create is copied into the closure because the parameter refers to a temporary that is
        // gone once the table is built. The empty listing is queued when the case runs, so it
        // answers the look-up before the creation; the listing after it gets the standing reply,
        // which contains the gateway.
        return [this, create] {
            controller->once("list_vpcs_summary", ok(Json::array()));
            create();
        };
    };
    const Sent look_up{"GET", v2, kListSpk1, {}};
    // An absent option and an empty one differ: std::nullopt leaves eip or tag out of the request,
    // while "" sends the field with empty text. A name passed to a primary creation, "x" here, is
    // dropped.
    const std::vector<FieldCase> cases{
        {"primary, no eip or tag",
         fresh([&] { primary_cmd.create("10.0.1.0/24", std::nullopt, "t3.small"); }),
         {look_up, {"POST", v2, {}, primary9}, {"GET", v2, kListSpk1, {}}}},
        {"primary with eip and tag; an HA name is not sent",
         fresh(
             [&] { primary_cmd.create("10.0.1.0/24", "198.51.100.7", "t3.small", "x", "k1:v1"); }),
         {look_up,
          {"POST", v2, {}, with(primary9, {{"eip", "198.51.100.7"}, {"tag", "k1:v1"}})},
          {"GET", v2, kListSpk1, {}}}},
        {"primary with empty eip and tag: sent as empty text",
         fresh([&] { primary_cmd.create("10.0.1.0/24", "", "t3.small", std::nullopt, ""); }),
         {look_up,
          {"POST", v2, {}, with(primary9, {{"eip", ""}, {"tag", ""}})},
          {"GET", v2, kListSpk1, {}}}},
        {"HA, seven fixed fields",
         fresh([&] { ha_cmd.create("10.0.2.0/24", std::nullopt, "t3.small"); }),
         {look_up, {"POST", v2, {}, ha7}, {"GET", v2, list_ha, {}}}},
        {"HA with eip, tag and name; the name still autogenerated",
         fresh(
             [&] { ha_cmd.create("10.0.2.0/24", "198.51.100.8", "t3.small", "spk1-hagw", "k:v"); }),
         {look_up,
          {"POST",
           v2,
           {},
           with(ha7, {{"eip", "198.51.100.8"}, {"tag", "k:v"}, {"ha_gw_name", "spk1-hagw"}})},
          {"GET", v2, list_ha, {}}}},
        {"gateway listing without a name",
         [] { list_gateway_info(kV2, kCid); },
         {{"GET",
           v2,
           {{"action", "list_vpcs_summary"},
            {"CID", kCid},
            {"account_name", ""},
            {"acx_gw_only", "no"}},
           {}}}},
        {"subnet lookup: a GET whose fields are a form body",
         [] { getSubnetWithSpokeGw(kCid, kV2, {"spk1"}); },
         {{"GET",
           v2,
           {},
           {{"CID", kCid}, {"action", "get_gateway_info"}, {"gateway_name", "spk1"}}}}},
        {"resize: size query in the query string, then the change",
         [] { ResizeSpokeGatewayCmd("spk1", "t3.small", "c5.xlarge").execute(); },
         {{"GET",
           v2,
           {{"CID", kCid}, {"action", "get_gateway_info"}, {"gateway_name", "spk1"}},
           {}},
          {"POST",
           v2,
           {},
           {{"CID", kCid},
            {"action", "change_gw_sizing"},
            {"gw_name", "spk1"},
            {"gw_size", "c5.xlarge"}}}}},
        {"SNAT on",
         [] { SnatCmd("spk1").enable(); },
         {{"POST", v2, {}, {{"CID", kCid}, {"action", "enable_snat"}, {"gateway_name", "spk1"}}}}},
        {"SNAT off",
         [] { SnatCmd("spk1").disable(); },
         {{"POST", v2, {}, {{"CID", kCid}, {"action", "disable_snat"}, {"gateway_name", "spk1"}}}}},
        {"one HS gateway deleted",
         [] { HsSpokeCmd().delete_("spk1-hagw"); },
         {{"POST",
           v2,
           {},
           {{"CID", kCid}, {"action", "delete_multicloud_gateway"}, {"gw_name", "spk1-hagw"}}}}},
        {"whole HS spoke deleted: listing, the primary's record, HA, primary",
         [] { DeployHsSpokeGwCmd(std::nullopt, "spk1").undo(); },
         {{"POST", v2, {}, {{"CID", kCid}, {"action", "list_primary_and_ha_spoke_gateways"}}},
          look_up,
          {"POST",
           v2,
           {},
           {{"CID", kCid}, {"action", "delete_multicloud_gateway"}, {"gw_name", "spk1-hagw"}}},
          {"POST",
           v2,
           {},
           {{"CID", kCid}, {"action", "delete_multicloud_gateway"}, {"gw_name", "spk1"}}}}},
        // The listing is served on v2 only, on the classic road too.
        {"classic deployment through v1: the gateway, then HA",
         [&] {
             // The standing listing already contains spk1, but its record names no VPC, so the
             // deployment does not take it for its own and still sends both requests.
             DeployClassicSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", two)
                 .execute();
         },
         {{"GET", v2, kListSpk1, {}},
          {"POST",
           v1,
           {},
           {{"CID", kCid},
            {"action", "create_spoke_gw"},
            {"account_name", "acct"},
            {"gw_name", "spk1"},
            {"gw_size", "c5.large"},
            {"public_subnet", "10.0.1.0/24"},
            {"vpc_id", "vpc-1"},
            {"region", "us-east-1"},
            {"cloud_type", "1"},
            {"reuse_eip", "off"}}},
          {"POST",
           v1,
           {},
           {{"CID", kCid},
            {"action", "enable_spoke_ha"},
            {"account_name", "acct"},
            {"gw_name", "spk1"},
            {"public_subnet", "10.0.2.0/24"}}}}},
        {"classic removal through v1: HA off, then the gateway",
         [] { DeployClassicSpokeGwCmd(std::nullopt, "spk1").undo(); },
         {{"POST", v1, {}, {{"CID", kCid}, {"action", "disable_spoke_ha"}, {"gw_name", "spk1"}}},
          {"POST",
           v1,
           {},
           {{"CID", kCid},
            {"action", "delete_container"},
            {"cloud_type", "1"},
            {"gw_name", "spk1"}}}}},
    };

    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Empties the journal so that request 0 is the first one of this case. The standing
        // replies stay in force.
        controller->clear();
        each.call();
        const auto& journal = controller->journal();
        // This has to be an assertion that stops the test: the loop runs over the journal and uses
        // the same index into each.sent, which would be read past its end if more requests had
        // been made than expected.
        ASSERT_EQ(journal.size(), each.sent.size());
        for (std::size_t i = 0; i < journal.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(journal[i].method, each.sent[i].method);
            EXPECT_EQ(journal[i].path, each.sent[i].path);
            EXPECT_EQ(journal[i].query, each.sent[i].query);
            EXPECT_EQ(journal[i].form, each.sent[i].form);
        }
    }
}

// A command or memento must not keep the session id or the address it started with, since a revert
// may run after a new login.
TEST_F(SpokeTest, CommandsReadTheSessionAndAddressWhenTheyRun) {
    answerEverything(*controller);
    SnatCmd cmd("spk1");
    auto memento = cmd.enable();
    // Changed between enable and restore: a memento that had stored the old session would send the
    // old id in disable_snat.
    Globals::CID = "cid-refreshed";
    Globals::controller_ip = "10.1.2.3";
    memento->restore();
    const auto sent = controller->of("disable_snat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("CID"), "cid-refreshed");
    // One enable_snat and one disable_snat. Both reached the fake, and a request that is accepted
    // needs no follow-up lookup.
    EXPECT_EQ(controller->journal().size(), 2u);
}

// --- lookups ---------------------------------------------------------------------------

TEST(GetSpokeInfo, PicksTheGatewayInTheSubnet) {
    const Json ha_a = summary("spk1-hagw", "10.0.2.0/24");
    const Json ha_b = summary("spk1-hagw-1", "10.0.2.0/24");
    // No match is reported as an object whose only key is gw_name with a null value. It is neither
    // an exception nor a bare null, so callers have to test the name.
    const Json not_found{{"gw_name", nullptr}};
    struct Case {
        const char* name;
        Json info;
        std::string cidr;
        Json expected_name;
    };
    const std::vector<Case> cases{
        {"primary wins over an HA in its subnet",
         summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.1.0/24")})),
         "10.0.1.0/24", "spk1"},
        {"first HA wins", summary("spk1", "10.0.1.0/24", Json::array({ha_a, ha_b})), "10.0.2.0/24",
         "spk1-hagw"},
        {"no HA list", summary("spk1", "10.0.1.0/24"), "10.0.2.0/24", nullptr},
        {"empty HA list", summary("spk1", "10.0.1.0/24", Json::array()), "10.0.2.0/24", nullptr},
        {"no normalisation of the CIDR", summary("spk1", "10.0.1.0/24"), "10.0.1.0/24 ", nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const Json got = getSpokeInfo(each.info, each.cidr);
        if (each.expected_name.is_null()) {
            // The whole object is compared, so a result that is not found may carry no other keys.
            EXPECT_EQ(got, not_found);
        } else {
            EXPECT_EQ(at(got, "gw_name"), each.expected_name);
        }
    }

    // Addresses of its own for this record, so that a mix-up of the private and the public one
    // would show.
    Json primary = summary("spk1", "10.0.1.0/24");
    primary["private_ip"] = "10.0.1.10";
    primary["public_ip"] = "203.0.113.9";
    const Json full = getSpokeInfo(primary, "10.0.1.0/24");
    // Comparing the dumped text pins the order of the keys as well as their values. It also shows
    // the renaming, such as public_subnet to gw_subnet_cidr.
    EXPECT_EQ(full.dump(),
              R"({"gw_private_ip":"10.0.1.10","gw_name":"spk1","gw_public_ip":"203.0.113.9",)"
              R"("gw_subnet_id":"subnet-spk1","gw_subnet_cidr":"10.0.1.0/24"})");
    // A record without its subnet is malformed and throws; it is not treated as a gateway that
    // wasn't found.
    EXPECT_THROW(getSpokeInfo(Json{{"gw_name", "x"}}, "10.0.1.0/24"), KeyError);
}

TEST_F(SpokeTest, SubnetLookupLeavesOutRefusedNames) {
    // With no names there is nothing to ask, so the result is an empty array and no request goes
    // out.
    EXPECT_EQ(getSubnetWithSpokeGw(kCid, kV2, {}), Json::array());
    EXPECT_TRUE(controller->journal().empty());

    // Only b is refused, and it stands in the middle, so the test shows both that the lookup goes
    // on after a refusal and that the order of the rest is kept.
    controller->on("get_gateway_info", [](const testing::Received& request) {
        const std::string name = request.field("gateway_name");
        if (name == "b")
            return refused("Gateway b does not exist.");
        return ok(Json{{"gw_name", name}, {"gw_subnet_cidr", "10.0.0.0/24"}});
    });
    const Json got = getSubnetWithSpokeGw(kCid, kV2, {"a", "b", "c"});
    EXPECT_EQ(got, Json::parse(R"([{"gw_name":"a","cidr":"10.0.0.0/24"},)"
                               R"({"gw_name":"c","cidr":"10.0.0.0/24"}])"));
    // The refused reply is logged whole, in the style of a Python dictionary with False and single
    // quotes.
    EXPECT_EQ(spoke_log.messages(logging::ERROR),
              std::vector<std::string>{"{'return': False, 'reason': 'Gateway b does not exist.'}"});
    EXPECT_EQ(errors(), 1u);
    // One request for each name: a refusal neither ends the lookup nor causes a second try.
    EXPECT_EQ(controller->journal().size(), 3u);
}

// --- resize ------------------------------------------------------------------------------

TEST_F(SpokeTest, ResizeChangesOnlyWhatDiffers) {
    // query_reply answers the size query, and change_reply the change that may follow. The
    // expected error count also decides whether a memento is expected.
    struct Case {
        const char* name;
        Json query_reply;
        Json change_reply;  // null: no change expected
        std::vector<std::string> lines;
        std::size_t errors;
    };
    const auto sized = [](const char* size) { return ok(Json{{"vpc_size", size}}); };
    // Sizes are compared as exact text, so C5.XLARGE counts as different from c5.xlarge and the
    // change is sent. A refused query ends the step before any change, because the current size is
    // unknown.
    const std::vector<Case> cases{
        {"already that size",
         sized("c5.xlarge"),
         nullptr,
         {"- Set spoke gateway spk1 to c5.xlarge",
          "  no need to resize,  spk1 instance size is already set to c5.xlarge"},
         0},
        {"differs only by case",
         sized("C5.XLARGE"),
         ok("resized"),
         {"- Set spoke gateway spk1 to c5.xlarge", "  Returned: True  Result: resized"},
         0},
        {"refused query", refused(), nullptr, {"- Set spoke gateway spk1 to c5.xlarge"}, 1},
        {"refused change",
         sized("t3.small"),
         refused(),
         {"- Set spoke gateway spk1 to c5.xlarge", "  Returned: False  Result: None"},
         1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        controller->once("get_gateway_info", each.query_reply);
        if (!each.change_reply.is_null()) {
            // The resize logs the results field of a refused change too. Where the prepared reply
            // has none, a null is filled in, and that null is what appears as "Result: None".
            Json reply = each.change_reply;
            if (!has_key(reply, "results"))
                reply["results"] = nullptr;
            controller->once("change_gw_sizing", reply);
        }
        // A refused query or change is no resize: no memento, so that the
        // step is not recorded and the next run asks again.
        const auto memento = ResizeSpokeGatewayCmd("spk1", "t3.small", "c5.xlarge").execute();
        // A gateway that already has the wanted size still yields a memento, so the step counts as
        // done and a later revert sets the size back to t3.small.
        EXPECT_EQ(memento != nullptr, each.errors == 0);
        EXPECT_EQ(infos(), each.lines);
        EXPECT_EQ(errors(), each.errors);
        EXPECT_EQ(controller->of("change_gw_sizing").size(), each.change_reply.is_null() ? 0u : 1u);
    }
}

TEST_F(SpokeTest, ResizeMementoResizesBackAndSurvivesTheRegistry) {
    // The gateway reports c5.xlarge throughout. The first resize therefore has nothing to change,
    // while the way back to t3.small has.
    controller->on("get_gateway_info", ok(Json{{"vpc_size", "c5.xlarge"}}));
    controller->on("change_gw_sizing", ok("resized"));
    const auto memento = ResizeSpokeGatewayCmd("spk1", "t3.small", "c5.xlarge").execute();
    // Both sizes are stored because the revert can't learn the earlier one from the controller.
    const Json stored = memento->toDict();
    EXPECT_EQ(stored.dump(),
              R"({"spoke_gw_name":"spk1","from_gw_size":"t3.small","to_gw_size":"c5.xlarge"})");
    EXPECT_TRUE(controller->of("change_gw_sizing").empty());  // already c5.xlarge

    controller->clear();
    clearLogs();
    // Rebuilt from the stored data and the class name alone, so the revert depends on nothing that
    // is held only by the first memento.
    const auto rebuilt = commands::Memento::rebuild("ResizeSpokeGatewayMemento", stored);
    EXPECT_TRUE(rebuilt->restore().is_null());
    const auto change = controller->of("change_gw_sizing");
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0].field("gw_size"), "t3.small");
    // The revert runs an ordinary ResizeSpokeGatewayCmd with the two sizes exchanged, hence the
    // banner of the command and t3.small as its target.
    EXPECT_EQ(banners(), std::vector<std::string>{"ResizeSpokeGatewayCmd"});
    EXPECT_EQ(infos().front(), "- Set spoke gateway spk1 to t3.small");
    EXPECT_TRUE(rebuilt->undone());

    // A resize back the controller refused is not undone: the record stays
    // for the next revert.
    controller->once("change_gw_sizing", refused("busy"));
    rebuilt->restore();
    // undone() tells how the latest restore ended. It was true after the first one and turns false
    // again here.
    EXPECT_FALSE(rebuilt->undone());
    EXPECT_EQ(errors(), 1u);

    // A revert run again after the gateway was deleted: nothing to resize.
    clearLogs();
    // The refused size query is followed by a listing, and it is the empty listing that shows the
    // gateway is gone. The restore then counts as undone and logs no error.
    controller->once("get_gateway_info", refused("Gateway spk1 does not exist."));
    controller->once("list_vpcs_summary", ok(Json::array()));
    rebuilt->restore();
    EXPECT_TRUE(rebuilt->undone());
    EXPECT_EQ(errors(), 0u);
    EXPECT_EQ(infos().back(), "  spoke gateway spk1 is deleted already");
}

// --- SNAT -----------------------------------------------------------------------------------

TEST_F(SpokeTest, SnatRepliesAreLoggedAndNeverStopTheStep) {
    // A refused enable is an error and no memento (the step is not done, the
    // next run asks again), unless the controller shows SNAT on already (a
    // run stopped after the controller turned it on asks again).
    struct Enable {
        // info answers the get_gateway_info request that follows the refused enable.
        const char* name;
        Json info;
        std::size_t errors;
        std::vector<std::string> infos;
    };
    // The enable is refused in the same way in all three cases, so the state read afterwards alone
    // decides the outcome. Only enable_nat "yes" turns the refusal into success, and then the
    // refused reply is not logged at all.
    const std::vector<Enable> enables = {
        {"the gateway unknown",
         refused("Gateway spk1 does not exist."),
         1,
         {"- Enable Single IP SNAT on spoke gateway spk1",
          "  Returned: False  Result: no such gateway"}},
        {"SNAT still off",
         ok(Json{{"gw_name", "spk1"}, {"enable_nat", "no"}}),
         1,
         {"- Enable Single IP SNAT on spoke gateway spk1",
          "  Returned: False  Result: no such gateway"}},
        {"SNAT on already",
         ok(Json{{"gw_name", "spk1"}, {"enable_nat", "yes"}}),
         0,
         {"- Enable Single IP SNAT on spoke gateway spk1", "  SNAT is already enabled on spk1"}},
    };
    for (const auto& each : enables) {
        SCOPED_TRACE(each.name);
        clearLogs();
        controller->once("enable_snat", Json{{"return", false}, {"results", "no such gateway"}});
        controller->once("get_gateway_info", each.info);
        const auto memento = SnatCmd("spk1").enable();
        // SNAT found on already also yields a memento, so a run that was stopped and started again
        // can still be reverted.
        EXPECT_EQ(memento != nullptr, each.errors == 0);
        EXPECT_EQ(errors(), each.errors);
        EXPECT_EQ(infos(), each.infos);
    }
    controller->once("enable_snat", ok("SNAT on"));
    const auto memento = SnatCmd("spk1").enable();
    ASSERT_TRUE(memento);
    EXPECT_EQ(memento->toDict(), (Json{{"spoke_gw_name", "spk1"}}));

    clearLogs();
    controller->once("disable_snat", ok("SNAT off"));
    // The memento is rebuilt from its stored form, and its restore sends disable_snat. Here the
    // log shows the whole reply, while enable logs its return and results separately.
    commands::Memento::rebuild("SnatEnableMemento", memento->toDict())->restore();
    EXPECT_EQ(infos(), (std::vector<std::string>{"- Disable SNAT on spoke gateway spk1",
                                                 "  {'return': True, 'results': 'SNAT off'}"}));

    // A refusal stays an error unless the controller describes the gateway
    // with SNAT off already, or lists no such gateway at all: a revert
    // stopped after the controller turned SNAT off, or deleted the gateway,
    // before the record of the step went, asks again.
    const Json unknown = refused("Gateway spk1 does not exist.");
    struct Refusal {
        const char* name;
        Json info;
        Json listed;  // null: not asked for
        std::size_t errors;
        std::vector<std::string> infos;
    };
    // The gateway is described first, and enable_nat "no" settles the matter without a listing.
    // Otherwise the listing is asked, and only an accepted, empty one counts as gone. A refused
    // listing proves nothing, and neither does an unknown gateway that is still listed, so both
    // remain errors.
    const std::vector<Refusal> refusals = {
        {"SNAT still on",
         ok(Json{{"gw_name", "spk1"}, {"enable_nat", "yes"}}),
         ok(Json::array({summary("spk1", "10.0.1.0/24")})),
         1,
         {}},
        {"the gateway unknown, the listing refused", unknown, refused("busy"), 1, {}},
        {"the gateway unknown, yet listed",
         unknown,
         ok(Json::array({summary("spk1", "10.0.1.0/24")})),
         1,
         {}},
        {"the gateway gone",
         unknown,
         ok(Json::array()),
         0,
         {"  spoke gateway spk1 is deleted already"}},
        {"SNAT off already",
         ok(Json{{"gw_name", "spk1"}, {"enable_nat", "no"}}),
         nullptr,
         0,
         {"  SNAT is off on spk1 already"}},
    };
    for (const auto& each : refusals) {
        SCOPED_TRACE(each.name);
        clearLogs();
        // Drops the requests of the case before, so that the counts below belong to this one.
        controller->clear();
        controller->once("disable_snat", refused());
        controller->once("get_gateway_info", each.info);
        if (!each.listed.is_null())
            controller->once("list_vpcs_summary", each.listed);
        // SNAT not known to be off: the step is not undone, its record
        // stays for the next revert.
        SnatEnableMemento memento("spk1");
        memento.restore();
        EXPECT_EQ(memento.undone(), each.errors == 0);
        // The step line is logged in each case, before the outcome is known. The refused reply is
        // missing from it because it goes to the error log.
        std::vector<std::string> expected = {"- Disable SNAT on spoke gateway spk1"};
        expected.insert(expected.end(), each.infos.begin(), each.infos.end());
        EXPECT_EQ(infos(), expected);
        EXPECT_EQ(errors(), each.errors);
        // The state is read once, with no polling until SNAT turns off.
        const auto asked = controller->of("get_gateway_info");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.back().field("gateway_name"), "spk1");
        const auto listed = controller->of("list_vpcs_summary");
        ASSERT_EQ(listed.size(), each.listed.is_null() ? 0u : 1u);
        if (!listed.empty()) {
            EXPECT_EQ(listed[0].field("gateway_name"), "spk1");
        }
    }

    // A reply that reports success but has no results still throws, because enable reads that
    // field without a default.
    controller->once("enable_snat", Json{{"return", true}});  // no results
    EXPECT_THROW(SnatCmd("spk1").enable(), KeyError);
}

// --- classic ------------------------------------------------------------------------------

TEST_F(SpokeTest, ClassicDeploymentOneRecordAndRefusals) {
    answerEverything(*controller);
    // The size given, m5.large, wins over the c5.large of the record. With a single record there
    // is no subnet for an HA gateway, so enable_spoke_ha is not sent.
    DeployClassicSpokeGwCmd("acct", "spk1", "m5.large", "vpc-1", "us-east-1",
                            ngw::NgwInfos{ngw_record("nat-1", "10.0.1.0/24", "c5.large")})
        .execute();
    EXPECT_EQ(controller->actions(),
              (std::vector<std::string>{"list_vpcs_summary", "create_spoke_gw"}));
    // Entry 0 is the listing, so the creation is entry 1.
    EXPECT_EQ(controller->journal()[1].field("gw_size"), "m5.large");

    // A refused creation stops the deployment before HA.
    controller->clear();
    clearLogs();
    controller->once("create_spoke_gw", refused("Account acct does not exist."));
    // Two records, so HA would be enabled next if the refusal did not stop the deployment.
    const ngw::NgwInfos two{ngw_record("nat-1", "10.0.1.0/24"), ngw_record("nat-2", "10.0.2.0/24")};
    EXPECT_THROW(
        deployClassicSpoke(kCid, kV1, "acct", "spk1", std::nullopt, "vpc-1", "us-east-1", two),
        CorvaneException);
    EXPECT_EQ(controller->actions(),
              (std::vector<std::string>{"list_vpcs_summary", "create_spoke_gw"}));
    EXPECT_EQ(steps(), std::vector<std::string>{"- Deploy spoke gateway spk1 in 10.0.1.0/24"});

    // A refusal does not stop the removal. It is an error unless the
    // controller lists nothing left to remove: a revert stopped after the
    // controller carried out the request asks again.
    using Texts = std::vector<std::string>;
    // After a refused disable_spoke_ha, the removal looks in the listing for an HA gateway of
    // spk1. with_ha shows one, while without_ha keeps the gateway with an empty HA list.
    const Json with_ha = ok(Json::array(
        {summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.2.0/24")}))}));
    const Json without_ha = ok(Json::array({summary("spk1", "10.0.1.0/24", Json::array())}));
    struct Removal {
        const char* name;
        bool ha_refused, delete_refused;
        Json listed;
        std::size_t errors;
        Texts infos;
    };
    // Each refusal is judged by a listing of its own. In the last case both requests are refused,
    // but the empty listing shows neither HA nor gateway, so there are two information lines and
    // no error. When HA is still listed, the refusal is an error and the deletion is tried all the
    // same.
    const std::vector<Removal> removals{
        {"HA still listed",
         true,
         false,
         with_ha,
         1,
         {"- Disable HA on spoke gateway spk1", "- Delete existing spoke gateway spk1",
          "  {'return': True, 'results': 'done'}"}},
        {"the listing refused",
         true,
         false,
         refused("busy"),
         1,
         {"- Disable HA on spoke gateway spk1", "- Delete existing spoke gateway spk1",
          "  {'return': True, 'results': 'done'}"}},
        {"no HA left",
         true,
         false,
         without_ha,
         0,
         {"- Disable HA on spoke gateway spk1", "  spoke gateway spk1 has no HA gateway",
          "- Delete existing spoke gateway spk1", "  {'return': True, 'results': 'done'}"}},
        {"the gateway still listed",
         false,
         true,
         without_ha,
         1,
         {"- Disable HA on spoke gateway spk1", "  {'return': True, 'results': 'done'}",
          "- Delete existing spoke gateway spk1"}},
        {"the gateway gone",
         true,
         true,
         ok(Json::array()),
         0,
         {"- Disable HA on spoke gateway spk1", "  spoke gateway spk1 has no HA gateway",
          "- Delete existing spoke gateway spk1", "  spoke gateway spk1 is deleted already"}},
    };
    for (const auto& each : removals) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        if (each.ha_refused)
            controller->once("disable_spoke_ha", refused("HA is not enabled on spk1."));
        if (each.delete_refused)
            controller->once("delete_container", refused("Gateway spk1 does not exist."));
        // A standing reply, because the case with two refusals asks for the listing twice.
        controller->on("list_vpcs_summary", each.listed);
        deleteSpoke(kCid, kV1, "spk1");
        // Builds the expected order: a listing comes directly after a request that was refused and
        // is left out after one that was accepted.
        Texts expected{"disable_spoke_ha"};
        if (each.ha_refused)
            expected.push_back("list_vpcs_summary");
        expected.push_back("delete_container");
        if (each.delete_refused)
            expected.push_back("list_vpcs_summary");
        EXPECT_EQ(controller->actions(), expected);
        EXPECT_EQ(errors(), each.errors);
        EXPECT_EQ(infos(), each.infos);
        // The removal goes through v1, its checks to v2, where the listing
        // is served.
        for (const auto& entry : controller->journal()) {
            EXPECT_EQ(entry.path, entry.action == "list_vpcs_summary" ? "/v2/api" : "/v1/api")
                << entry.action;
        }
    }
}

// A deployment that is run again must send only what is still missing, and must send nothing if
// the name belongs to a gateway in another VPC.
TEST_F(SpokeTest, ClassicDeploymentKeepsWhatTheControllerAlreadyHasInThisVpc) {
    answerEverything(*controller);
    const ngw::NgwInfos two{ngw_record("nat-1", "10.0.1.0/24"), ngw_record("nat-2", "10.0.2.0/24")};
    // summary() sets no vpc_id, so it is added here; the deployment compares it with the VPC it
    // was given, vpc-1.
    const auto in_vpc = [](const std::string& vpc, Json ha) {
        Json record = summary("spk1", "10.0.1.0/24", std::move(ha));
        record["vpc_id"] = vpc;
        return ok(Json::array({record}));
    };
    Json no_vpc = summary("spk1", "10.0.1.0/24", Json::array());
    no_vpc.erase("vpc_id");
    struct Case {
        const char* name;
        Json listing;
        std::vector<std::string> changes;
        bool refused = false;
    };
    // The requests sent are those for the parts that are missing: an empty listing leads to both,
    // a gateway without HA only to enable_spoke_ha, and a full pair to none. The record in vpc-9
    // leads to an exception instead.
    const std::vector<Case> cases{
        {"nothing there yet", ok(Json::array()), {"create_spoke_gw", "enable_spoke_ha"}},
        {"the gateway made, HA not yet", in_vpc("vpc-1", Json::array()), {"enable_spoke_ha"}},
        {"both made", in_vpc("vpc-1", Json::array({summary("spk1-hagw", "10.0.2.0/24")})), {}},
        // Its name is taken: neither it nor its HA gateway is touched.
        {"a gateway of that name in another VPC is not ours",
         in_vpc("vpc-9", Json::array({summary("spk1-hagw", "10.0.2.0/24")})),
         {},
         true},
        {"a record that names no VPC is not taken",
         ok(Json::array({no_vpc})),
         {"create_spoke_gw", "enable_spoke_ha"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        // Takes the place of the standing listing for the single look-up that a deployment makes.
        controller->once("list_vpcs_summary", each.listing);
        const auto deploy = [&] {
            deployClassicSpoke(kCid, kV1, "acct", "spk1", std::nullopt, "vpc-1", "us-east-1", two);
        };
        if (each.refused) {
            // Caught by hand because the text of the message is checked too. If nothing is thrown,
            // ADD_FAILURE records that and the remaining cases still run.
            try {
                deploy();
                ADD_FAILURE() << "deployed beside another VPC's gateway";
            } catch (const CorvaneException& error) {
                EXPECT_STREQ(error.what(),
                             "  spoke gateway spk1 is in vpc-9, not in vpc-1: nothing is "
                             "deployed; choose another spoke_gw_name");
            }
        } else {
            deploy();
        }
        std::vector<std::string> changes = controller->actions();
        // front() and erase() need at least one element, so an empty list has to stop the test
        // here.
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.front(), "list_vpcs_summary");
        changes.erase(changes.begin());
        // Past the leading listing only changing requests remain. For the gateway in another VPC
        // that leaves nothing, which shows that the exception came before any change.
        EXPECT_EQ(changes, each.changes);
    }
}

// A revert names its VPC: a spoke of that name that the controller records
// in another VPC keeps its SNAT and its gateways, with an ERROR line each.
TEST_F(SpokeTest, TheRemovalsLeaveAnotherVpcsSpokeAlone) {
    answerEverything(*controller);
    // A null vpc leaves the key out of the record, which is not the same as naming another VPC.
    const auto listed_in = [](const char* vpc) {
        Json record =
            summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.2.0/24")}));
        if (vpc != nullptr) {
            record["vpc_id"] = vpc;
        }
        return ok(Json::array({record}));
    };
    struct Case {
        const char* name;
        Json listing;
        OptText vpc;
        bool removed;
    };
    // Only a record that names a different VPC holds the removal back. A record without a VPC, an
    // empty listing and a call without a VPC all let it go ahead.
    const std::vector<Case> cases{
        {"in the run's VPC", listed_in("vpc-1"), "vpc-1", true},
        {"in another VPC", listed_in("vpc-9"), "vpc-1", false},
        {"a record naming no VPC", listed_in(nullptr), "vpc-1", true},
        {"not listed", ok(Json::array()), "vpc-1", true},
        {"no VPC given: not asked", listed_in("vpc-9"), std::nullopt, true},
    };
    // The three removals take the VPC in different constructor positions, and these wrappers give
    // them one signature so that they can share the cases.
    const std::vector<std::pair<const char*, std::function<void(const OptText&)>>> removals{
        {"SNAT off", [](const OptText& vpc) { SnatCmd("spk1", vpc).disable(); }},
        {"HS spoke",
         [](const OptText& vpc) {
             DeployHsSpokeGwCmd(std::nullopt, "spk1", std::nullopt, vpc).undo();
         }},
        {"classic spoke",
         [](const OptText& vpc) {
             DeployClassicSpokeGwCmd(std::nullopt, "spk1", std::nullopt, vpc).undo();
         }},
    };
    // Only requests that change something are counted. The removals make different lookups, and
    // those are allowed even when the spoke is left alone.
    const std::set<std::string> changing{"disable_snat", "delete_multicloud_gateway",
                                         "disable_spoke_ha", "delete_container"};
    for (const auto& [removal, remove] : removals) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(removal) + ", " + each.name);
            controller->clear();
            clearLogs();
            // A standing reply, so a removal sees the same record however often it lists the
            // gateways.
            controller->on("list_vpcs_summary", each.listing);
            remove(each.vpc);
            const auto actions = controller->actions();
            const bool changed = std::any_of(actions.begin(), actions.end(),
                                             [&](const auto& a) { return changing.count(a) > 0; });
            EXPECT_EQ(changed, each.removed);
            if (!each.removed) {
                // One error line for the removal as a whole, even where it would otherwise have
                // sent two requests.
                EXPECT_EQ(spoke_log.messages(logging::ERROR).size(), 1u);
                EXPECT_TRUE(spoke_log.messages(logging::ERROR)[0].starts_with(
                    "  **Error** spoke gateway spk1 is in vpc-9, not in vpc-1: "));
            }
        }
    }
}

TEST_F(SpokeTest, ClassicDeploymentNeedsRecords) {
    // With no records there is no subnet to deploy in. The failure comes before the first log line
    // and the first request, so nothing is left half done.
    EXPECT_THROW(
        deployClassicSpoke(kCid, kV1, "acct", "spk1", "t3.small", "vpc-1", "us-east-1", {}),
        IndexError);
    EXPECT_EQ(lineCount(), 0u);
    // The command was given neither a VPC nor records. It prints its banner and then throws, still
    // before any request.
    EXPECT_THROW(DeployClassicSpokeGwCmd("acct", "spk1").execute(), TypeError);
    EXPECT_EQ(banners(), std::vector<std::string>{"DeployClassicSpokeGwCmd"});
    EXPECT_TRUE(controller->journal().empty());
}

// --- dry run ---------------------------------------------------------------------------------

TEST_F(SpokeTest, DryRunSendsOnlyLookups) {
    // The replies are in place during a dry run too, so a request sent by mistake would be
    // answered and then show up in the list of actions.
    answerEverything(*controller);
    Globals::dry_run = true;
    const ngw::NgwInfos two{ngw_record("nat-1", "10.0.1.0/24"), ngw_record("nat-2", "10.0.2.0/24")};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> actions;
        std::vector<std::string> steps;
    };
    // The steps are logged as in a real run, while the classic deployment leaves out even its
    // look-up. The resize still asks for the size, since t3.small has to be compared with "b"
    // before it can tell that a change is due.
    const std::vector<Case> cases{
        {"classic deployment",
         [&] {
             DeployClassicSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "r", two).execute();
         },
         {},
         {"- Deploy spoke gateway spk1 in 10.0.1.0/24",
          "- Enable HA on spoke gateway spk1 in 10.0.2.0/24"}},
        {"classic removal",
         [] { DeployClassicSpokeGwCmd(std::nullopt, "spk1").undo(); },
         {},
         {"- Disable HA on spoke gateway spk1", "- Delete existing spoke gateway spk1"}},
        {"SNAT on",
         [] {
             // A dry run also returns a memento with the same content as a real one, so the code
             // that handles the result needs no separate path.
             EXPECT_EQ(SnatCmd("spk1").enable()->toDict(), (Json{{"spoke_gw_name", "spk1"}}));
         },
         {},
         {"- Enable Single IP SNAT on spoke gateway spk1"}},
        {"SNAT off",
         [] { SnatEnableMemento("spk1").restore(); },
         {},
         {"- Disable SNAT on spoke gateway spk1"}},
        {"resize: the size query only",
         [] { ASSERT_TRUE(ResizeSpokeGatewayCmd("spk1", "a", "b").execute()); },
         {"get_gateway_info"},
         {"- Set spoke gateway spk1 to b"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        each.call();
        EXPECT_EQ(controller->actions(), each.actions);
        EXPECT_EQ(steps(), each.steps);
    }
}

// Stored mementos are found again by these names. Renaming a class without keeping its old name
// registered would leave records already written without a way to be rebuilt.
TEST(SpokeMementos, AreRegisteredByClassName) {
    for (const char* name :
         {"HsSpokeCreateMemento", "SnatEnableMemento", "ResizeSpokeGatewayMemento"}) {
        EXPECT_TRUE(commands::Memento::class_map().contains(name)) << name;
    }
    // The stored data must contain spoke_gw_name. Without it the rebuild throws at once, instead
    // of giving a memento that fails later during the revert.
    EXPECT_THROW(commands::Memento::rebuild("SnatEnableMemento", Json::object()), KeyError);
}

}  // namespace
}  // namespace gatewarden::lib::spoke
