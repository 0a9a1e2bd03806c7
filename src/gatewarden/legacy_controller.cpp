// The road's controller requests: one form POST per action, one try, with
// the session id and the credentials in every form. The transport settings,
// the address check and the masking of secrets in errors are the controller
// client's.
#include <ostream>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "gatewarden/legacy.hpp"
#include "gatewarden/legacy_internal.hpp"
#include "lib/corvane_backend.hpp"

namespace gatewarden::gatewarden {

using legacy_detail::console_line_at;
using legacy_detail::text_of;
namespace backend = lib::corvane_backend;

namespace {

// An action's own fields; a None value is left out of the request.
using OwnFields = std::vector<std::pair<std::string, Json>>;

http::Fields action_form(const LegacyController& ctl, const std::string& action,
                         const OwnFields& own) {
    http::Fields form{{"CID", ctl.CID},
                      {"username", ctl.username},
                      {"password", ctl.password},
                      {"action", action}};
    for (const auto& [name, value] : own) {
        if (!is_none(value)) {
            form.emplace_back(name, text_of(value));
        }
    }
    return form;
}

Json send(const LegacyController& ctl, const std::string& action, const OwnFields& own) {
    return backend::parse_reply(backend::post_form(ctl.api_url, action_form(ctl, action, own)));
}

// Prints the action line, sends the action and prints the reply, which is
// shown whether the controller did the action or refused it; returns it.
Json one_action(const LegacyController& ctl, const std::string& line, const std::string& action,
                const OwnFields& own, std::ostream& out) {
    console_line(out, line);
    const http::Response reply = backend::post_form(ctl.api_url, action_form(ctl, action, own));
    const clock::TimePoint answered = clock::now();
    Json decoded = backend::parse_reply(reply);
    // reply_text masks session ids and passwords should a reply carry one.
    console_line_at(out, answered, backend::reply_text(decoded));
    return decoded;
}

// The `results` of a lookup action; the `return` member is not looked at.
Json results_of(const LegacyController& ctl, const std::string& action, const OwnFields& own) {
    return at(send(ctl, action, own), "results");
}

Json gateway_info(const LegacyController& ctl, const std::string& name) {
    return results_of(ctl, "get_gateway_info", {{"gateway_name", name}});
}

}  // namespace

std::string get_corvane_cid(const std::string& controller_ip, const std::string& username,
                            const std::string& password, std::ostream& out) {
    const http::Response reply =
        backend::post_form(backend::controller_api_url(controller_ip, "v1"),
                           {{"action", "login"}, {"username", username}, {"password", password}});
    Json decoded;
    try {
        decoded = backend::parse_reply(reply);
    } catch (const ValueError&) {
        decoded = nullptr;
    }
    // A session id of None opens no session: every later action would be
    // refused while the road goes on changing AWS, so it counts as a failed
    // login too.
    const auto cid = decoded.is_object() ? get(decoded, "CID") : std::nullopt;
    if (!cid || is_none(*cid)) {
        console_line(out, "Login failed");
        throw SystemExit{0};
    }
    return text_of(*cid);
}

void detach_spoke_from_transit_gw(const LegacyController& ctl, const Json& spoke,
                                  const Json& transit, std::ostream& out) {
    one_action(
        ctl,
        "Detaching spoke gateway " + text_of(spoke) + " from transit gateway " + text_of(transit),
        "detach_spoke_from_transit_gw", {{"spoke_gw", spoke}, {"transit_gw", transit}}, out);
}

void disable_spoke_ha(const LegacyController& ctl, const Json& spoke, std::ostream& out) {
    one_action(ctl, "Disabling HA on spoke gateway " + text_of(spoke), "disable_spoke_ha",
               {{"gw_name", spoke}}, out);
}

void delete_existing_spoke(const LegacyController& ctl, const Json& spoke, std::ostream& out) {
    one_action(ctl, "Deleting existing spoke gateway " + text_of(spoke), "delete_container",
               {{"cloud_type", 1}, {"gw_name", spoke}}, out);
}

Json create_spoke_gw(const LegacyController& ctl, const Json& account_name, const Json& gw_name,
                     const Json& gw_size, const Json& public_subnet, const Json& vpc_id,
                     const Json& region, const Json& eip, const Json& turbo_mode,
                     std::ostream& out) {
    OwnFields own{{"account_name", account_name},   {"gw_name", gw_name}, {"gw_size", gw_size},
                  {"public_subnet", public_subnet}, {"vpc_id", vpc_id},   {"region", region}};
    if (!is_none(eip)) {
        own.emplace_back("reuse_eip", "on");
        own.emplace_back("eip", eip);
    }
    own.emplace_back("cloud_type", 1);
    own.emplace_back("turbo_mode", turbo_mode);
    return one_action(ctl, "Deploying new spoke gateway " + text_of(gw_name), "create_spoke_gw",
                      own, out);
}

Json enable_spoke_ha(const LegacyController& ctl, const Json& account_name, const Json& gw_name,
                     const Json& public_subnet, const Json& eip, std::ostream& out) {
    return one_action(ctl, "Enabling HA on spoke gateway " + text_of(gw_name), "enable_spoke_ha",
                      {{"account_name", account_name},
                       {"gw_name", gw_name},
                       {"public_subnet", public_subnet},
                       {"eip", eip}},
                      out);
}

void enable_single_ip_snat(const LegacyController& ctl, const Json& account_name,
                           const Json& gw_name, std::ostream& out) {
    one_action(ctl, "Enabling Single IP SNAT on spoke gateway " + text_of(gw_name), "enable_snat",
               {{"account_name", account_name}, {"gateway_name", gw_name}}, out);
}

void enable_egress_fqdn_discovery(const LegacyController& ctl, const Json& gw_name,
                                  std::ostream& out) {
    one_action(ctl, "Enabling Egress FQDN Discovery on spoke gateway " + text_of(gw_name),
               "start_fqdn_discovery", {{"gateway_name", gw_name}}, out);
}

void attach_spoke_to_transit_gw(const LegacyController& ctl, const Json& gw_name,
                                const Json& transit_gw, std::ostream& out) {
    one_action(ctl,
               "Attaching spoke gateway " + text_of(gw_name) + " to transit gateway " +
                   text_of(transit_gw),
               "attach_spoke_to_transit_gw", {{"spoke_gw", gw_name}, {"transit_gw", transit_gw}},
               out);
}

void attach_spoke_to_domain(const LegacyController& ctl, const Json& gw_name, const Json& domain,
                            std::ostream& out) {
    one_action(ctl, "Attaching spoke " + text_of(gw_name) + " to network domain " + text_of(domain),
               "associate_attachment_to_multi_cloud_security_domain",
               {{"domain_name", domain}, {"attachment_name", gw_name}}, out);
}

std::optional<Json> gateway_record(const LegacyController& ctl, const std::string& name) {
    const Json reply = send(ctl, "get_gateway_info", {{"gateway_name", name}});
    const auto results = get(reply, "results");
    if (py_eq(get_or(reply, "return", nullptr), false) || !results || !results->is_object()) {
        return std::nullopt;
    }
    return results;
}

Json get_existing_gw_info(const LegacyController& ctl, const std::string& vpc, std::ostream& out) {
    auto found = find_existing_gw_info(ctl, vpc, out);
    if (!found) {
        console_line(out, "Couldn't find a spoke gateway in the VPC " + vpc);
        throw SystemExit{0};
    }
    return std::move(*found);
}

std::optional<Json> find_existing_gw_info(const LegacyController& ctl, const std::string& vpc,
                                          std::ostream& out) {
    const Json names = results_of(ctl, "list_spoke_gws", {});
    if (!names.is_array()) {
        throw TypeError("The controller's list of spoke gateways is not a list: " +
                        backend::reply_text(names));
    }
    Json found = nullptr;
    Json transit = nullptr;
    Json record;
    Json ha_record;
    // Every listed gateway is asked for; the last one of the VPC wins.
    for (const Json& name : names) {
        Json candidate = gateway_info(ctl, text_of(name));
        const Json& vpc_id = at(candidate, "vpc_id");
        if (vpc_id.is_string() && vpc_id.get<std::string>() == vpc) {
            found = name;
            transit = at(candidate, "transit_gw_name");
            record = std::move(candidate);
            // None once the HA gateway is gone, as after a stop half-way
            // through the replacement.
            ha_record = gateway_record(ctl, text_of(name) + "-hagw").value_or(nullptr);
        }
    }
    console_line(out, "Spoke gateway to detach " + text_of(found));
    console_line(out, "Transit gateway to detach from " + text_of(transit));
    if (is_none(found)) {
        return std::nullopt;
    }
    return Json{{"spoke_to_detach", found},
                {"transit_to_detach_from", transit},
                {"existing_spoke_gw_info", record},
                {"existing_spoke_hagw_info", ha_record}};
}

void backup_spoke_gw(const LegacyController& ctl, const std::string& spoke_gw,
                     const std::string& gw_backupdir, std::ostream& out) {
    // Both names are checked before anything is asked or written.
    const std::string spoke_path = legacy_detail::backup_path(gw_backupdir, spoke_gw);
    const std::string ha_path = legacy_detail::backup_path(gw_backupdir, spoke_gw, "-hagw.txt");
    const Json record = gateway_info(ctl, spoke_gw);
    // An HA gateway already backed up may be gone: a run stopped after it
    // was taken away.
    const auto ha_record = files::exists(ha_path) ? gateway_record(ctl, spoke_gw + "-hagw")
                                                  : gateway_info(ctl, spoke_gw + "-hagw");
    console_line(out, "Backing up spoke gateway information");
    legacy_detail::ensure_backup_folder(gw_backupdir, out);
    legacy_detail::write_backup(spoke_path, record, "Saving spoke gateway backup to", out);
    legacy_detail::write_backup(ha_path, ha_record.value_or(nullptr),
                                "Saving spoke HA gateway backup to", out);
}

}  // namespace gatewarden::gatewarden
