/*
 * Stops a run whose spoke gateway name clashes with what already exists, by throwing SystemExit{1}
 * after logging the reason. One check asks the controller for gateways of that name and compares
 * their VPC; the other walks the stored steps and compares the gateway each one made or changed.
 * Both change nothing themselves. The first needs the controller address and session id in Globals
 * to be set beforehand, and the second needs the right memento stack to be open.
 */
#include "commands/spoke_checks.hpp"

#include <optional>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/value.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/spoke.hpp"

namespace gatewarden::commands::spoke_checks {

namespace {

// Gives nothing for a record that is no mapping, a missing key or a value that is not text, so
// callers can pass stored or received data without testing its shape.
std::optional<std::string> textOf(const Json& record, std::string_view key) {
    const Json* value = record.is_object() ? find_key(record, key) : nullptr;
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// The gateway name a stored step made or changed, with what the step did;
// nothing for the other steps (and a dry run's creation without a name).
std::optional<std::pair<std::string, std::string>> spokeGatewayOf(const Json& stored) {
    // The defaults let a step without class or attributes fall through to the empty result instead
    // of failing.
    const Json klass = get_or(stored, "class", nullptr);
    const Json attributes = get_or(stored, "attributes", Json::object());
    // A creation keeps the gateway's name one level deeper, in spoke_info under gw_name, while the
    // SNAT and resize steps hold it directly as spoke_gw_name.
    if (klass == "HsSpokeCreateMemento") {
        const auto name = textOf(get_or(attributes, "spoke_info", nullptr), "gw_name");
        if (name) {
            return std::make_pair(*name, std::string("the creation of"));
        }
    } else if (klass == "SnatEnableMemento" || klass == "ResizeSpokeGatewayMemento") {
        if (const auto name = textOf(attributes, "spoke_gw_name")) {
            return std::make_pair(
                *name, std::string(klass == "SnatEnableMemento" ? "SNAT on" : "the resize of"));
        }
    }
    return std::nullopt;
}

}  // namespace

void refuseSpokeNameOfOtherVpc(const std::string& spoke_gw_name, const std::string& vpc_id,
                               const std::string& logger_name) {
    namespace cb = lib::corvane_backend;
    const Json listing = cb::parse_reply(
        lib::spoke::list_gateway_info(cb::controller_api_url(core::Globals::controller_ip, "v2"),
                                      core::Globals::CID, "", "no", spoke_gw_name));
    // A reply without a return field counts as null, which is not true, so it is treated like a
    // refused listing.
    if (!py_eq(get_or(listing, "return", nullptr), true)) {
        return;
    }
    const Json results = get_or(listing, "results", nullptr);
    if (!results.is_array()) {
        return;
    }
    for (const Json& record : results) {
        const auto name = textOf(record, "gw_name");
        const auto vpc = textOf(record, "vpc_id");
        // The name is compared again although the request already carried it, so a record with
        // another name or none does not count. A record without a vpc_id is passed over too, as it
        // proves no conflict.
        if (name == spoke_gw_name && vpc && *vpc != vpc_id) {
            logger(logger_name)
                .error("**Error** spoke_gw_name " + py_repr_text(spoke_gw_name) +
                       " is refused: the controller has a gateway of that name in " + *vpc +
                       ", not in " + vpc_id +
                       "; give the spoke of this VPC a name of its own. Nothing is changed");
            // Ends at the first conflict, unlike the check of the stored steps, which reports each
            // one before it throws.
            throw SystemExit{1};
        }
    }
}

void refuseStepsOfOtherSpoke(const std::string& spoke_gw_name, const std::string& stack_file,
                             const std::string& logger_name) {
    bool refused = false;
    for (const Json& stored : MementoHistory::entries()) {
        const auto made = spokeGatewayOf(stored);
        // Steps that concern no spoke gateway are skipped, and so are those of the spoke's own
        // primary and HA gateways, which a resumed run is expected to find.
        if (!made || lib::spoke::isSpokeGatewayName(spoke_gw_name, made->first)) {
            continue;
        }
        refused = true;
        logger(logger_name)
            .error("**Error** " + stack_file + " holds " + made->second + " the spoke gateway " +
                   made->first + ", which is not of the spoke " + py_repr_text(spoke_gw_name) +
                   " that spoke_gw_name names: run with the spoke_gw_name of the steps "
                   "recorded, or revert them first; nothing is changed");
    }
    // Throwing only after the loop lets the user see all the foreign steps at once; an empty
    // history passes.
    if (refused) {
        throw SystemExit{1};
    }
}

}  // namespace gatewarden::commands::spoke_checks
