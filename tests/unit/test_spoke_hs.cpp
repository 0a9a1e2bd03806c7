// HS spoke gateways: one creation and its memento, the VPC-wide deployment
// and the deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "commands/memento.hpp"
#include "lib/spoke.hpp"
#include "test_spoke_support.hpp"

namespace gatewarden::lib::spoke {
namespace {

using core::Globals;
using testing::ngw_record;
using testing::ok;
using testing::Received;
using testing::refused;
using testing::SpokeTest;

using Texts = std::vector<std::string>;

Json summary(const std::string& name, const std::string& cidr, Json ha = Json::array(),
             const std::string& vpc = "vpc-1") {
    return Json{{"gw_name", name},
                {"vpc_id", vpc},
                {"public_subnet", cidr},
                {"private_ip", "10.0.0.10"},
                {"public_ip", "203.0.113.1"},
                {"gw_subnet_id", "subnet-x"},
                {"hagw_details_list", ha}};
}

// The listing of one gateway record.
Json listing(Json record) {
    return ok(Json::array({std::move(record)}));
}

Json names(const Texts& listed) {
    // Starting from an explicit empty array keeps `results` an array when nothing is listed,
    // instead of null. The entries carry no `primary_gw_name`, so a caller has to learn from
    // another source which of them are HA gateways.
    Json results = Json::array();
    for (const auto& name : listed)
        results.push_back(Json{{"name", name}});
    return ok(results);
}

// --- names ---------------------------------------------------------------------------

TEST(HaGatewayName, FollowsTheControllersNaming) {
    // The rule is anchored at both ends and is case-sensitive: the spoke name, then `-hagw`, then
    // optionally a dash and digits only. A plain prefix test would let `spk10` or `spk1-prod` pass
    // for a gateway of `spk1`, and `spk1-hagw-1a` shows that digits must run to the end of the
    // name.
    const std::vector<std::pair<std::string, bool>> cases{
        {"spk1-hagw", true},     {"spk1-hagw-1", true},  {"spk1-hagw-12", true},
        {"spk1", false},         {"spk10", false},       {"spk1-prod", false},
        {"spk1-hagw-", false},   {"spk1-hagw-x", false}, {"spk1-hagw1", false},
        {"spk1-hagw-1a", false}, {"Spk1-hagw", false},   {"xspk1-hagw", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(isHaGatewayName("spk1", name), expected) << name;
    }
    // The wider rule also takes the primary's own name, which the HA rule above turns down, yet it
    // still keeps `spk10` out.
    EXPECT_TRUE(isSpokeGatewayName("spk1", "spk1"));
    EXPECT_FALSE(isSpokeGatewayName("spk1", "spk10"));
}

// --- primary and HA deployment calls --------------------------------------------------------

TEST_F(SpokeTest, PrimaryDeploymentReturnsWhatTheListingShows) {
    // One row scripts a creation reply and the lookup that follows it, then says which gateway the
    // call may report. A null `expected_name` means that the listed gateway was not accepted as
    // the result.
    struct Case {
        const char* name;
        bool dry_run;
        Json create_reply;  // null: no creation expected
        Json listing;
        Json expected_name;
        std::size_t errors;
        bool foreign = false;  // the listed gateway is another VPC's
        bool results = true;   // the creation reply carries `results`
    };
    const Json listed = ok(Json::array({summary("spk1", "10.0.1.0/24")}));
    const Json elsewhere = ok(Json::array({summary("spk1", "10.0.7.0/24")}));
    // Subnet CIDRs are reused across VPCs: same name, same CIDR, another VPC.
    const Json other_vpc = listing(summary("spk1", "10.0.1.0/24", Json::array(), "vpc-9"));
    Json no_vpc_record = summary("spk1", "10.0.1.0/24");
    no_vpc_record.erase("vpc_id");
    const Json no_vpc = listing(no_vpc_record);
    // The name, subnet and VPC of the listed record decide together. A wrong subnet gives a null
    // name without an alert, while a VPC that cannot be accepted gives a null name and the alert.
    // In a dry run an empty or refused listing still yields the requested name, because nothing
    // speaks against it.
    const std::vector<Case> cases{
        {"refused, the listed one is another VPC's", false, refused(), other_vpc, nullptr, 1, true},
        {"created, yet the listed one is another VPC's", false, ok(), other_vpc, nullptr, 0, true},
        {"dry run, another VPC's", true, nullptr, other_vpc, nullptr, 0, true},
        // A record that names no VPC is taken only when this step made it.
        {"created, the record names no VPC", false, ok(), no_vpc, "spk1", 0},
        {"refused, the record names no VPC", false, refused(), no_vpc, nullptr, 1, true},
        {"refused without results, there already", false, refused(), listed, "spk1", 1, false,
         false},
        {"created and listed", false, ok(), listed, "spk1", 0},
        {"refused, but there already", false, refused(), listed, "spk1", 1},
        {"refused, not listed", false, refused(), ok(Json::array()), nullptr, 1},
        {"listed in another subnet", false, ok(), elsewhere, nullptr, 0},
        {"refused, listing refused", false, refused(), refused(), nullptr, 1},
        {"dry run, not there", true, nullptr, ok(Json::array()), "spk1", 0},
        {"dry run, listing refused", true, nullptr, refused(), "spk1", 0},
        {"dry run, there already", true, nullptr, listed, "spk1", 0},
        {"dry run, in another subnet", true, nullptr, elsewhere, nullptr, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        Globals::dry_run = each.dry_run;
        // Dry-run rows have no creation reply to script, since the call must not send that request
        // at all. The check of the actions further down would show it if one went out.
        if (!each.create_reply.is_null()) {
            Json reply = each.create_reply;
            // Setting `results` to the same short text on accepted and refused replies lets one
            // expected `Result: r` serve both. Rows with `results` false leave the refusal as it
            // is, which makes the log line fall back to the whole reply.
            if (each.results)
                reply["results"] = "r";
            controller->once("create_multicloud_primary_gateway", reply);
        }
        controller->once("list_vpcs_summary", each.listing);
        const Json got = deployPrimaryHsSpoke(kCid, kV2, "acct", "spk1", "t3.small", "vpc-1",
                                              "us-east-1", "10.0.1.0/24");
        EXPECT_EQ(at(got, "gw_name"), each.expected_name);
        // A refused creation counts as one error even when the gateway is then found, as in
        // "refused, but there already", which returns `spk1` with one error. A refused listing
        // adds none: "refused, listing refused" stays at one, and the dry run with a refused
        // listing at zero.
        EXPECT_EQ(errors(), each.errors);
        const Texts expected_actions =
            each.dry_run ? Texts{"list_vpcs_summary"}
                         : Texts{"create_multicloud_primary_gateway", "list_vpcs_summary"};
        // The order matters as much as the set: the lookup has to come after the creation request,
        // or it would describe the state before it. A dry run keeps the lookup and drops only the
        // creation.
        EXPECT_EQ(controller->actions(), expected_actions);
        // The reply line follows a refusal too, and a dry run has none.
        Texts lines{"- Deploy primary spoke spk1 with t3.small in subnet 10.0.1.0/24"};
        if (!each.dry_run) {
            // A refusal without results shows its whole text instead.
            lines.push_back(
                "  Returned: " + py_str(at(each.create_reply, "return")) +
                "  Result: " + (each.results ? "r" : "{'return': False, 'reason': 'refused'}"));
        }
        // The alert comes last because it can be given only once the listing has been read. It is
        // logged as a step beside the null name, so the mismatch does not raise an exception here.
        if (each.foreign) {
            lines.push_back(
                "  **Alert** spoke gateway spk1 listed by the controller is not in vpc-1: not "
                "taken over");
        }
        EXPECT_EQ(steps(), lines);
    }
}

TEST_F(SpokeTest, HaDeploymentFindsTheGatewayInTheSubnet) {
    // Created: looked up by the name the controller gave it.
    controller->once("create_multicloud_ha_gateway",
                     Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "spk1-hagw-2"}});
    // After a successful creation the new gateway is looked up directly, so its record stands at
    // the top of the listing and not inside the primary's `hagw_details_list`.
    controller->once("list_vpcs_summary", ok(Json::array({summary("spk1-hagw-2", "10.0.3.0/24")})));
    Json got = deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24");
    EXPECT_EQ(at(got, "gw_name"), "spk1-hagw-2");
    // The last journal entry is the lookup. Its `gateway_name` must be the `ha_gw_name` from the
    // creation reply, `spk1-hagw-2`, because the caller gave no name of its own.
    EXPECT_EQ(controller->journal().back().field("gateway_name"), "spk1-hagw-2");

    // Refused because the spoke already has an HA gateway there: that one
    // counts. A refusal may carry no `results` at all, as a controller may
    // send it: it is logged with its text, and the reply line shows the
    // whole reply in their place.
    const std::vector<std::tuple<Json, std::string, std::string>> refusals{
        {Json{{"return", false}, {"results", nullptr}, {"reason", "exists"}},
         "  {'return': False, 'results': None, 'reason': 'exists'}",
         "  Returned: False  Result: None"},
        {Json{{"return", false}, {"reason", "Gateway spk1-hagw already exists."}},
         "  {'return': False, 'reason': 'Gateway spk1-hagw already exists.'}",
         "  Returned: False  Result: {'return': False, 'reason': 'Gateway spk1-hagw already "
         "exists.'}"},
    };
    for (const auto& [refusal, logged, returned] : refusals) {
        SCOPED_TRACE(logged);
        controller->clear();
        clearLogs();
        controller->once("create_multicloud_ha_gateway", refusal);
        controller->once("list_vpcs_summary",
                         listing(summary("spk1", "10.0.1.0/24",
                                         Json::array({summary("spk1-hagw", "10.0.3.0/24")}))));
        got = deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24");
        EXPECT_EQ(at(got, "gw_name"), "spk1-hagw");
        // The name of the existing HA gateway is not known at this point, so the request can name
        // only the primary, and the match is made by subnet inside its record.
        EXPECT_EQ(controller->journal().back().field("gateway_name"), "spk1");
        EXPECT_EQ(client_log.messages(logging::ERROR), Texts{logged});
        EXPECT_EQ(steps(),
                  (Texts{"- Deploy HS Spoke with t3.small in subnet 10.0.3.0/24", returned}));
    }

    // After a refusal only an HA gateway of the spoke counts, on the
    // address asked for, in the run's VPC: never the primary.
    struct Found {
        const char* name;
        Json record;
        // Without a value neither field restricts the match, as the earlier calls in this test
        // show, where neither is passed. With a value, the gateway found must agree with it to be
        // taken.
        OptText eip, vpc;
        Json taken;
    };
    // Only the outer record says vpc-9; the nested HA gateway keeps the helper's default, vpc-1.
    // The expected null therefore shows that the primary's VPC decides, and that the nested value
    // does not override it.
    Json in_vpc9 =
        summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.3.0/24")}), "vpc-9");
    const std::vector<Found> found{
        {"the primary in the subnet", summary("spk1", "10.0.3.0/24"), std::nullopt, std::nullopt,
         nullptr},
        {"an HA gateway on the address asked for",
         summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.3.0/24")})),
         "203.0.113.1", "vpc-1", "spk1-hagw"},
        {"an HA gateway on another address",
         summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.3.0/24")})),
         "198.51.100.9", "vpc-1", nullptr},
        {"an HA gateway of the spoke in another VPC", in_vpc9, std::nullopt, "vpc-1", nullptr},
    };
    for (const auto& each : found) {
        SCOPED_TRACE(each.name);
        controller->once("create_multicloud_ha_gateway",
                         Json{{"return", false}, {"reason", "exists"}});
        controller->once("list_vpcs_summary", listing(each.record));
        // The two empty arguments between the address and the VPC are optional. The first of them
        // is the HA gateway name, which the dry run at the end of this test fills with `ha-x`.
        got = deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24", each.eip, std::nullopt,
                              std::nullopt, each.vpc);
        EXPECT_EQ(at(got, "gw_name"), each.taken);
    }

    // Refused and the primary's listing refused too.
    controller->once("create_multicloud_ha_gateway", Json{{"return", false}, {"results", nullptr}});
    controller->once("list_vpcs_summary", refused());
    // The result is an object holding a null name, not a null value or an exception. A caller has
    // to test the name to learn that no gateway was placed.
    EXPECT_EQ(deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24"),
              (Json{{"gw_name", nullptr}}));

    // Refused, and the primary is not listed at all: no gateway, no crash.
    controller->once("create_multicloud_ha_gateway", Json{{"return", false}, {"results", nullptr}});
    controller->once("list_vpcs_summary", ok(Json::array()));
    EXPECT_EQ(deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24"),
              (Json{{"gw_name", nullptr}}));

    // Created, but the listing shows nothing: an error, not a silent success.
    controller->once("create_multicloud_ha_gateway",
                     Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "spk1-hagw"}});
    controller->once("list_vpcs_summary", ok(Json::array()));
    // This differs from the refused cases above. There a null name reports that nothing was made,
    // but here the controller confirmed `spk1-hagw`, so a null name would hide a gateway that
    // exists and that nobody has recorded.
    EXPECT_THROW(deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24"), CorvaneException);

    // Dry run: nothing is sent; the requested name comes back.
    controller->clear();
    Globals::dry_run = true;
    // Without a requested name there is nothing to report, since the controller chooses the name
    // during creation; the dry run gives null. Unlike the dry run of the primary, it does not
    // consult the listing either.
    EXPECT_EQ(deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24"),
              (Json{{"gw_name", nullptr}}));
    EXPECT_EQ(deployHaHsSpoke(kCid, kV2, "spk1", "t3.small", "10.0.3.0/24", std::nullopt, "ha-x"),
              (Json{{"gw_name", "ha-x"}}));
    EXPECT_TRUE(controller->journal().empty());
}

// --- HsSpokeCmd and its memento ----------------------------------------------------------------

TEST_F(SpokeTest, CreateThenStoredMementoDeletesTheGateway) {
    controller->on("create_multicloud_primary_gateway", ok());
    // The standing reply is the one seen after the creation. The one-time reply set on the next
    // line is served ahead of it, so the first lookup finds nothing and the command goes on to
    // create the gateway instead of taking it over.
    controller->on("list_vpcs_summary", ok(Json::array({summary("spk1", "10.0.1.0/24")})));
    controller->once("list_vpcs_summary", ok(Json::array()));  // not there before
    // The size given here, c5.large, must win over the t3.small passed to `create`, and the check
    // on `gw_size` proves it.
    HsSpokeCmd cmd("acct", "spk1", "c5.large", "vpc-1", "us-east-1");
    const auto memento = cmd.create("10.0.1.0/24", std::nullopt, "t3.small");
    EXPECT_EQ(controller->of("create_multicloud_primary_gateway").at(0).field("gw_size"),
              "c5.large");
    EXPECT_EQ(banners(), Texts{"HsSpokeCmd"});

    const Json stored = memento->toDict();
    EXPECT_EQ(at(at(stored, "spoke_info"), "gw_name"), "spk1");
    // The exact text pins the stored form, key order included. Values come from the listing under
    // new keys: `private_ip` becomes `gw_private_ip`, and `public_subnet` becomes
    // `gw_subnet_cidr`. Changing a key here would also change what `rebuild` has to read from
    // records stored earlier.
    EXPECT_EQ(stored.dump(), R"({"spoke_info":{"gw_private_ip":"10.0.0.10","gw_name":"spk1",)"
                             R"("gw_public_ip":"203.0.113.1","gw_subnet_id":"subnet-x",)"
                             R"("gw_subnet_cidr":"10.0.1.0/24"}})");

    // A later process: a new session, the memento rebuilt by class name.
    controller->clear();
    clearLogs();
    // The memento stores no session ID, so a restore must take the one current at that time. The
    // form checked below carries `cid-later`, which did not exist when the memento was made.
    Globals::CID = "cid-later";
    controller->on("delete_multicloud_gateway", ok("deleted"));
    const auto rebuilt = commands::Memento::rebuild("HsSpokeCreateMemento", stored);
    EXPECT_EQ(rebuilt->className(), "HsSpokeCreateMemento");
    EXPECT_EQ(rebuilt->toDict(), stored);
    rebuilt->restore();
    ASSERT_EQ(controller->journal().size(), 1u);
    // The whole form is compared, so a deletion that carried any further field would fail here as
    // well as one aimed at the wrong gateway.
    EXPECT_EQ(
        controller->journal()[0].form,
        (testing::Fields{
            {"CID", "cid-later"}, {"action", "delete_multicloud_gateway"}, {"gw_name", "spk1"}}));
    EXPECT_EQ(steps(), (Texts{"- Delete HS spoke gateway spk1",
                              "  {'return': True, 'results': 'deleted'}"}));
}

TEST_F(SpokeTest, CreateAsksForRollbackWhenNoGatewayCameUp) {
    struct Case {
        const char* name;
        bool primary;
        Json listing;
    };
    const std::vector<Case> cases{
        {"HA refused, subnet empty", false, ok(Json::array({summary("spk1", "10.0.1.0/24")}))},
        {"HA refused, listing refused", false, refused()},
        {"HA refused, primary not listed", false, ok(Json::array())},
        {"primary refused, not listed", true, ok(Json::array())},
    };
    // Both refusals are standing replies, so they serve each pass of the loop; the listings are
    // queued one by one inside it.
    controller->on("create_multicloud_ha_gateway", Json{{"return", false}, {"results", nullptr}});
    controller->on("create_multicloud_primary_gateway",
                   Json{{"return", false}, {"results", nullptr}});
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Looked up before the creation and after its refusal.
        controller->once("list_vpcs_summary", each.listing);
        controller->once("list_vpcs_summary", each.listing);
        HsSpokeCmd cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", each.primary);
        // Catching only `CorvaneRollbackException` is deliberate in effect: any other exception
        // leaves the test body and fails it, so the type is checked together with the text.
        // Reaching the failure line means that `create` returned a memento for a gateway that does
        // not exist.
        try {
            cmd.create("10.0.2.0/24", std::nullopt, "t3.small");
            ADD_FAILURE() << "no rollback";
        } catch (const CorvaneRollbackException& error) {
            EXPECT_STREQ(error.what(), "Spoke gateway spk1 creation failure");
        }
    }

    // Refused, but by then the spoke has a gateway in the subnet: success.
    controller->once("list_vpcs_summary", ok(Json::array()));
    // The first lookup was empty, so the creation was sent and refused; this second one shows
    // `spk1-hagw` in the requested subnet. The memento must carry that listed name and not the
    // spoke name the command was given.
    controller->once(
        "list_vpcs_summary",
        ok(Json::array(
            {summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-hagw", "10.0.2.0/24")}))})));
    const auto memento = HsSpokeCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", false)
                             .create("10.0.2.0/24", std::nullopt, "t3.small");
    EXPECT_EQ(at(*memento->getSpokeInfo(), "gw_name"), "spk1-hagw");
}

// A run killed after the controller made a gateway, and run again: the step
// finds the gateway in its VPC and subnet and takes it over without asking for
// it twice. A gateway of the same name in another VPC is never taken.
TEST_F(SpokeTest, CreateTakesOverTheGatewayAStoppedStepLeft) {
    const Json primary_there = listing(summary("spk1", "10.0.1.0/24"));
    Json east = summary("spk1-ha-east", "10.0.2.0/24");
    east["public_ip"] = "198.51.100.7";
    const Json ha_there = listing(summary("spk1", "10.0.1.0/24", Json::array({east})));
    // Two NAT gateways in one subnet: the primary took the first one's
    // address there; the second one's HA step is not the primary's.
    Json primary_on_first = summary("spk1", "10.0.2.0/24");
    const Json beside_primary = listing(primary_on_first);
    const Json ha_elsewhere_address = listing(
        summary("spk1", "10.0.1.0/24", Json::array({summary("spk1-ha-east", "10.0.2.0/24")})));
    const Json other_vpc = listing(summary("spk1", "10.0.1.0/24", Json::array(), "vpc-9"));
    Json unnamed = summary("spk1", "10.0.1.0/24");
    unnamed.erase("vpc_id");
    struct Case {
        const char* name;
        bool primary;
        std::string subnet;
        Json listing;
        // Together with `refused_at_once` this gives three outcomes: a name means one lookup and a
        // takeover, null means a creation attempt between two lookups, and `refused_at_once` means
        // an exception straight after the first lookup.
        Json taken;  // the name taken over, or null: the creation is asked for
        bool refused_at_once = false;
    };
    const std::vector<Case> cases{
        {"primary there", true, "10.0.1.0/24", primary_there, "spk1"},
        {"HA there on its address, named as the controller chose", false, "10.0.2.0/24", ha_there,
         "spk1-ha-east"},
        {"primary in another subnet: not this step's", true, "10.0.3.0/24", primary_there, nullptr},
        {"HA subnet still free", false, "10.0.3.0/24", ha_there, nullptr},
        {"the primary in the HA step's subnet is never taken", false, "10.0.2.0/24", beside_primary,
         nullptr},
        {"an HA gateway on another address is not this step's", false, "10.0.2.0/24",
         ha_elsewhere_address, nullptr},
        {"a record naming no VPC is not taken", true, "10.0.1.0/24", listing(unnamed), nullptr},
        {"same name and subnet in another VPC", true, "10.0.1.0/24", other_vpc, nullptr, true},
        {"an HA gateway for another VPC's spoke", false, "10.0.2.0/24", other_vpc, nullptr, true},
        {"nothing there", true, "10.0.1.0/24", ok(Json::array()), nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        controller->once("list_vpcs_summary", each.listing);
        HsSpokeCmd cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", each.primary);
        if (each.refused_at_once) {
            // Another VPC's spoke: nothing is asked of the controller.
            EXPECT_THROW(cmd.create(each.subnet, "198.51.100.7", "t3.small"),
                         CorvaneRollbackException);
            // A record that clearly names another VPC ends the step after the lookup. A record
            // without any VPC does not: that case goes on to the creation, because it proves
            // neither that the spoke is foreign nor that it is ours.
            EXPECT_EQ(controller->actions(), Texts{"list_vpcs_summary"});
            EXPECT_EQ(spoke_log.messages(logging::ERROR),
                      Texts{"  **Error** spoke gateway spk1 is in vpc-9, not in vpc-1: no gateway "
                            "is placed in " +
                            each.subnet + " on 198.51.100.7"});
            continue;
        }
        if (each.taken.is_null()) {
            // Asked for: refused (the name is taken), and then not found
            // where this VPC could use it.
            controller->once(
                each.primary ? "create_multicloud_primary_gateway" : "create_multicloud_ha_gateway",
                Json{{"return", false}, {"reason", "Gateway spk1 already exists."}});
            controller->once("list_vpcs_summary", each.listing);
            // The exception type is the same as in the branch for another VPC, so the two are told
            // apart by the number of requests and by the error text.
            EXPECT_THROW(cmd.create(each.subnet, "198.51.100.7", "t3.small"),
                         CorvaneRollbackException);
            // The three requests are the takeover check, the refused creation, and the lookup that
            // searches for a gateway after the refusal. The same listing is queued for both
            // lookups, so what was not acceptable before the creation is not acceptable after it.
            EXPECT_EQ(controller->actions().size(), 3u);
            EXPECT_EQ(spoke_log.messages(logging::ERROR),
                      Texts{"  **Error** no gateway of spoke spk1 could be placed in " +
                            each.subnet + " on 198.51.100.7"});
            continue;
        }
        const auto memento = cmd.create(each.subnet, "198.51.100.7", "t3.small");
        EXPECT_EQ(at(*memento->getSpokeInfo(), "gw_name"), each.taken);
        // A single lookup and no creation is the point of the takeover: a second request could be
        // refused or could leave a duplicate gateway. The memento is still filled in, so a later
        // undo can delete a gateway that an earlier run made.
        EXPECT_EQ(controller->actions(), Texts{"list_vpcs_summary"});
        EXPECT_EQ(steps().back(), "  spoke gateway " + each.taken.get<std::string>() +
                                      " is already in " + each.subnet + ", taken over");
    }
    // The one of another VPC stays untouched: nothing but lookups and the
    // refused creation were sent.
    for (const auto& entry : controller->journal()) {
        EXPECT_TRUE(entry.action == "list_vpcs_summary" || entry.action.starts_with("create_"));
    }
}

// The controller made the gateway, and its answer was lost: a gateway error
// page, an HTML body with status 200, a dropped connection. The step looks
// the gateway up in the run's VPC and subnet and, when it stands, fails
// with the memento that deletes it; otherwise the failure goes on alone.
TEST_F(SpokeTest, ACreationWhoseReplyIsLostRecordsTheGatewayThatStands) {
    struct Case {
        const char* name;
        bool primary;
        long status;  // 0: the connection drops
        // Whether the controller really made the gateway before its answer was lost. This alone
        // decides between a failure that carries an undo and a plain one.
        bool stands;
        const char* cause;
    };
    // The cause follows from how the reply broke. An answer that came but could not be read, with
    // status 502 or 200, gives `ValueError`; a dropped connection gives `ConnectionError`. Neither
    // tells whether a gateway exists, so each kind appears with and without one.
    const std::vector<Case> cases{
        {"primary, 502 page, made", true, 502, true, "ValueError"},
        {"primary, HTML with 200, made", true, 200, true, "ValueError"},
        {"primary, connection dropped, made", true, 0, true, "ConnectionError"},
        {"primary, 502 page, not made", true, 502, false, "ValueError"},
        {"HA, 502 page, made", false, 502, true, "ValueError"},
        {"HA, connection dropped, made", false, 0, true, "ConnectionError"},
        {"HA, connection dropped, not made", false, 0, false, "ConnectionError"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        const std::string subnet = each.primary ? "10.0.1.0/24" : "10.0.2.0/24";
        const std::string action =
            each.primary ? "create_multicloud_primary_gateway" : "create_multicloud_ha_gateway";
        // The creation and listing handlers share this flag. It is false during the takeover
        // check, so nothing is found, and it turns true only when the creation request arrives.
        // Each handler holds its own copy of the pointer, because the controller keeps them beyond
        // this pass of the loop.
        auto made = std::make_shared<bool>(false);
        controller->on(action, [made, each](const Received&) {
            *made = each.stands;
            return Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "spk1-hagw"}};
        });
        // The handler set above must still run, since it is what flips `made`; only its reply is
        // spoilt. That is how a gateway can stand although the caller saw nothing but a failure.
        controller->actsThenBreaks(action, each.status);
        controller->on("list_vpcs_summary", [made, each](const Received&) {
            Json gateway = summary(each.primary ? "spk1" : "spk1-hagw",
                                   each.primary ? "10.0.1.0/24" : "10.0.2.0/24");
            // This has to equal the address passed to `create`. With the default address the HA
            // gateway would count as another step's, and the cases with a standing HA gateway
            // would fail.
            gateway["public_ip"] = "198.51.100.8";
            if (each.primary) {
                return *made ? listing(gateway) : ok(Json::array());
            }
            // The primary is listed throughout, as an HA request needs one; only its HA list
            // changes, from empty to holding the new gateway once the request has arrived.
            return listing(
                summary("spk1", "10.0.1.0/24", *made ? Json::array({gateway}) : Json::array()));
        });
        controller->on("delete_multicloud_gateway", ok("deleted"));
        HsSpokeCmd cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", each.primary);
        try {
            cmd.create(subnet, "198.51.100.8", "t3.small");
            ADD_FAILURE() << "no failure";
        } catch (const commands::ChangedBeforeFailure& failure) {
            ASSERT_TRUE(each.stands);
            // The exception that carries the undo still reports the type of the original failure,
            // so wrapping it does not change how the failure is named.
            EXPECT_STREQ(failure.type_name(), each.cause);
            const Json stored = failure.undo->toDict();
            EXPECT_EQ(at(at(stored, "spoke_info"), "gw_name"), each.primary ? "spk1" : "spk1-hagw");
            EXPECT_EQ(at(at(stored, "spoke_info"), "gw_subnet_cidr"), subnet);
            EXPECT_EQ(steps().back(), "  spoke gateway " +
                                          std::string(each.primary ? "spk1" : "spk1-hagw") +
                                          " stands in " + subnet +
                                          " after the failed reply: recorded, to be removed by "
                                          "the undo");
            // Its undo removes it, as the rollback or the revert would.
            commands::Memento::rebuild("HsSpokeCreateMemento", stored)->restore();
            EXPECT_EQ(controller->of("delete_multicloud_gateway").back().field("gw_name"),
                      each.primary ? "spk1" : "spk1-hagw");
        } catch (const std::exception& error) {
            EXPECT_FALSE(each.stands) << error.what();
            // The cast to a reference throws when the exception is not one of the project's
            // `Error` types, so an unrelated standard exception fails the test here instead of
            // passing as the expected cause.
            EXPECT_EQ(dynamic_cast<const Error&>(error).type_name(), std::string(each.cause));
            EXPECT_TRUE(controller->of("delete_multicloud_gateway").empty());
        }
    }

    // The controller does not show the gateway after the lost reply (its
    // listing refused): nothing is known, the failure goes on as it came.
    controller->clear();
    controller->on("create_multicloud_primary_gateway", ok());
    controller->actsThenBreaks("create_multicloud_primary_gateway", 502);
    controller->once("list_vpcs_summary", ok(Json::array()));
    // This refusal is served from the second lookup on, after the empty one-time reply has been
    // used up. Catching a plain `ValueError` then shows that no undo is attached for a gateway
    // nobody has seen.
    controller->on("list_vpcs_summary", refused("busy"));
    EXPECT_THROW(HsSpokeCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1")
                     .create("10.0.1.0/24", std::nullopt, "t3.small"),
                 ValueError);
}

// The controller made the gateway and said so, then refused or emptied the
// lookup that follows (its session expired): the step fails naming the
// lookup, never as a gateway that could not be placed nor by reading the
// refusal as a listing, and asks for no deletion it cannot aim.
TEST_F(SpokeTest, ALookupRefusedAfterTheCreationFailsNamingIt) {
    // The last column is what the message must contain as its cause: the controller's own reason
    // when the lookup was refused, or a fixed phrase when it succeeded with no records.
    const std::vector<std::tuple<const char*, bool, Json, const char*>> cases{
        {"primary, lookup refused", true, refused("CID is invalid or expired."),
         "CID is invalid or expired."},
        {"primary, lookup empty", true, ok(Json::array()), "no record of it"},
        {"HA, lookup refused", false, refused("CID is invalid or expired."),
         "CID is invalid or expired."},
        {"HA, lookup empty", false, ok(Json::array()), "no record of it"},
    };
    for (const auto& [name, primary, lookup, cause] : cases) {
        SCOPED_TRACE(name);
        controller->clear();
        const std::string action =
            primary ? "create_multicloud_primary_gateway" : "create_multicloud_ha_gateway";
        controller->on(action,
                       Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "spk1-hagw"}});
        // The take-over check before the request finds nothing yet.
        controller->once("list_vpcs_summary",
                         primary ? ok(Json::array()) : listing(summary("spk1", "10.0.1.0/24")));
        // The order of replies puts the failure in the right place. The one-time listing above
        // answers the check before the creation, and this one answers the lookup after it.
        // Swapped, the step would fail before it asked for anything.
        controller->on("list_vpcs_summary", lookup);
        HsSpokeCmd cmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", primary);
        try {
            cmd.create(primary ? "10.0.1.0/24" : "10.0.2.0/24", "198.51.100.8", "t3.small");
            ADD_FAILURE() << "no failure";
        } catch (const CorvaneException& error) {
            const std::string text = error.what();
            // The gateway name in the message comes from different places: the primary's is the
            // name the command was given, and the HA one's is the `ha_gw_name` in the creation
            // reply. It lets an operator find a gateway for which no memento exists.
            EXPECT_NE(
                text.find("the controller created gateway " +
                          std::string(primary ? "spk1" : "spk1-hagw") + " but its lookup failed: "),
                std::string::npos)
                << text;
            EXPECT_NE(text.find(cause), std::string::npos) << text;
        }
        EXPECT_TRUE(controller->of("delete_multicloud_gateway").empty());
    }
}

TEST_F(SpokeTest, MementoWithoutAGatewayNameDeletesNothing) {
    // What a dry run of an HA creation records.
    Globals::dry_run = true;
    // The controller would choose the HA gateway's name, so a dry run has none to record and
    // stores null. Even the takeover check is left out, as the empty journal shows.
    const auto memento = HsSpokeCmd("acct", "spk1", std::nullopt, "vpc-1", "r", false)
                             .create("10.0.2.0/24", std::nullopt, "t3.small");
    EXPECT_EQ(memento->toDict(), (Json{{"spoke_info", {{"gw_name", nullptr}}}}));
    EXPECT_TRUE(controller->journal().empty());

    for (const bool dry_run : {true, false}) {
        // Null and the empty string must be treated alike, in a dry run and in a real one. Sending
        // a deletion with either would ask the controller to act on a gateway that was never
        // identified.
        for (const Json& name : {Json(nullptr), Json("")}) {
            SCOPED_TRACE(py_str(name));
            Globals::dry_run = dry_run;
            clearLogs();
            const auto rebuilt = commands::Memento::rebuild(
                "HsSpokeCreateMemento", Json{{"spoke_info", {{"gw_name", name}}}});
            rebuilt->restore();
            ASSERT_EQ(lineCount(), 1u);
            EXPECT_EQ(spoke_log.entries()[0].level, logging::WARNING);
            EXPECT_TRUE(spoke_log.entries()[0].message.starts_with("  **Alert** "));
        }
    }
    EXPECT_TRUE(controller->journal().empty());
    // A record with no `gw_name` key at all is malformed, unlike one whose name is null: it raises
    // `KeyError` instead of ending with a warning.
    EXPECT_THROW(HsSpokeCreateMemento(std::make_shared<Json>(Json::object())).restore(), KeyError);
}

TEST_F(SpokeTest, MementoHoldsTheRecordItself) {
    auto info = std::make_shared<Json>(Json{{"gw_name", "spk1"}});
    const auto memento = HsSpokeCmd()._saveMememto(info);
    // Pointers are compared here, not contents. The memento shares ownership of the record, so the
    // change made to it afterwards shows up in `toDict`. Copying the record on saving would break
    // both checks.
    EXPECT_EQ(memento->getSpokeInfo(), info);
    (*info)["gw_name"] = "spk2";
    EXPECT_EQ(memento->toDict(), (Json{{"spoke_info", {{"gw_name", "spk2"}}}}));
}

TEST_F(SpokeTest, DeleteUsesTheGivenNameOrTheCommandsOwn) {
    controller->on("delete_multicloud_gateway", ok());
    HsSpokeCmd cmd(std::nullopt, "spk1");
    cmd.delete_();
    // A name passed in takes precedence for this one call. The command itself still holds `spk1`,
    // which the dry run at the end of this test prints again.
    cmd.delete_("other");
    ASSERT_EQ(controller->journal().size(), 2u);
    EXPECT_EQ(controller->journal()[0].field("gw_name"), "spk1");
    EXPECT_EQ(controller->journal()[1].field("gw_name"), "other");

    // No name at all: nothing is sent.
    controller->clear();
    clearLogs();
    // With neither an argument nor a name of its own, the command logs an alert and returns. It
    // neither throws nor sends a request with an empty name.
    HsSpokeCmd().delete_();
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_EQ(steps().size(), 1u);
    EXPECT_TRUE(steps()[0].starts_with("  **Alert** "));

    controller->clear();
    clearLogs();
    Globals::dry_run = true;
    cmd.delete_();
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_EQ(banners(), Texts{"HsSpokeCmd"});
    EXPECT_EQ(steps(), Texts{"- Delete HS spoke gateway spk1"});
}

// A revert stopped after the controller deleted a gateway, before the record
// of the step went, asks again: the refusal of a gateway the controller no
// longer lists is no failure. A refusal of one it still lists, or when the
// listing itself is refused, stays one.
TEST_F(SpokeTest, TheMementoTakesAGatewayTheControllerNoLongerListsAsDeleted) {
    struct Case {
        const char* name;
        Json listed;
        std::size_t errors;
        Texts infos;
    };
    // The deletion is refused in all three rows, and the lookup afterwards decides what that
    // means. Only a successful listing without the gateway proves that it is gone. A refused
    // listing proves nothing, so it counts as a failure just like a gateway that is still listed.
    const std::vector<Case> cases = {
        {"no gateway listed",
         ok(Json::array()),
         0,
         {"- Delete HS spoke gateway spk1-hagw", "  spoke gateway spk1-hagw is deleted already"}},
        {"the gateway still listed",
         listing(summary("spk1-hagw", "10.0.2.0/24")),
         1,
         {"- Delete HS spoke gateway spk1-hagw"}},
        {"the listing refused", refused("busy"), 1, {"- Delete HS spoke gateway spk1-hagw"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        controller->on("delete_multicloud_gateway", refused("Gateway spk1-hagw does not exist."));
        controller->on("list_vpcs_summary", each.listed);
        const auto memento = commands::Memento::rebuild(
            "HsSpokeCreateMemento", Json{{"spoke_info", {{"gw_name", "spk1-hagw"}}}});
        memento->restore();
        // A gateway the controller still lists is not undone: its record
        // stays for the next revert.
        EXPECT_EQ(memento->undone(), each.errors == 0);
        EXPECT_EQ(errors(), each.errors);
        EXPECT_EQ(infos(), each.infos);
        // The lookup asks for the exact gateway the memento names, here an HA gateway, and not for
        // the primary.
        EXPECT_EQ(controller->of("list_vpcs_summary").at(0).field("gateway_name"), "spk1-hagw");
    }

    // A deletion of the whole spoke still names every refusal.
    controller->clear();
    clearLogs();
    controller->on("delete_multicloud_gateway", refused("Gateway spk1 does not exist."));
    // Called directly, `deleteHsSpoke` makes no lookup after a refusal, so the error stands.
    // Taking a vanished gateway as deleted is added by the memento's restore, not by this call.
    deleteHsSpoke(kCid, kV2, "spk1");
    EXPECT_EQ(errors(), 1u);
    EXPECT_TRUE(controller->of("list_vpcs_summary").empty());
}

// A run stopped while the controller made a gateway (its answer never came)
// left the request recorded: its undo deletes what the request made, found
// where the step placed it in the run's VPC, and nothing else.
TEST_F(SpokeTest, TheRecordOfARequestedCreationDeletesOnlyWhatTheRequestMade) {
    Json ha_here = summary("spk1-ha-east", "10.0.2.0/24");
    ha_here["public_ip"] = "198.51.100.8";
    Json ha_elsewhere = summary("spk1-ha-east", "10.0.2.0/24");  // on 203.0.113.1
    Json unnamed = summary("spk1", "10.0.1.0/24");
    unnamed.erase("vpc_id");
    struct Case {
        const char* name;
        bool primary;
        Json listed;
        Json deleted;  // the gateway whose deletion is asked for, or null
        // Finding nothing that belongs to the request also counts as undone, since there is
        // nothing left to remove. It is false only when the state could not be read or when the
        // deletion was refused while the gateway still stands.
        bool undone = true;
        std::size_t errors = 0;
        bool refuse_deletion = false;
    };
    const std::vector<Case> cases{
        {"the primary stands", true, listing(summary("spk1", "10.0.1.0/24")), "spk1"},
        {"the primary was not made", true, ok(Json::array()), nullptr},
        {"the HA gateway stands on its address, named as the controller chose", false,
         listing(summary("spk1", "10.0.1.0/24", Json::array({ha_here}))), "spk1-ha-east"},
        {"an HA gateway there on another address is not the request's", false,
         listing(summary("spk1", "10.0.1.0/24", Json::array({ha_elsewhere}))), nullptr},
        {"the primary in the HA request's subnet is never deleted", false,
         listing(summary("spk1", "10.0.2.0/24")), nullptr},
        {"the HA gateway was not made", false, listing(summary("spk1", "10.0.1.0/24")), nullptr},
        {"another VPC's spoke of that name", true,
         listing(summary("spk1", "10.0.1.0/24", Json::array(), "vpc-9")), nullptr},
        {"a record naming no VPC", true, listing(unnamed), nullptr},
        {"the listing refused: not known", true, refused("busy"), nullptr, false, 1},
        {"the deletion refused while it stands", true, listing(summary("spk1", "10.0.1.0/24")),
         "spk1", false, 1, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        controller->on("list_vpcs_summary", each.listed);
        controller->on("delete_multicloud_gateway",
                       each.refuse_deletion ? refused("busy") : ok("deleted"));
        // The record holds what was asked for, not what was made: no gateway name is known except
        // the spoke's. `primary` tells the undo whether to look at the record itself or among its
        // HA gateways.
        const Json stored{{"spoke_gw_name", "spk1"},
                          {"subnet_cidr", each.primary ? "10.0.1.0/24" : "10.0.2.0/24"},
                          {"eip", each.primary ? "198.51.100.7" : "198.51.100.8"},
                          {"vpc_id", "vpc-1"},
                          {"primary", each.primary}};
        const auto memento = commands::Memento::rebuild("HsSpokeCreateRequestMemento", stored);
        EXPECT_EQ(memento->toDict(), stored);
        memento->restore();
        EXPECT_EQ(memento->undone(), each.undone);
        EXPECT_EQ(errors(), each.errors);
        // Looked up through the primary's record, whose name is known.
        EXPECT_EQ(controller->of("list_vpcs_summary").at(0).field("gateway_name"), "spk1");
        const auto deletions = controller->of("delete_multicloud_gateway");
        if (each.deleted.is_null()) {
            EXPECT_TRUE(deletions.empty());
        } else {
            // The assertion stops the test before the next line indexes the list, so a missing
            // deletion is reported instead of read out of bounds.
            ASSERT_EQ(deletions.size(), 1u);
            EXPECT_EQ(deletions[0].field("gw_name"), each.deleted);
        }
    }

    // What the lines say when the request made nothing, and in a dry run,
    // which looks but deletes nothing.
    controller->clear();
    clearLogs();
    controller->on("list_vpcs_summary", ok(Json::array()));
    HsSpokeCreateRequestMemento("spk1", "10.0.2.0/24", std::nullopt, "vpc-1", false).restore();
    EXPECT_EQ(steps(), (Texts{"- Undo the creation of an HA gateway of spoke spk1 in 10.0.2.0/24",
                              "  no gateway of it stands there: nothing to delete"}));
    EXPECT_EQ(banners(), Texts{"HsSpokeCmd"});
    controller->clear();
    Globals::dry_run = true;
    controller->on("list_vpcs_summary", listing(summary("spk1", "10.0.1.0/24")));
    HsSpokeCreateRequestMemento dry("spk1", "10.0.1.0/24", std::nullopt, "vpc-1", true);
    dry.restore();
    // A dry run reports the request as undone although the gateway is listed and no deletion was
    // sent; the single lookup is all that reaches the controller.
    EXPECT_TRUE(dry.undone());
    EXPECT_EQ(controller->actions(), Texts{"list_vpcs_summary"});

    // A stored record that is not of this form cannot be rebuilt.
    EXPECT_THROW(commands::Memento::rebuild("HsSpokeCreateRequestMemento",
                                            Json{{"spoke_gw_name", "spk1"},
                                                 {"subnet_cidr", "10.0.1.0/24"},
                                                 {"eip", nullptr},
                                                 {"vpc_id", "vpc-1"},
                                                 {"primary", "yes"}}),
                 TypeError);
}

// --- VPC-wide deployment
// ---------------------------------------------------------------------------

class DeployHsSpokeTest : public SpokeTest {
  protected:
    // The controller lists `listed` and places each of them in `subnets`, in
    // the VPC `vpcs` names (vpc-1 unless named; "" for a record naming none).
    void existing(const Texts& listed, const std::map<std::string, std::string>& subnets,
                  const std::map<std::string, std::string>& vpcs = {}) {
        controller->on("list_primary_and_ha_spoke_gateways", names(listed));
        // The maps are captured by value because the handler runs long after `existing` has
        // returned. A name that is listed but absent from `subnets` gets a refusal, which plays a
        // gateway the controller lists but cannot describe.
        controller->on("get_gateway_info", [subnets, vpcs](const Received& request) {
            const std::string name = request.field("gateway_name");
            const auto found = subnets.find(name);
            if (found == subnets.end())
                return refused("Gateway " + name + " does not exist.");
            Json info = {{"gw_name", name}, {"gw_subnet_cidr", found->second}};
            const auto vpc = vpcs.find(name);
            // There are three cases: a name missing from `vpcs` gets vpc-1, a name with a value
            // gets that value, and a name mapped to the empty string gets no `vpc_id` key at all.
            // The last one plays a record that does not say where its gateway lives.
            if (vpc == vpcs.end() || !vpc->second.empty()) {
                info["vpc_id"] = vpc == vpcs.end() ? "vpc-1" : vpc->second;
            }
            return ok(info);
        });
        controller->on("create_multicloud_primary_gateway", ok());
        controller->on("create_multicloud_ha_gateway", [](const Received& request) {
            return Json{{"return", true},
                        {"results", "made"},
                        {"ha_gw_name", "spk1-hagw-" + request.field("gw_subnet")}};
        });
        // The primary's record names its HA gateways, as the controller
        // keeps them.
        controller->on("list_vpcs_summary", [listed, subnets](const Received& request) {
            const std::string name = request.field("gateway_name");
            Json ha = Json::array();
            for (const auto& other : listed) {
                // Only names that follow the HA rule for the gateway asked about enter its record.
                // With `spk1`, `spk10` and `spk1-prod` listed, the record of `spk1` has an empty
                // HA list.
                if (isHaGatewayName(name, other)) {
                    const auto found = subnets.find(other);
                    // The fallback subnet lies outside the three used by the NAT records, so a
                    // gateway without a known subnet does not appear to occupy one of them by
                    // accident.
                    ha.push_back(
                        summary(other, found == subnets.end() ? "10.0.9.0/24" : found->second));
                }
            }
            // The handler answers with a record in vpc-1 for whatever name is asked, so the lookup
            // after each creation finds the new gateway. It ignores `vpcs`: tests about foreign
            // gateways rely on `get_gateway_info` for the VPC.
            return ok(Json::array({summary(name, "10.0.0.0/24", ha)}));
        });
    }

    // (action, subnet) of each creation, in order.
    std::vector<std::pair<std::string, std::string>> creations() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : controller->journal()) {
            // The journal holds requests and not their outcomes, so a refused creation is counted
            // here too. Other actions are skipped, which leaves the order of the creations intact.
            if (entry.action.starts_with("create_"))
                out.emplace_back(entry.action, entry.field("gw_subnet"));
        }
        return out;
    }

    // The order matters: on a fresh deployment the first record's subnet gets the primary and the
    // later ones get HA gateways. The sizes differ so that a test can tell from a creation which
    // record it came from.
    const ngw::NgwInfos three{ngw_record("nat-a", "10.0.1.0/24", "t3.small"),
                              ngw_record("nat-b", "10.0.2.0/24", "t3.medium"),
                              ngw_record("nat-c", "10.0.3.0/24", "t3.large")};
};

TEST_F(DeployHsSpokeTest, DeploysTheMissingGatewaysUpToTheWantedNumber) {
    struct Case {
        const char* name;
        Texts listed;
        std::map<std::string, std::string> subnets;
        std::int64_t num_of_spoke;
        std::vector<std::pair<std::string, std::string>> created;
        // The names asked about through `get_gateway_info`, in order. A name that is listed but
        // missing here was ruled out as not belonging to the spoke before any question about its
        // subnet.
        Texts lookups;
        std::map<std::string, std::string> vpcs = {};
    };
    const std::string P = "create_multicloud_primary_gateway", H = "create_multicloud_ha_gateway";
    const std::vector<Case> cases{
        {"fresh, three of three",
         {},
         {},
         3,
         {{P, "10.0.1.0/24"}, {H, "10.0.2.0/24"}, {H, "10.0.3.0/24"}},
         {}},
        {"two of three", {}, {}, 2, {{P, "10.0.1.0/24"}, {H, "10.0.2.0/24"}}, {}},
        {"one: the primary only", {}, {}, 1, {{P, "10.0.1.0/24"}}, {}},
        {"re-run after the third failed",
         {"other", "spk1", "spk1-hagw"},
         {{"spk1", "10.0.1.0/24"}, {"spk1-hagw", "10.0.2.0/24"}},
         3,
         {{H, "10.0.3.0/24"}},
         {"spk1", "spk1-hagw"}},
        {"another spoke's gateway with a longer name is not ours",
         {"spk1", "spk10", "spk1-prod"},
         {{"spk1", "10.0.1.0/24"}, {"spk10", "10.0.2.0/24"}, {"spk1-prod", "10.0.3.0/24"}},
         3,
         {{H, "10.0.2.0/24"}, {H, "10.0.3.0/24"}},
         {"spk1"}},
        {"a listed name the controller cannot describe leaves its subnet free",
         {"spk1", "spk1-hagw-1"},
         {{"spk1", "10.0.1.0/24"}},
         2,
         {{H, "10.0.2.0/24"}},
         {"spk1", "spk1-hagw-1"}},
        // Only the controller's record puts a gateway in a VPC, never a CIDR.
        {"a gateway whose record names no VPC does not hold its subnet",
         {"spk1", "spk1-hagw"},
         {{"spk1", "10.0.1.0/24"}, {"spk1-hagw", "10.0.2.0/24"}},
         3,
         {{H, "10.0.2.0/24"}, {H, "10.0.3.0/24"}},
         {"spk1", "spk1-hagw"},
         {{"spk1-hagw", ""}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        existing(each.listed, each.subnets, each.vpcs);
        DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three,
                           each.num_of_spoke)
            .execute();
        EXPECT_EQ(creations(), each.created);
        Texts lookups;
        for (const auto& entry : controller->of("get_gateway_info")) {
            lookups.push_back(entry.field("gateway_name"));
        }
        EXPECT_EQ(lookups, each.lookups);
        for (const auto& entry : controller->journal()) {
            if (!entry.action.starts_with("create_"))
                continue;
            // Optional fields that have no value must be left out of the request entirely. The
            // journal reports a missing field as `<absent>`, which differs from a field sent
            // empty.
            for (const char* absent : {"eip", "tag", "ha_gw_name"}) {
                EXPECT_EQ(entry.field(absent), "<absent>") << absent;
            }
        }
    }
}

// Another VPC's spoke of the same name, in the same CIDR: its subnet is not
// ours, nor is it ours to add to; refused before anything is created.
TEST_F(DeployHsSpokeTest, ASpokeOfTheSameNameInAnotherVpcIsRefusedBeforeAnyCreation) {
    // The summary handler still answers vpc-1 for `spk1`, so the vpc-9 in the expected message
    // comes from the `get_gateway_info` records. The CIDRs match the first two NAT records, so
    // judging by subnet alone would have counted both as ours and added a third gateway to the
    // other VPC's spoke.
    existing({"spk1", "spk1-hagw"}, {{"spk1", "10.0.1.0/24"}, {"spk1-hagw", "10.0.2.0/24"}},
             {{"spk1", "vpc-9"}, {"spk1-hagw", "vpc-9"}});
    try {
        DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute();
        ADD_FAILURE() << "deployed onto another VPC's spoke";
    } catch (const CorvaneException& error) {
        EXPECT_STREQ(error.what(),
                     "  spoke gateway spk1 is in vpc-9, not in vpc-1: nothing is deployed; "
                     "choose another spoke_gw_name");
    }
    EXPECT_TRUE(creations().empty());
    for (const auto& entry : controller->journal()) {
        EXPECT_TRUE(entry.action == "list_primary_and_ha_spoke_gateways" ||
                    entry.action == "list_vpcs_summary" || entry.action == "get_gateway_info")
            << entry.action;
    }
}

TEST_F(DeployHsSpokeTest, LogsAndSizes) {
    existing({"spk1"}, {{"spk1", "10.0.1.0/24"}});
    DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute();
    EXPECT_EQ(banners(), Texts{"DeployHsSpokeGwCmd"});
    const Texts lines = steps();
    const Texts expected_head{"- Deploy HS Spoke", "  Found existing spoke gateways ['spk1']",
                              "  subnet 10.0.1.0/24 already has a spoke gw spk1",
                              "  deploy spoke gateway in 10.0.2.0/24 for nat-b",
                              "- Deploy HS Spoke with t3.medium in subnet 10.0.2.0/24"};
    // The lines are checked only up to the fifth, as later ones belong to the following gateways.
    // This assertion has to come first, or stepping five entries past the start could run beyond
    // the end.
    ASSERT_GE(lines.size(), expected_head.size());
    EXPECT_EQ(Texts(lines.begin(), lines.begin() + 5), expected_head);
    const auto sizes = [&] {
        Texts out;
        for (const auto& entry : controller->journal()) {
            if (entry.action.starts_with("create_"))
                out.push_back(entry.field("gw_size"));
        }
        return out;
    };
    // No size was given to the command, so each creation uses that of its own NAT record.
    // `t3.small` is missing because the first subnet already has `spk1`, and the sizes do not
    // shift down to fill the gap.
    EXPECT_EQ(sizes(), (Texts{"t3.medium", "t3.large"}));

    controller->clear();
    clearLogs();
    existing({}, {});
    DeployHsSpokeGwCmd("acct", "spk1", "c5.large", "vpc-1", "us-east-1", three, 3).execute();
    EXPECT_EQ(sizes(), (Texts{"c5.large", "c5.large", "c5.large"}));
    // The second line is already the deployment: with nothing listed, the "Found existing" line is
    // left out. The primary's line also names the gateway, since its name is known beforehand,
    // while the HA line in the first half of this test does not.
    EXPECT_EQ(steps()[1], "  deploy spoke gateway spk1 in 10.0.1.0/24 for nat-a");
}

TEST_F(DeployHsSpokeTest, RefusalsAndBadInput) {
    // A refused listing: nothing is created.
    existing({}, {});
    // The one-time refusal is served ahead of the empty listing that `existing` set up. Treating
    // it as an empty listing would deploy a second set of gateways beside those the controller
    // could not show.
    controller->once("list_primary_and_ha_spoke_gateways", refused("no session"));
    EXPECT_THROW(
        DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute(),
        CorvaneException);
    EXPECT_TRUE(creations().empty());

    // A refused creation does not stop the others.
    controller->clear();
    controller->once("create_multicloud_ha_gateway", Json{{"return", false}, {"results", nullptr}});
    controller->once("list_vpcs_summary", refused());
    DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute();
    // All three requests went out although an HA creation and a lookup were refused. Here a failed
    // gateway does not throw, unlike in `HsSpokeCmd::create`, so the remaining subnets still get
    // theirs.
    EXPECT_EQ(creations().size(), 3u);

    // More spoke gateways than records: refused before anything is sent.
    controller->clear();
    EXPECT_THROW(
        DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 4).execute(),
        ValueError);
    // Leaving out the VPC, region and NAT records is a `TypeError`, while asking for four gateways
    // with three records is a `ValueError`. Both are found before the first request, as the empty
    // journal confirms.
    EXPECT_THROW(DeployHsSpokeGwCmd("acct", "spk1").execute(), TypeError);
    EXPECT_TRUE(controller->journal().empty());
}

TEST_F(DeployHsSpokeTest, DryRunListsAndLooksUpOnly) {
    existing({"spk1"}, {{"spk1", "10.0.1.0/24"}});
    Globals::dry_run = true;
    DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute();
    // The dry run still reads the state, in the order a real run needs it: the gateways, the
    // primary's record to learn which are its HA gateways, then the subnet of each one that
    // belongs. Only the creations are left out, so the log shows what would truly be deployed.
    EXPECT_EQ(controller->actions(), (Texts{"list_primary_and_ha_spoke_gateways",
                                            "list_vpcs_summary", "get_gateway_info"}));
    const Texts lines = steps();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "- Deploy HS Spoke with t3.large in subnet 10.0.3.0/24"),
              1);
}

// --- deleting a whole spoke ----------------------------------------------------------------------

TEST_F(SpokeTest, DeleteAllRemovesOnlyThisSpokesHaGatewaysThenThePrimary) {
    // Several names are chosen to catch a loose match: `spk10-hagw` and `spk1-prod` share the
    // prefix, `xspk1` contains the name, and `Spk1-hagw` differs only in case. None of them may be
    // deleted.
    controller->on("list_primary_and_ha_spoke_gateways",
                   names({"spk1", "spk1-hagw", "spk10", "spk1-hagw-2", "xspk1", "spk1-prod",
                          "Spk1-hagw", "spk10-hagw"}));
    controller->on("list_vpcs_summary",
                   listing(summary("spk1", "10.0.1.0/24",
                                   Json::array({summary("spk1-hagw", "10.0.2.0/24"),
                                                summary("spk1-hagw-2", "10.0.3.0/24")}))));
    // The refusal hits the first deletion, that of `spk1-hagw`; the deletions after it are
    // accepted. It shows that one failure does not stop the rest.
    controller->once("delete_multicloud_gateway", refused("busy"));
    controller->on("delete_multicloud_gateway", ok("deleted"));
    DeployHsSpokeGwCmd(std::nullopt, "spk1").undo();
    Texts deleted;
    for (const auto& entry : controller->of("delete_multicloud_gateway")) {
        deleted.push_back(entry.field("gw_name"));
    }
    // The HA gateways go in the order of the listing and the primary goes last, even after an HA
    // deletion was refused. The refused one still appears here because the journal records the
    // request.
    EXPECT_EQ(deleted, (Texts{"spk1-hagw", "spk1-hagw-2", "spk1"}));
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(
        infos(),
        (Texts{"- Delete HS spoke",
               "  found spoke gateways: ['spk1', 'spk1-hagw', 'spk10', 'spk1-hagw-2', "
               "'xspk1', 'spk1-prod', 'Spk1-hagw', 'spk10-hagw']",
               "  deleting HA on spoke gateway spk1", "  {'return': True, 'results': 'deleted'}",
               "  delete primary spoke gateway spk1", "  {'return': True, 'results': 'deleted'}"}));
}

// A controller may name HA gateways as it likes: the primary's own record
// says which are its HA gateways; the name rule only stands in when the
// controller keeps no such record. A look-alike is named, never touched.
TEST_F(SpokeTest, HaGatewaysComeFromTheControllersRecordOfThePrimary) {
    const auto alert = [](const std::string& name) {
        return "  **Alert** gateway " + name +
               " is neither spoke gateway spk1 nor one of its HA gateways: left as it is";
    };
    Json no_ha_record = summary("spk1", "10.0.1.0/24");
    // Removing the key is not the same as an empty list. Without the key the record says nothing
    // about HA gateways, and only then does the name rule decide.
    no_ha_record.erase("hagw_details_list");
    struct Case {
        const char* name;
        Json listed;
        Json record;  // null: not asked for
        Texts deleted, alerts;
    };
    // The sources are tried from the most to the least certain. `west-ha-2` is deleted because the
    // primary's record names it, though the gateway listing does not show it. `spk1-hagw` is
    // spared in the first two rows in spite of its name, once because the record omits it and once
    // because its `primary_gw_name` is `spk12`. In the last row the primary is not listed, yet its
    // deletion is still asked for.
    const std::vector<Case> cases{
        {"the record's own names",
         names({"spk1", "east-ha-1", "spk1-hagw", "spk1x"}).at("results"),
         listing(summary("spk1", "10.0.1.0/24",
                         Json::array({summary("east-ha-1", "10.0.2.0/24"),
                                      summary("west-ha-2", "10.0.3.0/24")}))),
         {"east-ha-1", "west-ha-2", "spk1"},
         {alert("spk1-hagw"), alert("spk1x")}},
        {"the listing's primary field",
         Json::array({Json{{"name", "spk1"}, {"primary_gw_name", nullptr}},
                      Json{{"name", "b-ha"}, {"primary_gw_name", "spk1"}},
                      Json{{"name", "spk1-hagw"}, {"primary_gw_name", "spk12"}}}),
         nullptr,
         {"b-ha", "spk1"},
         {alert("spk1-hagw")}},
        {"no HA record: the name rule",
         names({"spk1", "spk1-hagw", "spk1-hagw-3", "spk10"}).at("results"),
         listing(no_ha_record),
         {"spk1-hagw", "spk1-hagw-3", "spk1"},
         {alert("spk10")}},
        {"primary not listed: the name rule",
         names({"spk1-hagw"}).at("results"),
         ok(Json::array()),
         {"spk1-hagw", "spk1"},
         {}},
    };
    controller->on("delete_multicloud_gateway", ok());
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        controller->clear();
        clearLogs();
        // The rows store bare arrays, which is why they take `results` out of what `names`
        // returns; the reply envelope is put round them again here.
        controller->once("list_primary_and_ha_spoke_gateways", ok(each.listed));
        if (!each.record.is_null())
            controller->once("list_vpcs_summary", each.record);
        deleteAllHsSpokes(kCid, kV2, "spk1");
        Texts deleted;
        for (const auto& entry : controller->of("delete_multicloud_gateway"))
            deleted.push_back(entry.field("gw_name"));
        EXPECT_EQ(deleted, each.deleted);
        EXPECT_EQ(spoke_log.messages(logging::WARNING), each.alerts);
        // When the listing itself tells which primary each gateway belongs to, the extra lookup
        // must not happen. In the other rows it happens exactly once, before the deletions.
        EXPECT_EQ(controller->of("list_vpcs_summary").size(), each.record.is_null() ? 0u : 1u);
    }

    // The deployment counts the same gateways: the subnets of HA gateways
    // named otherwise are taken, only the free one gets a gateway.
    controller->clear();
    controller->on("list_primary_and_ha_spoke_gateways", names({"spk1", "east-ha-1", "spk1x"}));
    controller->on("list_vpcs_summary",
                   listing(summary("spk1", "10.0.1.0/24",
                                   Json::array({summary("east-ha-1", "10.0.2.0/24")}))));
    controller->on("get_gateway_info", [](const Received& request) {
        const std::string name = request.field("gateway_name");
        return ok(Json{{"gw_name", name},
                       {"vpc_id", "vpc-1"},
                       {"gw_subnet_cidr", name == "spk1" ? "10.0.1.0/24" : "10.0.2.0/24"}});
    });
    controller->on("create_multicloud_ha_gateway",
                   Json{{"return", true}, {"results", "made"}, {"ha_gw_name", "east-ha-2"}});
    const ngw::NgwInfos three{ngw_record("nat-a", "10.0.1.0/24"),
                              ngw_record("nat-b", "10.0.2.0/24"),
                              ngw_record("nat-c", "10.0.3.0/24")};
    DeployHsSpokeGwCmd("acct", "spk1", std::nullopt, "vpc-1", "us-east-1", three, 3).execute();
    Texts asked;
    for (const auto& entry : controller->journal()) {
        if (entry.action.starts_with("create_"))
            asked.push_back(entry.field("gw_subnet"));
    }
    EXPECT_EQ(asked, Texts{"10.0.3.0/24"});
}

TEST_F(SpokeTest, DeleteAllEdges) {
    controller->on("delete_multicloud_gateway", ok());
    controller->on("list_vpcs_summary", ok(Json::array()));
    // Nothing listed: the primary is still asked for.
    controller->once("list_primary_and_ha_spoke_gateways", names({}));
    deleteAllHsSpokes(kCid, kV2, "spk1");
    // Even with an empty listing each stage leaves its line, so the log tells "looked and found
    // none" apart from "did not look". The last line is the controller's reply to the deletion of
    // the primary.
    EXPECT_EQ(steps(), (Texts{"- Delete HS spoke", "  found spoke gateways: []",
                              "  deleting HA on spoke gateway spk1", "  no HA spoke gateway found",
                              "  delete primary spoke gateway spk1",
                              "  {'return': True, 'results': 'done'}"}));

    // A revert run again after the controller deleted the primary: its
    // refusal is no failure while the controller lists no such gateway, and
    // stays one while it does.
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "still listed" : "gone");
        controller->clear();
        clearLogs();
        controller->once("list_primary_and_ha_spoke_gateways", names({}));
        // The refusal text says the gateway does not exist, but that text does not settle the
        // matter. The same refusal is an error in the second pass, where the listing still shows
        // `spk1`.
        controller->once("delete_multicloud_gateway", refused("Gateway spk1 does not exist."));
        controller->on("list_vpcs_summary",
                       listed ? listing(summary("spk1", "10.0.1.0/24")) : ok(Json::array()));
        deleteAllHsSpokes(kCid, kV2, "spk1");
        EXPECT_EQ(errors(), listed ? 1u : 0u);
        EXPECT_EQ(steps().back(), listed ? "  delete primary spoke gateway spk1"
                                         : "  spoke gateway spk1 is deleted already");
    }
    controller->on("list_vpcs_summary", ok(Json::array()));

    // A refused listing deletes nothing.
    controller->clear();
    controller->once("list_primary_and_ha_spoke_gateways", refused());
    EXPECT_THROW(deleteAllHsSpokes(kCid, kV2, "spk1"), CorvaneException);
    // The listing is the only request sent. Going on without it would delete the primary while its
    // HA gateways might still stand and go unnamed.
    EXPECT_EQ(controller->actions(), Texts{"list_primary_and_ha_spoke_gateways"});

    // Dry run: the listing and every line, no deletion.
    controller->clear();
    clearLogs();
    Globals::dry_run = true;
    controller->once("list_primary_and_ha_spoke_gateways", names({"spk1", "spk1-hagw"}));
    deleteAllHsSpokes(kCid, kV2, "spk1");
    EXPECT_EQ(controller->actions(),
              (Texts{"list_primary_and_ha_spoke_gateways", "list_vpcs_summary"}));
    // The planned HA deletion gets no line of its own here, and no reply lines appear because
    // nothing was sent. The lookup of the primary's record is still made, as reading changes
    // nothing.
    EXPECT_EQ(steps(), (Texts{"- Delete HS spoke", "  found spoke gateways: ['spk1', 'spk1-hagw']",
                              "  deleting HA on spoke gateway spk1",
                              "  delete primary spoke gateway spk1"}));
}

}  // namespace
}  // namespace gatewarden::lib::spoke
