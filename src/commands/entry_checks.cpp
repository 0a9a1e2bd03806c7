/*
 * Checks the entries of a recorded NAT gateway list and ends the run when a field does not have
 * the form a workflow needs. A form is a function that returns nothing when it accepts a value and
 * the reason when it refuses one, so a filled result means failure. The caller's needs pair field
 * names with forms for each entry; refusalsOf applies them and collects what fails, refusalLine
 * words each failure, and requireEntries logs them and throws. The checks only read the list and
 * keep no state between calls.
 */
#include "commands/entry_checks.hpp"

#include "base/errors.hpp"
#include "base/ipnet.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"

namespace gatewarden::commands::entry_checks {

namespace {

std::optional<std::string> textStarting(const Json& value, const std::string& prefix,
                                        const std::string& reason) {
    // The text must be longer than the prefix: "nat-" alone is refused, "nat-1" passes. The
    // is_string test comes first because the later ones read the value as text.
    if (value.is_string() && value.get<std::string>().size() > prefix.size() &&
        value.get<std::string>().starts_with(prefix)) {
        return std::nullopt;
    }
    return reason;
}

std::optional<std::string> filledText(const Json& value, const std::string& reason) {
    if (value.is_string() && !value.get<std::string>().empty()) {
        return std::nullopt;
    }
    return reason;
}

// An IPv4 network given as text; `address` asks for one address without a
// prefix length.
bool ipv4(const Json& value, bool address) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    const bool slashed = text.find('/') != std::string::npos;
    const auto network = IpNetwork::tryParse(text);
    return network && network->version() == 4 && slashed != address &&
           (!address || network->prefixlen() == 32);
}

// The value of `field` in `entry` ("target_spoke.size": in the mapping
// under target_spoke), or nothing when it is not there.
std::optional<Json> fieldValue(const Json& entry, const std::string& field) {
    // Only the first dot splits. "target_spoke.size" looks up "target_spoke", then recurses into
    // that mapping with "size"; without a dot, substr(0, npos) is the whole name.
    const std::size_t dot = field.find('.');
    const Json* value = find_key(entry, field.substr(0, dot));
    if (value == nullptr) {
        return std::nullopt;
    }
    if (dot == std::string::npos) {
        return *value;
    }
    // A parent that is not a mapping, null included, makes the nested field count as absent.
    if (!value->is_object()) {
        return std::nullopt;
    }
    return fieldValue(*value, field.substr(dot + 1));
}

}  // namespace

FieldForm ngwIdForm() {
    return [](const Json& value) {
        return textStarting(value, "nat-", "a NAT gateway id (\"nat-...\") is needed");
    };
}

FieldForm existingNgwIdForm() {
    return [](const Json& value) -> std::optional<std::string> {
        // The general id check runs first, so the value is known to be text when its prefix is
        // read below.
        if (auto refused = ngwIdForm()(value)) {
            return refused;
        }
        if (value.get<std::string>().starts_with(core::Globals::VIRTUAL_NGW)) {
            return "a planned NAT gateway of prepare_ngw_az_affinity's plan, which only "
                   "replace_ngw_with_az_affinity works on";
        }
        return std::nullopt;
    };
}

FieldForm subnetIdForm() {
    return [](const Json& value) {
        return textStarting(value, "subnet-", "a subnet id (\"subnet-...\") is needed");
    };
}

FieldForm cidrForm() {
    return [](const Json& value) -> std::optional<std::string> {
        if (ipv4(value, false)) {
            return std::nullopt;
        }
        return "an IPv4 CIDR block such as \"10.0.1.0/24\" is needed";
    };
}

FieldForm addressForm() {
    return [](const Json& value) -> std::optional<std::string> {
        if (ipv4(value, true)) {
            return std::nullopt;
        }
        return "an IPv4 address (the NAT gateway's Elastic IP) is needed";
    };
}

FieldForm sizeForm() {
    return [](const Json& value) {
        return filledText(value, "a gateway instance size (text) is needed");
    };
}

FieldForm zoneForm() {
    return [](const Json& value) {
        return filledText(value, "an availability zone (text) is needed");
    };
}

FieldForm numberForm() {
    return [](const Json& value) -> std::optional<std::string> {
        // Integers and floats pass; a number written as text, such as "12", is refused.
        if (value.is_number() && !value.is_boolean()) {
            return std::nullopt;
        }
        return "the measured traffic (a number) is needed";
    };
}

FieldForm emptyForm(const std::string& reason) {
    // The reason is captured by value because the returned form outlives this call's argument.
    return [reason](const Json& value) -> std::optional<std::string> {
        if (is_none(value)) {
            return std::nullopt;
        }
        return reason;
    };
}

// The first three fields must be present and well formed; target_spoke must be absent or null.
std::vector<FieldNeed> discoveredEntryNeeds() {
    return {{"ngw_id", existingNgwIdForm()},
            {"subnet_id", subnetIdForm()},
            {"subnet_cidr", cidrForm()},
            {"target_spoke",
             emptyForm("a spoke gateway meant for another zone, as prepare_ngw_az_affinity plans "
                       "for replace_ngw_with_az_affinity")}};
}

// Goes through all the chosen entries and needs instead of stopping at the first failure, so that
// one run reports everything to correct. Refusals come in the order of indexes, then of the needs.
std::vector<FieldRefusal> refusalsOf(const Json& entries, const std::vector<std::size_t>& indexes,
                                     const EntryNeeds& needs) {
    std::vector<FieldRefusal> refusals;
    for (const std::size_t index : indexes) {
        // An index past the end of the list adds no refusal, so a caller may name positions that a
        // short list lacks.
        if (index >= entries.size()) {
            continue;
        }
        const Json& entry = entries[index];
        if (!entry.is_object()) {
            // The empty field name marks the whole entry as refused; refusalLine relies on it. No
            // field can be looked up in such an entry, so its needs are skipped.
            refusals.push_back({index, "", entry, "an entry must be a mapping"});
            continue;
        }
        for (const FieldNeed& need : needs(index, entry)) {
            const std::optional<Json> value = fieldValue(entry, need.field);
            // An empty form serves an absent field too.
            const Json given = value.value_or(Json(nullptr));
            if (const auto reason = need.form(given)) {
                // Stores the optional value, not the null put in its place, so that refusalLine
                // can tell a missing field from one that is present but null.
                refusals.push_back({index, need.field, value, *reason});
            }
        }
    }
    return refusals;
}

// The entries must be the list the refusal was made from, since its index is used here without a
// range check.
std::string refusalLine(const Json& entries, const FieldRefusal& refusal,
                        const std::string& list_file) {
    const Json& entry = entries[refusal.index];
    // The id only labels the line and may itself be the refused field, so a missing one is shown
    // as null instead of raising an error.
    const Json ngw_id = entry.is_object() ? get_or(entry, "ngw_id", nullptr) : Json(nullptr);
    std::string line = "**Error** entry " + std::to_string(refusal.index) + " (" + py_str(ngw_id) +
                       ") of " + list_file + ": ";
    if (refusal.field.empty()) {
        return line + py_repr(entry) + " is refused: " + refusal.reason;
    }
    if (!refusal.value) {
        return line + refusal.field + " is missing: " + refusal.reason;
    }
    return line + refusal.field + " " + py_repr(*refusal.value) + " is refused: " + refusal.reason;
}

// Returns only when nothing was refused, so a caller has to run it before its first change for the
// closing log line to hold true.
void requireEntries(const Json& entries, const std::vector<std::size_t>& indexes,
                    const EntryNeeds& needs, const std::string& list_file,
                    const std::string& logger_name) {
    const std::vector<FieldRefusal> refusals = refusalsOf(entries, indexes, needs);
    if (refusals.empty()) {
        return;
    }
    for (const FieldRefusal& refusal : refusals) {
        logger(logger_name).error(refusalLine(entries, refusal, list_file));
    }
    logger(logger_name)
        .error("**Error** the recorded NAT gateway list " + list_file +
               " does not serve this workflow; nothing is changed");
    throw SystemExit{1};
}

}  // namespace gatewarden::commands::entry_checks
