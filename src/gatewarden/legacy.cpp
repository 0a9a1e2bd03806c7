#include "gatewarden/legacy.hpp"

#include <array>
#include <ostream>
#include <set>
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
    if (!ha.is_object()) {
        const std::string name = text_of(at(old_spoke, "spoke_to_detach"));
        throw ValueError("The controller has no record of " + name + "-hagw, the HA gateway of " +
                         name + ": the new HA gateway cannot be planned");
    }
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
    const Json filters = Json::array({legacy_detail::filter("vpc-id", {vpc})});
    return at(ec2.call("describe_route_tables", {{"Filters", filters}}), "RouteTables");
}

// The subnet of the NAT gateway record, as the swap reads it.
std::string subnet_of(const Json& ngw) {
    return text_of(at(ngw, "SubnetId"));
}
std::string id_of(const Json& ngw) {
    return text_of(at(ngw, "NatGatewayId"));
}

bool holds_allocation(const Json& ngw, const std::string& allocation) {
    for (const Json& address : get_or(ngw, "NatGatewayAddresses", Json::array())) {
        if (get(address, "AllocationId") == Json(allocation)) {
            return true;
        }
    }
    return false;
}

// The temporary NAT gateways an earlier run made that still stand: pending
// or available in the VPC on the address recorded for them.
std::array<Json, 2> standing_temporaries(aws::ServiceClient& ec2,
                                         const legacy_detail::SwapRecord& record,
                                         const std::string& vpc) {
    std::array<Json, 2> standing{nullptr, nullptr};
    if (!record.addresses[0] && !record.addresses[1]) {
        return standing;
    }
    const Json filters = Json::array({legacy_detail::filter("vpc-id", {vpc}),
                                      legacy_detail::filter("state", {"pending", "available"})});
    const Json ngws = at(ec2.call("describe_nat_gateways", {{"Filters", filters}}), "NatGateways");
    for (std::size_t i = 0; i < standing.size(); ++i) {
        if (!record.addresses[i]) {
            continue;
        }
        const std::string allocation = text_of(at(*record.addresses[i], "AllocationId"));
        for (const Json& ngw : ngws) {
            if (holds_allocation(ngw, allocation)) {
                standing[i] = ngw;
            }
        }
    }
    return standing;
}

bool in_use(const Json& address) {
    return truthy(get_or(address, "AssociationId", nullptr)) ||
           truthy(get_or(address, "NetworkInterfaceId", nullptr)) ||
           truthy(get_or(address, "InstanceId", nullptr));
}

// The allocation for temporary NAT gateway `index`: the one an earlier run
// recorded for it while that is allocated and free, else a new one, recorded
// before anything is made on it.
std::string temporary_address(aws::ServiceClient& ec2, legacy_detail::SwapRecord& record,
                              std::size_t index, std::ostream& out) {
    if (const auto& recorded = record.addresses[index]) {
        const std::string allocation = text_of(at(*recorded, "AllocationId"));
        const std::string whose =
            " allocated for " + legacy_detail::temporary_name(index) + " by an earlier run";
        try {
            const Json found =
                at(ec2.call("describe_addresses", {{"AllocationIds", Json::array({allocation})}}),
                   "Addresses");
            if (!found.empty() && !in_use(at(found, 0))) {
                console_line(out, "Reusing Elastic IP " + allocation + whose);
                return allocation;
            }
            console_line(out,
                         "Elastic IP " + allocation + whose + " is in use: allocating another");
        } catch (const aws::ClientError& error) {
            if (error.code() != "InvalidAllocationID.NotFound") {
                throw;
            }
            console_line(out,
                         "Elastic IP " + allocation + whose + " is released: allocating another");
        }
    }
    const Json allocated = ec2.call("allocate_address");
    const std::string allocation = text_of(at(allocated, "AllocationId"));
    legacy_detail::record_address(record, index, allocated);
    return allocation;
}

// The two temporary NAT gateways, in the subnets of the first two NAT
// gateways of the swap: those of an earlier run where they still stand, new
// ones otherwise. Their ids, in order.
std::array<std::string, 2> temporary_gateways(aws::ServiceClient& ec2,
                                              legacy_detail::SwapRecord& record,
                                              const std::string& vpc, std::ostream& out) {
    const std::array<Json, 2> standing =
        record.earlier ? standing_temporaries(ec2, record, vpc) : std::array<Json, 2>{};
    std::array<std::string, 2> ids;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string name = legacy_detail::temporary_name(i);
        if (standing[i].is_object()) {
            ids[i] = id_of(standing[i]);
            console_line(out,
                         "Keeping NAT gateway " + ids[i] + " (" + name + ") of an earlier run");
            continue;
        }
        const std::string allocation = temporary_address(ec2, record, i, out);
        const Json tags = Json::array({Json{{"Key", "Name"}, {"Value", name}}});
        ids[i] = id_of(
            create_nat_gateway(ec2, subnet_of(at(record.nat_gateways, i)), allocation, tags, out));
    }
    return ids;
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

// Deletes the NAT gateways of the swap that still stand (`standing`: all of
// them on a first run), keeping their Elastic IPs; returns the first address
// of each NAT gateway of the swap, in its order, those an earlier run deleted
// included. When it stops part-way, the addresses freed so far are printed
// first: they are the operator's to keep.
std::vector<std::string> delete_gateways(aws::ServiceClient& ec2, const Json& gateways,
                                         const std::set<std::string>& standing, std::ostream& out) {
    std::vector<std::string> to_delete;
    for (const Json& ngw : gateways) {
        if (standing.contains(id_of(ngw))) {
            to_delete.push_back(id_of(ngw));
        }
    }
    check_unrouted(ec2, to_delete, out);
    std::vector<std::string> eips;
    try {
        for (const Json& ngw : gateways) {
            const std::string id = id_of(ngw);
            if (!standing.contains(id)) {
                const std::string eip =
                    text_of(at(at(at(ngw, "NatGatewayAddresses"), 0), "PublicIp"));
                console_line(out, "NAT gateway " + id + " is gone already; its Elastic IP " + eip +
                                      " is taken over");
                eips.push_back(eip);
                continue;
            }
            const Json filters = Json::array({legacy_detail::filter("nat-gateway-id", {id}),
                                              legacy_detail::filter("state", {"available"})});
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

// The old spoke gateway: the records the new one is planned from (their
// backups once an earlier run began to remove it, else the lookup's), and
// what the lookup found standing now (None: nothing).
struct OldSpoke {
    Json info;
    Json found;
};

OldSpoke old_spoke_of(const LegacyController& ctl, const std::string& vpc,
                      const std::string& gw_backupdir, std::ostream& out) {
    const std::optional<Json> found = find_existing_gw_info(ctl, vpc, out);
    const std::optional<Json> backed_up = legacy_detail::old_spoke_backup(
        gw_backupdir, found ? at(*found, "spoke_to_detach") : Json(nullptr), vpc);
    if (!found && !backed_up) {
        console_line(out, "Couldn't find a spoke gateway in the VPC " + vpc);
        throw SystemExit{0};
    }
    if (!backed_up) {
        return {*found, *found};
    }
    console_line(out, "Replacing spoke gateway " + text_of(at(*backed_up, "spoke_to_detach")) +
                          " as an earlier run backed it up in " + gw_backupdir);
    return {*backed_up, found ? *found : Json(nullptr)};
}

// What of the new spoke gateway stands when its deployment begins: nothing on
// a first run; after a stop, what an earlier run made. Records or None.
struct Standing {
    Json primary;
    Json ha;
};

// Whether the gateway of `record` is the one the road makes: in the VPC, on
// the Elastic IP meant for it.
bool in_place(const Json& record, const Json& vpc_id, const std::string& eip) {
    return record.is_object() && get(record, "vpc_id") == vpc_id &&
           get(record, "public_ip") == Json(eip);
}

void remove_old_spoke(const LegacyController& ctl, const Json& old_spoke,
                      const std::string& gw_backupdir, std::ostream& out) {
    const Json& spoke = at(old_spoke, "spoke_to_detach");
    backup_spoke_gw(ctl, text_of(spoke), gw_backupdir, out);
    detach_spoke_from_transit_gw(ctl, spoke, at(old_spoke, "transit_to_detach_from"), out);
    disable_spoke_ha(ctl, spoke, out);
    delete_existing_spoke(ctl, spoke, out);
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

    const std::string gw_backupdir = backupdir + "/" + vpc + "/gw/";
    OldSpoke old_spoke;
    SpokePlan plan;
    if (!replace_ngw_only && !greenfield) {
        old_spoke = old_spoke_of(ctl, vpc, gw_backupdir, out);
        plan = plan_from_records(old_spoke.info, options);
    }

    const auto ec2_client = services.ec2(options.text("profile"), options.text("region"));
    aws::ServiceClient& ec2 = *ec2_client;

    const std::optional<std::string> ngw_tag =
        is_none(options.value("ngw_tag")) ? std::nullopt : std::optional(options.text("ngw_tag"));
    const Json ngws = get_ngws(ec2, ngw_tag, vpc, out);
    // A run after a stop goes on with the swap the earlier run recorded: the
    // same NAT gateways, those it deleted included, and its temporary ones.
    const std::string swap_folder = legacy_detail::path_join({backupdir, vpc, "swap"});
    std::optional<legacy_detail::SwapRecord> earlier =
        legacy_detail::load_swap_record(swap_folder, vpc);
    if (!earlier && ngws.size() < 2) {
        console_line(out, "No available NAT gateways found in " + vpc);
        throw SystemExit{0};
    }
    legacy_detail::SwapRecord record =
        earlier ? std::move(*earlier) : legacy_detail::start_swap_record(swap_folder, ngws);
    std::vector<std::string> ids;
    for (const Json& ngw : record.nat_gateways) {
        ids.push_back(id_of(ngw));
    }
    std::set<std::string> standing_ids;
    for (const Json& ngw : ngws) {
        standing_ids.insert(id_of(ngw));
    }

    // Two temporary NAT gateways take over the routes, so that the Elastic
    // IPs of the old ones come free.
    const auto [temp1_id, temp2_id] = temporary_gateways(ec2, record, vpc, out);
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

    // One an earlier run deleted was backed up before: EC2 may have
    // forgotten it since.
    const std::string ngw_backupdir = backupdir + "/" + vpc + "/ngw/";
    for (std::size_t i = 0; i < 2; ++i) {
        if (standing_ids.contains(ids[i])) {
            backup_ngw(ids[i], ngw_backupdir, ec2, out);
        }
    }

    const std::vector<std::string> eip_list =
        delete_gateways(ec2, record.nat_gateways, standing_ids, out);
    if (greenfield) {
        console_line(out, "Waiting for NAT gateways " + py_list_of_texts(ids) + " to be deleted");
        ec2.get_waiter("nat_gateway_deleted")->wait({{"NatGatewayIds", Json(ids)}});
    }
    console_line(out, "Saving EIPs " + py_list_of_texts(eip_list));
    if (replace_ngw_only) {
        return;
    }

    Standing standing{nullptr, nullptr};
    if (greenfield) {
        plan = plan_from_options(options);
        if (options.is_set("boost")) {
            const std::string zones_from = legacy_detail::path_join({backupdir, vpc, "ngw"});
            plan.public_subnet =
                with_zone(plan.public_subnet, zone_of(eip_list[0], zones_from, ec2));
            plan.ha_subnet = with_zone(plan.ha_subnet, zone_of(eip_list[1], zones_from, ec2));
        }
        // Only an earlier run can have made them.
        if (record.earlier) {
            const std::string name = text_of(plan.gw_name);
            standing = {gateway_record(ctl, name).value_or(nullptr),
                        gateway_record(ctl, name + "-hagw").value_or(nullptr)};
        }
    } else if (!is_none(old_spoke.found)) {
        standing = {at(old_spoke.found, "existing_spoke_gw_info"),
                    at(old_spoke.found, "existing_spoke_hagw_info")};
    }

    // A spoke gateway an earlier run deployed on the freed addresses stays.
    const bool deployed = in_place(standing.primary, plan.vpc_id, eip_list[0]);
    if (deployed) {
        console_line(out, "Spoke gateway " + text_of(plan.gw_name) + " of an earlier run is on " +
                              eip_list[0] + " already");
    } else {
        // What stands under the name is the old gateway, when anything does.
        if (!greenfield && !is_none(standing.primary)) {
            remove_old_spoke(ctl, old_spoke.info, gw_backupdir, out);
        }
        require_made(
            create_spoke_gw(ctl, plan.account_name, plan.gw_name, plan.gw_size, plan.public_subnet,
                            plan.vpc_id, plan.region, eip_list[0], plan.turbo_mode, out),
            "create_spoke_gw", plan.gw_name, out);
    }
    if (deployed && in_place(standing.ha, plan.vpc_id, eip_list[1])) {
        console_line(out, "HA gateway of " + text_of(plan.gw_name) + " of an earlier run is on " +
                              eip_list[1] + " already");
    } else {
        require_made(
            enable_spoke_ha(ctl, plan.account_name, plan.gw_name, plan.ha_subnet, eip_list[1], out),
            "enable_spoke_ha", plan.gw_name, out);
    }
    // What an earlier run's gateway has already needs no second request.
    const Json kept = deployed ? standing.primary : Json(nullptr);
    if (options.is_set("fqdn")) {
        enable_egress_fqdn_discovery(ctl, plan.gw_name, out);
    } else if (get_or(kept, "enable_nat", nullptr) != "yes") {
        enable_single_ip_snat(ctl, plan.account_name, plan.gw_name, out);
    }

    prompt_attach_spoke(services.terminal, out);

    const Json current_tables = route_tables(ec2, vpc);
    delete_rfc1918_routes(current_tables, backupdir, vpc, ec2, out);
    disable_vgw_propagation(current_tables, ec2, out);
    if (truthy(plan.transit_gw) && get_or(kept, "transit_gw_name", nullptr) != plan.transit_gw) {
        attach_spoke_to_transit_gw(ctl, plan.gw_name, plan.transit_gw, out);
    }
    if (truthy(plan.network_domain) && get_or(kept, "domain", nullptr) != plan.network_domain) {
        attach_spoke_to_domain(ctl, plan.gw_name, plan.network_domain, out);
    }
}

}  // namespace gatewarden::gatewarden
