// Spoke module: shared helpers, the lookups, resize and SNAT.
#include "lib/spoke.hpp"

#include <algorithm>
#include <cctype>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/spoke_internal.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::spoke {

using core::Globals;
namespace cb = corvane_backend;

// ---------------------------------------------------------------------------
// Helpers

namespace detail {

void logOperation(const std::string& command) {
    utillib::Common::logOperation(command);
}

std::string endpoint(std::string_view version) {
    return cb::controller_api_url(Globals::controller_ip, version);
}

Form::Form(const std::string& CID, const std::string& action)
    : fields_{{"CID", CID}, {"action", action}} {}

// Hands back the form itself so that calls chain. A chain begun on a temporary form has to be
// copied into a named one, as `const Form query = Form(...).add(...)` does below, or used up
// within the same expression; a reference bound to its result would outlive the form.
Form& Form::add(const std::string& name, const std::string& value) {
    fields_.emplace_back(name, value);
    return *this;
}

// An absent value leaves the field out of the request altogether. A present but empty text is
// still sent, as an empty field.
Form& Form::addIf(const std::string& name, const OptText& value) {
    if (value) {
        fields_.emplace_back(name, *value);
    }
    return *this;
}

// A refusal comes back as a reply like any other, so callers look at its "return" field to tell
// whether the change was made.
Json post(const std::string& url, const Form& form) {
    return cb::parse_reply(cb::post_form(url, form.fields()));
}

std::string text(const Json& value) {
    return cb::reply_text(value);
}

void logReturned(const Json& reply) {
    log().info(cb::returned_line(reply));
}

// Nothing is converted: a number, a boolean or null throws a TypeError that names the field by
// `what`, so a malformed record stops the step instead of sending a wrong value.
std::string needText(const Json& value, std::string_view what) {
    if (!value.is_string()) {
        throw TypeError(std::string(what) + " must be text, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

std::string needText(const OptText& value, std::string_view what) {
    if (!value) {
        throw TypeError(std::string(what) + " must be text, not NoneType");
    }
    return *value;
}

// Positions count from 0, so index 2 of 2 records throws, and so does a position whose record is
// empty. The reference points into `records` and holds only as long as the caller keeps them
// unchanged.
const ngw::NgwInfo& recordAt(const ngw::NgwInfos& records, std::size_t index) {
    if (index >= records.size() || !records[index]) {
        throw IndexError("no NAT gateway record at position " + std::to_string(index) + " of " +
                         std::to_string(records.size()));
    }
    return *records[index];
}

// A size the caller gives wins. The record's own size is read only without one, so a record
// lacking it throws only in that case.
std::string sizeFor(const OptText& spoke_gw_size, const ngw::NgwInfo& record) {
    return spoke_gw_size ? *spoke_gw_size : needText(record.gw_sizing, "gw_sizing");
}

namespace {

// The v2 form of a controller API URL ("…/v1/api" becomes "…/v2/api").
std::string v2Url(const std::string& controller_api_url) {
    constexpr std::string_view kV1 = "/v1/api";
    if (controller_api_url.ends_with(kV1)) {
        return controller_api_url.substr(0, controller_api_url.size() - kV1.size()) + "/v2/api";
    }
    return controller_api_url;
}

}  // namespace

// Lists across accounts by sending an empty account name, and always asks the v2 API, whichever
// version the caller's URL names. Without `gw_name` the listing is not narrowed to one gateway.
Json listGateway(const std::string& CID, const std::string& controller_api_url,
                 const OptText& gw_name) {
    return cb::parse_reply(list_gateway_info(v2Url(controller_api_url), CID, "", "no", gw_name));
}

// A record that is no object, a missing key, null and a value that is no text all read as nothing,
// so callers can pass a record without checking its shape first.
std::optional<std::string> textField(const Json& record, std::string_view key) {
    const auto value = record.is_object() ? get(record, key) : std::nullopt;
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// The first record of a gateway listing when it is the one of `gw_name`.
std::optional<Json> listedRecord(const Json& listing, const std::string& gw_name) {
    // A refused listing, an empty one and one led by a different gateway all give nothing, so
    // nothing here does not prove that the gateway is gone; listsNoGateway answers that. Later
    // records are not searched, and a first record without a name never matches.
    if (!py_eq(get_or(listing, "return", nullptr), true)) {
        return std::nullopt;
    }
    const Json results = get_or(listing, "results", nullptr);
    if (!results.is_array() || results.empty() ||
        textField(results.front(), "gw_name") != gw_name) {
        return std::nullopt;
    }
    return results.front();
}

// True only when the controller answered successfully with an empty list. A refused listing or one
// without results gives false, so that a failed lookup is not mistaken for a deleted gateway.
bool listsNoGateway(const std::string& CID, const std::string& controller_api_url,
                    const std::string& name) {
    const Json listing = listGateway(CID, controller_api_url, name);
    const Json results = get_or(listing, "results", nullptr);
    return py_eq(get_or(listing, "return", nullptr), true) && results.is_array() && results.empty();
}

// Turns a refused change into success when its gateway no longer exists. The listing is fetched
// only after a refusal, so an accepted change costs no second request, and a refusal for another
// reason stays a refusal because the gateway is still listed.
bool refusedAsGone(const Json& reply, const std::string& CID, const std::string& controller_api_url,
                   const std::string& name) {
    if (!py_eq(get_or(reply, "return", nullptr), false) ||
        !listsNoGateway(CID, controller_api_url, name)) {
        return false;
    }
    log().info("  spoke gateway " + name + " is deleted already");
    return true;
}

// True when the gateway itself is gone or when its record carries an empty HA list. A refused
// listing, a record of another name, or a record whose HA list is missing gives false: absence has
// to be stated, not inferred.
bool listsNoHaGateway(const std::string& CID, const std::string& controller_api_url,
                      const std::string& name) {
    const Json listing = listGateway(CID, controller_api_url, name);
    if (!py_eq(get_or(listing, "return", nullptr), true)) {
        return false;
    }
    const Json results = get_or(listing, "results", nullptr);
    if (results.is_array() && results.empty()) {
        return true;
    }
    const auto record = listedRecord(listing, name);
    if (!record) {
        return false;
    }
    const Json ha = get_or(*record, "hagw_details_list", nullptr);
    return ha.is_array() && ha.empty();
}

// Whether a listed gateway belongs to the run's VPC. A record that names no
// VPC counts only when this step has just created it: a gateway of the same
// name in another VPC must never be taken over (its SNAT turned on, or its
// deletion on a rollback).
bool inVpc(const Json& record, const std::optional<std::string>& vpc, bool created) {
    // Without a VPC to compare with, every record counts. Otherwise a record in "vpc-a" matches
    // only "vpc-a", and `created` decides solely for a record that names none.
    if (!vpc) {
        return true;
    }
    const auto listed = textField(record, "vpc_id");
    return listed ? *listed == *vpc : created;
}

// Not the opposite of inVpc: a record that names no VPC is no proof of another one, so both give
// false for it when `created` is false.
bool namesOtherVpc(const Json& record, const std::optional<std::string>& vpc) {
    const auto listed = textField(record, "vpc_id");
    return vpc && listed && *listed != *vpc;
}

std::string vpcOf(const Json& record) {
    return textField(record, "vpc_id").value_or("no VPC");
}

// Stops a caller from touching a namesake in another VPC. True needs a listed record that names a
// different VPC; with no `vpc`, a failed listing or a record without a VPC the answer is false and
// the caller goes on. `left` ends the error line by saying what was not done.
bool otherVpcsGateway(const std::string& CID, const std::string& controller_api_url,
                      const std::string& name, const OptText& vpc, const std::string& left) {
    if (!vpc) {
        return false;
    }
    const auto record = listedRecord(listGateway(CID, controller_api_url, name), name);
    if (!record || !namesOtherVpc(*record, vpc)) {
        return false;
    }
    log().error("  **Error** spoke gateway " + name + " is in " + vpcOf(*record) + ", not in " +
                *vpc + ": " + left);
    return true;
}

}  // namespace detail

using namespace detail;

// JSON null becomes an absent value. Anything else that is not text throws, so a wrong type is not
// silently read as absent.
OptText optText(const Json& value) {
    if (is_none(value)) {
        return std::nullopt;
    }
    return needText(value, "value");
}

// ---------------------------------------------------------------------------
// Gateway names

bool isHaGatewayName(const std::string& primary, const std::string& name) {
    const std::string stem = primary + "-hagw";
    if (!name.starts_with(stem)) {
        return false;
    }
    const std::string_view rest = std::string_view(name).substr(stem.size());
    // For the primary "gw", the names "gw-hagw" and "gw-hagw-2" are accepted, while "gw-hagw-",
    // "gw-hagw2" and "gw-hagw-2a" are not: after the stem comes either nothing or a dash with at
    // least one digit and nothing but digits.
    if (rest.empty()) {
        return true;
    }
    return rest.size() > 1 && rest.front() == '-' &&
           std::all_of(rest.begin() + 1, rest.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool isSpokeGatewayName(const std::string& primary, const std::string& name) {
    return name == primary || isHaGatewayName(primary, name);
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

// Primary and HA records share these source fields, so one mapping serves both. The subnet's CIDR
// is taken from "public_subnet", the same field the lookups below compare with.
Json spokeInfoOf(const Json& record) {
    Json info = Json::object();
    info["gw_private_ip"] = at(record, "private_ip");
    info["gw_name"] = at(record, "gw_name");
    info["gw_public_ip"] = at(record, "public_ip");
    info["gw_subnet_id"] = at(record, "gw_subnet_id");
    info["gw_subnet_cidr"] = at(record, "public_subnet");
    return info;
}

}  // namespace

namespace detail {

// Finds the gateway that stands in the given subnet, either the primary itself or one of its HA
// gateways, as `primary` says. `eip` narrows the search only among HA gateways, where two may
// share a subnet and differ by public address.
std::optional<Json> placedGateway(const Json& primary_record, const std::string& subnet_cidr,
                                  const OptText& eip, bool primary) {
    if (primary) {
        if (at(primary_record, "public_subnet") == Json(subnet_cidr)) {
            return spokeInfoOf(primary_record);
        }
        return std::nullopt;
    }
    // A record without the list counts as one with no HA gateways; a list that is null or of
    // another type ends the search the same way.
    const Json ha = get_or(primary_record, "hagw_details_list", Json::array());
    if (!ha.is_array()) {
        return std::nullopt;
    }
    for (const auto& gateway : ha) {
        if (at(gateway, "public_subnet") == Json(subnet_cidr) &&
            (!eip || textField(gateway, "public_ip") == *eip)) {
            return spokeInfoOf(gateway);
        }
    }
    return std::nullopt;
}

}  // namespace detail

// Tries the primary first, then its HA gateways in listed order, so the first match wins when
// several share the subnet. No match gives an object whose "gw_name" is null rather than null
// itself, and callers have to test that field.
Json getSpokeInfo(const Json& info, const std::string& subnet_cidr) {
    if (at(info, "public_subnet") == Json(subnet_cidr)) {
        return spokeInfoOf(info);
    }
    if (has_key(info, "hagw_details_list")) {
        for (const auto& ha : at(info, "hagw_details_list")) {
            if (at(ha, "public_subnet") == Json(subnet_cidr)) {
                return spokeInfoOf(ha);
            }
        }
    }
    return Json{{"gw_name", nullptr}};
}

http::Response list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                 const std::string& vpc_access_account_name,
                                 const std::string& acx_gw_only, const OptText& gw_name,
                                 const std::string& keyword_for_log) {
    // Unlike the direct actions, the listing names the action before CID.
    http::Fields fields{{"action", "list_vpcs_summary"},
                        {"CID", CID},
                        {"account_name", vpc_access_account_name},
                        {"acx_gw_only", acx_gw_only}};
    if (gw_name) {
        fields.emplace_back("gateway_name", *gw_name);
    }
    return cb::reply_of(cb::_send_corvane_api(api_endpoint_url, "GET", fields, std::nullopt, 5,
                                              keyword_for_log, "    "));
}

namespace detail {

// Asks the controller for each name in turn. A refused name is logged and skipped, so the result
// can be shorter than `gw_names` and entries must be matched by "gw_name", not by position.
Json gatewaySubnets(const std::string& CID, const std::string& controller_api_url,
                    const std::vector<std::string>& gw_names) {
    Json subnets = Json::array();
    for (const auto& name : gw_names) {
        const Form form = Form(CID, "get_gateway_info").add("gateway_name", name);
        const Json reply = cb::parse_reply(cb::get_form(controller_api_url, form.fields()));
        if (py_eq(at(reply, "return"), false)) {
            log().error(text(reply));
            continue;
        }
        const Json& results = at(reply, "results");
        Json entry = Json::object();
        entry["gw_name"] = at(results, "gw_name");
        entry["cidr"] = at(results, "gw_subnet_cidr");
        // Set only when the controller names a VPC, so readers of an entry have to allow for the
        // key being absent.
        if (const auto vpc = get(results, "vpc_id")) {
            entry["vpc_id"] = *vpc;
        }
        subnets.push_back(std::move(entry));
    }
    return subnets;
}

}  // namespace detail

// The same entries without the VPC, leaving just "gw_name" and "cidr" in each. Erasing a key that
// an entry lacks does nothing.
Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names) {
    Json subnets = gatewaySubnets(CID, controller_api_url, gw_names);
    for (auto& entry : subnets) {
        entry.erase("vpc_id");
    }
    return subnets;
}

// ---------------------------------------------------------------------------
// Resize

bool changeSpokeSize(const std::string& CID, const std::string& controller_api_url,
                     const std::string& spoke_gw_name, const std::string& spoke_gw_size,
                     bool gone_is_done) {
    log().info("- Set spoke gateway " + spoke_gw_name + " to " + spoke_gw_size);
    const Form query = Form(CID, "get_gateway_info").add("gateway_name", spoke_gw_name);
    const http::Response answer = cb::get_query(controller_api_url, query.fields());
    // The query above is issued before this check. A dry run neither reads its answer nor goes on
    // to the request that changes the size.
    if (Globals::dry_run) {
        return true;
    }
    const Json reply = cb::parse_reply(answer);
    // Comes before the refusal is handled as a failure, so that a revert whose gateway is already
    // deleted counts as done. A caller that needs the gateway to exist leaves `gone_is_done` off.
    if (gone_is_done && refusedAsGone(reply, CID, controller_api_url, spoke_gw_name)) {
        return true;
    }
    if (!cb::handleControllerApiFailure(reply)) {
        return false;
    }
    // Makes the step repeatable: a run stopped after the controller took the new size finds it set
    // here and sends no second change.
    if (at(at(reply, "results"), "vpc_size") == Json(spoke_gw_size)) {
        log().info("  no need to resize,  " + spoke_gw_name + " instance size is already set to " +
                   spoke_gw_size);
        return true;
    }
    const Json change = post(
        controller_api_url,
        Form(CID, "change_gw_sizing").add("gw_name", spoke_gw_name).add("gw_size", spoke_gw_size));
    const bool changed = cb::handleControllerApiFailure(change);
    logReturned(change);
    return changed;
}

ResizeSpokeGatewayMemento::ResizeSpokeGatewayMemento(std::string spoke_gw_name_,
                                                     std::string from_gw_size_,
                                                     std::string to_gw_size_)
    : spoke_gw_name(std::move(spoke_gw_name_)),
      from_gw_size(std::move(from_gw_size_)),
      to_gw_size(std::move(to_gw_size_)) {}

// Reads back the keys that toDict writes, so a key renamed in one has to be renamed in the other,
// and records saved earlier would still hold the old name.
std::shared_ptr<ResizeSpokeGatewayMemento> ResizeSpokeGatewayMemento::fromDict(const Json& fields) {
    return std::make_shared<ResizeSpokeGatewayMemento>(
        needText(at(fields, "spoke_gw_name"), "spoke_gw_name"),
        needText(at(fields, "from_gw_size"), "from_gw_size"),
        needText(at(fields, "to_gw_size"), "to_gw_size"));
}

Json ResizeSpokeGatewayMemento::toDict() const {
    Json fields = Json::object();
    fields["spoke_gw_name"] = spoke_gw_name;
    fields["from_gw_size"] = from_gw_size;
    fields["to_gw_size"] = to_gw_size;
    return fields;
}

Json ResizeSpokeGatewayMemento::restore() {
    // Back to the size from before the step. A revert run again after the
    // spoke gateway was deleted finds no gateway left to resize.
    logOperation("ResizeSpokeGatewayCmd");
    // The outcome is kept in `undone_`, as the null returned is the same whether the resize worked
    // or not. `to_gw_size` plays no part in the undo.
    undone_ = changeSpokeSize(Globals::CID, endpoint("v2"), spoke_gw_name, from_gw_size, true);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(ResizeSpokeGatewayMemento);

ResizeSpokeGatewayCmd::ResizeSpokeGatewayCmd(std::string spoke_gw_name_, std::string from_gw_size_,
                                             std::string to_gw_size_)
    : spoke_gw_name(std::move(spoke_gw_name_)),
      from_gw_size(std::move(from_gw_size_)),
      to_gw_size(std::move(to_gw_size_)) {}

// No memento means the resize failed and there is nothing to undo. A dry run and a gateway already
// at the size both count as success and yield one.
std::shared_ptr<ResizeSpokeGatewayMemento> ResizeSpokeGatewayCmd::execute() {
    logOperation("ResizeSpokeGatewayCmd");
    if (!changeSpokeSize(Globals::CID, endpoint("v2"), spoke_gw_name, to_gw_size)) {
        return nullptr;
    }
    return _saveMemento();
}

std::shared_ptr<ResizeSpokeGatewayMemento> ResizeSpokeGatewayCmd::_saveMemento() const {
    return std::make_shared<ResizeSpokeGatewayMemento>(spoke_gw_name, from_gw_size, to_gw_size);
}

// ---------------------------------------------------------------------------
// SNAT

namespace {

// Whether the controller describes the gateway with SNAT as `enable_nat`
// says ("yes" or "no"): a change of SNAT it refused had nothing left to do
// (a run or revert stopped after the controller changed SNAT, before the
// record of the step, asks again).
bool snatAlready(const std::string& CID, const std::string& controller_api_url,
                 const std::string& spoke_gw_name, const char* enable_nat) {
    const Form query = Form(CID, "get_gateway_info").add("gateway_name", spoke_gw_name);
    const Json reply = cb::parse_reply(cb::get_query(controller_api_url, query.fields()));
    // A description the controller refuses proves nothing about SNAT, so the caller goes on to
    // treat its own refusal as a real one.
    if (!py_eq(get_or(reply, "return", nullptr), true)) {
        return false;
    }
    const Json results = get_or(reply, "results", nullptr);
    return results.is_object() && get_or(results, "enable_nat", nullptr) == enable_nat;
}

}  // namespace

bool enableSNAT(const std::string& spoke_gw_name, const std::string& controller_api_url,
                const std::string& CID) {
    log().info("- Enable Single IP SNAT on spoke gateway " + spoke_gw_name);
    if (Globals::dry_run) {
        return true;
    }
    const Json reply =
        post(controller_api_url, Form(CID, "enable_snat").add("gateway_name", spoke_gw_name));
    // Only a refusal leads to the second request. It counts as success solely when the gateway is
    // described with SNAT on; otherwise the same reply goes on to the failure handling below.
    if (py_eq(at(reply, "return"), false) &&
        snatAlready(CID, controller_api_url, spoke_gw_name, "yes")) {
        log().info("  SNAT is already enabled on " + spoke_gw_name);
        return true;
    }
    const bool enabled = cb::handleControllerApiFailure(reply);
    logReturned(reply);
    return enabled;
}

bool disable_snat(const std::string& CID, const std::string& controller_api_url,
                  const std::string& spoke_gw_name) {
    log().info("- Disable SNAT on spoke gateway " + spoke_gw_name);
    if (Globals::dry_run) {
        return true;
    }
    const Json reply =
        post(controller_api_url, Form(CID, "disable_snat").add("gateway_name", spoke_gw_name));
    if (py_eq(at(reply, "return"), false) &&
        snatAlready(CID, controller_api_url, spoke_gw_name, "no")) {
        log().info("  SNAT is off on " + spoke_gw_name + " already");
        return true;
    }
    // Reached when SNAT could not be shown to be off. A deleted gateway has no SNAT left to
    // disable, so a repeated revert succeeds here; enableSNAT has no such case, since it needs a
    // gateway to act on.
    if (refusedAsGone(reply, CID, controller_api_url, spoke_gw_name)) {
        return true;
    }
    if (!cb::handleControllerApiFailure(reply)) {
        return false;
    }
    log().info("  " + text(reply));
    return true;
}

SnatEnableMemento::SnatEnableMemento(std::string spoke_gw_name_)
    : spoke_gw_name(std::move(spoke_gw_name_)) {}

std::shared_ptr<SnatEnableMemento> SnatEnableMemento::fromDict(const Json& fields) {
    return std::make_shared<SnatEnableMemento>(
        needText(at(fields, "spoke_gw_name"), "spoke_gw_name"));
}

Json SnatEnableMemento::toDict() const {
    return Json{{"spoke_gw_name", spoke_gw_name}};
}

// Undoes the step through the command's own disable(), so a revert gets the same handling of SNAT
// that is already off and of a deleted gateway. The result is left in `undone_`.
Json SnatEnableMemento::restore() {
    undone_ = SnatCmd(spoke_gw_name).disable();
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(SnatEnableMemento);

SnatCmd::SnatCmd(std::string spoke_gw_name_, OptText vpc_id_)
    : spoke_gw_name(std::move(spoke_gw_name_)), vpc_id(std::move(vpc_id_)) {}

// As with the resize, a null result means failure, and SNAT found enabled already still yields a
// memento: a run repeated after an interruption gets its undo record, and a revert then turns SNAT
// off.
std::shared_ptr<SnatEnableMemento> SnatCmd::enable() {
    logOperation("SnatCmd");
    if (!enableSNAT(spoke_gw_name, endpoint("v2"), Globals::CID)) {
        return nullptr;
    }
    return _saveMemento();
}

bool SnatCmd::disable() {
    logOperation("SnatCmd");
    // Has to come before the request below, which names the gateway without its VPC. A gateway
    // found in another VPC makes this return false, as a failure, with its SNAT untouched.
    if (otherVpcsGateway(Globals::CID, endpoint("v2"), spoke_gw_name, vpc_id,
                         "SNAT is left as it is")) {
        return false;
    }
    return disable_snat(Globals::CID, endpoint("v2"), spoke_gw_name);
}

std::shared_ptr<SnatEnableMemento> SnatCmd::_saveMemento() const {
    return std::make_shared<SnatEnableMemento>(spoke_gw_name);
}

}  // namespace gatewarden::lib::spoke
