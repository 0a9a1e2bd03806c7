/*
 * Carries the replacement of a VPC's NAT gateways by spoke gateways from settings to upload, and
 * its revert, and lends its pieces to other workflows. executeSpokeRun takes the NAT gateway list
 * either from a fresh discovery or from the recorded history, puts it through the refusals, and
 * only then lets walkSpokeSteps change things through a StepRunner; revertSpokeRun walks the
 * memento stack back. The functions share process-wide state: the client manager and controller
 * session in core::Globals, and the CommandHistory and MementoHistory opened on the backup folder.
 * So clients and login come first, the folder is downloaded before its histories are opened, and
 * the refusals need the stack open. A refusal logs or prints its reason and throws SystemExit with
 * status 1.
 */
#include "commands/workflow_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/run_settings.hpp"
#include "commands/spoke_checks.hpp"
#include "core/Globals.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/cvn_account.hpp"
#include "lib/gw_sizing.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"
#include "lib/test.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::workflow_support {

// Reads a configuration value that must be a string. A null, a number or a list throws TypeError
// naming the attribute, so a wrong configuration stops here rather than as an odd value in a later
// call. An empty string passes.
std::string textAttr(const core::ConfigShaper& ca, const std::string& name) {
    const Json& value = ca.attr(name);
    if (!value.is_string()) {
        throw TypeError(name + " must be text, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

// Hands out a reference to the one factory of the process, so assigning to the result replaces how
// every later makeClientManager call builds its manager. The default builds an AwsClientManager
// from the configuration.
ClientManagerSource& clientManagerSource() {
    static ClientManagerSource source = [](const Json& config) {
        return std::make_shared<lib::aws_auth::AwsClientManager>(config);
    };
    return source;
}

ClientManagerPtr makeClientManager(const Json& config) {
    return clientManagerSource()(config);
}

// Unlike makeClientManager, this also puts the manager in core::Globals for code that takes it
// from there. The global is set only once the construction has returned; if that throws, the
// former manager stays.
ClientManagerPtr publishClientManager(const Json& config) {
    auto manager = makeClientManager(config);
    core::Globals::aws_client_manager = manager;
    return manager;
}

// The configuration holds the name of an environment variable, not the password. The name is
// withheld from the probe before the lookup, so this happens even when the variable is unset. An
// unset variable gives nullopt, while one set to an empty text gives an empty string: the two stay
// distinct for the login.
std::optional<std::string> controllerPassword(const core::ConfigShaper& ca) {
    const std::string name = textAttr(ca, "controller_password_env");
    // A secret of the tool's: the egress test probe does not get it.
    lib::test::Test::withholdFromProbe(name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Both globals are written only after getCid has returned, so a failed login leaves the former
// session id and address together instead of a mix of the two.
void loginController(const core::ConfigShaper& ca, const std::optional<std::string>& password) {
    const std::string controller_ip = textAttr(ca, "controller_ip");
    const auto [version, cid] =
        lib::corvane_backend::getCid(controller_ip, textAttr(ca, "controller_user"), password);
    core::Globals::CID = cid;
    core::Globals::controller_ip = controller_ip;
}

// With hs_mode 2 each NAT gateway counts, so 5 give 5. Any other mode caps the count at HS_LIMIT.
// No NAT gateways give 0 in every mode.
std::int64_t numOfSpoke(const Json& hs_mode, std::size_t ngw_count) {
    const auto count = static_cast<std::int64_t>(ngw_count);
    if (py_eq(hs_mode, std::int64_t{2})) {
        return count;
    }
    return std::min<std::int64_t>(count, core::Globals::HS_LIMIT);
}

// The count that the checks, the step walk and the alert share, so that all of them agree on which
// entries, from index 0 up, are replaced. It never exceeds ngw_count: with hs_mode 2, 5 entries
// give 5; with hs_mode 1 and a single entry it gives at most 1.
std::size_t handledEntryCount(const Json& hs_mode, std::size_t ngw_count) {
    const auto spokes = static_cast<std::size_t>(numOfSpoke(hs_mode, ngw_count));
    // With hs_mode 1 the spoke has two gateways.
    return py_eq(hs_mode, std::int64_t{1}) ? std::min<std::size_t>(spokes, 2) : spokes;
}

// The entries from index `handled` on are the ones left alone: with 2 handled out of 4, the ids of
// entries 2 and 3 are joined into one warning. It only informs; the run goes on with the handled
// ones.
void alertUnhandledEntries(const Json& ngwInfos, const Json& hs_mode,
                           const std::string& logger_name) {
    const std::size_t handled = handledEntryCount(hs_mode, ngwInfos.size());
    if (handled >= ngwInfos.size()) {
        return;
    }
    std::string kept;
    for (std::size_t i = handled; i < ngwInfos.size(); ++i) {
        kept += (i > handled ? ", " : "") + py_str(get_or(ngwInfos[i], "ngw_id", nullptr));
    }
    logger(logger_name)
        .warning("  **Alert** with hs_mode " + py_str(hs_mode) + " the spoke takes " +
                 std::to_string(handled) + " gateways: " + kept + " keep their place");
}

// A negative command count means no limit. Otherwise it is the number of entries to take: with 2,
// indexes 0 and 1 pass and index 2 stops, and with 0 the very first one stops. The negative test
// has to come first, since any index is above a negative count.
bool stopsAtCommandCount(std::size_t index, const std::string& logger_name) {
    const std::int64_t cmdcnt = core::Globals::cmdcnt;
    if (cmdcnt < 0 || static_cast<std::int64_t>(index) < cmdcnt) {
        return false;
    }
    logger(logger_name).info("- Terminate with command count " + std::to_string(cmdcnt));
    return true;
}

// Gives null when the subnet has no NAT gateway, so the caller must test for it. When there are
// several, the first one listed is taken; ngw_of_entry is the lookup that tells them apart by
// Elastic IP.
Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                          const std::string& vpc_id, const std::string& logger_name) {
    const Json ngws = lib::ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id);
    if (ngws.empty()) {
        logger(logger_name).info("  No Ngw found in " + vpc_id + "::" + subnet_id);
        return nullptr;
    }
    return at(ngws.front(), "NatGatewayId");
}

// Finds the NAT gateway that stands for a recorded entry now, even if it was re-created under a
// new id: the search goes by subnet and Elastic IP, not by the recorded ngw_id. It gives the whole
// NAT gateway record, or null when there is none.
Json ngw_of_entry(aws::ServiceClient& ec2_client, const Json& entry, const std::string& vpc_id,
                  const std::string& logger_name) {
    const std::string subnet_id = lib::ngw::id_text(at(entry, "subnet_id"), "subnet_id");
    const Json eip = get_or(entry, "eip", nullptr);
    const bool addressed = eip.is_string() && !eip.get<std::string>().empty();
    const Json ngws =
        lib::ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id, addressed ? eip : Json());
    if (ngws.empty()) {
        logger(logger_name).info("  No Ngw found in " + vpc_id + "::" + subnet_id);
        return nullptr;
    }
    // Without an Elastic IP the subnet is the only key, which is enough for one NAT gateway but
    // not for two. Picking the first could make later steps work on the wrong one, so it throws
    // instead.
    if (!addressed && ngws.size() > 1) {
        throw Error("cannot tell which of the " + std::to_string(ngws.size()) +
                    " NAT gateways of " + subnet_id + " is " + py_str(at(entry, "ngw_id")) +
                    ": its record holds no Elastic IP");
    }
    return ngws.front();
}

// Refreshes the ids of the recorded list in a local copy; the recorded history is not rewritten
// here. An entry whose NAT gateway is gone keeps its recorded id, so the list keeps its length and
// order, on which the step identities depend (each holds its entry's index).
Json get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                   const std::string& logger_name) {
    Json ngwInfos = CommandHistory::get_discovered_ngws();
    for (Json& entry : ngwInfos) {
        const Json found = ngw_of_entry(ec2_client, entry, vpc_id, logger_name);
        if (!found.is_null()) {
            entry["ngw_id"] = at(found, "NatGatewayId");
        }
    }
    return ngwInfos;
}

Discovery findNgws(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                   const std::shared_ptr<aws::ServiceClient>& cw_client, const std::string& folder,
                   const std::string& vpc_id, const Json& hs_mode, const Json& rt_tag,
                   const std::function<void()>& after_backup) {
    // The backup of the route tables is written first, then the caller's hook runs, then the
    // sizing. Nothing is tagged or added to the history here: the tables still to be tagged travel
    // in `untagged` until recordFound, so that a caller can refuse the list in between.
    const Json ngws = lib::ngw::get_existing_ngws(*ec2_client, nullptr, vpc_id);
    const std::int64_t num_of_spoke = numOfSpoke(hs_mode, ngws.size());
    Discovery found;
    found.rt_tag = rt_tag;
    found.untagged = lib::rtbl::backupRtbsToTag(*ec2_client, folder, vpc_id, rt_tag,
                                                lib::ngw::ngw_ids_of(ngws), "", "v2");
    if (after_backup) {
        after_backup();
    }
    lib::gw_sizing::DetermineGwSizeCmd sizing(ec2_client, cw_client, num_of_spoke, ngws);
    sizing.execute();
    // A sizing that yields no NAT gateway information gives an empty list, which the callers'
    // count check then handles.
    found.entries =
        lib::ngw::ngw_infos_to_entries(sizing.getNgwInfo().value_or(lib::ngw::NgwInfos{}));
    return found;
}

// Tags before it records, so a tagging that throws leaves the list unrecorded. A null tag means
// that no route table is tagged.
void recordFound(aws::ServiceClient& ec2_client, const Discovery& found) {
    if (!found.rt_tag.is_null()) {
        lib::rtbl::tagRtbs(ec2_client, found.untagged, found.rt_tag);
    }
    CommandHistory::log_discover_ngw_cmd(found.entries);
}

// For callers that have nothing to refuse between finding the list and recording it;
// recordUnlessRefused is the variant with a check in the middle.
Json recordDiscovery(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                     const std::shared_ptr<aws::ServiceClient>& cw_client,
                     const std::string& folder, const std::string& vpc_id, const Json& hs_mode,
                     const Json& rt_tag, const std::function<void()>& after_backup) {
    const Discovery found =
        findNgws(ec2_client, cw_client, folder, vpc_id, hs_mode, rt_tag, after_backup);
    recordFound(*ec2_client, found);
    return found.entries;
}

void recordUnlessRefused(aws::ServiceClient& ec2_client, const Discovery& found,
                         const std::string& workflow,
                         const std::function<void(const Json& entries)>& refuse) {
    // A list of 0 or 1 never gets past this block, because requireTwoNgws throws for each count
    // below two. `refuse` is therefore handed at least two entries, and the route tables of a
    // short list stay untagged.
    if (found.entries.size() < 2) {
        // Recorded before its count check: a later run goes on with it.
        CommandHistory::log_discover_ngw_cmd(found.entries);
        requireTwoNgws(found.entries.size(), workflow);
    }
    // `refuse` has to throw to stop the run; if it returns, the list counts as accepted and is
    // tagged and recorded. A list it refuses leaves no entry in the history, so it can be found
    // afresh once its cause is gone.
    refuse(found.entries);
    recordFound(ec2_client, found);
}

void recordNgwsAsFound(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca,
                       const std::string& folder, const std::string& vpc_id,
                       const std::string& logger_name,
                       const std::function<void(const std::string&)>& announce,
                       const std::function<void(const Json& entries)>& refuse) {
    // Records the list without sizing it, and in another order than recordUnlessRefused: the list
    // is logged before `refuse` sees it. A refusal thus leaves the list in the history but the
    // route tables untagged.
    const Json ngws = lib::ngw::get_existing_ngws(ec2_client, nullptr, vpc_id);
    // The route table tag is optional in a run configuration.
    const Json rt_tag = ca.has("tag_rtbl") ? ca.attr("tag_rtbl") : Json(nullptr);
    const Json untagged = lib::rtbl::backupRtbsToTag(ec2_client, folder, vpc_id, rt_tag,
                                                     lib::ngw::ngw_ids_of(ngws), "", "v2");
    announce("Store original Ngw info " + folder + "/history.json");
    // The history is opened before the count check, so a run that finds fewer than two NAT
    // gateways ends with the history opened and the route table backup written, but no list
    // logged.
    CommandHistory::init(folder, vpc_id, "v2");
    if (ngws.size() < 2) {
        logger(logger_name)
            .error("**Error** requires two Ngw, only " + std::to_string(ngws.size()) + " is found");
        throw SystemExit{1};
    }
    const Json entries =
        lib::ngw::ngw_infos_to_entries(lib::ngw::extract_ngw_infos(ec2_client, ngws));
    CommandHistory::log_discover_ngw_cmd(entries);
    // The callback is optional here; calling an empty std::function would throw bad_function_call.
    if (refuse) {
        refuse(entries);
    }
    // Tagging is the one change made to the route tables here, so it waits until the list has been
    // accepted.
    if (!rt_tag.is_null()) {
        lib::rtbl::tagRtbs(ec2_client, untagged, rt_tag);
    }
}

namespace {

// The destination of a route, whatever its kind (IPv4 or IPv6 block, prefix
// list).
std::string destinationOf(const Json& route, const Json& table_id) {
    // route_key names the route by its table and its destination; the first member that is not the
    // table id is taken as the destination. With no such member the text is empty.
    const Json key_members = lib::rtbl::route_key(route, table_id);
    for (const auto& [key, value] : key_members.items()) {
        if (key != "RouteTableId") {
            return py_str(value);
        }
    }
    return "";
}

// The filter that EC2 describe calls take to keep to one VPC. Values must be a list even for a
// single id.
Json vpcFilter(const std::string& vpc_id) {
    return Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc_id})}};
}

}  // namespace

// Stops a run that would leave routes pointing at a deleted NAT gateway. It collects the NAT
// gateways that routes of the VPC name, matches the available ones with the entries in `deleted`,
// then asks `taken_off` about each route to a matched one. With nothing to delete it returns
// before the first EC2 call.
void refuseRoutesLeftBehind(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                            const Json& deleted, const RouteTakenOff& taken_off,
                            const std::string& workflow, const std::string& logger_name) {
    if (deleted.empty()) {
        return;
    }
    const Json tables = at(ec2_client.call("describe_route_tables",
                                           Json{{"Filters", Json::array({vpcFilter(vpc_id)})}}),
                           "RouteTables");
    // Each target is kept once, however many routes name it. Routes to other kinds of target have
    // no NatGatewayId and are passed over.
    Json targets = Json::array();
    for (const Json& table : tables) {
        for (const Json& route : get_or(table, "Routes", Json::array())) {
            const Json target = get_or(route, "NatGatewayId", nullptr);
            if (target.is_string() &&
                std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(target);
            }
        }
    }
    // Without a single route to a NAT gateway there is nothing to strand, and the second describe
    // call would carry a filter with no values.
    if (targets.empty()) {
        return;
    }
    // The targets that stand for an entry: available, in its subnet on its
    // Elastic IP. A filter, not ids: a route may name a NAT gateway EC2 no
    // longer knows.
    const Json available =
        at(ec2_client.call(
               "describe_nat_gateways",
               Json{{"Filters",
                     Json::array(
                         {vpcFilter(vpc_id), Json{{"Name", "nat-gateway-id"}, {"Values", targets}},
                          Json{{"Name", "state"}, {"Values", Json::array({"available"})}}})}}),
           "NatGateways");
    // The pointers refer to elements of `deleted`, which is neither changed nor freed during this
    // call. The key is the id the NAT gateway has now, which may differ from the entry's recorded
    // ngw_id.
    std::map<std::string, const Json*> standing;  // NAT gateway id -> its entry
    for (const Json& entry : deleted) {
        for (const Json& ngw : available) {
            const Json addresses = get_or(ngw, "NatGatewayAddresses", Json::array());
            // Only the first address of a NAT gateway is compared, and subnet and address must
            // both match: another NAT gateway in the same subnet is not taken for the entry.
            if (get_or(ngw, "SubnetId", nullptr) == get_or(entry, "subnet_id", nullptr) &&
                !addresses.empty() &&
                get_or(addresses[0], "PublicIp", nullptr) == get_or(entry, "eip", nullptr)) {
                standing[py_str(at(ngw, "NatGatewayId"))] = &entry;
            }
        }
    }
    bool left = false;
    for (const Json& table : tables) {
        const Json& table_id = at(table, "RouteTableId");
        for (const Json& route : get_or(table, "Routes", Json::array())) {
            const Json target = get_or(route, "NatGatewayId", nullptr);
            const auto found =
                target.is_string() ? standing.find(target.get<std::string>()) : standing.end();
            // A route is fine in two cases: its NAT gateway stands for none of the entries to
            // delete, or `taken_off` says that a step takes this route off it. The first test must
            // stay first, as found->second is read only for a match.
            if (found == standing.end() || taken_off(*found->second, table_id, route)) {
                continue;
            }
            left = true;
            logger(logger_name)
                .error("**Error** " + py_str(table_id) + " routes " +
                       destinationOf(route, table_id) + " to " + found->first + ", which " +
                       workflow +
                       " deletes, and none of its steps moves the route or hands it to the "
                       "controller: move or remove the route first");
        }
    }
    // Throwing after both loops lets a single run report each stranded route, instead of one per
    // attempt.
    if (left) {
        throw SystemExit{1};
    }
}

bool handedToController(const Json& /*entry*/, const Json& /*table_id*/, const Json& route) {
    return get_or(route, "DestinationCidrBlock", nullptr) == "0.0.0.0/0";
}

// Reads the backups once, now, and returns a test against that snapshot; files written later do
// not change its answers. A table without a backup gets the answer `unwritten`, so the caller
// decides what a table not yet backed up means.
RouteTakenOff movedFromBackups(const std::string& backup_folder, bool unwritten) {
    // Table -> "destination|NAT gateway" of each of its backed-up routes to a
    // NAT gateway.
    auto moved = std::make_shared<std::map<std::string, std::set<std::string>>>();
    std::error_code error;
    // With the error_code form a missing rt folder yields no items instead of throwing. The map is
    // then empty, and each table gets the answer `unwritten`.
    for (const auto& item : std::filesystem::directory_iterator(backup_folder + "/rt", error)) {
        const std::string name = item.path().filename().string();
        if (!item.is_regular_file() || !name.ends_with(".txt") || files::is_temporary_name(name)) {
            continue;
        }
        const Json table = Json::parse(files::read_file(item.path().string()));
        const Json& table_id = at(table, "RouteTableId");
        // Indexing creates the set even for a table with no route to a NAT gateway. Such a table
        // counts as backed up, and its routes get false rather than `unwritten`.
        auto& routes = (*moved)[py_str(table_id)];
        for (const Json& route : get_or(table, "Routes", Json::array())) {
            const Json target = get_or(route, "NatGatewayId", nullptr);
            if (target.is_string()) {
                routes.insert(destinationOf(route, table_id) + "|" + target.get<std::string>());
            }
        }
    }
    // The lambda holds the map through a shared_ptr, so the map outlives this function and copies
    // of the returned function share it.
    return [moved, unwritten](const Json& entry, const Json& table_id, const Json& route) {
        const auto table = moved->find(py_str(table_id));
        if (table == moved->end()) {
            return unwritten;
        }
        return table->second.contains(destinationOf(route, table_id) + "|" +
                                      py_str(at(entry, "ngw_id")));
    };
}

// True as soon as one entry of the list has its NAT gateway, whatever has become of the others. An
// empty list gives false, which is why refuseRevertAfterCleanup tests for that separately.
bool recordedNgwStands(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                       const Json& entries) {
    const Json available = lib::ngw::get_existing_ngws(ec2_client, nullptr, vpc_id);
    for (const Json& entry : entries) {
        // A planned NAT gateway is passed over: its entry is no evidence that a recorded one still
        // stands.
        if (!entry.is_object() || lib::ngw::is_planned_ngw(get_or(entry, "ngw_id", ""))) {
            continue;
        }
        const Json eip = get_or(entry, "eip", nullptr);
        for (const Json& ngw : available) {
            const Json addresses = get_or(ngw, "NatGatewayAddresses", Json::array());
            const Json address =
                addresses.empty() ? Json(nullptr) : get_or(addresses[0], "PublicIp", nullptr);
            // The match goes by place, not by id, so a re-created NAT gateway counts. An entry
            // with an Elastic IP needs that address too; for one without, any NAT gateway in its
            // subnet is enough.
            if (get_or(ngw, "SubnetId", nullptr) == get_or(entry, "subnet_id", nullptr) &&
                (!eip.is_string() || address == eip)) {
                return true;
            }
        }
    }
    return false;
}

void refuseRevertAfterCleanup(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                              const Json& entries, const std::string& list_file,
                              const std::string& logger_name) {
    // An empty list has nothing to judge and lets the revert go on. Otherwise one standing NAT
    // gateway is enough to pass, since only when none is left can no route be given back.
    if (entries.empty() || recordedNgwStands(ec2_client, vpc_id, entries)) {
        return;
    }
    auto& log = logger(logger_name);
    log.error("**Error** cleanup has been done, rollback is not allowed!");
    log.error("**Error** none of the NAT gateways of " + list_file +
              " stands to take its routes back; nothing is reverted");
    throw SystemExit{1};
}

void refuseWhileLaterStepsRecorded(const std::string& vpc_backup_folder, const std::string& vpc_id,
                                   const std::string& steps_of, const std::string& revert_first,
                                   const std::string& logger_name) {
    // This opens the other workflow's stack as the process-wide one, and it stays open on return.
    // The caller has to call MementoHistory::init for its own folder before it restores anything.
    MementoHistory::init(vpc_backup_folder, vpc_id);
    const std::size_t steps = MementoHistory::size();
    if (steps == 0) {
        return;
    }
    logger(logger_name)
        .error("**Error** " + vpc_backup_folder + "/memento.json holds " + std::to_string(steps) +
               " step(s) of " + steps_of + ": revert " + revert_first +
               " first; nothing is reverted");
    throw SystemExit{1};
}

// Adds as Python's + does for numbers: a boolean counts as 0 or 1, so true and 2 give 3, and one
// float operand makes the result a float, so 1 and 0.5 give 1.5. Null or text throws TypeError.
Json addNumbers(const Json& a, const Json& b) {
    const auto number = [](const Json& j) { return j.is_number() || j.is_boolean(); };
    if (!number(a) || !number(b)) {
        throw TypeError("unsupported operand type(s) for +: '" + py_type_name(a) + "' and '" +
                        py_type_name(b) + "'");
    }
    if (a.is_number_float() || b.is_number_float()) {
        const auto real = [](const Json& j) {
            return j.is_boolean() ? static_cast<double>(j.get<bool>()) : j.get<double>();
        };
        return real(a) + real(b);
    }
    const auto whole = [](const Json& j) {
        return j.is_boolean() ? std::int64_t{j.get<bool>()} : j.get<std::int64_t>();
    };
    return whole(a) + whole(b);
}

// Turns a kept entry back into the shape a NAT gateway has when it comes from EC2, with the sizing
// fields beside it. The Elastic IP becomes a list of one address, because that is where readers of
// such a record look for PublicIp. gw_sizing starts empty, and the entry's initial_size goes to
// initial_gw_sizing.
Json sizingRecord(const Json& kept) {
    return Json{{"NatGatewayId", at(kept, "ngw_id")},
                {"SubnetId", at(kept, "subnet_id")},
                {"NatGatewayAddresses", Json::array({Json{{"PublicIp", at(kept, "eip")}}})},
                {"subnet_cidr", at(kept, "subnet_cidr")},
                {"gw_sizing", ""},
                {"initial_gw_sizing", at(kept, "initial_size")},
                {"bps", at(kept, "bps")}};
}

// Returns only for two or more. A count of 0 reads as a finished cleanup and gets its own text, a
// count of 1 names the workflow; both go to standard output, not to a logger, and end with status
// 1.
void requireTwoNgws(std::size_t count, const std::string& workflow) {
    if (count >= 2) {
        return;
    }
    if (count == 0) {
        std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
    } else {
        std::cout << "**Error** " << workflow << " requires two Ngw, only 1 is found" << std::endl;
    }
    throw SystemExit{1};
}

// ---------------------------------------------------------------------------
// Replacing NAT gateways by the gateways of one HS spoke

SpokeRun setUpSpokeRun(const core::ConfigShaper& ca, const Json& config,
                       const std::string& logger_name) {
    SpokeRun run;
    run.clients = publishClientManager(config);
    run.ec2_client = run.clients->getEc2Client();
    run.s3_client = run.clients->getS3Client();

    // The local folder is checked before the login, so a folder of another VPC stops the run
    // before the controller is asked. fetchBackupFolder repeats the check after its download,
    // which may have changed what the folder holds.
    refuseForeignFolder(ca);
    loginController(ca, controllerPassword(ca));
    spoke_checks::refuseSpokeNameOfOtherVpc(textAttr(ca, "spoke_gw_name"), textAttr(ca, "vpc_id"),
                                            logger_name);

    // The histories are read from the folder as last stored.
    run.folder = fetchBackupFolder(run.s3_client, ca);
    run.vpc_id = textAttr(ca, "vpc_id");
    CommandHistory::init(run.folder, run.vpc_id, "v2");
    run.spoke_gw_tag = lib::utillib::Common::extractSpokeGwTag(ca.attr("spoke_gw_tag"));
    return run;
}

void registerAccount(const core::ConfigShaper& ca) {
    // Its construction already asks the controller: after the login.
    lib::cvn_account::CreateCorvaneAccount(ca).execute();
}

void requireSpokeSettings(const core::ConfigShaper& ca, const std::string& logger_name) {
    using run_settings::Setting;
    run_settings::requireSettings(
        ca,
        {Setting::VpcRegion, Setting::Controller, Setting::Account, Setting::Spoke,
         Setting::SpokeTag, Setting::Region, Setting::RouteTableTag, Setting::HsMode,
         Setting::EgressTest, Setting::Bucket},
        logger_name);
}

void requireRecordedEntries(const core::ConfigShaper& ca, const Json& entries,
                            const entry_checks::EntryNeeds& needs, const std::string& list_file,
                            const std::string& logger_name) {
    // Checks just the entries the run will work on. An entry beyond the handled count may lack a
    // needed field without stopping the run, since it keeps its NAT gateway.
    std::vector<std::size_t> handled;
    for (std::size_t i = 0; i < handledEntryCount(ca.attr("hs_mode"), entries.size()); ++i) {
        handled.push_back(i);
    }
    entry_checks::requireEntries(entries, handled, needs, list_file, logger_name);
}

// Needs the memento stack to be open, as both the stored steps and the file name in the error line
// come from it.
void requireStepsOfSpoke(const core::ConfigShaper& ca, const std::string& logger_name) {
    spoke_checks::refuseStepsOfOtherSpoke(textAttr(ca, "spoke_gw_name"),
                                          MementoHistory::folder() + "/memento.json", logger_name);
}

std::shared_ptr<Memento> moveFirstEntryTraffic(const SpokeRun& run, const Json& entry,
                                               const Json& next, const std::string& tag) {
    using lib::ngw::id_text;
    // The routes go from the NAT gateway of `entry` to the one in `next`, found by its subnet and
    // Elastic IP, so `next` must hold both as text. The Elastic IP of `entry` may be absent and is
    // then passed as null.
    return lib::rtbl::NgwTrafficCmdV2(run.ec2_client, id_text(at(entry, "ngw_id"), "ngw_id"),
                                      id_text(at(entry, "subnet_id"), "subnet_id"), run.vpc_id,
                                      run.folder, tag, get_or(entry, "eip", nullptr))
        .moveTraffic(id_text(at(next, "subnet_id"), "subnet_id"), id_text(at(next, "eip"), "eip"));
}

// Dresses a NAT gateway as a spoke gateway record, with its id standing in as the gateway name, so
// that the baseline test can run on it as on a created gateway. Only private_ip may be missing; it
// then becomes null.
Json baselineGateway(const Json& entry) {
    const Json& ngw_id = at(entry, "ngw_id");
    return Json{{"ngw_id", ngw_id},
                {"gw_name", ngw_id},
                {"gw_public_ip", at(entry, "eip")},
                {"gw_private_ip", get_or(entry, "private_ip", nullptr)},
                {"gw_subnet_id", at(entry, "subnet_id")}};
}

void spokeGatewayStep(StepRunner& steps, const core::ConfigShaper& ca, const std::string& vpc_id,
                      const Json& entry, std::size_t index, bool primary,
                      const std::function<SpokePlace()>& place, const lib::spoke::OptText& tag,
                      std::shared_ptr<Json>& spoke_info) {
    using lib::spoke::optText;
    // These two kinds are matched by text elsewhere: the rollback holds the primary back while an
    // HA gateway stays, and refuseSharedSpokeSubnets looks up finished steps by them. Renaming one
    // here breaks those matches and those with stacks already stored.
    const Json identity =
        entryStep(primary ? "primary spoke gateway" : "HA spoke gateway", index, entry);
    steps.run(identity, [&]() -> std::shared_ptr<Memento> {
        // `place` is called inside the step, so a re-run that finds the gateway recorded as
        // finished does not work out its place again.
        const SpokePlace at_place = place();
        lib::spoke::HsSpokeCmd command(
            optText(ca.attr("aws_account_name")), optText(ca.attr("spoke_gw_name")),
            optText(ca.attr("spoke_gw_size")), vpc_id, optText(ca.attr("region")), primary);
        auto memento = command.create(at_place.subnet_cidr, optText(at_place.eip),
                                      optText(at_place.gw_size), std::nullopt, tag);
        // Filled only when the step really ran. If it is passed over as finished, the caller's
        // pointer keeps its value, and a null one tells walkSpokeSteps that there is no new
        // gateway to test.
        spoke_info = memento->getSpokeInfo();
        return memento;
    });
}

namespace {

bool testEnabled(const core::ConfigShaper& ca) {
    return py_eq(ca.attr("enable_test"), true);
}

// The egress test through a spoke gateway created in this run.
void testNewSpoke(const core::ConfigShaper& ca, const Json& spoke_info) {
    lib::test::Test::generate_test_config(ca.attr("input_test_config"),
                                          ca.attr("output_test_config"), spoke_info);
    // The gateway's step is already recorded when this throws, as the test runs outside of it. The
    // exception reaches runSteps, whose rollback then undoes that gateway with the rest of its
    // group.
    if (!lib::test::Test::run_test()) {
        throw CorvaneRollbackException("EC2 test failure");
    }
}

}  // namespace

void walkSpokeSteps(StepRunner& steps, const core::ConfigShaper& ca, const Json& ngwInfos,
                    const std::function<Json()>& baseline, const EntrySteps& entry_steps,
                    const std::string& logger_name) {
    if (testEnabled(ca)) {
        // The baseline is taken before the first entry step, while the NAT gateways still carry
        // the traffic. As a recorded step it runs once: a re-run does not measure again after some
        // of them have been replaced.
        steps.run(stepIdentity("baseline test"), [&] {
            return lib::test::TestCmd(ca.attr("input_test_config"), ca.attr("output_test_config"),
                                      baseline())
                .execute();
        });
    }

    // The entries the spoke takes gateways for, which the discovery sized.
    const std::size_t handled = handledEntryCount(ca.attr("hs_mode"), ngwInfos.size());
    for (std::size_t i = 0; i < handled; ++i) {
        // Stopping here ends the walk over the entries but not the function, so the resize below
        // is still considered for the gateways that stand.
        if (stopsAtCommandCount(i, logger_name)) {
            break;
        }
        const std::shared_ptr<Json> spoke_info = entry_steps(steps, i);
        // A gateway whose step a re-run passed over was tested by its own run.
        if (testEnabled(ca) && spoke_info) {
            testNewSpoke(ca, *spoke_info);
        }
    }

    // A size set in the configuration is final. Only when it is none were the gateways created at
    // a size of the discovery's choosing, and only then can a resize follow.
    if (!is_none(ca.attr("spoke_gw_size"))) {
        return;
    }
    const Json& first = at(ngwInfos, 0);
    // No resize when the first entry's final size equals its initial one, nor when no spoke
    // gateway is deployed, for instance after a command count of 0. The first entry's sizes stand
    // for the whole spoke, which is why the step is recorded under entry 0.
    if (py_eq(at(first, "size"), at(first, "initial_size")) ||
        MementoHistory::getDeployedSpokeCount() == 0) {
        return;
    }
    steps.run(entryStep("resize", 0, first), [&] {
        using lib::ngw::id_text;
        return lib::spoke::ResizeSpokeGatewayCmd(textAttr(ca, "spoke_gw_name"),
                                                 id_text(at(first, "initial_size"), "initial_size"),
                                                 id_text(at(first, "size"), "size"))
            .execute();
    });
}

void refuseForeignFolder(const core::ConfigShaper& ca) {
    requireFolderOfVpc(ca.backup_layout().getAbsolutePath(), textAttr(ca, "vpc_id"));
}

std::string fetchBackupFolder(const std::shared_ptr<aws::S3Client>& s3_client,
                              const core::ConfigShaper& ca) {
    // The download comes before the check and before the path is returned, so a caller that opens
    // a history on the result reads the stored state and never that of another VPC.
    lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).download();
    refuseForeignFolder(ca);
    return ca.backup_layout().getAbsolutePath();
}

void uploadFolder(const std::shared_ptr<aws::S3Client>& s3_client, const core::ConfigShaper& ca) {
    lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).upload();
}

namespace {

// Two handled entries whose spoke gateways would go to one subnet: the
// controller holds one gateway of a spoke in a subnet, so the later one's
// Elastic IP would be left on no gateway once its NAT gateway is gone.
// Refused (status 1) before the first change, with an ERROR line per pair,
// unless the later one's gateway stands already.
void refuseSharedSpokeSubnets(const Json& ngwInfos, const Json& hs_mode,
                              const SpokeWorkflow& workflow) {
    std::map<std::string, std::size_t> first_in;  // subnet -> the first entry there
    bool shared = false;
    // Walks the entries in order and keeps the first one seen per subnet. With subnets A, B, A the
    // entry at index 2 is reported together with entry 0; with A, A, A entries 1 and 2 are both
    // reported against entry 0.
    for (std::size_t i = 0; i < handledEntryCount(hs_mode, ngwInfos.size()); ++i) {
        const Json& entry = ngwInfos[i];
        std::string subnet;
        try {
            subnet = workflow.spoke_subnet(entry);
        } catch (const std::exception&) {
            continue;  // the entry's own step says what it lacks
        }
        // emplace leaves an existing key untouched, so `earlier` points at the first entry of the
        // subnet and `fresh` is false for the later ones.
        const auto [earlier, fresh] = first_in.emplace(subnet, i);
        if (fresh || holdsFinishedStep(entryStep(
                         i == 0 ? "primary spoke gateway" : "HA spoke gateway", i, entry))) {
            continue;
        }
        shared = true;
        logger(workflow.logger_name)
            .error("**Error** the spoke gateways of " +
                   py_str(at(ngwInfos[earlier->second], "ngw_id")) + " and " +
                   py_str(at(entry, "ngw_id")) + " would both go to " + subnet +
                   ", where the spoke can have one gateway: the Elastic IP " +
                   py_str(at(entry, "eip")) +
                   " would be left on no gateway; give each NAT "
                   "gateway a subnet of its own first");
    }
    if (shared) {
        throw SystemExit{1};
    }
}

}  // namespace

namespace {

// The refusals before the first change of a spoke run over `ngwInfos`: stored
// steps of another list or of another spoke, two spoke gateways for one
// subnet, routes no step takes off a NAT gateway that goes.
void refuseBeforeFirstChange(const core::ConfigShaper& ca, const SpokeRun& run,
                             const SpokeWorkflow& workflow, const Json& ngwInfos) {
    // The stack is checked first, because the questions to holdsFinishedStep below rely on it: a
    // damaged stack or one with steps of another list ends the run here.
    requireStepsOfList(ngwInfos, run.folder + "/history.json", workflow.logger_name);
    requireStepsOfSpoke(ca, workflow.logger_name);
    // The NAT gateways of the handled entries go; only the default route of
    // them goes to the controller (entry 0's other routes go to entry 1's,
    // which goes too).
    const Json& hs_mode = ca.attr("hs_mode");
    Json deleted = Json::array();
    for (std::size_t i = 0; i < handledEntryCount(hs_mode, ngwInfos.size()); ++i) {
        // On a re-run, an entry whose deletion is recorded as finished is left out: its NAT
        // gateway is gone, so its routes are no longer judged.
        if (!holdsFinishedStep(entryStep("NAT gateway deletion", i, ngwInfos[i]))) {
            deleted.push_back(ngwInfos[i]);
        }
    }
    refuseSharedSpokeSubnets(ngwInfos, hs_mode, workflow);
    refuseRoutesLeftBehind(*run.ec2_client, run.vpc_id, deleted, handedToController,
                           workflow.command_id, workflow.logger_name);
}

}  // namespace

void executeSpokeRun(const core::ConfigShaper& ca, const Json& config,
                     const SpokeWorkflow& workflow) {
    requireSpokeSettings(ca, workflow.logger_name);
    const SpokeRun run = setUpSpokeRun(ca, config, workflow.logger_name);
    // Opened before the discovery, since the refusals called from there already read the stack.
    MementoHistory::init(run.folder, run.vpc_id);
    const std::string list_file = run.folder + "/history.json";
    // The recorded discovery decides the path. A re-run keeps the recorded list, because a fresh
    // look would miss the NAT gateways already replaced and shift the entries' indexes, which the
    // stored steps are known by.
    const bool discovers = !CommandHistory::is_command_i_done(0);
    if (discovers) {
        // The refusals judge the list as found; only a list they pass is
        // recorded and its route tables tagged.
        recordUnlessRefused(*run.ec2_client,
                            findNgws(run.ec2_client, run.clients->getCwClient(), run.folder,
                                     run.vpc_id, ca.attr("hs_mode"), ca.attr("tag_rtbl")),
                            workflow.command_id, [&](const Json& found) {
                                requireRecordedEntries(ca, found, workflow.entry_needs, list_file,
                                                       workflow.logger_name);
                                refuseBeforeFirstChange(ca, run, workflow, found);
                            });
    } else {
        // As recorded, before the refresh reads the entries.
        requireRecordedEntries(ca, CommandHistory::get_discovered_ngws(), workflow.entry_needs,
                               list_file, workflow.logger_name);
    }
    // Read after the recording, so both paths go on from the list in the history. On a re-run the
    // ids may have been refreshed here, hence the refusals that compare with live routes come
    // after it.
    const Json ngwInfos = workflow.ngw_infos(*run.ec2_client);
    if (!discovers) {
        // The first entry's routes go to the second's NAT gateway; a
        // discovered list of fewer is recorded, then refused.
        if (ngwInfos.size() < 2) {
            logger(workflow.logger_name)
                .error("**Error** " + list_file + " records " + std::to_string(ngwInfos.size()) +
                       " NAT gateway(s): " + workflow.command_id +
                       " needs two, as the first one's routes go to the second; nothing is "
                       "changed");
            throw SystemExit{1};
        }
        refuseBeforeFirstChange(ca, run, workflow, ngwInfos);
    }
    alertUnhandledEntries(ngwInfos, ca.attr("hs_mode"), workflow.logger_name);
    // Comes after the refusals, so that a refused run does not register an account.
    registerAccount(ca);
    const auto upload = [&] { uploadFolder(run.s3_client, ca); };
    runSteps(
        OnFailure::LogAndRollBack,
        [&](StepRunner& steps) {
            walkSpokeSteps(
                steps, ca, ngwInfos, [&] { return workflow.baseline(ngwInfos); },
                [&](StepRunner& runner, std::size_t i) {
                    return workflow.entry_steps(runner, run, ngwInfos, i);
                },
                workflow.logger_name);
        },
        upload, workflow.logger_name);
    // Reached only when all steps went through. After a failure runSteps has called `upload`
    // itself, once the rollback was over, and then ended the process.
    upload();
}

void revertSpokeRun(const Json& config, const std::string& logger_name) {
    using run_settings::Setting;
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {Setting::VpcRegion, Setting::Controller, Setting::Account}, logger_name);
    const auto password = controllerPassword(ca);
    const auto clients = publishClientManager(config);
    const auto s3_client = clients->getS3Client();
    refuseForeignFolder(ca);
    loginController(ca, password);

    // The stack is opened on the downloaded folder, then checked as a whole before anything is
    // registered or restored, so a damaged record ends the revert with nothing undone.
    MementoHistory::init(fetchBackupFolder(s3_client, ca), textAttr(ca, "vpc_id"));
    requireSoundStack(logger_name);
    registerAccount(ca);
    // A step that could not be undone stays on the stack with its ERROR line. The upload that
    // follows stores the shortened stack either way, so the next revert goes on with what stayed.
    restoreAll(logger_name);
    uploadFolder(s3_client, ca);
}

}  // namespace gatewarden::commands::workflow_support
