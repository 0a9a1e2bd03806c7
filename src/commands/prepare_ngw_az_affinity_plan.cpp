// The merge per availability zone and the planned NAT gateways of the
// workflow prepare_ngw_az_affinity.
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/prepare_ngw_az_affinity.hpp"
#include "commands/prepare_ngw_az_affinity_internal.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/gw_sizing.hpp"
#include "lib/ip.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl_az_affinity/ordered_map.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"
#include "lib/rtbl_az_affinity/rtbl_discovery.hpp"
#include "lib/state_saver.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {

namespace {

using namespace detail;
namespace ws = workflow_support;
using lib::ngw::id_text;
using lib::ngw::NgwInfo;
using lib::ngw::NgwInfoPtr;
using lib::rtbl_az_affinity::OrderedMap;
using lib::rtbl_az_affinity::SubnetZoneInfoPtr;
using lib::utillib::Common;

// Zone name → what stands in that zone, zones in order of first sight.
template <class Item>
using ZoneMap = OrderedMap<std::vector<Item>>;

// Appends to the zone's list, or opens a list for a zone not met before. Members keep the order in
// which they were added, which matters because callers take the front one as the zone's choice:
// the NAT gateway that is kept, or the public subnet that a planned one goes into.
template <class Item>
void add_to_zone(ZoneMap<Item>& zones, const std::string& az, Item item) {
    if (auto* members = zones.find(az)) {
        members->push_back(std::move(item));
        return;
    }
    zones.set(az, {std::move(item)});
}

std::string zone_of(const Json& entry) {
    return py_str(at(entry, "az"));
}

std::string text_of(const Json& entry, const char* key) {
    return py_str(at(entry, key));
}

// Yields a double for comparing. A number written as text is refused too, with a TypeError that
// names the entry.
double number_of(const Json& value, const char* what) {
    if (!value.is_number()) {
        throw TypeError(std::string(what) + " must be a number, not " + py_type_name(value));
    }
    return value.get<double>();
}

// Traffic summed as Python adds numbers: two integers stay an integer.
Json add_bps(const Json& a, const Json& b) {
    // Called only for the type check; the doubles are dropped and the sum works on the original
    // values.
    number_of(a, "bps");
    number_of(b, "bps");
    return ws::addNumbers(a, b);
}

// ---------------------------------------------------------------------------
// Merge per availability zone

// A later run skips the merge and takes back what it left for the planning.
void restore_merge_state(const std::string& merge) {
    MementoHistory::init(merge);
    // The state is expected as the newest entry of the stack, since merge_ngw_in_az saves it after
    // the last traffic move. The cast gives null for an entry of another kind as well as for none,
    // and both end the process.
    const auto last =
        std::dynamic_pointer_cast<lib::state_saver::StateSaverMemento>(MementoHistory::read_last());
    if (!last) {
        log().error("**Error** failed to restore state from " + merge + "/memento.json");
        throw SystemExit{1};
    }
    // Fills the static that add_virtual_ngw requires, just as a merge that runs to its end does.
    Manager::_to_delete_ngws = last->restore();
}

// Moves the routes of every zone's extra NAT gateways onto the zone's first
// one, step by step, and returns the extra entries. The kept entries' bps
// take the extra ones' in. `entries` is the pre-merge list of `list_file`,
// which the stored steps must belong to.
Json merge_zones(const std::string& merge, const std::string& list_file,
                 const core::ConfigShaper& ca, const ClientPtr& ec2_client, Json& entries,
                 const ZoneMap<std::size_t>& zones) {
    const std::string vpc_id = ws::textAttr(ca, "vpc_id");
    const std::string s3_bucket = ws::textAttr(ca, "s3_bucket");
    // The stack in use is process-wide, so the merge stack has to be selected before the stored
    // steps are checked against the list and before a step runs.
    MementoHistory::init(merge, vpc_id);
    requireStepsOfList(entries, list_file, kModulePath);
    StepRunner steps;
    Json redundant = Json::array();
    for (const auto& [az, members] : zones) {
        if (members.size() < 2) {
            continue;
        }
        Common::logOperation(az);
        log().info("- " + az + " has multiple Ngws");
        // Copies taken before the bps of this zone are summed, so the snapshot command gets the
        // entries with the values they had on entry.
        Json zone_entries = Json::array();
        for (const std::size_t member : members) {
            log().info("  " + text_of(entries[member], "ngw_id"));
            zone_entries.push_back(entries[member]);
        }
        // Stands ahead of the zone's traffic moves, so that the snapshot is of the route tables
        // before these moves change them.
        steps.run(
            stepIdentity("zone snapshot", az),
            [&] {
                return lib::rtbl::SnapshotRTOnlyCmd(ec2_client, merge, vpc_id, zone_entries,
                                                    s3_bucket, az, "v2")
                    .execute();
            },
            true);
        // A reference into the caller's list: the bps summed below must be visible to
        // merge_ngw_in_az, which sizes this same front member. The list must not grow while the
        // reference is in use.
        Json& kept = entries[members.front()];
        for (std::size_t i = 1; i < members.size(); ++i) {
            const Json& extra = entries[members[i]];
            steps.run(entryStep("traffic move", members[i], extra), [&] {
                return lib::rtbl::NgwTrafficCmdV2(ec2_client,
                                                  id_text(at(extra, "ngw_id"), "ngw_id"),
                                                  id_text(at(extra, "subnet_id"), "subnet_id"),
                                                  vpc_id, merge, az, get_or(extra, "eip", nullptr))
                    .moveTraffic(id_text(at(kept, "subnet_id"), "subnet_id"),
                                 id_text(at(kept, "eip"), "eip"));
            });
            // Stands outside the step, so a rerun that skips a finished traffic move still
            // rebuilds the sum. With bps of 100, 40 and 5 in one zone, the kept entry goes from
            // 100 to 140 to 145.
            kept["bps"] = add_bps(at(kept, "bps"), at(extra, "bps"));
            log().info("- Add " + text_of(extra, "ngw_id") + " bps " + text_of(extra, "bps") +
                       " to " + text_of(kept, "ngw_id"));
            // Zone order first, then order within the zone; add_virtual_ngw hands out the extra
            // NAT gateways in this order.
            redundant.push_back(extra);
        }
    }
    return redundant;
}

// ---------------------------------------------------------------------------
// Planned NAT gateways

// The subnets of the NAT-gateway route tables and those of the other public
// tables, per zone.
struct SubnetZones {
    ZoneMap<SubnetZoneInfoPtr> private_subnets;
    ZoneMap<SubnetZoneInfoPtr> public_subnets;
};

SubnetZones discover_subnet_zones(aws::ServiceClient& ec2_client, const std::string& vpc_id) {
    lib::rtbl_az_affinity::RouteTbls routeTbls(vpc_id);
    // Only the tables' kinds and subnets are needed here: their routes are
    // judged, not kept.
    lib::rtbl_az_affinity::DiscoveryLib::discoverRouteTbls(ec2_client, vpc_id, routeTbls, {}, true,
                                                           lib::rtbl_az_affinity::KeptRoutes::none);
    SubnetZones zones;
    for (const auto& [rtbId, table] : routeTbls.rTables) {
        // The NAT gateway test comes first, so a table that meets both tests counts as private
        // only. A table that meets neither gets no target and is passed over.
        ZoneMap<SubnetZoneInfoPtr>* target = table->isAccessNgw() ? &zones.private_subnets
                                             : table->isPublic()  ? &zones.public_subnets
                                                                  : nullptr;
        const auto& infos = table->getSubnetZoneInfos();
        if (target == nullptr || !infos) {
            continue;
        }
        // One zone can collect subnets from several tables. They line up in table order, which
        // decides the public subnet that a planned NAT gateway gets.
        for (const auto& info : *infos) {
            add_to_zone(*target, info->az, info);
        }
    }
    return zones;
}

// Builds a one-element address list, [{"PublicIp": x}], where x may be null as long as no Elastic
// IP has been chosen.
Json single_address(Json public_ip) {
    return Json::array({Json{{"PublicIp", std::move(public_ip)}}});
}

// The planned NAT gateway of a zone, in the zone's first public subnet.
NgwInfoPtr planned_ngw(int counter, const lib::rtbl_az_affinity::SubnetZoneInfo& subnet,
                       const std::string& az, const Json& size) {
    // The address stays null here and is set later, by add_virtual_ngw when an extra NAT gateway
    // is taken over and by assign_eips otherwise. Current and initial size start out equal.
    return std::make_shared<NgwInfo>(Json{
        {"NatGatewayId", core::Globals::VIRTUAL_NGW + std::to_string(counter)},
        {"SubnetId", subnet.subnetId},
        {"NatGatewayAddresses", single_address(nullptr)},
        {"subnet_cidr", subnet.cidr},
        {"gw_sizing", size},
        {"initial_gw_sizing", size},
        {"bps", "0.0"},
        {"az", az},
    });
}

void log_private_subnets(const SubnetZones& zones, const std::string& az) {
    if (const auto* subnets = zones.private_subnets.find(az)) {
        for (const auto& subnet : *subnets) {
            log().info("  " + subnet->subnetId);
        }
    }
}

std::string first_public_ip(const NgwInfo& info) {
    return py_str(lib::ngw::ngw_info_eip(info));
}

// Gives the planned NAT gateways that took over nothing the configured
// Elastic IPs, in list order, and reports every planned NAT gateway.
void assign_eips(const lib::ngw::NgwInfos& ngwInfos, const std::vector<std::string>& eips,
                 const SubnetZones& zones) {
    // Advances only for planned entries that stand in the list themselves. The count check in
    // add_virtual_ngw guarantees enough addresses: with three planned and one extra, two entries
    // draw eips 0 and 1.
    std::size_t next_eip = 0;
    for (const auto& info : ngwInfos) {
        // Three cases follow. A takeover has a target and reports that planned NAT gateway with
        // the extra one's address; a planned entry reports itself; a kept one has neither and is
        // not logged.
        const NgwInfo* reported = info->target_spoke.get();
        if (lib::ngw::is_planned_ngw(info->ngw_id)) {
            info->addresses = single_address(eips.at(next_eip++));
            reported = info.get();
        }
        if (reported == nullptr) {
            continue;
        }
        log().info("- Add " + py_str(reported->ngw_id) + " (" + first_public_ip(*info) + ") in " +
                   py_str(reported->subnet_id) + " (" + py_str(reported->subnet_cidr) + ") " +
                   py_str(reported->az) + " for private subnet(s):");
        log_private_subnets(zones, py_str(reported->az));
    }
}

}  // namespace

void Manager::merge_ngw_in_az(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                              const ClientPtr& ec2_client, const ClientPtr& cw_client) {
    logOperation("merge_ngw_in_az");
    const std::string vpc_id = ws::textAttr(ca, "vpc_id");
    CommandHistory::init(phase_folder(vpc_backup_folder, PRE_MERGE), vpc_id, "v2");
    // Covers a pre-merge history without a record. record_pre_merge leaves that history selected,
    // so the refresh below reads the new list in either case.
    if (!CommandHistory::is_command_i_done(0)) {
        record_pre_merge(vpc_backup_folder, ca, *ec2_client);
    }
    // Must come before the merge history is selected, because it reads whichever history is
    // selected at the time.
    Json entries = refresh_ngw_infos(*ec2_client, ca);

    const std::string merge = phase_folder(vpc_backup_folder, MERGE);
    CommandHistory::init(merge, vpc_id, "v2");
    // Command 0 of the merge history marks the phase as done; the extra entries are then read from
    // the stack and no route is touched.
    if (CommandHistory::is_command_i_done(0)) {
        restore_merge_state(merge);
        return;
    }

    Common::logOperation("Idenitify AZ with multiple Ngws, reroute traffic to the first one");
    // Holds positions in the list rather than copies, so that merge_zones can change the entries
    // in place and name its steps by position.
    ZoneMap<std::size_t> zones;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        add_to_zone(zones, zone_of(entries[i]), i);
    }
    // Counts the whole list, not one zone: two NAT gateways in two different zones pass, and the
    // merge then has nothing to move.
    if (entries.size() < 2) {
        log().error("**Error** requires at least two Ngws, only " + std::to_string(entries.size()) +
                    " is found");
        throw SystemExit{1};
    }
    const Json redundant =
        merge_zones(merge, phase_folder(vpc_backup_folder, PRE_MERGE) + "/history.json", ca,
                    ec2_client, entries, zones);

    // One record per zone, built after the merge so that the kept entry carries the summed bps of
    // its zone.
    Json records = Json::array();
    for (const auto& [az, members] : zones) {
        records.push_back(ws::sizingRecord(entries[members.front()]));
    }
    lib::gw_sizing::DetermineGwSizeCmd sizing(
        ec2_client, cw_client, ws::numOfSpoke(ca.attr("hs_mode"), records.size()), records);
    sizing.execute();
    // The saved state is stored before the record that marks the phase done:
    // a run stopped between the two merges again (its moves are done) rather
    // than finding the phase done without its state, which no run could pass.
    StepRunner().run(stepIdentity("merge state"), [&] {
        // An empty list is saved as well, so a later run finds its state even when no zone had an
        // extra NAT gateway.
        return lib::state_saver::StateSaverCmd(std::make_shared<Json>(redundant)).save();
    });
    Common::logOperation("Store merged Ngw info " + merge + "/history.json");
    // Goes into the merge history selected above and becomes the command 0 that the next run tests
    // for.
    record_ngw_infos(sizing.getNgwInfo().value_or(lib::ngw::NgwInfos{}));

    if (!redundant.empty()) {
        logOperation("Redundant Ngw(s) in same AZ");
        for (const Json& extra : redundant) {
            log().info("  " + text_of(extra, "ngw_id") + " (" + text_of(extra, "eip") + ") " +
                       zone_of(extra));
        }
    }
    _to_delete_ngws = redundant;
}

void Manager::add_virtual_ngw(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                              aws::ServiceClient& ec2_client) {
    logOperation("add_virtual_ngw");
    const std::string vpc_id = ws::textAttr(ca, "vpc_id");
    // In a dry run the selection stays as the caller left it, and the refresh below reads that
    // history instead of the merge history.
    if (!core::Globals::dry_run) {
        CommandHistory::init(phase_folder(vpc_backup_folder, MERGE), vpc_id, "v2");
    }
    const std::vector<std::string> eips = configured_eips(ca);
    // An empty list is accepted here; whether addresses are really needed is known only after the
    // zones have been counted.
    if (!eips.empty()) {
        lib::ip::check_eips(ec2_client, eips);
    }
    const Json merged = refresh_ngw_infos(ec2_client, ca);

    // Guards the front() below, which is undefined on an empty table.
    if (core::Globals::GW_SIZING_TABLE.empty()) {
        throw IndexError("list index out of range");
    }
    // The fallback size for planned NAT gateways, used when no kept one has bps above zero.
    // Otherwise the busiest kept one lends its size; on a tie the earlier wins, so bps of 0, 300
    // and 300 give the size of the second.
    Json virtualNgwSize = core::Globals::GW_SIZING_TABLE.front().first;
    double highestBps = 0.0;
    lib::ngw::NgwInfos ngwInfos;
    ZoneMap<const Json*> ngw_zones;
    for (const Json& kept : merged) {
        const double bps = number_of(at(kept, "bps"), "bps");
        if (bps > highestBps) {
            highestBps = bps;
            virtualNgwSize = at(kept, "size");
        }
        ngwInfos.push_back(std::make_shared<NgwInfo>(lib::ngw::ngw_source_from_entry(kept)));
    }

    // Selected only after the refresh has read the kept entries, and left selected for the record
    // at the end. A plan already recorded there is not rebuilt.
    CommandHistory::init(vpc_backup_folder, vpc_id, "v2");
    if (CommandHistory::is_command_i_done(0)) {
        return;
    }
    // The map stores pointers into merged, which is const and outlives it, so they stay valid.
    for (const Json& kept : merged) {
        add_to_zone(ngw_zones, zone_of(kept), &kept);
    }
    const SubnetZones zones = discover_subnet_zones(ec2_client, section_vpc_id(ca));

    // An empty list is fine and means no extras; an unset one means that neither a merge nor a
    // restore has ended in this process.
    if (!_to_delete_ngws) {
        throw AttributeError("type object 'Manager' has no attribute '_to_delete_ngws'");
    }
    const Json& to_delete = *_to_delete_ngws;
    int counter = 1;
    std::size_t taken_over = 0;
    for (const auto& [az, private_subnets] : zones.private_subnets) {
        if (const auto* kept = ngw_zones.find(az)) {
            const Json& first = *kept->front();
            log().info("- Found " + text_of(first, "ngw_id") + " (" + text_of(first, "eip") +
                       ") in " + text_of(first, "subnet_id") + " (" +
                       text_of(first, "subnet_cidr") + ") " + az + " for private subnet(s):");
            log_private_subnets(zones, az);
            continue;
        }
        const auto* public_subnets = zones.public_subnets.find(az);
        // Stops before anything is recorded, so no partial plan is left in the VPC folder's
        // history.
        if (public_subnets == nullptr) {
            log().error("  **Error** AZ affinity - cannot found public subnet in " + az +
                        " for launching spoke");
            throw SystemExit{1};
        }
        const NgwInfoPtr planned =
            planned_ngw(counter, *public_subnets->front(), az, virtualNgwSize);
        // Extras are used up first, one per zone in need. With one extra and zones b and c lacking
        // a NAT gateway, b gets the extra with nat-virtual-1 as its target and c gets
        // nat-virtual-2 as an entry of its own.
        if (taken_over < to_delete.size()) {
            const Json& extra = to_delete[taken_over++];
            auto takeover = std::make_shared<NgwInfo>(lib::ngw::ngw_source_from_entry(extra));
            takeover->setTargetSpoke(planned);
            // The planned NAT gateway inherits the extra one's Elastic IP, so this zone draws none
            // from the configured list.
            planned->addresses = single_address(at(extra, "eip"));
            ngwInfos.push_back(takeover);
        } else {
            ngwInfos.push_back(planned);
        }
        ++counter;
    }

    const std::size_t planned_count = static_cast<std::size_t>(counter - 1);
    // Signed on purpose: one planned and three extras give -2, which passes the check, while an
    // unsigned difference would wrap to a huge count.
    const auto eip_count =
        static_cast<std::int64_t>(planned_count) - static_cast<std::int64_t>(to_delete.size());
    if (eip_count > static_cast<std::int64_t>(eips.size())) {
        log().error("**Error** require additional " + std::to_string(eip_count) + " EIP(s), only " +
                    std::to_string(eips.size()) + " is provided.");
        throw SystemExit{1};
    }
    // Nothing is recorded in this case, so command 0 stays open and a later run examines the zones
    // again.
    if (planned_count == 0) {
        return;
    }
    // Has to precede the record, which would otherwise hold planned entries with null addresses.
    assign_eips(ngwInfos, eips, zones);
    Common::logOperation("Add virtual Ngw info " + vpc_backup_folder + "/history.json");
    record_ngw_infos(ngwInfos);
}

}  // namespace gatewarden::commands::prepare_ngw_az_affinity
