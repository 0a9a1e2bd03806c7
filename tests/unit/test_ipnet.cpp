#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/ipnet.hpp"

using gatewarden::IpNetwork;

namespace {

struct Parsed {
    const char* text;
    int version;
    const char* str;
    const char* network;
    const char* broadcast;
};

TEST(IpNetwork, ParsesStandardForms) {
    const std::vector<Parsed> cases = {
        {"10.0.0.0/8", 4, "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
        {"10.1.2.3", 4, "10.1.2.3/32", "10.1.2.3", "10.1.2.3"},
        {"0.0.0.0/0", 4, "0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
        {"10.0.0.0/08", 4, "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
        {"10.0.0.0/255.0.0.0", 4, "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
        {"10.0.0.0/0.255.255.255", 4, "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
        {"2001:db8::/32", 6, "2001:db8::/32",
         "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::/0", 6, "::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::", 6, "::/128", "::", "::"},
        {"2001:DB8:0:0:0:0:0:0/32", 6, "2001:db8::/32",
         "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8:0:0:1:0:0:0/80", 6, "2001:db8:0:0:1::/80",
         "2001:db8:0:0:1::", "2001:db8::1:ffff:ffff:ffff"},
        {"fe80::/10", 6, "fe80::/10", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:10.0.0.0/104", 6, "::ffff:a00:0/104", "::ffff:a00:0", "::ffff:aff:ffff"},
        {"1:2:3:4:5:6:7::", 6, "1:2:3:4:5:6:7:0/128", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"::1:2:3:4:5:6:7", 6, "0:1:2:3:4:5:6:7/128", "0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
        {"::/00128", 6, "::/128", "::", "::"},
        {"2001:0:0:1:0:0:0:1", 6, "2001:0:0:1::1/128", "2001:0:0:1::1", "2001:0:0:1::1"},
    };
    for (const auto& c : cases) {
        const auto network = IpNetwork::parse(c.text);
        EXPECT_EQ(network.version(), c.version) << c.text;
        EXPECT_EQ(network.str(), c.str) << c.text;
        EXPECT_EQ(network.network_address(), c.network) << c.text;
        EXPECT_EQ(network.broadcast_address(), c.broadcast) << c.text;
    }
}

TEST(IpNetwork, RefusesNonNetworksAndHostBits) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"10.0.0.1/8", "10.0.0.1/8 has host bits set"},
        {"2001:db8::1/32", "2001:db8::1/32 has host bits set"},
        {"pl-123", "'pl-123' does not appear to be an IPv4 or IPv6 network"},
        {"", "'' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/", "'10.0.0.0/' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/33", "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
        {"010.0.0.0/8", "'010.0.0.0/8' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/255.0.255.0",
         "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network"},
        {"1.2.3.4/32/1", "'1.2.3.4/32/1' does not appear to be an IPv4 or IPv6 network"},
        {" 10.0.0.0/8", "' 10.0.0.0/8' does not appear to be an IPv4 or IPv6 network"},
        {"256.0.0.0/8", "'256.0.0.0/8' does not appear to be an IPv4 or IPv6 network"},
        {"1::2::3", "'1::2::3' does not appear to be an IPv4 or IPv6 network"},
        {"1:2:3:4:5:6:7:8:9", "'1:2:3:4:5:6:7:8:9' does not appear to be an IPv4 or IPv6 network"},
        {":1:2:3:4:5:6:7", "':1:2:3:4:5:6:7' does not appear to be an IPv4 or IPv6 network"},
        {"12345::/16", "'12345::/16' does not appear to be an IPv4 or IPv6 network"},
        {"2001:db8::/129", "'2001:db8::/129' does not appear to be an IPv4 or IPv6 network"},
        {"2001:db8::/1a", "'2001:db8::/1a' does not appear to be an IPv4 or IPv6 network"},
    };
    for (const auto& [text, message] : cases) {
        try {
            IpNetwork::parse(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const gatewarden::ValueError& error) {
            EXPECT_STREQ(error.what(), message);
        }
        EXPECT_FALSE(IpNetwork::tryParse(text).has_value()) << text;
    }
}

TEST(IpNetwork, Containment) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"10.0.0.0/8", "10.0.0.0/8", true},
        {"10.1.0.0/16", "10.0.0.0/8", true},
        {"10.0.0.0/8", "10.1.0.0/16", false},
        {"11.0.0.0/8", "10.0.0.0/8", false},
        {"10.255.255.255", "10.0.0.0/8", true},
        {"0.0.0.0/0", "10.0.0.0/8", false},
        {"2001:db8:1::/48", "2001:db8::/32", true},
        {"::/0", "2001:db8::/32", false},
        {"2001:db8::/32", "::/0", true},
    };
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(IpNetwork::parse(a).subnet_of(IpNetwork::parse(b)), expected) << a << " in " << b;
    }
    try {
        IpNetwork::parse("10.0.0.0/8").subnet_of(IpNetwork::parse("::/0"));
        ADD_FAILURE() << "no error";
    } catch (const gatewarden::TypeError& error) {
        EXPECT_STREQ(error.what(), "10.0.0.0/8 and ::/0 are not of the same version");
    }
}

}  // namespace
