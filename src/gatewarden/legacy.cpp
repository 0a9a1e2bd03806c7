#include "gatewarden/legacy.hpp"

#include <ostream>
#include <vector>

#include "aws/session.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "gatewarden/legacy_internal.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::gatewarden {

using legacy_detail::text_of;

namespace {

constexpr const char* kGreenfieldRefusal =
    "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
    "--public-subnet and --ha-public-subnet";
constexpr const char* kDomainRefusal =
    "Specifying --greenfield and --network-domain requires --transit-gw";

// The values of the strict parse that the road reads.
struct Options {
    explicit Options(const Json& args) : args_(args) {}
    // A text option; None when absent. An empty text counts as given.
    const Json& value(std::string_view dest) const { return at(args_, dest); }
    std::string text(std::string_view dest) const { return text_of(value(dest)); }
    // A flag that is on, or a text option with a non-empty value.
    bool is_set(std::string_view dest) const { return truthy(value(dest)); }

  private:
    const Json& args_;
};

[[noreturn]] void refuse_with(std::ostream& out, const std::string& line, int status) {
    out << line << '\n' << std::flush;
    throw SystemExit{status};
}

[[noreturn]] void refuse(std::ostream& out, const std::string& line) {
    refuse_with(out, line, 0);
}

void check_greenfield(const Options& options, std::ostream& out) {
    if (!options.is_set("greenfield")) {
        return;
    }
    for (const char* dest :
         {"account_name", "spoke_gw_name", "spoke_gw_size", "public_subnet", "ha_public_subnet"}) {
        if (is_none(options.value(dest))) {
            refuse(out, kGreenfieldRefusal);
        }
    }
    if (options.is_set("network_domain") && !options.is_set("transit_gw")) {
        refuse(out, kDomainRefusal);
    }
}

std::string controller_password(const Options& options, Terminal& terminal) {
    if (options.is_set("controller_password")) {
        return options.text("controller_password");
    }
    auto typed = terminal.read_password("Enter Corvane Controller Password: ");
    if (!typed) {
        throw ValueError("No controller password: the input ended before one was typed");
    }
    return *typed;
}

// What the new spoke gateway is made of.
struct SpokePlan {
    Json account_name;
    Json gw_name;
    Json gw_size;
    Json public_subnet;
    Json ha_subnet;
    Json turbo_mode;
    Json region;
    Json vpc_id;
    Json transit_gw;
    Json network_domain;
};

Json with_zone(const Json& subnet, const Json& zone) {
    return text_of(subnet) + "~~" + text_of(zone);
}

// The plan from the old spoke gateway's records. It is made right after the
// lookup, so that a record the road cannot use stops the run before anything
// has changed.
SpokePlan plan_from_records(const Json& old_spoke, const Options& options) {
    const Json& spoke = at(old_spoke, "existing_spoke_gw_info");
    const Json& ha = at(old_spoke, "existing_spoke_hagw_info");
    const Json& high_perf = at(spoke, "high_perf");
    if (!high_perf.is_string() ||
        (high_perf.get<std::string>() != "yes" && high_perf.get<std::string>() != "no")) {
        throw ValueError("The spoke gateway record of " +
                         text_of(at(old_spoke, "spoke_to_detach")) + " has high_perf " +
                         py_repr(high_perf) + ", not 'yes' or 'no'");
    }
    const bool turbo = high_perf.get<std::string>() == "yes";
    const auto subnet_of = [turbo](const Json& record) {
        return turbo ? with_zone(at(record, "gw_subnet_cidr"), at(record, "gw_zone"))
                     : at(record, "gw_subnet_cidr");
    };
    SpokePlan plan;
    plan.account_name = at(spoke, "account_name");
    plan.gw_name = at(spoke, "gw_name");
    plan.gw_size = at(spoke, "vpc_size");
    plan.public_subnet = subnet_of(spoke);
    plan.ha_subnet = subnet_of(ha);
    plan.turbo_mode = options.is_set("boost") || turbo ? "on" : "off";
    plan.region = at(spoke, "vpc_region");
    plan.vpc_id = at(spoke, "vpc_id");
    plan.transit_gw = options.is_set("transit_gw") ? options.value("transit_gw")
                                                   : at(old_spoke, "transit_to_detach_from");
    plan.network_domain = options.is_set("network_domain") ? options.value("network_domain")
                                                           : get_or(spoke, "domain", nullptr);
    // The backups of the old gateway are named after it.
    files::safe_component(text_of(at(old_spoke, "spoke_to_detach")));
    return plan;
}

SpokePlan plan_from_options(const Options& options) {
    SpokePlan plan;
    plan.account_name = options.value("account_name");
    plan.gw_name = options.value("spoke_gw_name");
    plan.gw_size = options.value("spoke_gw_size");
    plan.public_subnet = options.value("public_subnet");
    plan.ha_subnet = options.value("ha_public_subnet");
    plan.turbo_mode = options.is_set("boost") ? "on" : "off";
    plan.region = options.value("region");
    plan.vpc_id = options.value("vpc");
    plan.transit_gw = options.is_set("transit_gw") ? options.value("transit_gw") : nullptr;
    plan.network_domain =
        options.is_set("network_domain") ? options.value("network_domain") : nullptr;
    return plan;
}

// The zone of the subnet in which the NAT gateway that held `eip` stood, from
// the NAT gateway backups of this run.
std::string zone_of(const std::string& eip, const std::string& ngw_backupdir,
                    aws::ServiceClient& ec2) {
    const auto zone = get_az_from_ngw(eip, ngw_backupdir, ec2);
    if (!zone) {
        throw ValueError("No NAT gateway backup in " + ngw_backupdir + " holds the Elastic IP " +
                         eip + ", so its zone is unknown");
    }
    return *zone;
}

Json route_tables(aws::ServiceClient& ec2, const std::string& vpc) {
    const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
    return at(ec2.call("describe_route_tables", {{"Filters", filters}}), "RouteTables");
}

// A temporary NAT gateway on a new Elastic IP in the subnet of `beside`.
Json temporary_gateway(aws::ServiceClient& ec2, const Json& beside, const std::string& name,
                       std::ostream& out) {
    const std::string allocation = text_of(at(ec2.call("allocate_address"), "AllocationId"));
    const Json tags = Json::array({Json{{"Key", "Name"}, {"Value", name}}});
    return create_nat_gateway(ec2, text_of(at(beside, "SubnetId")), allocation, tags, out);
}

// Stops the road before the first deletion when a route still targets one
// of the NAT gateways to delete: such a route would lose its egress.
void check_unrouted(aws::ServiceClient& ec2, const std::vector<std::string>& ids,
                    std::ostream& out) {
    bool routed = false;
    for (const std::string& id : ids) {
        for (const Json& route : lib::ngw::routes_to_ngw(ec2, id)) {
            console_line(out, "ERROR: route " + text_of(at(route, "Destination")) + " in " +
                                  text_of(at(route, "RouteTableId")) + " still goes to " + id);
            routed = true;
        }
    }
    if (routed) {
        console_line(out, "ERROR: no NAT gateway is deleted: the routes above still need them");
        throw SystemExit{1};
    }
}

// Deletes the NAT gateways, keeping their Elastic IPs; returns the first
// address of each, in the order of `ids`. When it stops part-way, the
// addresses freed so far are printed first: they are the operator's to keep.
std::vector<std::string> delete_gateways(aws::ServiceClient& ec2,
                                         const std::vector<std::string>& ids, std::ostream& out) {
    check_unrouted(ec2, ids, out);
    std::vector<std::string> eips;
    try {
        for (const std::string& id : ids) {
            const Json filters =
                Json::array({Json{{"Name", "nat-gateway-id"}, {"Values", Json::array({id})}},
                             Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
            const Json found =
                at(ec2.call("describe_nat_gateways", {{"Filters", filters}}), "NatGateways");
            if (found.empty()) {
                throw ValueError("NAT gateway " + id +
                                 " is no longer available: its Elastic IP cannot be taken over");
            }
            const std::string eip =
                text_of(at(at(at(at(found, 0), "NatGatewayAddresses"), 0), "PublicIp"));
            console_line(out, "Deleting existing NAT gateway " + id);
            ec2.call("delete_nat_gateway", {{"NatGatewayId", id}});
            eips.push_back(eip);
        }
    } catch (...) {
        if (!eips.empty()) {
            console_line(out, "Saving EIPs " + py_list_of_texts(eips));
        }
        throw;
    }
    return eips;
}

// Stops the road when the controller did not make the gateway `action`
// asked for: the route tables would be reprogrammed, and the VPC's private
// routes deleted, for a spoke gateway that is not there. Only a reply whose
// `return` is true counts as made.
void require_made(const Json& reply, const std::string& action, const Json& gw_name,
                  std::ostream& out) {
    if (reply.is_object() && py_eq(get_or(reply, "return", nullptr), true)) {
        return;
    }
    const auto reason = reply.is_object() ? get(reply, "reason") : std::nullopt;
    console_line(out, "ERROR: the controller refused " + action + " of " + text_of(gw_name) + ": " +
                          lib::corvane_backend::reply_text(reason ? *reason : reply));
    console_line(out, "ERROR: no route table is reprogrammed: the spoke gateway is not in place");
    throw SystemExit{1};
}

}  // namespace

void prompt_attach_spoke(Terminal& terminal, std::ostream& out) {
    out << "\n"
           "    Do you want to attach the spoke gateway to the transit gateway?\n"
           "    This will reprogram VPC route tables to direct traffic to the spoke gateway.\n"
           "    Only 'yes' will be accepted to confirm.\n"
           "    \n"
        << std::flush;
    // The end of the input is no consent.
    const auto answer = terminal.read_line("Enter a value: ");
    if (answer && *answer == "yes") {
        return;
    }
    console_line(out, "Exiting");
    throw SystemExit{0};
}

void legacy_road(const Json& args, std::ostream& out, std::ostream& err) {
    const auto terminal = standard_terminal(out, err);
    legacy_road(
        args, out,
        LegacyServices{*terminal, [](const std::string& profile, const std::string& region) {
                           return aws::Session(profile).client("ec2", region);
                       }});
}

void legacy_road(const Json& args, std::ostream& out, const LegacyServices& services) {
    const Options options(args);
    const bool greenfield = options.is_set("greenfield");
    const bool replace_ngw_only = options.is_set("replace_ngw_only");
    const std::string vpc = options.text("vpc");
    const std::string backupdir = options.text("backupdir");
    if (backupdir.empty()) {
        // An empty folder would split the backups between the file-system
        // root and the working folder.
        refuse_with(out, "--backupdir must name a folder, not an empty text", 1);
    }
    check_greenfield(options, out);

    // The controller session.
    const std::string controller_ip = options.text("controller_ip");
    LegacyController ctl;
    ctl.username = options.text("controller_user");
    ctl.password = controller_password(options, services.terminal);
    ctl.api_url = lib::corvane_backend::controller_api_url(controller_ip, "v1");
    ctl.CID = get_corvane_cid(controller_ip, ctl.username, ctl.password, out);

    console_line(out, options.is_set("fqdn") ? "Egress FQDN Discovery" : "Single IP SNAT");

    Json old_spoke;
    SpokePlan plan;
    if (!replace_ngw_only && !greenfield) {
        old_spoke = get_existing_gw_info(ctl, vpc, out);
        plan = plan_from_records(old_spoke, options);
    }

    const auto ec2_client = services.ec2(options.text("profile"), options.text("region"));
    aws::ServiceClient& ec2 = *ec2_client;

    const std::optional<std::string> ngw_tag =
        is_none(options.value("ngw_tag")) ? std::nullopt : std::optional(options.text("ngw_tag"));
    const Json ngws = get_ngws(ec2, ngw_tag, vpc, out);
    std::vector<std::string> ids;
    for (const Json& ngw : ngws) {
        ids.push_back(text_of(at(ngw, "NatGatewayId")));
    }
    if (ids.size() < 2) {
        console_line(out, "No available NAT gateways found in " + vpc);
        throw SystemExit{0};
    }

    // Two temporary NAT gateways take over the routes, so that the Elastic
    // IPs of the old ones come free.
    const Json temp1 = temporary_gateway(ec2, at(ngws, 0), "temp-gw1", out);
    const Json temp2 = temporary_gateway(ec2, at(ngws, 1), "temp-gw2", out);
    const std::string temp1_id = text_of(at(temp1, "NatGatewayId"));
    const std::string temp2_id = text_of(at(temp2, "NatGatewayId"));
    console_line(out,
                 "Waiting for NAT gateways " + temp1_id + " & " + temp2_id + " to be available");
    ec2.get_waiter("nat_gateway_available")
        ->wait({{"NatGatewayIds", Json::array({temp1_id, temp2_id})}});

    const std::string rt_backupdir = legacy_detail::path_join({backupdir, vpc, "rt"});
    const Json tables = route_tables(ec2, vpc);
    // Every gateway after the second hands its routes to the first temporary
    // one, as the third and fourth of four do: none is deleted under routes.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        update_routes_to_new_ngw(tables, ids[i], i == 1 ? temp2_id : temp1_id, rt_backupdir, ec2,
                                 out);
    }

    const std::string ngw_backupdir = backupdir + "/" + vpc + "/ngw/";
    backup_ngw(ids[0], ngw_backupdir, ec2, out);
    backup_ngw(ids[1], ngw_backupdir, ec2, out);

    const std::vector<std::string> eip_list = delete_gateways(ec2, ids, out);
    if (greenfield) {
        console_line(out, "Waiting for NAT gateways " + py_list_of_texts(ids) + " to be deleted");
        ec2.get_waiter("nat_gateway_deleted")->wait({{"NatGatewayIds", Json(ids)}});
    }
    console_line(out, "Saving EIPs " + py_list_of_texts(eip_list));
    if (replace_ngw_only) {
        return;
    }

    if (greenfield) {
        plan = plan_from_options(options);
        if (options.is_set("boost")) {
            const std::string zones_from = legacy_detail::path_join({backupdir, vpc, "ngw"});
            plan.public_subnet =
                with_zone(plan.public_subnet, zone_of(eip_list[0], zones_from, ec2));
            plan.ha_subnet = with_zone(plan.ha_subnet, zone_of(eip_list[1], zones_from, ec2));
        }
    } else {
        const Json& spoke = at(old_spoke, "spoke_to_detach");
        backup_spoke_gw(ctl, text_of(spoke), backupdir + "/" + vpc + "/gw/", out);
        detach_spoke_from_transit_gw(ctl, spoke, at(old_spoke, "transit_to_detach_from"), out);
        disable_spoke_ha(ctl, spoke, out);
        delete_existing_spoke(ctl, spoke, out);
    }

    require_made(
        create_spoke_gw(ctl, plan.account_name, plan.gw_name, plan.gw_size, plan.public_subnet,
                        plan.vpc_id, plan.region, eip_list[0], plan.turbo_mode, out),
        "create_spoke_gw", plan.gw_name, out);
    require_made(
        enable_spoke_ha(ctl, plan.account_name, plan.gw_name, plan.ha_subnet, eip_list[1], out),
        "enable_spoke_ha", plan.gw_name, out);
    if (options.is_set("fqdn")) {
        enable_egress_fqdn_discovery(ctl, plan.gw_name, out);
    } else {
        enable_single_ip_snat(ctl, plan.account_name, plan.gw_name, out);
    }

    prompt_attach_spoke(services.terminal, out);

    const Json current_tables = route_tables(ec2, vpc);
    delete_rfc1918_routes(current_tables, backupdir, vpc, ec2, out);
    disable_vgw_propagation(current_tables, ec2, out);
    if (truthy(plan.transit_gw)) {
        attach_spoke_to_transit_gw(ctl, plan.gw_name, plan.transit_gw, out);
    }
    if (truthy(plan.network_domain)) {
        attach_spoke_to_domain(ctl, plan.gw_name, plan.network_domain, out);
    }
}

}  // namespace gatewarden::gatewarden
