// The count of this run's changing requests and the reads kept while it
// stands still.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "aws/run_changes.hpp"
#include "aws/service_client.hpp"
#include "aws/session.hpp"
#include "lib/corvane_backend.hpp"
#include "support/fake_aws.hpp"
#include "support/log_capture.hpp"
#include "test_aws_support.hpp"
#include "test_controller_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;

namespace {

// The count hangs on no client and the other tests move it as well, so each case compares it with
// a value taken just before the call and not with a fixed number.
TEST(RunChanges, ReadsAreDescribeGetAndListInEitherSpelling) {
    // The flag says whether the name counts as a read. What is no Describe, Get or List counts as
    // a change whatever it does: AssumeRole is in the table as one.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"DescribeRouteTables", true},
        {"describe_route_tables", true},
        {"GetMetricStatistics", true},
        {"ListObjectsV2", true},
        {"ReplaceRoute", false},
        {"replace_route", false},
        {"CreateTags", false},
        {"DeleteNatGateway", false},
        {"AssumeRole", false},
        {"ModifyVpcEndpoint", false},
        {"DisassociateRouteTable", false},
    };
    for (const auto& [operation, read] : cases) {
        EXPECT_EQ(aws::is_read_operation(operation), read) << operation;
        const auto before = aws::run_changes();
        aws::note_call(operation);
        // DescribeRouteTables must leave the count as it was, ReplaceRoute must raise it by
        // exactly one, so that one call is not counted twice.
        EXPECT_EQ(aws::run_changes(), before + (read ? 0 : 1)) << operation;
    }
}

// A weak pointer watches the kept reply without owning it, which makes the moment of its release
// visible: it expires as soon as the last owner lets go.
TEST(RunChanges, AChangeReleasesWhatIsKeptAtOnce) {
    gwt::FakeServiceClient ec2;
    ec2.reply("DescribeRouteTables", {{"RouteTables", Json::array({{{"RouteTableId", "rtb-1"}}})}});
    // The shared pointer returned here is a temporary that dies with this statement. If the reply
    // outlives the line, something other than the test is holding it.
    std::weak_ptr<const Json> kept = aws::reusable_read(ec2, "DescribeRouteTables", Json::object());
    EXPECT_FALSE(kept.expired()) << "kept for the next read";
    // A large listing is not held on through the changes until some later read.
    ec2.call("ReplaceRoute", {{"RouteTableId", "rtb-1"}});
    // No read stands between the change and this check, so the release has to happen in the change
    // itself and not when the next read finds the reply stale.
    EXPECT_TRUE(kept.expired());
    {
        // Here the test is an owner too. The change takes away the kept reference, but the reply
        // must stay readable through this one until the block ends.
        const auto held = aws::reusable_read(ec2, "DescribeRouteTables", Json::object());
        kept = held;
        // Noted directly, without a client, to show that the release follows from the count moving
        // and not from a client's call.
        aws::note_change();
        EXPECT_EQ(held->at("RouteTables").size(), 1u) << "a caller keeps its own reply";
    }
    // With the block's own pointer gone nobody owns the reply any more; if it were still alive,
    // the change would have left a reference behind.
    EXPECT_TRUE(kept.expired());
}

// The fake numbers its answers, so the number in a reply tells which request produced it: a
// repeated number means a kept reply, a new one means that a request was sent.
TEST(RunChanges, AReadIsKeptUntilTheNextChangeAndPerClientAndRequest) {
    gwt::FakeServiceClient ec2;
    int answers = 0;
    ec2.on("DescribeRouteTables", [&](const Json&) { return Json{{"n", ++answers}}; });
    // The two requests differ only in the filter's value, which must be enough to keep their
    // replies apart.
    const Json vpc1 = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}};
    const Json vpc2 = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-2"}}}})}};

    EXPECT_EQ(*aws::reusable_read(ec2, "DescribeRouteTables", vpc1), (Json{{"n", 1}}));
    EXPECT_EQ(*aws::reusable_read(ec2, "DescribeRouteTables", vpc1), (Json{{"n", 1}}));
    EXPECT_EQ(*aws::reusable_read(ec2, "DescribeRouteTables", vpc2), (Json{{"n", 2}}))
        << "another request is sent";
    // Same operation and same parameters as a read already kept for the first client, so only the
    // client itself can tell the two apart.
    gwt::FakeServiceClient other;
    other.reply("DescribeRouteTables", {{"other", true}});
    EXPECT_EQ(*aws::reusable_read(other, "DescribeRouteTables", vpc1), (Json{{"other", true}}));

    // A change through the client makes every kept read stale.
    ec2.call("CreateRoute", {{"RouteTableId", "rtb-1"}});
    // The third answer, although vpc1 was kept as the first: the change dropped it, and the read
    // had to be sent again.
    EXPECT_EQ(*aws::reusable_read(ec2, "DescribeRouteTables", vpc1), (Json{{"n", 3}}));
    // Five reads were asked for, one of them of the other client. This one was sent three: vpc1,
    // vpc2, and vpc1 after the change; the repeated vpc1 cost nothing.
    EXPECT_EQ(ec2.calls("DescribeRouteTables").size(), 3u);

    // What changes is always sent and never kept.
    aws::reusable_read(ec2, "CreateRoute", {});
    aws::reusable_read(ec2, "CreateRoute", {});
    // One direct call and two through reusable_read. A kept reply to a change would mean that the
    // second change silently never happened, and the count would be two.
    EXPECT_EQ(ec2.calls("CreateRoute").size(), 3u);

    // A failed read keeps nothing.
    ec2.fail("DescribeSubnets", "RequestLimitExceeded", "slow down", 503);
    // The error reaches the caller as it is, and the next read of the same request must not meet
    // it again.
    EXPECT_THROW(aws::reusable_read(ec2, "DescribeSubnets", vpc1), aws::ClientError);
    ec2.reply("DescribeSubnets", {{"Subnets", Json::array()}});
    EXPECT_EQ(*aws::reusable_read(ec2, "DescribeSubnets", vpc1),
              (Json{{"Subnets", Json::array()}}));
    // The failed request and the one after it. One request would mean that the failure had been
    // kept as an answer.
    EXPECT_EQ(ec2.calls("DescribeSubnets").size(), 2u);
}

// Listings kept packed follow the same rules as whole replies, apart from
// them: kept until the next change, per client (a wrapper's through its
// client) and request, nothing kept of a failure, released when the client goes.
TEST(RunChanges, PackedListingsAreKeptAsRepliesAre) {
    // Shared, not on the stack as in the tests above, because the wrapper becomes a second owner
    // and the end of the test depends on that.
    auto ec2 = std::make_shared<gwt::FakeServiceClient>();
    int answers = 0;
    // The answer's number goes both into the table's id and into a member beside the list, so that
    // a listing shows whether its items and the rest of its reply come from the same request.
    ec2->on("DescribeRouteTables", [&](const Json&) {
        ++answers;
        return Json{
            {"RouteTables", Json::array({{{"RouteTableId", "rtb-" + std::to_string(answers)}}})},
            {"n", answers}};
    });
    const Json vpc1 = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}};
    const Json vpc2 = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-2"}}}})}};
    // Joins the first item's id and the number left in the reply: the first answer reads "rtb-1
    // 1". The items are read from one member and what surrounded them from another, which checks
    // both halves of the packed form.
    const auto listed = [](const std::shared_ptr<const aws::PackedListing>& listing) {
        EXPECT_TRUE(listing->listed);
        return listing->items.at(0).at("RouteTableId").get<std::string>() + " " +
               listing->reply.at("n").dump();
    };
    aws::ListingReuseClient wrapper(ec2);

    // Only watched here, as in the test of whole replies, so that the release at the change
    // further down can be seen.
    std::weak_ptr<const aws::PackedListing> kept =
        aws::reusable_listing(*ec2, "DescribeRouteTables", vpc1, "RouteTables");
    EXPECT_EQ(listed(kept.lock()), "rtb-1 1");
    EXPECT_EQ(listed(aws::reusable_listing(wrapper, "describe_route_tables", vpc1, "RouteTables")),
              "rtb-1 1")
        << "the wrapper's client, either spelling";
    EXPECT_EQ(listed(aws::reusable_listing(*ec2, "DescribeRouteTables", vpc2, "RouteTables")),
              "rtb-2 2");
    // A packed listing of vpc1 is already kept, yet this is the third answer: the two forms do not
    // stand in for each other, even for an equal request.
    EXPECT_EQ(*aws::reusable_read(*ec2, "DescribeRouteTables", vpc1)->find("n"), 3)
        << "a whole reply is another read";

    ec2->call("CreateRoute", {{"RouteTableId", "rtb-1"}});
    EXPECT_TRUE(kept.expired()) << "released at the change";
    // The fourth answer, since the change released the packed listing as well.
    EXPECT_EQ(listed(aws::reusable_listing(*ec2, "DescribeRouteTables", vpc1, "RouteTables")),
              "rtb-4 4");
    // The listings of vpc1 and vpc2, the whole reply, and vpc1 after the change. The wrapper's
    // read in snake case is not among them, as it shared the first listing.
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 4u);

    ec2->fail("DescribeSubnets", "RequestLimitExceeded", "slow down", 503);
    EXPECT_THROW(aws::reusable_listing(*ec2, "DescribeSubnets", vpc1, "Subnets"), aws::ClientError);
    // A reply without the member that was asked for. It is no error in itself: the listing is
    // marked as not listed, and the reply is still there to be looked at.
    ec2->reply("DescribeSubnets", {{"Other", 1}});
    const auto subnets = aws::reusable_listing(*ec2, "DescribeSubnets", vpc1, "Subnets");
    EXPECT_FALSE(subnets->listed);
    EXPECT_EQ(subnets->reply.at("Other"), 1);
    // Asking for the items must fail here and not give an empty list, which a caller would take
    // for a VPC without subnets.
    EXPECT_THROW(subnets->listed_items(), KeyError);
    // The failure and the reply after it, so the failure was not kept.
    EXPECT_EQ(ec2->calls("DescribeSubnets").size(), 2u);

    kept = aws::reusable_listing(*ec2, "DescribeRouteTables", vpc2, "RouteTables");
    EXPECT_FALSE(kept.expired());
    // Drops the test's own reference only. The wrapper shares ownership, so the client lives on
    // and what is kept for it must stay.
    ec2.reset();
    EXPECT_FALSE(kept.expired()) << "the wrapper still holds the client";
}

// A new client may be built in the very memory of one that is gone. Replies found by address alone
// would then answer for the wrong client, so they have to go with the client they belong to.
TEST(RunChanges, AClientThatGoesTakesItsReadsAlong) {
    const Json request = {{"RouteTableIds", {"rtb-1"}}};
    auto first = std::make_unique<gwt::FakeServiceClient>();
    first->reply("DescribeRouteTables", {{"from", "first"}});
    // The result is not used: the read is made so that a reply is kept for the first client when
    // it is destroyed.
    aws::reusable_read(*first, "DescribeRouteTables", request);
    const void* address = first.get();
    first.reset();
    // Whatever is built next, at that address or not, asks for itself.
    auto second = std::make_unique<gwt::FakeServiceClient>();
    second->reply("DescribeRouteTables", {{"from", "second"}});
    // Whether the allocator hands out the same address again is not under the test's control. The
    // expectation holds in both cases, and the message tells which of them a failing run met.
    EXPECT_EQ(*aws::reusable_read(*second, "DescribeRouteTables", request),
              (Json{{"from", "second"}}))
        << (address == second.get() ? "same address" : "other address");
}

// Builds a filter list in which the names alone vary: filters({"vpc-id"}) gives one filter named
// vpc-id with the value x. The cases below turn on the names, so one value serves them all.
Json filters(std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* name : names) {
        out.push_back({{"Name", name}, {"Values", {"x"}}});
    }
    return out;
}

TEST(ListingReuseClient, ServesOnlyTheVpcListingsAndNeverTheGuardsOrStateReads) {
    // The flag says whether the request counts as a listing. A filter by VPC is needed but not
    // enough: an id list beside it, or an operation outside the subnet and NAT gateway listings,
    // turns the answer to false. EC2 names the filter member "Filter" for NAT gateways and
    // "Filters" for the others, and the cases follow that.
    const std::vector<std::tuple<const char*, Json, bool>> cases = {
        {"DescribeSubnets", {{"Filters", filters({"vpc-id"})}}, true},
        {"describe_subnets", {{"Filters", filters({"vpc-id"})}}, true},
        // Route table listings: their callers decide.
        {"DescribeRouteTables", {{"Filters", filters({"vpc-id"})}}, false},
        {"describe_route_tables", {{"Filters", filters({"vpc-id"})}}, false},
        {"describe_nat_gateways", {{"Filter", filters({"vpc-id", "state"})}}, true},
        {"DescribeNatGateways", {{"Filter", filters({"vpc-id", "state", "subnet-id"})}}, true},
        // The deletion guard.
        {"describe_route_tables", {{"Filters", filters({"route.nat-gateway-id"})}}, false},
        // Reads of named things: states, tables by id.
        {"DescribeNatGateways", {{"NatGatewayIds", {"nat-1"}}}, false},
        {"DescribeNatGateways",
         {{"Filter", filters({"vpc-id"})}, {"NatGatewayIds", {"nat-1"}}},
         false},
        {"DescribeRouteTables", {{"RouteTableIds", {"rtb-1"}}}, false},
        {"DescribeSubnets", {{"SubnetIds", {"subnet-1"}}}, false},
        {"DescribeRouteTables", {{"Filters", filters({"vpc-id", "association.subnet-id"})}}, false},
        {"DescribeRouteTables", {{"Filters", Json::array()}}, false},
        {"DescribeRouteTables", Json::object(), false},
        {"DescribeAddresses", {{"Filters", filters({"vpc-id"})}}, false},
        {"ReplaceRoute", {{"Filters", filters({"vpc-id"})}}, false},
    };
    for (const auto& [operation, params, listing] : cases) {
        EXPECT_EQ(aws::ListingReuseClient::isListing(operation, params), listing)
            << operation << " " << params.dump();
    }
}

// Both operations draw on one counter, so the numbers give the order of all the reads that were
// sent, whichever operation they belong to.
TEST(ListingReuseClient, AnswersAListingAgainUntilAChangeAndPassesTheRestOn) {
    auto ec2 = std::make_shared<gwt::FakeServiceClient>();
    int answers = 0;
    ec2->on("DescribeSubnets", [&](const Json&) { return Json{{"n", ++answers}}; });
    ec2->on("DescribeRouteTables", [&](const Json&) { return Json{{"n", ++answers}}; });
    aws::ListingReuseClient client(ec2);
    const Json listing = {{"Filters", filters({"vpc-id"})}};
    const Json byId = {{"RouteTableIds", {"rtb-1"}}};

    EXPECT_EQ(client.call("DescribeSubnets", listing), (Json{{"n", 1}}));
    EXPECT_EQ(client.call("describe_subnets", listing), (Json{{"n", 1}}));
    // Read through the wrapper but past its call method, and still the first answer: both ways
    // share what is kept for the wrapped client.
    EXPECT_EQ(*aws::reusable_read(client, "DescribeSubnets", listing), (Json{{"n", 1}}))
        << "the wrapper and what it wraps keep one reply";
    EXPECT_EQ(client.call("DescribeRouteTables", byId), (Json{{"n", 2}}));
    // The listing of route tables is sent both times, as the third and the fourth answer, although
    // it filters by VPC just as the subnets' listing does. Keeping it is left to callers who ask
    // for that through reusable_read or reusable_listing.
    EXPECT_EQ(client.call("DescribeRouteTables", listing), (Json{{"n", 3}}));
    EXPECT_EQ(client.call("DescribeRouteTables", listing), (Json{{"n", 4}}));
    client.call("DeleteRoute", {{"RouteTableId", "rtb-1"}});
    // DeleteRoute has nothing to do with subnets, yet their listing is asked for again: a change
    // drops what is kept without regard to what it touched.
    EXPECT_EQ(client.call("DescribeSubnets", listing), (Json{{"n", 5}}));
    // Five numbered answers and the DeleteRoute.
    EXPECT_EQ(ec2->calls().size(), 6u);

    client.get_waiter("nat_gateway_available")->wait({{"NatGatewayIds", {"nat-1"}}});
    ASSERT_EQ(ec2->waits().size(), 1u) << "waiters poll the wrapped client";
    EXPECT_EQ(client.region(), ec2->region());
}

// The request for one subnet's gateways is answered by filtering the kept listing of the whole
// VPC. The fake answers the two kinds of request differently, so the reply shows which way was
// taken.
TEST(ListingReuseClient, PicksTheNatGatewaysOfASubnetFromTheVpcsListing) {
    auto ec2 = std::make_shared<gwt::FakeServiceClient>();
    // Not const, and captured by reference below: the test later adds a NextToken to it, which
    // changes what the fake answers from then on.
    Json listing = {{"NatGateways",
                     {{{"NatGatewayId", "nat-1"}, {"SubnetId", "subnet-a"}},
                      {{"NatGatewayId", "nat-2"}, {"SubnetId", "subnet-b"}},
                      {{"NatGatewayId", "nat-3"}, {"SubnetId", "subnet-a"}}}},
                    {"ResponseMetadata", {{"HTTPStatusCode", 200}}}};
    // Two filters, vpc-id and state, are the VPC's listing. A third one, subnet-id, is the
    // narrower request, and the reply "sent" marks that it reached the client.
    ec2->on("DescribeNatGateways", [&](const Json& params) {
        return params.at("Filter").size() == 2 ? listing : Json{{"NatGateways", {"sent"}}};
    });
    aws::ListingReuseClient client(ec2);
    const auto vpc = [](const char* vpc_id) {
        return Json::array({{{"Name", "vpc-id"}, {"Values", {vpc_id}}},
                            {{"Name", "state"}, {"Values", {"available"}}}});
    };
    // Takes the VPC's filters unchanged and appends the subnets, so without its last filter the
    // request equals the listing it may be answered from.
    const auto ofSubnet = [&](const char* vpc_id, Json subnets) {
        Json filters = vpc(vpc_id);
        filters.push_back({{"Name", "subnet-id"}, {"Values", std::move(subnets)}});
        return Json{{"Filter", filters}};
    };
    // The marker is a plain string where a gateway would be an object, so both kinds of reply come
    // down to a list of names to compare.
    const auto ids = [](const Json& reply) {
        std::vector<std::string> out;
        for (const Json& ngw : reply.at("NatGateways")) {
            out.push_back(ngw.is_object() ? ngw.at("NatGatewayId").get<std::string>() : "sent");
        }
        return out;
    };
    using Ids = std::vector<std::string>;

    // Nothing listed yet: the subnet's own request.
    EXPECT_EQ(ids(client.call("describe_nat_gateways", ofSubnet("vpc-1", {"subnet-a"}))),
              Ids{"sent"});
    // Made for its effect: from here on the VPC's listing is kept.
    client.call("describe_nat_gateways", {{"Filter", vpc("vpc-1")}});
    // Emptied so that the check for no calls below covers just the picks that follow.
    ec2->clearJournal();
    // The same request as before the listing was there. It must now be filled from the listing and
    // not repeat the earlier "sent".
    const Json picked = client.call("describe_nat_gateways", ofSubnet("vpc-1", {"subnet-a"}));
    EXPECT_EQ(ids(picked), (Ids{"nat-1", "nat-3"})) << "in the listing's order";
    EXPECT_EQ(picked.at("ResponseMetadata"), listing.at("ResponseMetadata"));
    // Several values of one filter are alternatives: subnet-b gives nat-2, subnet-c gives nothing
    // and does not spoil the answer.
    EXPECT_EQ(ids(client.call("DescribeNatGateways", ofSubnet("vpc-1", {"subnet-b", "subnet-c"}))),
              Ids{"nat-2"});
    // An empty result is a full answer here, since the listing covers the VPC; it must not be
    // taken for a miss and sent.
    EXPECT_EQ(ids(client.call("DescribeNatGateways", ofSubnet("vpc-1", {"subnet-c"}))), Ids{});
    EXPECT_TRUE(ec2->calls().empty());
    // Another VPC's, or after a change: asked for.
    EXPECT_EQ(ids(client.call("DescribeNatGateways", ofSubnet("vpc-2", {"subnet-a"}))),
              Ids{"sent"});
    client.call("CreateNatGateway", {{"SubnetId", "subnet-a"}});
    EXPECT_EQ(ids(client.call("DescribeNatGateways", ofSubnet("vpc-1", {"subnet-a"}))),
              Ids{"sent"});
    // A listing that is only a first page picks nothing.
    listing["NextToken"] = "more";
    // Listed anew, as the change above dropped the earlier listing, and this time the reply
    // carries the token of a further page. A gateway missing from it may stand on a later page.
    client.call("describe_nat_gateways", {{"Filter", vpc("vpc-1")}});
    ec2->clearJournal();
    // subnet-b by itself has not been asked for since the change, so no earlier reply to this
    // request can hide whether it is sent.
    EXPECT_EQ(ids(client.call("DescribeNatGateways", ofSubnet("vpc-1", {"subnet-b"}))),
              Ids{"sent"});
    EXPECT_EQ(ec2->calls().size(), 1u);
}

// The same idea for subnets asked for by id, with one more condition: the listing answers only if
// it holds each id that was named.
TEST(ListingReuseClient, TakesSubnetsNamedByIdFromAListingThatHoldsThemAll) {
    auto ec2 = std::make_shared<gwt::FakeServiceClient>();
    const Json listing = {{"Subnets",
                           {{{"SubnetId", "subnet-a"}, {"CidrBlock", "10.0.0.0/24"}},
                            {{"SubnetId", "subnet-b"}, {"CidrBlock", "10.0.1.0/24"}}}},
                          {"ResponseMetadata", {{"HTTPStatusCode", 200}}}};
    // A request with filters gets the VPC's listing, one by id gets the marker "sent".
    ec2->on("DescribeSubnets", [&](const Json& params) {
        return params.contains("Filters") ? listing : Json{{"Subnets", {"sent"}}};
    });
    aws::ListingReuseClient client(ec2);
    const auto byId = [](Json ids) { return Json{{"SubnetIds", std::move(ids)}}; };
    const Json vpc = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}};

    EXPECT_EQ(client.call("describe_subnets", byId({"subnet-a"})), (Json{{"Subnets", {"sent"}}}))
        << "nothing listed yet";
    client.call("DescribeSubnets", vpc);
    ec2->clearJournal();
    // Ids on the left, the whole expected reply on the right. Asking for b, a, b gives b, then a:
    // the order is that of the request, not of the listing, and a repeated id comes back once.
    // ResponseMetadata is carried over from the listing.
    const std::vector<std::pair<Json, Json>> cases = {
        {{"subnet-b", "subnet-a", "subnet-b"},
         {{"Subnets", {listing["Subnets"][1], listing["Subnets"][0]}},
          {"ResponseMetadata", {{"HTTPStatusCode", 200}}}}},
        {{"subnet-a"},
         {{"Subnets", {listing["Subnets"][0]}}, {"ResponseMetadata", {{"HTTPStatusCode", 200}}}}},
    };
    for (const auto& [ids, reply] : cases) {
        EXPECT_EQ(client.call("describe_subnets", byId(ids)), reply) << ids.dump();
    }
    EXPECT_TRUE(ec2->calls().empty());
    // One id the listing lacks: asked for, so that EC2's refusal shows.
    EXPECT_EQ(client.call("DescribeSubnets", byId({"subnet-a", "subnet-gone"})),
              (Json{{"Subnets", {"sent"}}}));
    EXPECT_EQ(client.call("DescribeSubnets", byId({"subnet-a", 7})), (Json{{"Subnets", {"sent"}}}))
        << "an id that is no text is EC2's to refuse";
    client.call("CreateSubnet", {{"VpcId", "vpc-1"}});
    EXPECT_EQ(client.call("DescribeSubnets", byId({"subnet-a"})), (Json{{"Subnets", {"sent"}}}))
        << "after a change";
    // Counted since the journal was cleared: the unknown id, the id that is a number,
    // CreateSubnet, and the read after it.
    EXPECT_EQ(ec2->calls().size(), 4u);
}

// A run that changes nothing lists the VPC's subnets for the first ones
// asked by id, and that one listing answers every later read of them.
TEST(ListingReuseClient, ListsTheVpcsSubnetsForTheFirstAskedByIdWhenGivenTheVpc) {
    auto ec2 = std::make_shared<gwt::FakeServiceClient>();
    const Json listing = {{"Subnets",
                           {{{"SubnetId", "subnet-a"}, {"CidrBlock", "10.0.0.0/24"}},
                            {{"SubnetId", "subnet-b"}, {"CidrBlock", "10.0.1.0/24"}}}}};
    ec2->on("DescribeSubnets", [&](const Json& params) {
        return params.contains("Filters") ? listing : Json{{"Subnets", {"sent"}}};
    });
    const auto byId = [](Json ids) { return Json{{"SubnetIds", std::move(ids)}}; };
    const Json vpc = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}};

    // The second argument allows the client to make the listing by itself; in the test above
    // somebody had to ask for it first.
    aws::ListingReuseClient client(ec2, "vpc-1");
    // One subnet is asked for, and the reply holds just that one, though the request behind it
    // fetched the whole VPC's.
    EXPECT_EQ(client.call("describe_subnets", byId({"subnet-b"})),
              (Json{{"Subnets", {listing["Subnets"][1]}}}));
    EXPECT_EQ(client.call("DescribeSubnets", vpc), listing) << "the same listing, kept";
    ASSERT_EQ(ec2->calls().size(), 1u);
    // The parameters must equal those of a plain VPC listing, because a kept reply is found by its
    // request: a differently written filter would make the other readers send their own.
    EXPECT_EQ(ec2->calls()[0].params, vpc) << "listed as the VPC's other readers list it";

    // An id the listing lacks goes to EC2, whose refusal then shows.
    EXPECT_EQ(client.call("DescribeSubnets", byId({"subnet-gone"})), (Json{{"Subnets", {"sent"}}}));
    // The listing and this one request; the miss did not cause a second listing.
    EXPECT_EQ(ec2->calls().size(), 2u);
    // Asked along with other members, it is another request.
    client.call("DescribeSubnets", Json{{"SubnetIds", {"subnet-a"}}, {"MaxResults", 5}});
    // MaxResults bears on the reply, so a pick from the listing would not answer the same
    // question, and the request is sent as it stands.
    EXPECT_EQ(ec2->calls().size(), 3u);

    // After a change, the listing is taken again; a failed listing answers
    // nothing and its error is the read's.
    client.call("CreateSubnet", {{"VpcId", "vpc-1"}});
    ec2->clearJournal();
    EXPECT_EQ(client.call("DescribeSubnets", byId({"subnet-a"})),
              (Json{{"Subnets", {listing["Subnets"][0]}}}));
    // A single request, the new listing: the subnet is picked from it and not asked for
    // separately.
    EXPECT_EQ(ec2->calls().size(), 1u);
    client.call("CreateSubnet", {{"VpcId", "vpc-1"}});
    // Replaces the fake's handler, so the listing made on behalf of the read fails. The change
    // just before makes sure that no kept listing can answer instead.
    ec2->on("DescribeSubnets", [](const Json&) -> Json {
        throw aws::ClientError("UnauthorizedOperation", "not allowed", "DescribeSubnets", 403);
    });
    EXPECT_THROW(client.call("DescribeSubnets", byId({"subnet-a"})), aws::ClientError);

    // Without a VPC given, the first read by id is sent as it is.
    aws::ListingReuseClient plain(ec2);
    ec2->on("DescribeSubnets", [&](const Json&) { return Json{{"Subnets", {"sent"}}}; });
    // Both wrappers share what is kept for the one client, so a change is noted first: the plain
    // one must not find a listing made through the other.
    client.call("CreateSubnet", {{"VpcId", "vpc-1"}});
    ec2->clearJournal();
    EXPECT_EQ(plain.call("DescribeSubnets", byId({"subnet-a"})), (Json{{"Subnets", {"sent"}}}));
    ASSERT_EQ(ec2->calls().size(), 1u);
    // The ids went out as they were given and were not turned into a VPC filter.
    EXPECT_EQ(ec2->calls()[0].params, byId({"subnet-a"}));
}

// Runs a client built by a real session over a fake transport, to show where the count is taken:
// after the parameters are checked, and under either spelling of the operation.
TEST(RunChanges, TheModelClientCountsWhatItSendsThatChangesSomething) {
    // What the session needs to build the client, set for the length of the test.
    gwt::EnvScope env{{{"AWS_ACCESS_KEY_ID", "AKID"},
                       {"AWS_SECRET_ACCESS_KEY", "secret"},
                       {"AWS_DEFAULT_REGION", "eu-west-1"},
                       {"AWS_ENDPOINT_URL", "http://aws.test"}}};
    gwt::RuleTransportScope transport;
    // EC2's query protocol names the operation as Action in the form body, so this one rule
    // answers whichever operation is sent.
    transport->reply(gwt::body_has("Action="), 200, "<Response/>");
    auto ec2 = aws::Session().client("ec2");
    const auto start = aws::run_changes();
    ec2->call("DescribeRouteTables", Json::object());
    EXPECT_EQ(aws::run_changes(), start);
    ec2->call("replace_route", {{"RouteTableId", "rtb-1"},
                                {"DestinationCidrBlock", "0.0.0.0/0"},
                                {"NatGatewayId", "nat-1"}});
    EXPECT_EQ(aws::run_changes(), start + 1);
    // Unknown is no parameter of ReplaceRoute. The validation throws before the call is counted,
    // so a refused change does not drop the kept reads.
    EXPECT_THROW(ec2->call("ReplaceRoute", {{"Unknown", 1}}), aws::ParamValidationError);
    EXPECT_EQ(aws::run_changes(), start + 1) << "refused before anything was sent";
}

// The controller's requests are not sorted into reads and changes by name, as AWS operations are:
// the GET of list_vpcs_summary counts just like the POST, hence two.
TEST(RunChanges, EveryControllerRequestCountsAsAChange) {
    auto transport = std::make_shared<gwt::ScriptedTransport>();
    transport->handler = [](const http::Request&) { return gwt::ScriptedTransport::reply(200); };
    gwt::TransportScope scope(transport);
    const auto start = aws::run_changes();
    lib::corvane_backend::_send_corvane_api("https://ctrl.example.com/v2/api", "POST",
                                            {{"action", "enable_snat"}}, {});
    lib::corvane_backend::_send_corvane_api("https://ctrl.example.com/v2/api", "GET",
                                            {{"action", "list_vpcs_summary"}}, {});
    EXPECT_EQ(aws::run_changes(), start + 2);
}

// Once a backup has no copy in S3, nothing more is changed: neither AWS nor
// the controller is asked to change anything, while reads go on.
TEST(RunChanges, AStoppedRunSendsNoFurtherChange) {
    gwt::FakeServiceClient ec2;
    ec2.reply("DescribeRouteTables", {{"RouteTables", Json::array()}});
    auto transport = std::make_shared<gwt::ScriptedTransport>();
    transport->handler = [](const http::Request&) { return gwt::ScriptedTransport::reply(200); };
    gwt::TransportScope scope(transport);
    // Captures the logger that reports the refusals, for the checks on number and wording below.
    gwt::LogCapture log("gatewarden.aws.run_changes");

    aws::stop_changes("the S3 copy of /b/nat/nat-1.txt failed");
    aws::stop_changes("a later reason");  // the first one is told
    // Taken after the stop, so the comparison below covers the refused attempts alone.
    const auto start = aws::run_changes();
    // Each entry goes a different way to the count: an AWS operation in either spelling, and a
    // controller request that would otherwise reach the transport.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"an AWS change", [&] { aws::note_call("ReplaceRoute"); }},
        {"an AWS change, snake case", [&] { aws::note_call("delete_nat_gateway"); }},
        {"a controller request",
         [&] {
             lib::corvane_backend::_send_corvane_api("https://ctrl.example.com/v2/api", "POST",
                                                     {{"action", "enable_snat"}}, {});
         }},
    };
    for (const auto& [what, change] : changes) {
        try {
            change();
            // Reached only if the change came back without SystemExit, which means that it was let
            // through.
            ADD_FAILURE() << what << ": sent";
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 1) << what;
        }
    }
    // A refused change is not counted, so the refusal comes before the counting.
    EXPECT_EQ(aws::run_changes(), start);
    EXPECT_EQ(transport->requests.size(), 0u) << "nothing reached the controller";
    // One error for each refused attempt, three in all; stopping itself, though done twice, logs
    // none.
    EXPECT_EQ(log.messages(logging::ERROR).size(), changes.size());
    // The reason is that of the first stop_changes; the later one did not replace it.
    EXPECT_EQ(log.messages(logging::ERROR).front(),
              "**Error** stopping before the next change to AWS or the controller: the S3 copy "
              "of /b/nat/nat-1.txt failed");

    // Reads pass the same gate without SystemExit, which would end the test here.
    aws::note_call("DescribeRouteTables");
    EXPECT_NO_THROW(ec2.call("DescribeRouteTables", Json::object()));
    // The stop is not tied to a client or to this test's objects. Left in place, it would make
    // later tests in the same process fail at their first change.
    aws::resume_changes_for_tests();
    aws::note_call("ReplaceRoute");
    // Just the ReplaceRoute after resuming: neither the three refused attempts nor the reads have
    // moved the count.
    EXPECT_EQ(aws::run_changes(), start + 1);
}

}  // namespace
