// A small stateful EC2 for unit tests: subnets, Elastic IPs, NAT gateways and
// route tables, answering the describe, create, delete and route calls the
// NAT gateway and route table libraries make, with EC2's error codes.
// Addresses are described by allocation id or by public IP. As in EC2, a NAT
// gateway asked for on an address in use is made and then fails (state
// "failed" with a FailureCode), and a describe naming one route table EC2
// does not know is refused whole.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_aws.hpp"

namespace gatewarden::testing {

class FakeNatNetwork : public FakeServiceClient {
  public:
    FakeNatNetwork();

    // Seeding; each returns the id it made.
    std::string addSubnet(const std::string& vpc, const std::string& cidr, const std::string& az);
    // An Elastic IP: returns its allocation id.
    std::string addAddress(const std::string& public_ip);
    // A NAT gateway on an allocation (state "available" unless given).
    std::string addNatGateway(const std::string& subnet, const std::string& allocation_id,
                              const std::string& state = "available", Json tags = Json::array());
    // A private NAT gateway (no Elastic IP), available.
    std::string addPrivateNatGateway(const std::string& subnet);
    std::string addRouteTable(const std::string& vpc, Json tags = Json::array());
    // A route to a NAT gateway, or to another target when `target_key` is
    // "GatewayId" and so on. The destination is an IPv4 block, an IPv6 block
    // (with ":") or a prefix list ("pl-..."), each in its own member.
    void addRoute(const std::string& route_table, const std::string& destination,
                  const std::string& target, const std::string& target_key = "NatGatewayId");

    // The address of the allocation is associated with `interface` (an
    // instance, another gateway): a NAT gateway made on it fails, as in EC2.
    // An empty interface frees it again.
    void holdAddressElsewhere(const std::string& allocation_id, const std::string& interface);

    void removeRoute(const std::string& route_table, const std::string& destination);
    void removeRouteTable(const std::string& route_table);

    // State, as EC2 would describe it.
    Json& natGateway(const std::string& id);
    Json& routeTable(const std::string& id);
    // The target of a route ("" when the table has no such route).
    std::string routeTarget(const std::string& route_table, const std::string& destination) const;
    // The NAT gateways in a state, in creation order.
    std::vector<std::string> natGatewaysIn(const std::string& state) const;

    // The controller's part in egress, for the controller fakes to call:
    // single-IP SNAT on a spoke gateway's primary points every default route
    // that goes to a NAT gateway (whatever its state) at the gateway's
    // network interface `interface`; turning it off (or deleting the
    // gateway) puts each back on its NAT gateway when that still stands,
    // and removes it otherwise.
    void takeDefaultRoutes(const std::string& interface);
    void giveBackDefaultRoutes(const std::string& interface);
    // Every route to a NAT gateway now goes to the network interface, as
    // after a migration: the NAT gateways may then be cleaned up.
    void pointNatRoutesAt(const std::string& interface);

    // Creation time given to the next NAT gateways ("2024-03-05 14:07:09+00:00").
    std::string create_time = "2024-03-05 14:07:09+00:00";

    // nat_gateway_available also ends, as EC2's does, on a gateway that
    // failed or is going away; a pending one is available after the wait.
    std::unique_ptr<aws::Waiter> get_waiter(const std::string& name) override;

  private:
    Json describeNatGateways(const Json& params) const;
    // The addresses named by public IP; one that a NAT gateway (not deleted)
    // holds shows its network interface, as EC2 shows an address in use.
    Json describeAddressesByIp(const Json& public_ips);
    Json createNatGateway(const Json& params);
    Json changeRoute(const std::string& operation, const Json& params);

    // interface -> the tables whose default route it took, with their NAT gateways
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> taken_;
    Json subnets_ = Json::array();
    Json addresses_ = Json::array();
    Json nat_gateways_ = Json::array();
    Json route_tables_ = Json::array();
    std::map<std::string, std::string> held_elsewhere_;  // allocation -> interface
    int counter_ = 0;
};

}  // namespace gatewarden::testing
