#!/usr/bin/env python3
"""A stand-in for the Corvane controller's REST API, for tests and demos.

It serves HTTPS on a loopback address with a certificate that the caller
provides (see controller_fixture.make_certificates), keeps the controller's
state in memory (users, sessions, API token, the controller's AWS account
number, accounts and gateways), answers every action the tool sends, and can
be told to misbehave per action. Every request is journaled with its method,
path, query, ordered form fields and headers.

The actions are served on /v2/api; on /v1/api all but those a controller
serves on v2 only (V2_ONLY_ACTIONS: the gateway listing, the HS spoke
actions, the resize), which it refuses there with HTTP status 400. The
parameters of a request are its query fields followed by its form fields, so
a GET that carries a form body works as the real controller's does.

A control API for the test fixtures lives under /fake/:

    GET  /fake/state            the whole state
    PUT  /fake/state            replace the state (missing keys take defaults)
    POST /fake/reset            default state, no faults, empty journal
    POST /fake/sessions         {"username"} -> {"CID"}: a session without login
    GET  /fake/faults           scripted faults still pending
    POST /fake/faults           add a fault (see Fault below)
    POST /fake/gateways         {"gw_name", "vpc_id", "subnet_cidr", ...}: a gateway
                                the controller already has, of any VPC and account
                                (see Controller.seed_gateway)
    DELETE /fake/faults         drop every pending fault
    GET  /fake/journal          the request journal
    DELETE /fake/journal        empty the journal
    PUT  /fake/aws              {"endpoint", "access_key", "secret_key", "region"}:
                                the AWS account of the gateways (reset drops it)

Strictness a real controller may show, so that its clients cannot lean on
this fake's own habits:

- a refused creation answers with `reason` alone, without `results`;
- HA gateways get the names of the state's "ha_name_format" when it is set
  (Python format with {primary} and {n}, n from 1), and the primary's record
  (hagw_details_list) is the one place that tells which are its HA gateways;
- given the AWS account (PUT /fake/aws), a gateway is refused an Elastic IP
  that a NAT gateway or any other network interface still holds, or that the
  account has not allocated, as AWS refuses the association; and a gateway
  holds its Elastic IP in the account (on its network interface) until it is
  deleted, so that a NAT gateway made on that address fails as in AWS;
- the listings show every VPC's gateways: other VPCs' may reuse a CIDR, and
  one may carry the very name a run asks for (gateway names are unique on a
  controller);
- an action can be carried out and its answer then lost (a fault with
  "after": a 502 page, an HTML body, a dropped connection).

Given the AWS account, the fake also plays the controller's part in egress
(see Egress): network interfaces for its gateways, and the VPC's default
routes taken by single-IP SNAT on a primary and given back after it.

Standalone:

    controller_fake.py --cert server.pem --key server.key [--port 0]
                       [--state state.json] [--make-certs DIR]

prints "controller fake listening on 127.0.0.1:PORT" once it serves, and
keeps the state file up to date after every change.
"""

import argparse
import copy
import hashlib
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import tempfile
import threading
from urllib.parse import parse_qsl

from flask import Flask, Response, request
from werkzeug.serving import make_server

DEFAULT_STATE = {
    "users": {"admin": "Corvane-Test-1"},
    # Token handed out by get_api_token; null means the controller only
    # speaks the V1 login.
    "api_token": "fake-api-token",
    "controller_account_number": "111122223333",
    "sessions": {},
    "accounts": [],
    "gateways": [],
    # Subnet CIDR -> {"subnet_id", "zone"} for the gateways' records; CIDRs
    # not listed get a derived id and the region's zone "a".
    "subnets": {},
    # None: HA gateways are named "<primary>-hagw", "<primary>-hagw-1", ...
    "ha_name_format": None,
}

ACTIONS_WITHOUT_SESSION = {"get_api_token", "login"}
# What the controller serves on its v2 API only.
V2_ONLY_ACTIONS = {
    "list_vpcs_summary",
    "create_multicloud_primary_gateway",
    "create_multicloud_ha_gateway",
    "delete_multicloud_gateway",
    "list_primary_and_ha_spoke_gateways",
    "change_gw_sizing",
}
# Faults that may come after the action was carried out.
LOSABLE_ANSWERS = ("drop", "status", "non_json")
CREATING_ACTIONS = {
    "create_multicloud_primary_gateway",
    "create_multicloud_ha_gateway",
    "create_spoke_gw",
    "enable_spoke_ha",
    "setup_account_profile",
}


class Refused(Exception):
    """The controller declines the action (see refusal())."""


def refusal(text, with_results=True):
    """A refused action's reply: the reason, and in `results` too unless the
    controller leaves them out (as it may for a refused creation)."""
    if not with_results:
        return {"return": False, "reason": text}
    return {"return": False, "results": text, "reason": text}


class DropConnection(Exception):
    pass


def default_state():
    return copy.deepcopy(DEFAULT_STATE)


def complete_state(state):
    full = default_state()
    full.update(state or {})
    return full


def remove_key_path(reply, path):
    node = reply
    parts = path.split(".")
    for part in parts[:-1]:
        if not isinstance(node, dict) or part not in node:
            return
        node = node[part]
    if isinstance(node, dict):
        node.pop(parts[-1], None)


class Controller:
    """State and actions; every method runs under the lock."""

    def __init__(self, state=None, state_file=None):
        self.lock = threading.Lock()
        self.state = complete_state(state)
        self.state_file = state_file
        self.faults = []
        self.journal = []
        self.aws = None  # where the gateways' AWS account is reached, when given
        self.released = threading.Event()  # set: held answers go out
        self.egress = Egress()

    # --- persistence -----------------------------------------------------

    def save(self):
        if not self.state_file:
            return
        folder = os.path.dirname(os.path.abspath(self.state_file))
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".state-")
        with os.fdopen(fd, "w") as out:
            json.dump(self.state, out, indent=2)
        os.replace(tmp, self.state_file)

    # --- faults ----------------------------------------------------------

    def take_fault(self, action, method, path):
        for fault in self.faults:
            if fault.get("action", "*") not in ("*", action):
                continue
            if fault.get("method") and fault["method"].upper() != method:
                continue
            if fault.get("path") and fault["path"] != path:
                continue
            if fault.get("skip"):
                fault["skip"] -= 1  # this request passes; a later one meets the fault
                continue
            times = fault.get("times", 1)
            if times is not None:
                fault["times"] = times - 1
                if fault["times"] <= 0:
                    self.faults.remove(fault)
            return fault
        return None

    # --- lookups ---------------------------------------------------------

    def gateway(self, name):
        for gw in self.state["gateways"]:
            if gw["gw_name"] == name:
                return gw
        return None

    def existing_gateway(self, name):
        gw = self.gateway(name)
        if gw is None:
            raise Refused("Gateway %s does not exist." % name)
        return gw

    def ha_gateways(self, primary_name):
        return [gw for gw in self.state["gateways"] if gw.get("primary_gw_name") == primary_name]

    def subnet(self, cidr, region):
        known = self.state["subnets"].get(cidr)
        if known:
            return known["subnet_id"], known.get("zone") or region + "a"
        digest = hashlib.sha1(cidr.encode()).hexdigest()[:17]
        return "subnet-" + digest, (region or "us-east-1") + "a"

    def private_ip(self, cidr):
        try:
            network = ipaddress.ip_network(cidr, strict=False)
        except ValueError:
            raise Refused("Invalid subnet %s." % cidr)
        used = {gw["private_ip"] for gw in self.state["gateways"]}
        for offset in range(10, network.num_addresses - 1):
            candidate = str(network.network_address + offset)
            if candidate not in used:
                return candidate
        raise Refused("Subnet %s has no free address." % cidr)

    def public_ip(self, eip, region):
        used = {gw["public_ip"] for gw in self.state["gateways"]}
        if eip:
            if eip in used:
                raise Refused("EIP %s is already in use." % eip)
            self.check_address(eip, region)
            return eip
        for last in range(1, 255):
            candidate = "203.0.113.%d" % last
            if candidate not in used:
                return candidate
        raise Refused("No free public address.")

    def new_gateway(self, name, *, account_name, vpc_id, region, size, subnet, eip, kind,
                    primary_name=None, tag=None, high_perf=False, seeded=False):
        if not name:
            raise Refused("Gateway name is missing.")
        if self.gateway(name) is not None:
            raise Refused("Gateway %s already exists." % name)
        if not seeded and not any(acct["account_name"] == account_name
                                  for acct in self.state["accounts"]):
            raise Refused("Account %s does not exist." % account_name)
        cidr, _, zone_given = subnet.partition("~~")
        if high_perf and not zone_given:
            raise Refused("Insane mode needs the subnet in the form CIDR~~zone.")
        subnet_id, zone = self.subnet(cidr, region)
        gw = {
            "gw_name": name,
            "kind": kind,
            "primary": primary_name is None,
            "primary_gw_name": primary_name,
            "account_name": account_name,
            "vpc_id": vpc_id,
            "vpc_region": region,
            "gw_size": size,
            "subnet_cidr": cidr,
            "subnet_id": subnet_id,
            "zone": zone_given or zone,
            "private_ip": self.private_ip(cidr),
            "public_ip": eip if seeded and eip else self.public_ip(eip, region),
            "high_perf": bool(high_perf),
            "tag": tag,
            "snat": False,
            "fqdn_discovery": False,
            "transit_gw": None,
            "domain": None,
        }
        self.state["gateways"].append(gw)
        return gw

    def seed_gateway(self, spec):
        """A gateway the controller has already, as `spec` describes it:
        gw_name, vpc_id, subnet_cidr, and optionally primary_gw_name (an HA
        gateway of that primary), kind ("hs" or "classic"), public_ip,
        account_name, region, gw_size and snat. Another VPC's, typically: no
        account or address check."""
        gw = self.new_gateway(
            spec["gw_name"], account_name=spec.get("account_name", "other-account"),
            vpc_id=spec["vpc_id"], region=spec.get("region", "us-east-1"),
            size=spec.get("gw_size", "t3.small"), subnet=spec["subnet_cidr"],
            eip=spec.get("public_ip"), kind=spec.get("kind", "hs"),
            primary_name=spec.get("primary_gw_name"), seeded=True)
        gw["snat"] = bool(spec.get("snat", False))
        return gw

    # --- the AWS account of the gateways ------------------------------------

    def check_address(self, eip, region):
        """Refuses the Elastic IP `eip` as AWS refuses a gateway's
        association: one a NAT gateway still holds (pending, available or
        deleting), one associated with any other network interface or
        instance, and one the account has not allocated in the region.
        Nothing is asked when no account was given."""
        if not self.aws:
            return
        import boto3
        ec2 = boto3.client("ec2", endpoint_url=self.aws["endpoint"],
                           region_name=region or self.aws.get("region") or "us-east-1",
                           aws_access_key_id=self.aws["access_key"],
                           aws_secret_access_key=self.aws["secret_key"])
        described = ec2.describe_nat_gateways(
            Filters=[{"Name": "state", "Values": ["pending", "available", "deleting"]}])
        for ngw in described["NatGateways"]:
            if any(a.get("PublicIp") == eip for a in ngw.get("NatGatewayAddresses", [])):
                raise Refused("EIP %s is associated with NAT gateway %s."
                              % (eip, ngw["NatGatewayId"]))
        addresses = ec2.describe_addresses(
            Filters=[{"Name": "public-ip", "Values": [eip]}])["Addresses"]
        if not addresses:
            raise Refused("EIP %s is not allocated in the account." % eip)
        holder = addresses[0].get("NetworkInterfaceId") or addresses[0].get("InstanceId")
        if holder or addresses[0].get("AssociationId"):
            raise Refused("EIP %s is associated with %s." % (eip, holder or "another resource"))

    # --- records as the controller shows them ------------------------------

    @staticmethod
    def summary(gw):
        return {
            "gw_name": gw["gw_name"],
            "vpc_id": gw["vpc_id"],
            "vpc_region": gw["vpc_region"],
            "account_name": gw["account_name"],
            "vpc_size": gw["gw_size"],
            "public_subnet": gw["subnet_cidr"],
            "gw_subnet_id": gw["subnet_id"],
            "private_ip": gw["private_ip"],
            "public_ip": gw["public_ip"],
        }

    def info(self, gw):
        record = {
            "gw_name": gw["gw_name"],
            "account_name": gw["account_name"],
            "cloud_type": 1,
            "vpc_id": gw["vpc_id"],
            "vpc_region": gw["vpc_region"],
            "vpc_size": gw["gw_size"],
            "gw_subnet_cidr": gw["subnet_cidr"],
            "gw_subnet_id": gw["subnet_id"],
            "gw_zone": gw["zone"],
            "private_ip": gw["private_ip"],
            "public_ip": gw["public_ip"],
            "high_perf": "yes" if gw["high_perf"] else "no",
            "enable_nat": "yes" if gw["snat"] else "no",
            "transit_gw_name": gw["transit_gw"] or "",
        }
        if gw["primary_gw_name"]:
            record["primary_gw_name"] = gw["primary_gw_name"]
        if gw["domain"]:
            record["domain"] = gw["domain"]
        return record

    # --- actions ---------------------------------------------------------

    def do_get_api_token(self, p, headers, path):
        if self.state["api_token"] is None:
            raise Refused("API token is not enabled on this controller.")
        return {"return": True, "results": {"api_token": self.state["api_token"]}}

    def do_login(self, p, headers, path):
        if path == "/v2/api":
            token = headers.get("X-Access-Key")
            if self.state["api_token"] is None or token != self.state["api_token"]:
                raise Refused("Invalid or missing API access key.")
        user = p.get("username")
        if user not in self.state["users"] or self.state["users"][user] != p.get("password"):
            raise Refused("Invalid username or password.")
        cid = secrets.token_hex(16)
        self.state["sessions"][cid] = user
        return {
            "return": True,
            "results": "User login:%s in account:%s has been authorized successfully." % (user, user),
            "CID": cid,
        }

    def do_get_ctrl_aws_acct_num(self, p, headers, path):
        return {"return": True, "results": self.state["controller_account_number"]}

    def do_list_accounts(self, p, headers, path):
        return {
            "return": True,
            "results": {
                "account_list": [
                    {
                        "account_name": acct["account_name"],
                        "account_number": acct.get("aws_account_number"),
                        "cloud_type": acct.get("cloud_type", 1),
                        "aws_iam_role_based": acct.get("aws_iam") == "true",
                    }
                    for acct in self.state["accounts"]
                ]
            },
        }

    def do_setup_account_profile(self, p, headers, path):
        name = p.get("account_name")
        if not name:
            raise Refused("Account name is missing.")
        if any(acct["account_name"] == name for acct in self.state["accounts"]):
            raise Refused("Account %s already exists." % name)
        fields = ("cloud_type", "aws_account_number", "aws_iam", "aws_role_arn", "aws_role_ec2",
                  "aws_gateway_role_app", "aws_gateway_role_ec2")
        account = {"account_name": name}
        account.update({key: p[key] for key in fields if key in p})
        self.state["accounts"].append(account)
        return {"return": True, "results": "Account %s has been created." % name}

    def do_list_vpcs_summary(self, p, headers, path):
        name = p.get("gateway_name")
        if name is not None:
            gw = self.gateway(name)
            if gw is None:
                return {"return": True, "results": []}
            records = [gw]
        else:
            records = [gw for gw in self.state["gateways"] if gw["primary"]]
        account = p.get("account_name")
        if account:
            records = [gw for gw in records if gw["account_name"] == account]
        results = []
        for gw in records:
            entry = self.summary(gw)
            if gw["primary"]:
                entry["hagw_details_list"] = [self.summary(ha) for ha in self.ha_gateways(gw["gw_name"])]
            results.append(entry)
        return {"return": True, "results": results}

    def do_get_gateway_info(self, p, headers, path):
        return {"return": True, "results": self.info(self.existing_gateway(p.get("gateway_name")))}

    def do_list_primary_and_ha_spoke_gateways(self, p, headers, path):
        return {
            "return": True,
            "results": [
                {
                    "name": gw["gw_name"],
                    "gw_type": "primary" if gw["primary"] else "ha",
                    "vpc_id": gw["vpc_id"],
                    "vpc_size": gw["gw_size"],
                    "public_subnet": gw["subnet_cidr"],
                }
                for gw in self.state["gateways"]
                if gw["kind"] == "hs"
            ],
        }

    def do_list_spoke_gws(self, p, headers, path):
        return {"return": True, "results": [gw["gw_name"] for gw in self.state["gateways"] if gw["primary"]]}

    def do_create_multicloud_primary_gateway(self, p, headers, path):
        gw = self.new_gateway(
            p.get("gw_name"), account_name=p.get("account_name"), vpc_id=p.get("vpc_id"),
            region=p.get("vpc_region"), size=p.get("gw_size"), subnet=p.get("gw_subnet", ""),
            eip=p.get("eip"), kind="hs", tag=p.get("tag"))
        return {"return": True, "results": "Gateway %s has been created." % gw["gw_name"]}

    def auto_ha_name(self, primary):
        taken = {gw["gw_name"] for gw in self.state["gateways"]}
        pattern = self.state.get("ha_name_format")
        if pattern:
            number = 1
            while pattern.format(primary=primary, n=number) in taken:
                number += 1
            return pattern.format(primary=primary, n=number)
        name = primary + "-hagw"
        number = 1
        while name in taken:
            name = "%s-hagw-%d" % (primary, number)
            number += 1
        return name

    def do_create_multicloud_ha_gateway(self, p, headers, path):
        primary = self.existing_gateway(p.get("primary_gw_name"))
        if not primary["primary"]:
            raise Refused("Gateway %s is not a primary gateway." % primary["gw_name"])
        cidr = p.get("gw_subnet", "").partition("~~")[0]
        for gw in [primary] + self.ha_gateways(primary["gw_name"]):
            if gw["subnet_cidr"] == cidr:
                raise Refused("Gateway %s already exists in subnet %s." % (gw["gw_name"], cidr))
        name = p.get("ha_gw_name") or self.auto_ha_name(primary["gw_name"])
        gw = self.new_gateway(
            name, account_name=primary["account_name"], vpc_id=primary["vpc_id"],
            region=primary["vpc_region"], size=p.get("gw_size"), subnet=p.get("gw_subnet", ""),
            eip=p.get("eip"), kind="hs", primary_name=primary["gw_name"], tag=p.get("tag"))
        return {"return": True, "results": "HA gateway %s has been created." % gw["gw_name"],
                "ha_gw_name": gw["gw_name"]}

    def do_delete_multicloud_gateway(self, p, headers, path):
        gw = self.existing_gateway(p.get("gw_name"))
        if gw["primary"] and self.ha_gateways(gw["gw_name"]):
            raise Refused("Delete the HA gateways of %s first." % gw["gw_name"])
        self.state["gateways"].remove(gw)
        return {"return": True, "results": "Gateway %s has been deleted." % gw["gw_name"]}

    def do_change_gw_sizing(self, p, headers, path):
        gw = self.existing_gateway(p.get("gw_name"))
        if not p.get("gw_size"):
            raise Refused("Gateway size is missing.")
        gw["gw_size"] = p["gw_size"]
        return {"return": True, "results": "Gateway %s has been resized to %s." % (gw["gw_name"], gw["gw_size"])}

    def do_enable_snat(self, p, headers, path):
        gw = self.existing_gateway(p.get("gateway_name"))
        gw["snat"] = True
        return {"return": True, "results": "SNAT has been enabled on %s." % gw["gw_name"]}

    def do_disable_snat(self, p, headers, path):
        gw = self.existing_gateway(p.get("gateway_name"))
        if not gw["snat"]:
            raise Refused("SNAT is not enabled on %s." % gw["gw_name"])
        gw["snat"] = False
        return {"return": True, "results": "SNAT has been disabled on %s." % gw["gw_name"]}

    def do_start_fqdn_discovery(self, p, headers, path):
        gw = self.existing_gateway(p.get("gateway_name"))
        gw["fqdn_discovery"] = True
        return {"return": True, "results": "FQDN discovery has started on %s." % gw["gw_name"]}

    def do_create_spoke_gw(self, p, headers, path):
        eip = p.get("eip") if p.get("reuse_eip") == "on" else None
        gw = self.new_gateway(
            p.get("gw_name"), account_name=p.get("account_name"), vpc_id=p.get("vpc_id"),
            region=p.get("region"), size=p.get("gw_size"), subnet=p.get("public_subnet", ""),
            eip=eip, kind="classic", high_perf=p.get("turbo_mode") == "on")
        return {"return": True, "results": "Spoke gateway %s has been created." % gw["gw_name"]}

    def do_enable_spoke_ha(self, p, headers, path):
        primary = self.existing_gateway(p.get("gw_name"))
        name = primary["gw_name"] + "-hagw"
        if self.gateway(name) is not None:
            raise Refused("HA is already enabled on %s." % primary["gw_name"])
        self.new_gateway(
            name, account_name=primary["account_name"], vpc_id=primary["vpc_id"],
            region=primary["vpc_region"], size=primary["gw_size"], subnet=p.get("public_subnet", ""),
            eip=p.get("eip"), kind="classic", primary_name=primary["gw_name"],
            high_perf=primary["high_perf"])
        return {"return": True, "results": "HA has been enabled on %s." % primary["gw_name"]}

    def do_disable_spoke_ha(self, p, headers, path):
        primary = self.existing_gateway(p.get("gw_name"))
        ha = self.gateway(primary["gw_name"] + "-hagw")
        if ha is None:
            raise Refused("HA is not enabled on %s." % primary["gw_name"])
        self.state["gateways"].remove(ha)
        return {"return": True, "results": "HA has been disabled on %s." % primary["gw_name"]}

    def do_delete_container(self, p, headers, path):
        gw = self.existing_gateway(p.get("gw_name"))
        if self.ha_gateways(gw["gw_name"]):
            raise Refused("Disable HA on %s first." % gw["gw_name"])
        if gw["transit_gw"]:
            raise Refused("Detach %s from transit gateway %s first." % (gw["gw_name"], gw["transit_gw"]))
        self.state["gateways"].remove(gw)
        return {"return": True, "results": "Gateway %s has been deleted." % gw["gw_name"]}

    def do_detach_spoke_from_transit_gw(self, p, headers, path):
        gw = self.existing_gateway(p.get("spoke_gw"))
        if not gw["transit_gw"] or gw["transit_gw"] != p.get("transit_gw"):
            raise Refused("%s is not attached to transit gateway %s." % (gw["gw_name"], p.get("transit_gw")))
        gw["transit_gw"] = None
        gw["domain"] = None
        return {"return": True, "results": "%s has been detached from %s." % (gw["gw_name"], p["transit_gw"])}

    def do_attach_spoke_to_transit_gw(self, p, headers, path):
        gw = self.existing_gateway(p.get("spoke_gw"))
        if not p.get("transit_gw"):
            raise Refused("Transit gateway name is missing.")
        if gw["transit_gw"]:
            raise Refused("%s is already attached to %s." % (gw["gw_name"], gw["transit_gw"]))
        gw["transit_gw"] = p["transit_gw"]
        return {"return": True, "results": "%s has been attached to %s." % (gw["gw_name"], p["transit_gw"])}

    def do_associate_attachment_to_multi_cloud_security_domain(self, p, headers, path):
        gw = self.existing_gateway(p.get("attachment_name"))
        if not gw["transit_gw"]:
            raise Refused("%s is not attached to a transit gateway." % gw["gw_name"])
        gw["domain"] = p.get("domain_name")
        return {"return": True, "results": "%s has been associated with %s." % (gw["gw_name"], gw["domain"])}

    # --- dispatch --------------------------------------------------------

    @staticmethod
    def lost_answer(fault):
        """What goes out in place of the answer: (status, body), or
        DropConnection."""
        kind = fault["kind"]
        if kind == "drop":
            raise DropConnection()
        if kind == "status":
            return fault["status"], fault.get("body", "<html><body>Error %d</body></html>" % fault["status"])
        return fault.get("status", 200), fault.get("body", "<html><body>Service unavailable</body></html>")

    def handle(self, method, path, params, headers):
        """Returns (status, body text) or raises DropConnection."""
        action = params.get("action")
        if path == "/v1/api" and action in V2_ONLY_ACTIONS:
            return 400, json.dumps(refusal("Action %s is served on /v2/api only." % action))
        fault = self.take_fault(action, method, path)
        kind = fault["kind"] if fault else None
        after = kind in LOSABLE_ANSWERS and fault.get("after")
        if kind in LOSABLE_ANSWERS and not after:
            return self.lost_answer(fault)
        if kind == "refuse":
            return 200, json.dumps(refusal(fault.get("reason", "Refused by fault.")))
        if kind == "reply":
            body = fault["body"]
            return fault.get("status", 200), body if isinstance(body, str) else json.dumps(body)

        before = copy.deepcopy(self.state)
        reply = self.run_action(action, params, headers, path)
        if kind == "phantom":
            self.state = before
        elif self.state != before:
            self.save()
            self.egress.follow(self.aws, before["gateways"], self.state["gateways"])
        if kind == "missing_keys":
            for key in fault.get("keys", []):
                remove_key_path(reply, key)
        if kind == "stall":
            # Done, but the answer is held back: the client can be stopped
            # after the controller acted and before it heard of it.
            return 200, json.dumps(reply), fault.get("seconds", 600)
        if after:
            # Done, and the answer lost on the way back.
            return self.lost_answer(fault)
        return 200, json.dumps(reply)

    def run_action(self, action, params, headers, path):
        handler = getattr(self, "do_" + (action or ""), None)
        if handler is None:
            return refusal("Unknown action %s." % action)
        if action not in ACTIONS_WITHOUT_SESSION and params.get("CID") not in self.state["sessions"]:
            return refusal("CID is invalid or expired.")
        try:
            return handler(params, headers, path)
        except Refused as refused:
            return refusal(str(refused), with_results=action not in CREATING_ACTIONS)


class Egress:
    """The controller's part in a VPC's egress, played in EC2 when the fake
    is given the AWS account (PUT /fake/aws): a spoke gateway gets a network
    interface in its subnet, which holds the gateway's Elastic IP until the
    gateway is deleted; enabling single-IP SNAT on a primary points the
    VPC's default routes that go to a NAT gateway (whatever its state) at the
    primary's interface; disabling SNAT or deleting the primary puts each of
    them back on its NAT gateway when that still stands, and removes it
    otherwise. Without an endpoint nothing happens in EC2."""

    ROUTE = "0.0.0.0/0"

    def __init__(self):
        self.aws = None  # the AWS account of the gateways, as PUT /fake/aws gave it
        self.gateways = {}  # gw_name -> {"eni", "region", "moved": {table: ngw}}
        self.errors = []

    def reset(self):
        self.gateways = {}
        self.errors = []

    def ec2(self, region):
        import boto3
        from botocore.config import Config

        return boto3.client("ec2", endpoint_url=self.aws["endpoint"], region_name=region,
                            aws_access_key_id=self.aws["access_key"],
                            aws_secret_access_key=self.aws["secret_key"],
                            config=Config(retries={"max_attempts": 2, "mode": "standard"}))

    def follow(self, aws, before, after):
        """Plays in the AWS account `aws` (None: nowhere) what the action did
        to the gateways."""
        self.aws = aws
        if not self.aws:
            return
        old = {gw["gw_name"]: gw for gw in before}
        new = {gw["gw_name"]: gw for gw in after}
        try:
            for name, gw in new.items():
                if name not in old:
                    self.attach(gw)
                elif gw.get("snat") and not old[name].get("snat"):
                    self.take_routes(gw)
                elif old[name].get("snat") and not gw.get("snat"):
                    self.give_back_routes(gw)
            for name, gw in old.items():
                if name not in new:
                    self.give_back_routes(gw)
                    self.detach(gw)
        except Exception as error:  # the journal of the test shows the action's reply
            self.errors.append(str(error))
            print("controller fake: egress: %s" % error, file=sys.stderr, flush=True)

    def attach(self, gw):
        ec2 = self.ec2(gw["vpc_region"])
        subnets = ec2.describe_subnets(Filters=[
            {"Name": "vpc-id", "Values": [gw["vpc_id"] or ""]},
            {"Name": "cidr-block", "Values": [gw["subnet_cidr"] or ""]}])["Subnets"]
        if not subnets:
            return  # a VPC EC2 does not know: nothing to play
        eni = ec2.create_network_interface(
            SubnetId=subnets[0]["SubnetId"],
            Description="Corvane spoke gateway %s" % gw["gw_name"])["NetworkInterface"]
        self.gateways[gw["gw_name"]] = {"eni": eni["NetworkInterfaceId"],
                                        "region": gw["vpc_region"], "moved": {}}
        # The gateway holds its Elastic IP as a real one does; an address the
        # fake made up itself is none of the account's.
        addresses = ec2.describe_addresses(
            Filters=[{"Name": "public-ip", "Values": [gw["public_ip"] or ""]}])["Addresses"]
        if addresses:
            ec2.associate_address(AllocationId=addresses[0]["AllocationId"],
                                  NetworkInterfaceId=eni["NetworkInterfaceId"])

    def take_routes(self, gw):
        mine = self.gateways.get(gw["gw_name"])
        if not gw.get("primary") or mine is None:
            return
        ec2 = self.ec2(mine["region"])
        tables = ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [gw["vpc_id"]]}])["RouteTables"]
        for table in tables:
            for route in table["Routes"]:
                if route.get("DestinationCidrBlock") == self.ROUTE and route.get("NatGatewayId"):
                    ec2.replace_route(RouteTableId=table["RouteTableId"],
                                      DestinationCidrBlock=self.ROUTE,
                                      NetworkInterfaceId=mine["eni"])
                    mine["moved"][table["RouteTableId"]] = route["NatGatewayId"]

    def give_back_routes(self, gw):
        mine = self.gateways.get(gw["gw_name"])
        if mine is None or not mine["moved"]:
            return
        ec2 = self.ec2(mine["region"])
        for table_id, ngw_id in list(mine["moved"].items()):
            del mine["moved"][table_id]
            tables = ec2.describe_route_tables(
                Filters=[{"Name": "route-table-id", "Values": [table_id]}])["RouteTables"]
            routes = tables[0]["Routes"] if tables else []
            if not any(r.get("DestinationCidrBlock") == self.ROUTE
                       and r.get("NetworkInterfaceId") == mine["eni"] for r in routes):
                continue  # changed since: not ours to touch
            ngws = ec2.describe_nat_gateways(
                Filters=[{"Name": "nat-gateway-id", "Values": [ngw_id]}])["NatGateways"]
            if any(n["State"] == "available" for n in ngws):
                ec2.replace_route(RouteTableId=table_id, DestinationCidrBlock=self.ROUTE,
                                  NatGatewayId=ngw_id)
            else:
                ec2.delete_route(RouteTableId=table_id, DestinationCidrBlock=self.ROUTE)

    def detach(self, gw):
        mine = self.gateways.pop(gw["gw_name"], None)
        ec2 = self.ec2(mine["region"] if mine else gw["vpc_region"])
        if mine is not None:
            enis = [mine["eni"]]
        else:  # made before a restored snapshot: found by what it is
            enis = [eni["NetworkInterfaceId"] for eni in ec2.describe_network_interfaces(Filters=[
                {"Name": "vpc-id", "Values": [gw["vpc_id"] or ""]},
                {"Name": "description",
                 "Values": ["Corvane spoke gateway %s" % gw["gw_name"]]}])["NetworkInterfaces"]]
        for eni in enis:
            for address in ec2.describe_addresses(Filters=[
                    {"Name": "network-interface-id", "Values": [eni]}])["Addresses"]:
                ec2.disassociate_address(AssociationId=address["AssociationId"])
            ec2.delete_network_interface(NetworkInterfaceId=eni)


def build_app(controller):
    app = Flask("controller_fake")

    def json_reply(value, status=200):
        return Response(json.dumps(value), status=status, mimetype="application/json")

    def drop_connection():
        sock = request.environ.get("werkzeug.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        raise ConnectionAbortedError("connection dropped by fault")

    def journal_entry():
        form = []
        if request.mimetype == "application/x-www-form-urlencoded":
            form = parse_qsl(request.get_data(as_text=True), keep_blank_values=True)
        query = parse_qsl(request.query_string.decode("utf-8"), keep_blank_values=True)
        return {
            "method": request.method,
            "path": request.path,
            "action": None,
            "query": [list(item) for item in query],
            "form": [list(item) for item in form],
            "headers": [list(item) for item in request.headers.items()],
        }

    @app.route("/v1/api", methods=["GET", "POST"])
    @app.route("/v2/api", methods=["GET", "POST"])
    def api():
        entry = journal_entry()
        params = dict(entry["query"])
        params.update(dict(entry["form"]))
        entry["action"] = params.get("action")
        hold = 0
        with controller.lock:
            controller.journal.append(entry)
            try:
                status, text, *held = controller.handle(request.method, request.path, params,
                                                        request.headers)
            except DropConnection:
                entry["outcome"] = "dropped"
                drop = True
            else:
                entry["outcome"] = status
                drop = False
                if held:
                    hold = held[0]
                    entry["outcome"] = "stalled"
        if drop:
            drop_connection()
        if hold:
            controller.released.wait(hold)
        return Response(text, status=status, mimetype="application/json")

    @app.route("/<path:other>", methods=["GET", "POST", "PUT", "DELETE", "PATCH"])
    def not_found(other):
        entry = journal_entry()
        entry["outcome"] = 404
        with controller.lock:
            controller.journal.append(entry)
        return Response("<html><body>404 Not Found</body></html>", status=404, mimetype="text/html")

    @app.route("/fake/state", methods=["GET", "PUT"])
    def state():
        with controller.lock:
            if request.method == "PUT":
                controller.state = complete_state(request.get_json(force=True))
                controller.save()
            return json_reply(controller.state)

    @app.route("/fake/reset", methods=["POST"])
    def reset():
        with controller.lock:
            controller.state = default_state()
            controller.faults = []
            controller.journal = []
            controller.aws = None
            controller.released.set()
            controller.egress.reset()
            controller.save()
        return json_reply({"reset": True})

    @app.route("/fake/sessions", methods=["POST"])
    def sessions():
        user = (request.get_json(force=True) or {}).get("username", "admin")
        cid = secrets.token_hex(16)
        with controller.lock:
            controller.state["sessions"][cid] = user
            controller.save()
        return json_reply({"CID": cid})

    @app.route("/fake/faults", methods=["GET", "POST", "DELETE"])
    def faults():
        with controller.lock:
            if request.method == "POST":
                fault = request.get_json(force=True)
                if fault.get("kind") not in ("drop", "status", "non_json", "refuse", "reply",
                                             "missing_keys", "phantom", "stall"):
                    return json_reply({"error": "unknown fault kind %r" % fault.get("kind")}, 400)
                controller.faults.append(fault)
                if fault.get("kind") == "stall":
                    controller.released.clear()
            elif request.method == "DELETE":
                controller.faults = []
                controller.released.set()
            return json_reply(controller.faults)

    @app.route("/fake/gateways", methods=["POST"])
    def gateways():
        with controller.lock:
            try:
                gw = controller.seed_gateway(request.get_json(force=True))
            except (Refused, KeyError) as error:
                return json_reply({"error": str(error)}, 400)
            controller.save()
            return json_reply(gw)

    @app.route("/fake/aws", methods=["GET", "PUT", "DELETE"])
    def aws():
        with controller.lock:
            if request.method == "PUT":
                controller.aws = request.get_json(force=True)
            elif request.method == "DELETE":
                controller.aws = None
            return json_reply(controller.aws)

    @app.route("/fake/journal", methods=["GET", "DELETE"])
    def journal():
        with controller.lock:
            if request.method == "DELETE":
                controller.journal = []
            return json_reply(controller.journal)

    return app


def serve(controller, host, port, cert, key, ready=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = make_server(host, port, build_app(controller), threaded=True, ssl_context=context)
    if ready is not None:
        ready(server)
    server.serve_forever()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Corvane controller fake (HTTPS, loopback)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--make-certs", metavar="DIR",
                        help="make a CA and a server certificate in DIR (when missing) and use them")
    parser.add_argument("--state", help="state file: loaded at start when present, saved after each change")
    args = parser.parse_args(argv)

    if args.host not in ("127.0.0.1", "localhost", "::1"):
        parser.error("the fake serves loopback addresses only")
    if args.make_certs:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from controller_fixture import make_certificates
        certs = make_certificates(args.make_certs)
        args.cert, args.key = certs.cert_file, certs.key_file
        print("CA bundle: %s" % certs.ca_file, flush=True)
    if not args.cert or not args.key:
        parser.error("--cert and --key (or --make-certs) are required")

    state = None
    if args.state and os.path.exists(args.state):
        with open(args.state) as source:
            state = json.load(source)
    controller = Controller(state, args.state)
    controller.save()

    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    def ready(server):
        print("controller fake listening on %s:%d" % (args.host, server.server_port), flush=True)

    serve(controller, args.host, args.port, args.cert, args.key, ready)


if __name__ == "__main__":
    main()
