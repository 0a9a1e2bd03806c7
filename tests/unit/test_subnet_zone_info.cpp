/*
 * Checks that a subnet record stores its constructor arguments as given, with the association flag
 * defaulting to true, and that an id or zone that is not text raises a TypeError naming the
 * argument and its Python type.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "lib/rtbl_az_affinity/SubnetZoneInfo.hpp"

using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfo;

namespace {

TEST(SubnetZoneInfo, KeepsItsArguments) {
    const SubnetZoneInfo explicitly("subnet-1", "10.0.1.0/24", "us-east-1a");
    EXPECT_EQ(explicitly.subnetId, "subnet-1");
    EXPECT_EQ(explicitly.cidr, "10.0.1.0/24");
    EXPECT_EQ(explicitly.az, "us-east-1a");
    EXPECT_TRUE(explicitly.explicit_association);

    const SubnetZoneInfo implicitly("subnet-2", nullptr, "us-east-1b", false);
    EXPECT_FALSE(implicitly.explicit_association);
    EXPECT_TRUE(implicitly.cidr.is_null());
}

TEST(SubnetZoneInfo, RefusesAnIdOrZoneThatIsNoText) {
    const std::vector<std::tuple<Json, Json, std::string>> cases = {
        {nullptr, "us-east-1a", "argument 'sid' must be a str, not NoneType"},
        {"subnet-1", nullptr, "argument 'az' must be a str, not NoneType"},
        {7, nullptr, "argument 'sid' must be a str, not int"},
    };
    // In the last row both arguments are wrong, 7 and null, and the expected message names 'sid';
    // this fixes that the id is checked before the zone.
    for (const auto& [sid, az, message] : cases) {
        try {
            SubnetZoneInfo(sid, "10.0.0.0/24", az);
            ADD_FAILURE() << message;
        } catch (const gatewarden::TypeError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

}  // namespace
