// Discovery of a VPC's route tables for the zone-affinity work: tables,
// routes, subnet associations and subnet zones are read from EC2 into the
// model, listed in the log with the alerts on what cannot be carried over,
// and the NAT-gateway tables whose subnets span several zones are reported.
// Discovery only reads EC2.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "lib/rtbl_az_affinity/SubnetZoneInfo.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Which tables a discovery pass gives their routes to.
enum class KeptRoutes {
    // None: each route is counted and judged as a kept one (the table's
    // kind, its alerts and lines, the routes a copy would lack), but the
    // tables hold none.
    none,
    all,
    // Only the tables a zone split can copy: the main table and those whose
    // subnets lie in more than one zone. The others are judged as by `none`.
    splittable,
};

class DiscoveryLib {
  public:
    // What one table's associations say about it.
    struct SubnetAssociations {
        bool isMainRTB = false;
        // Subnet associations, and those of them that are no transit gateway
        // attachment subnets (the table's counted subnets).
        std::size_t subnetCount = 0;
        std::size_t countedSubnetCount = 0;
        // Records of the counted subnets whose lookup succeeded.
        SubnetZoneInfoListPtr infos;
        // The gateways of the table's edge associations: associations that
        // name a gateway rather than a subnet, which make no table main.
        std::vector<std::string> edgeGateways;
    };

    // Lists the VPC endpoints the client sees and hands their types to the
    // run-wide settings.
    static void discoverEndpoint(aws::ServiceClient& ec2_client);
    // One subnet's zone record; nullptr when EC2 knows no such subnet or the
    // lookup fails (the failure is logged at ERROR).
    static SubnetZoneInfoPtr discoverSubnetZoneInfo(aws::ServiceClient& ec2_client,
                                                    const std::string& sid);
    // Records the table's subnet associations in `routeTbls` and looks up the
    // zones of its counted subnets. `rtb` is the table as EC2 describes it.
    static SubnetAssociations discoverSubnetAssociations(
        aws::ServiceClient& ec2_client, RouteTbls& routeTbls, const Json& rtb,
        const std::vector<std::string>& attachmentSubnets);
    // Extends the main table's own record list, in place, with the subnets
    // that use the main table implicitly, and returns that list.
    static SubnetZoneInfoListPtr dicoverSubnetAssociationWithMainRtb(
        aws::ServiceClient& ec2_client, const std::string& vpc_id, RouteTbls& routeTbls,
        const std::vector<std::string>& attachmentSubnets);
    // Fills `routeTbls` with the VPC's selected tables. With `disable_logging`
    // only the opening line, ERROR lines and the zone-span report are written;
    // the module logger is back at INFO when the call returns or fails.
    // `kept` says which tables hold their routes; every table's routes are
    // listed and judged, whichever it is.
    static void discoverRouteTbls(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                                  RouteTbls& routeTbls,
                                  const std::vector<std::string>& attachmentSubnets,
                                  bool disable_logging, KeptRoutes kept);
    // As above, every table keeping its routes or (without `keepRoutes`) none.
    static void discoverRouteTbls(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                                  RouteTbls& routeTbls,
                                  const std::vector<std::string>& attachmentSubnets,
                                  bool disable_logging = true, bool keepRoutes = true) {
        discoverRouteTbls(ec2_client, vpc_id, routeTbls, attachmentSubnets, disable_logging,
                          keepRoutes ? KeptRoutes::all : KeptRoutes::none);
    }
    // Reports a table whose subnets lie in more than one zone. TypeError when
    // there is no list.
    static void checkRouteTblAzAssociation(const RouteTbl& rtb, const SubnetZoneInfoListPtr& infos);
};

using dl = DiscoveryLib;

}  // namespace gatewarden::lib::rtbl_az_affinity
