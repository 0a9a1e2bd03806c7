// Spoke module: HS spoke gateways (a primary and HA gateways), one at a time
// or for a whole VPC, with their command, memento and deletions.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/spoke.hpp"
#include "lib/spoke_internal.hpp"

namespace gatewarden::lib::spoke {

using core::Globals;
using namespace detail;
namespace cb = corvane_backend;

namespace {

// The records of the controller's HS spoke gateways, in its order.
// CorvaneException when the controller refuses the listing.
Json listSpokeGateways(const std::string& CID, const std::string& controller_api_url) {
    const Json reply = post(controller_api_url, Form(CID, "list_primary_and_ha_spoke_gateways"));
    cb::handleControllerApiFailureAndExit(reply);
    return at(reply, "results");
}

// The HA gateways of `primary` as the controller records them: from the
// listing's own primary field when its records carry one, else from the
// primary's summary record (hagw_details_list). Nothing when the controller
// keeps no such record.
std::optional<std::vector<std::string>> recordedHaGateways(const std::string& CID,
                                                           const std::string& controller_api_url,
                                                           const std::string& primary,
                                                           const Json& listed) {
    bool has_primary_field = false;
    std::vector<std::string> ha;
    for (const auto& record : listed) {
        if (!record.is_object() || !has_key(record, "primary_gw_name")) {
            continue;
        }
        has_primary_field = true;
        const auto name = textField(record, "name");
        if (name && *name != primary && textField(record, "primary_gw_name") == primary) {
            ha.push_back(*name);
        }
    }
    if (has_primary_field) {
        return ha;
    }
    const auto record = listedRecord(listGateway(CID, controller_api_url, primary), primary);
    if (!record || !has_key(*record, "hagw_details_list") ||
        !at(*record, "hagw_details_list").is_array()) {
        return std::nullopt;
    }
    for (const auto& entry : at(*record, "hagw_details_list")) {
        if (const auto name = textField(entry, "gw_name")) {
            ha.push_back(*name);
        }
    }
    return ha;
}

// The gateways of the spoke `primary` among the listed ones, in the
// listing's order (HA gateways the record knows but the listing lacks
// last), the primary included when listed. Its HA gateways are those the
// controller records for it; only without such a record does the name rule
// decide. A gateway whose name merely begins like the primary's is neither:
// it is named in an alert and left alone.
std::vector<std::string> spokeGateways(const std::string& CID,
                                       const std::string& controller_api_url,
                                       const std::string& primary, const Json& listed) {
    const auto recorded = recordedHaGateways(CID, controller_api_url, primary, listed);
    const auto isHa = [&](const std::string& name) {
        if (recorded) {
            return std::find(recorded->begin(), recorded->end(), name) != recorded->end();
        }
        return isHaGatewayName(primary, name);
    };
    std::vector<std::string> members;
    for (const auto& record : listed) {
        const auto name = textField(record, "name");
        if (!name) {
            continue;
        }
        if (*name == primary || isHa(*name)) {
            members.push_back(*name);
        } else if (name->starts_with(primary)) {
            log().warning("  **Alert** gateway " + *name + " is neither spoke gateway " + primary +
                          " nor one of its HA gateways: left as it is");
        }
    }
    if (recorded) {
        for (const auto& name : *recorded) {
            if (std::find(members.begin(), members.end(), name) == members.end()) {
                members.push_back(name);
            }
        }
    }
    return members;
}

// The listed record of the spoke's primary `primary`, or nothing.
std::optional<Json> primaryRecord(const std::string& CID, const std::string& controller_api_url,
                                  const std::string& primary) {
    return listedRecord(listGateway(CID, controller_api_url, primary), primary);
}

// The controller's listing of the gateway `gw_name` when it answers it (its
// `return` true), else nothing: a refused listing tells nothing of what
// stands.
std::optional<Json> answeredListing(const std::string& CID, const std::string& controller_api_url,
                                    const std::string& gw_name) {
    Json listing = listGateway(CID, controller_api_url, gw_name);
    if (!py_eq(get_or(listing, "return", nullptr), true)) {
        return std::nullopt;
    }
    return listing;
}

// The gateway of the spoke `primary` in the run's VPC that a step places in
// `subnet_cidr` (placedGateway), or nothing.
std::optional<Json> placedInVpc(const std::string& CID, const std::string& controller_api_url,
                                const std::string& primary, const std::string& subnet_cidr,
                                const OptText& eip, bool is_primary, const OptText& vpc) {
    const auto record = primaryRecord(CID, controller_api_url, primary);
    if (!record || !inVpc(*record, vpc, false)) {
        return std::nullopt;
    }
    return placedGateway(*record, subnet_cidr, eip, is_primary);
}

// The controller's listing of `gw_name` just after it created that
// gateway. A refused or empty listing says nothing of where the gateway
// stands, so the step fails naming the lookup (CorvaneException) and the
// record made before the request stays for the undo to look again.
Json createdGatewayListing(const std::string& CID, const std::string& controller_api_url,
                           const OptText& gw_name) {
    Json listing = listGateway(CID, controller_api_url, gw_name);
    const bool answered = py_eq(get_or(listing, "return", nullptr), true);
    if (answered && has_key(listing, "results") && at(listing, "results").is_array() &&
        !at(listing, "results").empty()) {
        return listing;
    }
    throw CorvaneException("the controller created gateway " + gw_name.value_or("(unnamed)") +
                           " but its lookup failed: " +
                           (answered ? std::string("no record of it") : cb::reply_text(listing)));
}

const std::string kNoNameAlert =
    "  **Alert** the recorded spoke gateway has no name, nothing to delete";

}  // namespace

// ---------------------------------------------------------------------------
// Deployments

Json deployPrimaryHsSpoke(const std::string& CID, const std::string& controller_api_url,
                          const std::string& account_name, const std::string& spoke_gw_name,
                          const std::string& gw_size, const std::string& vpc,
                          const std::string& region, const std::string& subnet_cidr,
                          const OptText& eip, const OptText& tag) {
    log().info("- Deploy primary spoke " + spoke_gw_name + " with " + gw_size + " in subnet " +
               subnet_cidr);
    Form form(CID, "create_multicloud_primary_gateway");
    form.add("cloud_type", "1")
        .add("account_name", account_name)
        .add("vpc_id", vpc)
        .add("vpc_region", region)
        .add("gw_name", spoke_gw_name)
        .add("gw_size", gw_size)
        .add("gw_subnet", subnet_cidr)
        .addIf("eip", eip)
        .addIf("tag", tag);
    bool created = false;
    if (!Globals::dry_run) {
        const Json reply = post(controller_api_url, form);
        cb::handleControllerApiFailure(reply);
        logReturned(reply);
        created = py_eq(at(reply, "return"), true);
    }
    // Looked up whatever the creation said: a gateway that is there already
    // counts as deployed, but only when it is in this VPC.
    const Json listing = created ? createdGatewayListing(CID, controller_api_url, spoke_gw_name)
                                 : listGateway(CID, controller_api_url, spoke_gw_name);
    if (py_eq(at(listing, "return"), true)) {
        const Json& results = at(listing, "results");
        if (results.is_array() && !results.empty()) {
            if (!inVpc(results.front(), vpc, created)) {
                log().warning("  **Alert** spoke gateway " + spoke_gw_name +
                              " listed by the controller is not in " + vpc + ": not taken over");
                return Json{{"gw_name", nullptr}};
            }
            return getSpokeInfo(results.front(), subnet_cidr);
        }
    }
    if (Globals::dry_run) {
        return Json{{"gw_name", spoke_gw_name}};
    }
    return Json{{"gw_name", nullptr}};
}

Json deployHaHsSpoke(const std::string& CID, const std::string& controller_api_url,
                     const std::string& spoke_gw_name, const std::string& gw_size,
                     const std::string& subnet_cidr, const OptText& eip, const OptText& ha_gw_name,
                     const OptText& tag, const OptText& vpc) {
    log().info("- Deploy HS Spoke with " + gw_size + " in subnet " + subnet_cidr);
    Form form(CID, "create_multicloud_ha_gateway");
    form.add("cloud_type", "1")
        .add("primary_gw_name", spoke_gw_name)
        .add("gw_size", gw_size)
        .add("gw_subnet", subnet_cidr)
        .add("autogen_hagw_name", "yes")
        .addIf("eip", eip)
        .addIf("tag", tag)
        .addIf("ha_gw_name", ha_gw_name);
    if (Globals::dry_run) {
        return Json{{"gw_name", ha_gw_name ? Json(*ha_gw_name) : Json(nullptr)}};
    }
    const Json reply = post(controller_api_url, form);
    // The reply line follows a refusal too (one without `results` shows its
    // whole text).
    cb::handleControllerApiFailure(reply);
    logReturned(reply);
    if (py_eq(at(reply, "return"), true)) {
        const Json listing =
            createdGatewayListing(CID, controller_api_url, optText(at(reply, "ha_gw_name")));
        return getSpokeInfo(at(at(listing, "results"), 0), subnet_cidr);
    }
    // Refused, perhaps because the spoke has an HA gateway in that subnet
    // on this address already: that one counts, so a run that stopped half
    // way can go again. The primary never does, nor a spoke of another VPC.
    if (const auto placed =
            placedInVpc(CID, controller_api_url, spoke_gw_name, subnet_cidr, eip, false, vpc)) {
        return *placed;
    }
    return Json{{"gw_name", nullptr}};
}

void deployHsSpoke(const std::string& CID, const std::string& controller_api_url,
                   const std::string& account_name, const std::string& spoke_gw_name,
                   const OptText& spoke_gw_size, const std::string& vpc, const std::string& region,
                   const ngw::NgwInfos& ngwInfos, std::int64_t num_of_spoke) {
    log().info("- Deploy HS Spoke");
    std::vector<Json> subnet_cidrs;
    for (const auto& record : ngwInfos) {
        subnet_cidrs.push_back(record->subnet_cidr);
    }

    // Only the primary and the HA gateways the controller records for it: a
    // gateway of another spoke whose name merely begins the same way ("spk10"
    // for "spk1") is not ours.
    const std::vector<std::string> existing = spokeGateways(
        CID, controller_api_url, spoke_gw_name, listSpokeGateways(CID, controller_api_url));
    if (!existing.empty()) {
        log().info("  Found existing spoke gateways " + py_list_of_texts(existing));
    }
    const Json subnets = gatewaySubnets(CID, controller_api_url, existing);

    // The spoke's name is taken by another VPC's gateway: adding to it, or
    // taking its subnet for ours, would change another VPC.
    for (const auto& entry : subnets) {
        if (at(entry, "gw_name") == Json(spoke_gw_name) && namesOtherVpc(entry, vpc)) {
            throw CorvaneException("  spoke gateway " + spoke_gw_name + " is in " + vpcOf(entry) +
                                   ", not in " + vpc +
                                   ": nothing is deployed; choose another spoke_gw_name");
        }
    }

    // The gateway of this spoke in the run's VPC already in a subnet, or
    // None: a CIDR alone may be another VPC's subnet.
    const auto holder = [&](const Json& cidr) -> const Json* {
        for (const auto& entry : subnets) {
            if (at(entry, "cidr") == cidr && inVpc(entry, vpc, false)) {
                return &entry;
            }
        }
        return nullptr;
    };

    for (std::int64_t i = 0; i == 0 || i < num_of_spoke; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const ngw::NgwInfo& record = recordAt(ngwInfos, index);
        const std::string cidr = needText(subnet_cidrs[index], "subnet_cidr");
        if (const Json* found = holder(subnet_cidrs[index])) {
            log().info("  subnet " + cidr + " already has a spoke gw " +
                       py_str(at(*found, "gw_name")));
            continue;
        }
        const std::string ngw_id = needText(record.ngw_id, "ngw_id");
        if (i == 0) {
            const std::string size = sizeFor(spoke_gw_size, record);
            log().info("  deploy spoke gateway " + spoke_gw_name + " in " + cidr + " for " +
                       ngw_id);
            deployPrimaryHsSpoke(CID, controller_api_url, account_name, spoke_gw_name, size, vpc,
                                 region, cidr);
        } else {
            log().info("  deploy spoke gateway in " + cidr + " for " + ngw_id);
            deployHaHsSpoke(CID, controller_api_url, spoke_gw_name, sizeFor(spoke_gw_size, record),
                            cidr, std::nullopt, std::nullopt, std::nullopt, vpc);
        }
    }
}

// ---------------------------------------------------------------------------
// Deletions

namespace {

// deleteHsSpoke; with `gone_is_done`, a refusal for a gateway the controller
// no longer lists at all is no failure: it was deleted already. False after
// a refusal that is logged, true otherwise.
bool deleteGateway(const std::string& CID, const std::string& controller_api_url,
                   const std::string& spoke_gw_name, bool gone_is_done) {
    const Form form = Form(CID, "delete_multicloud_gateway").add("gw_name", spoke_gw_name);
    if (Globals::dry_run) {
        return true;
    }
    const Json reply = post(controller_api_url, form);
    if (gone_is_done && refusedAsGone(reply, CID, controller_api_url, spoke_gw_name)) {
        return true;
    }
    if (!cb::handleControllerApiFailure(reply)) {
        return false;
    }
    log().info("  " + text(reply));
    return true;
}

}  // namespace

void deleteHsSpoke(const std::string& CID, const std::string& controller_api_url,
                   const std::string& spoke_gw_name) {
    deleteGateway(CID, controller_api_url, spoke_gw_name, false);
}

void deleteAllHsSpokes(const std::string& CID, const std::string& controller_api_url,
                       const std::string& spoke_gw_name) {
    log().info("- Delete HS spoke");
    const Json listed = listSpokeGateways(CID, controller_api_url);
    Json names = Json::array();
    for (const auto& record : listed) {
        names.push_back(at(record, "name"));
    }
    log().info("  found spoke gateways: " + py_str(names));
    log().info("  deleting HA on spoke gateway " + spoke_gw_name);
    // Only the HA gateways the controller records for this primary; "spk10"
    // or "spk1-prod" of another VPC stay when "spk1" goes.
    bool found = false;
    for (const auto& name : spokeGateways(CID, controller_api_url, spoke_gw_name, listed)) {
        if (name != spoke_gw_name) {
            deleteHsSpoke(CID, controller_api_url, name);
            found = true;
        }
    }
    if (!found) {
        log().info("  no HA spoke gateway found");
    }
    log().info("  delete primary spoke gateway " + spoke_gw_name);
    // The listing above may come after a revert that stopped once the
    // controller had deleted the primary: a primary it no longer lists is
    // deleted already.
    deleteGateway(CID, controller_api_url, spoke_gw_name, true);
}

// ---------------------------------------------------------------------------
// The memento of one creation

HsSpokeCreateMemento::HsSpokeCreateMemento(std::shared_ptr<Json> spoke_info)
    : spoke_info_(std::move(spoke_info)) {}

std::shared_ptr<HsSpokeCreateMemento> HsSpokeCreateMemento::fromDict(const Json& fields) {
    return std::make_shared<HsSpokeCreateMemento>(std::make_shared<Json>(at(fields, "spoke_info")));
}

Json HsSpokeCreateMemento::toDict() const {
    return Json{{"spoke_info", *spoke_info_}};
}

Json HsSpokeCreateMemento::restore() {
    const OptText name = optText(at(*spoke_info_, "gw_name"));
    // A dry run may record a gateway without a name; a request naming none
    // (or "None") must never reach the controller.
    if (!name || name->empty()) {
        log().warning(kNoNameAlert);
        return nullptr;
    }
    undone_ = HsSpokeCmd().delete_(name);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(HsSpokeCreateMemento);

// ---------------------------------------------------------------------------
// The memento of a creation whose outcome is not known

HsSpokeCreateRequestMemento::HsSpokeCreateRequestMemento(std::string spoke_gw_name_,
                                                         std::string subnet_cidr_, OptText eip_,
                                                         OptText vpc_id_, bool primary_)
    : spoke_gw_name(std::move(spoke_gw_name_)),
      subnet_cidr(std::move(subnet_cidr_)),
      eip(std::move(eip_)),
      vpc_id(std::move(vpc_id_)),
      primary(primary_) {}

std::shared_ptr<HsSpokeCreateRequestMemento> HsSpokeCreateRequestMemento::fromDict(
    const Json& fields) {
    const Json& primary = at(fields, "primary");
    if (!primary.is_boolean()) {
        throw TypeError("primary must be a boolean, not " + py_type_name(primary));
    }
    return std::make_shared<HsSpokeCreateRequestMemento>(
        needText(at(fields, "spoke_gw_name"), "spoke_gw_name"),
        needText(at(fields, "subnet_cidr"), "subnet_cidr"), optText(at(fields, "eip")),
        optText(at(fields, "vpc_id")), primary.get<bool>());
}

Json HsSpokeCreateRequestMemento::toDict() const {
    const auto orNone = [](const OptText& value) { return value ? Json(*value) : Json(nullptr); };
    Json fields = Json::object();
    fields["spoke_gw_name"] = spoke_gw_name;
    fields["subnet_cidr"] = subnet_cidr;
    fields["eip"] = orNone(eip);
    fields["vpc_id"] = orNone(vpc_id);
    fields["primary"] = primary;
    return fields;
}

Json HsSpokeCreateRequestMemento::restore() {
    logOperation("HsSpokeCmd");
    const std::string CID = Globals::CID;
    const std::string url = endpoint("v2");
    const std::string where = subnet_cidr + (eip ? " on " + *eip : "");
    log().info(std::string("- Undo the creation of ") +
               (primary ? "spoke gateway " : "an HA gateway of spoke ") + spoke_gw_name + " in " +
               where);
    // The HA gateway's name is the controller's: it is found through the
    // primary's record, as the step that takes a gateway over finds it.
    const Json listing = listGateway(CID, url, spoke_gw_name);
    if (!py_eq(get_or(listing, "return", nullptr), true)) {
        log().error("  **Error** the controller does not list spoke gateway " + spoke_gw_name +
                    " (" + text(listing) + "): what the creation left in " + where +
                    " is not known; its record stays for the next revert");
        undone_ = false;
        return nullptr;
    }
    const auto record = listedRecord(listing, spoke_gw_name);
    if (record && !inVpc(*record, vpc_id, false)) {
        log().warning("  **Alert** spoke gateway " + spoke_gw_name + " is listed in " +
                      vpcOf(*record) + ", not in " + vpc_id.value_or("no VPC") + ": left as it is");
        return nullptr;
    }
    const auto placed = record ? placedGateway(*record, subnet_cidr, eip, primary) : std::nullopt;
    if (!placed) {
        log().info("  no gateway of it stands there: nothing to delete");
        return nullptr;
    }
    const std::string name = needText(at(*placed, "gw_name"), "gw_name");
    log().info("- Delete HS spoke gateway " + name);
    undone_ = deleteGateway(CID, url, name, true);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(HsSpokeCreateRequestMemento);

// ---------------------------------------------------------------------------
// One HS spoke gateway

HsSpokeCmd::HsSpokeCmd(OptText account_name_, OptText spoke_gw_name_, OptText spoke_gw_size_,
                       OptText vpc_id_, OptText region_, bool primary_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      primary(primary_) {}

std::shared_ptr<HsSpokeCreateMemento> HsSpokeCmd::create(const std::string& subnet_cidr,
                                                         const OptText& eip, const OptText& gw_size,
                                                         const OptText& ha_gw_name,
                                                         const OptText& tag) {
    logOperation("HsSpokeCmd");
    const std::string CID = Globals::CID;
    const std::string url = endpoint("v2");
    const std::string size = needText(spoke_gw_size ? spoke_gw_size : gw_size, "gw_size");
    const std::string name = needText(spoke_gw_name, "spoke_gw_name");
    const std::string failure = "Spoke gateway " + name + " creation failure";  // names the primary
    const std::string where = subnet_cidr + (eip ? " on " + *eip : "");
    if (!Globals::dry_run) {
        const auto record = primaryRecord(CID, url, name);
        // A spoke of that name in another VPC is never added to nor taken.
        if (record && namesOtherVpc(*record, vpc_id)) {
            log().error("  **Error** spoke gateway " + name + " is in " + vpcOf(*record) +
                        ", not in " + needText(vpc_id, "vpc_id") + ": no gateway is placed in " +
                        where);
            throw CorvaneRollbackException(failure);
        }
        // A step that stopped after the controller made its gateway finds it
        // here and takes it over, rather than asking for it twice.
        if (const auto found = record && inVpc(*record, vpc_id, false)
                                   ? placedGateway(*record, subnet_cidr, eip, primary)
                                   : std::nullopt) {
            log().info("  spoke gateway " + py_str(at(*found, "gw_name")) + " is already in " +
                       subnet_cidr + ", taken over");
            return _saveMememto(std::make_shared<Json>(*found));
        }
        // A run stopped while the controller makes the gateway leaves what
        // removes it recorded: the answer naming it may never come.
        commands::recordAhead(HsSpokeCreateRequestMemento(name, subnet_cidr, eip, vpc_id, primary));
    }
    Json spoke_info;
    try {
        if (primary) {
            spoke_info = deployPrimaryHsSpoke(CID, url, needText(account_name, "account_name"),
                                              name, size, needText(vpc_id, "vpc_id"),
                                              needText(region, "region"), subnet_cidr, eip, tag);
        } else {
            spoke_info =
                deployHaHsSpoke(CID, url, name, size, subnet_cidr, eip, ha_gw_name, tag, vpc_id);
        }
    } catch (const std::exception&) {
        if (Globals::dry_run) {
            throw;
        }
        // The reply was lost (a gateway error, an HTML page, a dropped
        // connection): the controller may have made the gateway all the same.
        // One that stands is recorded with the failure, so that the rollback
        // or the revert removes it.
        std::optional<Json> listing;
        try {
            listing = answeredListing(CID, url, name);
        } catch (const std::exception&) {
            // Not known either way: the failure goes on as it came, and the
            // record made ahead stays for the undo to look again.
        }
        const auto record = listing ? listedRecord(*listing, name) : std::nullopt;
        const auto standing = record && inVpc(*record, vpc_id, false)
                                  ? placedGateway(*record, subnet_cidr, eip, primary)
                                  : std::nullopt;
        if (!standing) {
            if (listing) {
                commands::dropAhead();  // nothing was made: nothing to undo
            }
            throw;
        }
        log().info("  spoke gateway " + py_str(at(*standing, "gw_name")) + " stands in " +
                   subnet_cidr + " after the failed reply: recorded, to be removed by the undo");
        throw commands::ChangedBeforeFailure(_saveMememto(std::make_shared<Json>(*standing)));
    }
    if (!Globals::dry_run &&
        (!spoke_info.is_object() || is_none(get_or(spoke_info, "gw_name", nullptr)))) {
        log().error("  **Error** no gateway of spoke " + name + " could be placed in " + where);
        throw CorvaneRollbackException(failure);
    }
    return _saveMememto(std::make_shared<Json>(std::move(spoke_info)));
}

bool HsSpokeCmd::delete_(const OptText& name_given) {
    logOperation("HsSpokeCmd");
    const std::string CID = Globals::CID;
    const std::string url = endpoint("v2");
    const OptText name = name_given ? name_given : spoke_gw_name;
    if (!name) {
        log().warning(kNoNameAlert);
        return true;
    }
    log().info("- Delete HS spoke gateway " + *name);
    // A revert stopped after the controller deleted the gateway, before the
    // record of the step went, asks again.
    return deleteGateway(CID, url, *name, true);
}

std::shared_ptr<HsSpokeCreateMemento> HsSpokeCmd::_saveMememto(
    std::shared_ptr<Json> spoke_info) const {
    return std::make_shared<HsSpokeCreateMemento>(std::move(spoke_info));
}

// ---------------------------------------------------------------------------
// All HS spoke gateways of a VPC

DeployHsSpokeGwCmd::DeployHsSpokeGwCmd(OptText account_name_, OptText spoke_gw_name_,
                                       OptText spoke_gw_size_, OptText vpc_id_, OptText region_,
                                       std::optional<ngw::NgwInfos> ngwInfos_,
                                       std::optional<std::int64_t> num_of_spoke_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      ngwInfos(std::move(ngwInfos_)),
      num_of_spoke(num_of_spoke_) {}

Json DeployHsSpokeGwCmd::execute() {
    logOperation("DeployHsSpokeGwCmd");
    const std::string CID = Globals::CID;
    const std::string url = endpoint("v2");
    if (!ngwInfos) {
        throw TypeError("DeployHsSpokeGwCmd needs the NAT gateway records, not None");
    }
    if (!num_of_spoke) {
        throw TypeError("DeployHsSpokeGwCmd needs num_of_spoke, not None");
    }
    // Refused before anything is sent, rather than after half the gateways.
    if (*num_of_spoke > static_cast<std::int64_t>(ngwInfos->size())) {
        throw ValueError("num_of_spoke " + std::to_string(*num_of_spoke) + " exceeds the " +
                         std::to_string(ngwInfos->size()) + " NAT gateway records");
    }
    deployHsSpoke(CID, url, needText(account_name, "account_name"),
                  needText(spoke_gw_name, "spoke_gw_name"), spoke_gw_size,
                  needText(vpc_id, "vpc_id"), needText(region, "region"), *ngwInfos, *num_of_spoke);
    return nullptr;
}

void DeployHsSpokeGwCmd::undo() {
    logOperation("DeployHsSpokeGwCmd");
    const std::string name = needText(spoke_gw_name, "spoke_gw_name");
    if (otherVpcsGateway(Globals::CID, endpoint("v2"), name, vpc_id, "not removed")) {
        return;
    }
    deleteAllHsSpokes(Globals::CID, endpoint("v2"), name);
}

}  // namespace gatewarden::lib::spoke
