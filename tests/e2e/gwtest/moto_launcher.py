"""Starts moto's server after correcting where moto 5.2.1 differs from AWS.

Run as ``python3 moto_launcher.py -H 127.0.0.1 -p PORT`` (moto.server's
options), with ``--listen-fd N`` to serve on an inherited socket that already
listens (the tests' way to never race for a port). The corrections, each
applied only when moto has the expected shape:

- DeleteNatGateway frees the gateway's Elastic IP (AWS disassociates it), so
  that a NAT gateway can be made again on its former address.
- DeleteNatGateway of an unknown id answers NatGatewayNotFound (moto: 500).
- DescribeAddresses leaves NetworkInterfaceId out of an address that is not
  associated (moto: an empty text, which reads as an address in use).
- DescribeAccountAttributes answers only the attributes named in
  AttributeNames, in that order (moto: all of them).
- DisableVgwRoutePropagation and EnableVgwRoutePropagation exist (moto: 500);
  they check the route table and the gateway and change nothing moto models.
- ModifyVpcEndpoint of a gateway endpoint adds its prefix-list route to each
  table it adds and removes it from each table it removes (moto only keeps
  the list of tables), and refuses a table that does not exist.
- CreateRoute refuses a gateway endpoint under GatewayId (moto creates the
  route): an endpoint's routes are the endpoint's own.
- CreateRouteTable honours ClientToken, as AWS does: the same token with the
  same VPC and tags answers the table it made then (moto makes another), and
  with other parameters answers IdempotentParameterMismatch.
- Signatures are checked against the path as sent (moto checks the path its
  web framework decoded, so that an S3 key with "+", "%" or non-ASCII
  characters, signed correctly, is refused).
- AssumeRoleWithWebIdentity is served unsigned, as AWS serves it (the web
  identity token is the proof; moto, checking signatures, fails with 500).
- VGW route propagation (moto keeps none): EnableVgwRoutePropagation, on a
  VGW attached to the table's VPC, lists the VGW in the table's
  PropagatingVgws, and the routes the VGW has learnt (the static routes of
  its VPN connections: CreateVpnConnectionRoute and DeleteVpnConnectionRoute,
  which moto lacks) are listed in the table with Origin
  "EnableVgwRoutePropagation" as long as the propagation is on and the table
  has no static route of the same block (which AWS prefers); DeleteRoute
  refuses them, as they are no routes of the table's own;
  DisableVgwRoutePropagation takes them away.
- Edge associations (AssociateRouteTable with a GatewayId): the association
  of a virtual private gateway is listed with its GatewayId and no SubnetId,
  as that of an internet gateway is (moto lists neither); a gateway not
  attached to the table's VPC, or already associated with a table, is
  refused.
- CreateNatGateway on an Elastic IP that is already associated takes the
  request and makes a gateway that goes to state "failed" with the
  FailureCode "Resource.AlreadyAssociated", holding no address, as AWS does
  (moto refuses the call); the create reply shows it "pending".
The launcher also serves, for the test fixtures only, under /moto-api/gw/:

- POST snapshot (body: a name): keeps a copy of every service's state;
- POST restore (body: a name): puts that copy back, as it was when taken
  (the same ids, keys and objects), instead of seeding everything anew;
- GET cut-off: the routes, in every account and region, that target a NAT
  gateway in state deleted or deleting, as JSON [[region, table,
  destination, NAT gateway], ...], read in one request instead of two
  describe calls per region.
"""

import json
import pickle
import signal
import sys


def _patch_nat_gateways():
    from moto.ec2.exceptions import EC2ClientError
    from moto.ec2.models.nat_gateways import NatGatewayBackend

    original = NatGatewayBackend.delete_nat_gateway

    def delete_nat_gateway(self, nat_gateway_id):
        nat_gw = self.nat_gateways.get(nat_gateway_id)
        if nat_gw is None:
            raise EC2ClientError("NatGatewayNotFound",
                                 f"The Nat Gateway {nat_gateway_id} was not found")
        result = original(self, nat_gateway_id)
        for address in nat_gw.address_set:
            allocation = address.get("allocationId")
            if not allocation:
                continue
            for eip in self.address_by_allocation([allocation]):
                if eip.eni is not None or eip.association_id:
                    self.disassociate_address(address=eip.public_ip)
        return result

    NatGatewayBackend.delete_nat_gateway = delete_nat_gateway


def _patch_unassociated_addresses():
    from moto.ec2.models.elastic_ip_addresses import ElasticAddress

    if not isinstance(ElasticAddress.__dict__.get("network_interface_id"), property):
        raise AttributeError("ElasticAddress.network_interface_id is no property")
    ElasticAddress.network_interface_id = property(lambda self: self.eni.id if self.eni else None)


def _patch_account_attributes():
    from moto.ec2.responses.account_attributes import AccountAttributes

    original = AccountAttributes.describe_account_attributes

    def describe_account_attributes(self):
        result = original(self)
        names = self._get_param("AttributeNames", [])
        if names:
            attributes = {a["AttributeName"]: a for a in result.result["AccountAttributes"]}
            result.result["AccountAttributes"] = [attributes[n] for n in names if n in attributes]
        return result

    AccountAttributes.describe_account_attributes = describe_account_attributes


def _patch_vgw_route_propagation():
    from moto.core.responses import EmptyResult
    from moto.ec2.responses.route_tables import RouteTables

    def propagation(self):
        self.ec2_backend.get_route_table(self._get_param("RouteTableId"))
        self.ec2_backend.get_vpn_gateway(self._get_param("GatewayId"))
        return EmptyResult()

    RouteTables.disable_vgw_route_propagation = propagation
    RouteTables.enable_vgw_route_propagation = propagation


def _patch_gateway_endpoints():
    from moto.ec2.exceptions import EC2ClientError
    from moto.ec2.models.vpcs import VPCBackend
    from moto.ec2.responses.route_tables import RouteTables

    original_modify = VPCBackend.modify_vpc_endpoint

    def modify_vpc_endpoint(self, **kwargs):
        endpoint = self.describe_vpc_endpoints(vpc_end_point_ids=[kwargs["vpc_id"]])[0]
        before = list(endpoint.route_table_ids or [])
        added = kwargs.get("add_route_tables") or []
        removed = kwargs.get("remove_route_tables") or []
        for table in added:
            self.get_route_table(table)
        original_modify(self, **kwargs)
        prefix_list = endpoint.destination_prefix_list_id
        if not prefix_list:
            return
        for table in added:
            if table not in before:
                self.create_route(table, None, gateway_id=endpoint.id,
                                  destination_prefix_list_id=prefix_list)
        for table in removed:
            if table in before and table in self.route_tables:
                self.delete_route(table, None, destination_prefix_list_id=prefix_list)

    original_create = RouteTables.create_route

    def create_route(self):
        gateway = self._get_param("GatewayId") or ""
        if gateway.startswith("vpce-"):
            raise EC2ClientError("InvalidGatewayID.NotFound",
                                 f"The gateway ID '{gateway}' does not exist")
        return original_create(self)

    VPCBackend.modify_vpc_endpoint = modify_vpc_endpoint
    RouteTables.create_route = create_route


def _patch_route_table_tokens():
    from moto.core.responses import ActionResult
    from moto.ec2.exceptions import EC2ClientError
    from moto.ec2.responses.route_tables import RouteTables

    original = RouteTables.create_route_table

    def create_route_table(self):
        token = self._get_param("ClientToken")
        if not token:
            return original(self)
        # Every member of the request but the token itself: the same token
        # with any other member changed is refused, as EC2 refuses it.
        asked = sorted((name, values) for name, values in self.querystring.items()
                       if name not in ("ClientToken", "Action", "Version"))
        made = self.ec2_backend.__dict__.setdefault("_client_tokens", {})
        if token in made:
            parameters, table = made[token]
            if parameters != asked:
                raise EC2ClientError("IdempotentParameterMismatch",
                                     f"The client token {token} was used with other parameters")
            return ActionResult({"RouteTable": table})
        result = original(self)
        made[token] = (asked, result.result["RouteTable"])
        return result

    RouteTables.create_route_table = create_route_table


def _patch_signed_path():
    from flask import has_request_context, request
    from moto.core.authorization import ActionAuthenticatorMixin

    original = ActionAuthenticatorMixin._authenticate_and_authorize_action

    def authenticate(self, iam_request_cls, resource="*"):
        if self._get_action() == "AssumeRoleWithWebIdentity":
            return None
        raw = None
        if has_request_context():
            raw = request.environ.get("RAW_URI") or request.environ.get("REQUEST_URI")
        if not raw or not hasattr(self, "uri"):
            return original(self, iam_request_cls, resource)
        decoded = self.uri
        self.uri = "http://signed-host" + raw
        try:
            return original(self, iam_request_cls, resource)
        finally:
            self.uri = decoded

    ActionAuthenticatorMixin._authenticate_and_authorize_action = authenticate


class _PropagatedRoute:
    """A route a VGW propagates into a table, as its table lists it (the
    members of moto's routes that are read)."""

    origin = "EnableVgwRoutePropagation"
    state = "active"
    local = False
    nat_gateway = None
    destination_ipv6_cidr_block = None
    destination_prefix_list = None

    def __init__(self, block, vgw_id):
        self.destination_cidr_block = block
        self.gateway_id = vgw_id


def _patch_vgw_propagated_routes():
    from moto.core.responses import EmptyResult
    from moto.ec2.exceptions import EC2ClientError
    from moto.ec2.models.route_tables import RouteTable
    from moto.ec2.models.vpn_connections import VPNConnection
    from moto.ec2.responses.route_tables import RouteTables
    from moto.ec2.responses.vpn_connections import VPNConnections

    if not isinstance(RouteTable.__dict__.get("routes"), property):
        raise AttributeError("RouteTable.routes is no property")
    static_routes = RouteTable.routes.fget

    def learned(backend, vgw_id):
        """The blocks the VGW propagates: its VPN connections' static routes."""
        blocks = []
        for connection in backend.vpn_connections.values():
            if connection.vpn_gateway_id == vgw_id and connection.state != "deleted":
                blocks.extend(r["DestinationCidrBlock"] for r in connection.__dict__.get(
                    "_gw_routes", []))
        return blocks

    def routes(self):
        own = static_routes(self)
        held = {r.destination_cidr_block for r in own if r.destination_cidr_block}
        for vgw_id in self.__dict__.get("_gw_vgws", []):
            for block in learned(self.ec2_backend, vgw_id):
                if block not in held:
                    held.add(block)
                    own.append(_PropagatedRoute(block, vgw_id))
        return own

    def propagating_vgws(self):
        return [{"GatewayId": vgw_id} for vgw_id in self.__dict__.get("_gw_vgws", [])]

    def propagation(enable):
        def respond(self):
            table = self.ec2_backend.get_route_table(self._get_param("RouteTableId"))
            vgw_id = self._get_param("GatewayId")
            vgw = self.ec2_backend.get_vpn_gateway(vgw_id)
            attachment = vgw.attachments.get(table.vpc_id)
            if enable and (attachment is None or
                           getattr(attachment, "state", "attached") != "attached"):
                raise EC2ClientError("Gateway.NotAttached",
                                     f"resource {vgw_id} is not attached to network "
                                     f"{table.vpc_id}")
            vgws = table.__dict__.setdefault("_gw_vgws", [])
            if enable and vgw_id not in vgws:
                vgws.append(vgw_id)
            if not enable and vgw_id in vgws:
                vgws.remove(vgw_id)
            return EmptyResult()
        return respond

    def connection_route(add):
        def respond(self):
            connection_id = self._get_param("VpnConnectionId")
            block = self._get_param("DestinationCidrBlock")
            (connection,) = self.ec2_backend.describe_vpn_connections(
                vpn_connection_ids=[connection_id])
            kept = connection.__dict__.setdefault("_gw_routes", [])
            known = [r for r in kept if r["DestinationCidrBlock"] == block]
            if add and not known:
                kept.append({"DestinationCidrBlock": block, "Source": "Static",
                             "State": "available"})
            elif not add:
                if not known:
                    raise EC2ClientError("InvalidRoute.NotFound",
                                         f"no route {block} in VPN connection {connection_id}")
                kept.remove(known[0])
            return EmptyResult()
        return respond

    RouteTable.routes = property(routes)
    RouteTable.propagating_vgws = property(propagating_vgws)
    RouteTables.enable_vgw_route_propagation = propagation(True)
    RouteTables.disable_vgw_route_propagation = propagation(False)
    VPNConnection.routes = property(lambda self: list(self.__dict__.get("_gw_routes", [])))
    VPNConnections.create_vpn_connection_route = connection_route(True)
    VPNConnections.delete_vpn_connection_route = connection_route(False)


def _patch_edge_associations():
    from moto.ec2.exceptions import EC2ClientError
    from moto.ec2.models.route_tables import RouteBackend, RouteTable

    if not isinstance(RouteTable.__dict__.get("associations"), property):
        raise AttributeError("RouteTable.associations is no property")
    listed = RouteTable.associations.fget
    original_associate = RouteBackend.associate_route_table

    def associations(self):
        out = listed(self)
        for item in out:
            target = self._associations.get(item["RouteTableAssociationId"], "")
            if "SubnetId" not in item and "GatewayId" not in item and target.startswith("vgw-"):
                item["GatewayId"] = target
        return out

    def associate_route_table(self, route_table_id, gateway_id=None, subnet_id=None):
        if gateway_id is None:
            return original_associate(self, route_table_id, gateway_id, subnet_id)
        table = self.get_route_table(route_table_id)
        if gateway_id.startswith("vgw-"):
            attachment = self.get_vpn_gateway(gateway_id).attachments.get(table.vpc_id)
            attached = attachment is not None and getattr(attachment, "state",
                                                          "attached") == "attached"
        else:
            vpc = self.get_internet_gateway(gateway_id).vpc
            attached = vpc is not None and vpc.id == table.vpc_id
        if not attached:
            raise EC2ClientError("Gateway.NotAttached",
                                 f"resource {gateway_id} is not attached to network "
                                 f"{table.vpc_id}")
        for other in self.route_tables.values():
            if gateway_id in other._associations.values():
                raise EC2ClientError("Resource.AlreadyAssociated",
                                     f"the specified association for route table {other.id} "
                                     f"conflicts with an existing association")
        return original_associate(self, route_table_id, gateway_id, subnet_id)

    RouteTable.associations = property(associations)
    RouteBackend.associate_route_table = associate_route_table


def _patch_failed_nat_gateways():
    import copy

    from moto.core.responses import ActionResult
    from moto.ec2.models.nat_gateways import NatGatewayBackend
    from moto.ec2.responses.nat_gateways import NatGateways

    original = NatGatewayBackend.create_nat_gateway

    def create_nat_gateway(self, subnet_id, allocation_id, tags=None, connectivity_type="public"):
        held = None
        if allocation_id and connectivity_type != "private":
            # An unknown allocation fails in moto as in AWS: left to it.
            eips = self.address_by_allocation([allocation_id])
            held = eips[0] if eips and (eips[0].eni is not None or eips[0].instance) else None
        if held is None:
            return original(self, subnet_id, allocation_id, tags, connectivity_type)
        nat_gateway = original(self, subnet_id, None, tags, connectivity_type)
        self.delete_network_interface(nat_gateway._eni.id)  # a failed one holds none
        nat_gateway.state = "failed"
        nat_gateway.failure_code = "Resource.AlreadyAssociated"
        nat_gateway.failure_message = f"Elastic IP address [{allocation_id}] is already associated"
        nat_gateway.address_set = [{"allocationId": allocation_id}]
        return nat_gateway

    original_response = NatGateways.create_nat_gateway

    def create_nat_gateway_response(self):
        result = original_response(self)
        nat_gateway = result.result["NatGateway"]
        if getattr(nat_gateway, "state", None) != "failed":
            return result
        # AWS answers before the gateway fails.
        shown = copy.copy(nat_gateway)
        shown.state = "pending"
        shown.failure_code = shown.failure_message = None
        return ActionResult({"NatGateway": shown})

    NatGatewayBackend.create_nat_gateway = create_nat_gateway
    NatGateways.create_nat_gateway = create_nat_gateway_response


def _patch_lookups():
    """Not a correction: moto looks up, for each request, which service a
    host names by walking every one of its modules, and the method names of
    the service's response class by inspecting the class; both answers
    never change while it serves, so each is worked out once."""
    import functools

    from moto.core import responses, utils
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication

    lookup = DomainDispatcherApplication.get_backend_for_host

    def get_backend_for_host(self, host):
        cache = self.__dict__.setdefault("_gw_hosts", {})
        if host not in cache:
            cache[host] = lookup(self, host)
        return cache[host]

    DomainDispatcherApplication.get_backend_for_host = get_backend_for_host
    names = functools.lru_cache(maxsize=None)(utils.method_names_from_class)
    utils.method_names_from_class = names
    if getattr(responses, "method_names_from_class", None) is not None:
        responses.method_names_from_class = names


_SNAPSHOTS = {}
_GONE = ("deleted", "deleting")


def _snapshot(name):
    from moto.core.base_backend import BackendDict, backend_lock

    with backend_lock:
        services = list(BackendDict._instances)
        # One pickle of all services, so that what they share stays shared.
        _SNAPSHOTS[name] = (services, pickle.dumps([dict(s) for s in services]))


def _restore(name):
    from moto.core.base_backend import BackendDict, backend_lock

    services, blob = _SNAPSHOTS[name]
    with backend_lock:
        for service in BackendDict._instances:
            service.clear()
        BackendDict._instances.clear()
        for service, accounts in zip(services, pickle.loads(blob)):
            service.update(accounts)
            BackendDict._instances.append(service)


def _cut_off_routes():
    from moto.ec2.models import ec2_backends

    found = []
    for account in list(ec2_backends.values()):
        for region, backend in list(account.items()):
            for table in list(backend.route_tables.values()):
                routes = table.routes
                for route in list(routes.values() if isinstance(routes, dict) else routes):
                    ngw = route.nat_gateway
                    if ngw is not None and ngw.state in _GONE:
                        destination = (route.destination_cidr_block
                                       or route.destination_ipv6_cidr_block
                                       or (route.destination_prefix_list.id
                                           if route.destination_prefix_list else None))
                        found.append([region, table.id, destination, ngw.id])
    return found


def _with_test_controls(app):
    """moto's application with the fixtures' /moto-api/gw/ requests before it."""

    def application(environ, start_response):
        path = environ.get("PATH_INFO", "")
        if not path.startswith("/moto-api/gw/"):
            return app(environ, start_response)
        action = path[len("/moto-api/gw/"):]
        length = int(environ.get("CONTENT_LENGTH") or 0)
        name = environ["wsgi.input"].read(length).decode() if length else ""
        try:
            if action == "snapshot":
                _snapshot(name)
                body = b"{}"
            elif action == "restore":
                _restore(name)
                body = b"{}"
            elif action == "cut-off":
                body = json.dumps(_cut_off_routes()).encode()
            else:
                start_response("404 Not Found", [("Content-Type", "text/plain")])
                return [b"no such control"]
        except KeyError as error:
            start_response("404 Not Found", [("Content-Type", "text/plain")])
            return [f"no snapshot {error}".encode()]
        start_response("200 OK", [("Content-Type", "application/json"),
                                  ("Content-Length", str(len(body)))])
        return [body]

    return application


def _serve_on(fd, host):
    """moto's server application on an inherited listening socket."""
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server

    app = DomainDispatcherApplication(create_backend_app)
    app.debug = True  # as moto.server runs it
    server = make_server(host, 0, _with_test_controls(app), threaded=True, fd=fd)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


def main():
    argv = sys.argv[1:]
    fd = None
    if "--listen-fd" in argv:
        at = argv.index("--listen-fd")
        fd = int(argv[at + 1])
        del argv[at:at + 2]
    for patch in (_patch_nat_gateways, _patch_unassociated_addresses, _patch_account_attributes,
                  _patch_vgw_route_propagation, _patch_gateway_endpoints, _patch_route_table_tokens,
                  _patch_signed_path, _patch_lookups, _patch_vgw_propagated_routes,
                  _patch_edge_associations, _patch_failed_nat_gateways):
        try:
            patch()
        except (ImportError, AttributeError) as error:  # another moto: run it as it is
            print(f"moto_launcher: {patch.__name__} not applied: {error}", file=sys.stderr)
    if fd is None:
        from moto.server import main as moto_main

        moto_main(argv)
    else:
        host = argv[argv.index("-H") + 1] if "-H" in argv else "127.0.0.1"
        _serve_on(fd, host)


if __name__ == "__main__":
    main()
