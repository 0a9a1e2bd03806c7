// The recorded NAT gateway list (command 0 of a history.json) checked for what
// a workflow's steps will read of it, before the workflow's first change.
//
// The list is a state file: another workflow may have recorded it, or a hand
// may have edited it. A step that finds a field it cannot use fails half-way,
// after the steps before it deleted NAT gateways or moved routes; so every
// field the steps will read of every entry they handle is checked up front,
// and a list that does not serve is refused with an ERROR line per field
// naming the entry and the field, then status 1.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace gatewarden::commands::entry_checks {

// What a field must hold: nothing when its value serves, else what it must be.
using FieldForm = std::function<std::optional<std::string>(const Json& value)>;

// A field a step reads, by its name in the entry ("subnet_cidr") or in the
// entry's target ("target_spoke.size"), and its form.
struct FieldNeed {
    std::string field;
    FieldForm form;
};

// The fields the steps read of the entry at `index` (given the entry, as
// what a step reads may follow from it).
using EntryNeeds = std::function<std::vector<FieldNeed>(std::size_t index, const Json& entry)>;

// The forms of the fields the steps read.
FieldForm ngwIdForm();          // "nat-" and more
FieldForm existingNgwIdForm();  // the same, and no planned NAT gateway ("nat-virtual-")
FieldForm subnetIdForm();       // "subnet-" and more
FieldForm cidrForm();           // an IPv4 CIDR block, "10.0.1.0/24"
FieldForm addressForm();        // an IPv4 address, "198.51.100.7"
FieldForm sizeForm();           // a non-empty text, a gateway instance size
FieldForm zoneForm();           // a non-empty text, an availability zone
FieldForm numberForm();         // a number (the measured traffic)
// Empty (null or absent): `reason` says why anything else does not serve.
FieldForm emptyForm(const std::string& reason);

// The fields a workflow that replaces the NAT gateways of an entry of the
// VPC's own discovery reads of it: an existing NAT gateway, its subnet and
// its subnet's CIDR, and no spoke gateway meant for another zone (the plan
// of prepare_ngw_az_affinity is replace_ngw_with_az_affinity's).
std::vector<FieldNeed> discoveredEntryNeeds();

// One refused field: "entry <index> (<ngw_id>) of <list_file>: <field>
// <value> ..." for the line.
struct FieldRefusal {
    std::size_t index;
    std::string field;
    std::optional<Json> value;  // nothing: missing
    std::string reason;
};

// The refusals of the entries at `indexes` of `entries` (each must be a
// mapping).
std::vector<FieldRefusal> refusalsOf(const Json& entries, const std::vector<std::size_t>& indexes,
                                     const EntryNeeds& needs);

// "**Error** entry <index> (<ngw_id>) of <list_file>: <field> <value> is
// refused: <reason>" (or "<field> is missing: <reason>").
std::string refusalLine(const Json& entries, const FieldRefusal& refusal,
                        const std::string& list_file);

// Refuses the run when a field of the entries at `indexes` does not serve:
// an ERROR line per field on `logger_name`, then status 1.
void requireEntries(const Json& entries, const std::vector<std::size_t>& indexes,
                    const EntryNeeds& needs, const std::string& list_file,
                    const std::string& logger_name);

}  // namespace gatewarden::commands::entry_checks
