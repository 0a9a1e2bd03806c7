// An in-process model of VPC route tables, subnets and their associations
// behind a FakeServiceClient: the describe calls read it and the route table
// writes (tables, routes, associations, tags, VGW propagation) change it,
// with the refusals EC2 gives (a subnet or gateway associated twice, a table
// deleted while it still serves subnets, a route that exists already or not
// at all, a propagated route deleted, unknown ids). Handlers can be replaced
// afterwards on the client to inject other failures.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "support/fake_aws.hpp"

namespace gatewarden::testing {

class FakeEc2Network {
  public:
    explicit FakeEc2Network(FakeServiceClient& client);

    void addVpc(const std::string& vpcId, const std::string& cidr);
    void addSubnet(const std::string& subnetId, const std::string& vpcId, const std::string& cidr,
                   const std::string& az);
    // A table with the VPC's local route; `main` gives it the VPC's main
    // association.
    void addRouteTable(const std::string& rtbId, const std::string& vpcId,
                       Json tags = Json::array(), bool main = false);
    // A route record as EC2 describes it; Origin "CreateRoute" and State
    // "active" are filled in when absent.
    void addRoute(const std::string& rtbId, Json route);
    // An explicit association; returns its id.
    std::string associate(const std::string& rtbId, const std::string& subnetId);
    // A gateway (edge) association, as AssociateRouteTable with a GatewayId
    // makes it: listed with the GatewayId and no SubnetId. Returns its id.
    std::string associateGateway(const std::string& rtbId, const std::string& gatewayId);
    // A route the VGW learnt: it propagates into every table that has the
    // VGW's propagation on (EnableVgwRoutePropagation), with the Origin
    // "EnableVgwRoutePropagation"; DeleteRoute refuses it, and it goes when
    // the propagation is turned off.
    void addLearnedRoute(const std::string& vgwId, const std::string& cidr);
    // Turns the VGW's propagation into the table on.
    void propagate(const std::string& rtbId, const std::string& vgwId);
    void addEndpoint(Json endpoint);
    // A gateway endpoint of `vpcId` for the prefix list `prefixListId`: each
    // of the tables gets its route (as EC2 makes it), and ModifyVpcEndpoint
    // adds and removes tables, with their routes.
    void addGatewayEndpoint(const std::string& endpointId, const std::string& vpcId,
                            const std::string& prefixListId,
                            const std::vector<std::string>& rtbIds);
    // The tables the endpoint's routes are in.
    std::vector<std::string> endpointRouteTables(const std::string& endpointId) const;
    // Makes DescribeSubnets of this subnet by id fail (listing the VPC's
    // subnets still shows it).
    void failSubnetLookup(const std::string& subnetId) { failing_lookups_.insert(subnetId); }

    // The table as EC2 would describe it; Error when there is none.
    const Json& routeTable(const std::string& rtbId) const;
    bool hasRouteTable(const std::string& rtbId) const;
    std::vector<std::string> routeTableIds(const std::string& vpcId) const;
    // The table explicitly associated with the subnet, if any.
    std::optional<std::string> explicitRouteTable(const std::string& subnetId) const;
    // The table serving the subnet: its explicit one, else the VPC's main one.
    std::string servingRouteTable(const std::string& subnetId) const;

  private:
    Json describeRouteTables(const Json& params) const;
    Json describeSubnets(const Json& params) const;
    Json createRouteTable(const Json& params);
    Json createdRouteTable(const Json& params);
    Json createRoute(const Json& params);
    Json associateRouteTable(const Json& params);
    Json replaceRouteTableAssociation(const Json& params);
    Json disassociateRouteTable(const Json& params);
    Json deleteRouteTable(const Json& params);
    Json replaceRoute(const Json& params);
    Json deleteRoute(const Json& params);
    Json createTags(const Json& params);
    Json modifyVpcEndpoint(const Json& params);
    Json vgwPropagation(const Json& params, bool enable);
    Json& endpoint(const std::string& endpointId, const std::string& operation);
    // The route of `params`' DestinationCidrBlock; InvalidRoute.NotFound
    // when there is none.
    Json::iterator findRoute(Json& routes, const Json& params, const std::string& operation);

    Json& table(const std::string& rtbId, const std::string& operation);
    const Json* findTable(const std::string& rtbId) const;
    // The table holding the association and its position there.
    std::pair<Json*, std::size_t> findAssociation(const std::string& assocId,
                                                  const std::string& operation);
    std::string newId(const std::string& prefix);

    FakeServiceClient& client_;
    std::map<std::string, std::string> vpcs_;  // id → CIDR block
    Json subnets_ = Json::array();
    Json tables_ = Json::array();
    Json endpoints_ = Json::array();
    std::map<std::string, std::string> prefixLists_;  // gateway endpoint id → prefix list
    std::map<std::string, std::vector<std::string>> learned_;  // VGW id → its routes
    std::set<std::string> failing_lookups_;
    // CreateRouteTable client token → the request without it, and the answer.
    std::map<std::string, std::pair<Json, Json>> tokens_;
    int next_id_ = 1;
};

}  // namespace gatewarden::testing
