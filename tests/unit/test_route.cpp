/*
 * Checks how a Route takes its destination, origin and state from a JSON record and its target
 * from a separate argument, and how it renders itself. Two tests build routes from complete and
 * incomplete records. The last follows one route from construction to output, where the dictionary
 * form works at once but the HCL form needs an id, which construction leaves unset.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "lib/rtbl_az_affinity/route.hpp"

using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::Route;

namespace {

TEST(Route, DestinationIsChosenByThePresentKey) {
    struct Case {
        const char* what;
        Json record;
        Json dest;
    };
    const std::vector<Case> cases = {
        {"prefix list wins over IPv4",
         {{"DestinationPrefixListId", "pl-1"}, {"DestinationCidrBlock", "10.0.0.0/8"}},
         "pl-1"},
        {"IPv6 wins over IPv4",
         {{"DestinationIpv6CidrBlock", "::/0"}, {"DestinationCidrBlock", "10.0.0.0/8"}},
         "::/0"},
        {"a present key decides even when it holds None",
         {{"DestinationPrefixListId", nullptr}, {"DestinationCidrBlock", "10.0.0.0/8"}},
         nullptr},
        {"an empty IPv6 block still decides",
         {{"DestinationIpv6CidrBlock", ""}, {"DestinationCidrBlock", "10.0.0.0/8"}},
         ""},
        {"IPv4 alone", {{"DestinationCidrBlock", "0.0.0.0/0"}}, "0.0.0.0/0"},
    };
    // Copied, since the loop adds the keys the constructor requires. NatGatewayId shows that the
    // target comes from the argument, not the record.
    for (auto c : cases) {
        c.record["Origin"] = "EnableVgwRoutePropagation";
        c.record["State"] = "active";
        c.record["NatGatewayId"] = "nat-ignored";
        const Route route(c.record, "vgw-1");
        EXPECT_EQ(route.dest, c.dest) << c.what;
        EXPECT_EQ(route.getDest(), c.dest) << c.what;
        EXPECT_EQ(route.getTarget(), "vgw-1") << c.what;
        EXPECT_EQ(route.origin, "EnableVgwRoutePropagation") << c.what;
        EXPECT_EQ(route.getState(), "active") << c.what;
        EXPECT_FALSE(route.id.has_value()) << c.what;
    }
}

// A record with no destination key reports DestinationCidrBlock, the last one tried. An empty
// record reports Origin.
TEST(Route, MissingKeysFailWithTheKeyNamed) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"State", "active"}, {"DestinationCidrBlock", "10.0.0.0/8"}}, "Origin"},
        {{{"Origin", "CreateRoute"}, {"DestinationCidrBlock", "10.0.0.0/8"}}, "State"},
        {{{"Origin", "CreateRoute"}, {"State", "active"}}, "DestinationCidrBlock"},
        {Json::object(), "Origin"},
    };
    for (const auto& [record, key] : cases) {
        try {
            Route(record, "igw-1");
            ADD_FAILURE() << "built from " << record.dump();
        } catch (const gatewarden::KeyError& error) {
            EXPECT_EQ(error.key(), key);
        }
    }
}

TEST(Route, Renderings) {
    Route route(
        {{"Origin", "CreateRoute"}, {"State", "active"}, {"DestinationPrefixListId", nullptr}},
        "igw-1");
    EXPECT_EQ(route.toDict().dump(), R"({"destination":null,"target":"igw-1"})");

    std::vector<std::string> lines;
    auto sink = [&lines](const std::string& line) { lines.push_back(line); };
    // The id names the block, so rendering without one throws before the sink gets a line.
    EXPECT_THROW(route.toHcl(sink, 2), gatewarden::AttributeError);
    EXPECT_TRUE(lines.empty());

    route.id = "route_3";
    route.toHcl(sink, 2);
    // The null destination is null in the dictionary but the quoted word None here.
    const std::vector<std::string> expected = {
        "  route_3 = {\n",
        "    destination = \"None\"\n",
        "    target = \"igw-1\"\n",
        "  }\n",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
