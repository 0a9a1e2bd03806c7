/*
 * Reads a gateway size table and returns it as a checked mapping. The loaded file goes through two
 * passes, first its id alone and then the whole table, which collect their problems in one shared
 * failure list. Each pass gives nothing when it fails, and load_from_dict then prints the list and
 * ends the run. A table that passes is turned back into a plain mapping, so callers never handle
 * the typed records.
 */
#include "core/config_gw_sizing_table.hpp"

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "base/yaml.hpp"
#include "core/Globals.hpp"

namespace gatewarden::core::config_gw_sizing_table {

std::string ModeIdConfig::validate_id(const std::string& v) {
    // Any known command id passes here, not just "gw_sizing_table"; load_from_dict narrows it
    // afterwards, so an unknown id and a wrong but known one are reported differently.
    if (!Globals::isModeId(v)) {
        throw ValueError("id must be one of " + Globals::idsText(Globals::ModeIds));
    }
    return v;
}

std::optional<ModeIdConfig> ModeIdConfig::validate(const Json& mapping,
                                                   validation::Failures& failures) {
    validation::Fields fields(mapping, Json::array(), failures);
    auto id = fields.strippedText("id");
    if (!id) {
        return std::nullopt;
    }
    // validate_id reports by exception; it is turned into a recorded failure at ["id"] so that it
    // prints in the same form as the others.
    try {
        return ModeIdConfig{validate_id(*id)};
    } catch (const ValueError& error) {
        failures.add(Json::array({"id"}), error.what(), "value_error");
        return std::nullopt;
    }
}

std::optional<SizeTableConfig> SizeTableConfig::validate(const Json& mapping,
                                                         validation::Failures& failures) {
    // The list belongs to the caller and may already hold failures, so success is judged by
    // whether it grew, not by whether it is empty.
    const std::size_t before = failures.list().size();
    validation::Fields fields(mapping, Json::array(), failures);
    SizeTableConfig table;
    // The empty text stands in only until the end: a missing or non-text id has been recorded as a
    // failure, so such a table is never returned.
    table.id = fields.strippedText("id").value_or("");
    fields.forbidExtra({"id", "gw_sizing_table"});
    if (const Json* entries = fields.optionalList("gw_sizing_table")) {
        table.gw_sizing_table.emplace();
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const Json& entry = (*entries)[i];
            const Json loc = Json::array({"gw_sizing_table", i});
            // A bad entry is recorded and passed over, so one run reports the problems of the
            // later entries as well.
            if (!validation::expectMapping(entry, loc, failures)) {
                continue;
            }
            validation::Fields entry_fields(entry, loc, failures);
            auto instance = entry_fields.strippedText("instance");
            auto throughput = entry_fields.finiteNumber("throughput");
            entry_fields.forbidExtra({"instance", "throughput"});
            // Both fields are read before this test, so an entry {"instance": 5} yields two
            // failures, a wrong type for instance and a missing throughput.
            if (instance && throughput) {
                // The empty braces initialise the _BaseModel base; the last value keeps the number
                // as written beside its double.
                table.gw_sizing_table->push_back(
                    {{}, *instance, *throughput, at(entry, "throughput")});
            }
        }
    }
    // A table without sizes would only fail later, when a gateway is sized,
    // after the route tables were already backed up and tagged.
    const Json loc = Json::array({"gw_sizing_table"});
    // optionalList accepts an absent or null list silently, so both are refused here. A value of
    // another kind, such as a text, was already recorded by it and needs no branch.
    if (!has_key(mapping, "gw_sizing_table")) {
        failures.add(loc, "Field required", "missing");
    } else if (is_none(at(mapping, "gw_sizing_table"))) {
        failures.add(loc, "Input should be a valid list", "list_type");
    } else if (at(mapping, "gw_sizing_table").is_array() &&
               at(mapping, "gw_sizing_table").empty()) {
        failures.add(loc, "List should have at least 1 item after validation, not 0", "too_short");
    }
    if (failures.list().size() != before) {
        return std::nullopt;
    }
    return table;
}

Json dump_to_dict(const SizeTableConfig& config) {
    Json out = {{"id", config.id}, {"gw_sizing_table", nullptr}};
    if (config.gw_sizing_table) {
        out["gw_sizing_table"] = Json::array();
        for (const auto& entry : *config.gw_sizing_table) {
            // Prefers the number as written, so 500000000 stays an integer; a record built in code
            // without `given` falls back to the double.
            out["gw_sizing_table"].push_back(
                {{"instance", entry.instance},
                 {"throughput", entry.given.is_number() ? entry.given : Json(entry.throughput)}});
        }
    }
    return out;
}

Json load_from_dict(const Json& config_dict) {
    if (!config_dict.is_object()) {
        throw TypeError("the gateway size table must be a mapping, not " +
                        py_type_name(config_dict));
    }
    validation::Failures failures;
    const auto mode = ModeIdConfig::validate(config_dict, failures);
    // printAndExit does not return, so `mode` holds a value from here on; the same goes for
    // `table` below.
    if (!mode) {
        validation::printAndExit(failures);
    }
    // The id was stripped during validation, so surrounding white space in the file does not
    // matter.
    if (mode->id != "gw_sizing_table") {
        throw Error("YAML id attribute is NOT set to \"gw_sizing_table\"");
    }
    const auto table = SizeTableConfig::validate(config_dict, failures);
    if (!table) {
        validation::printAndExit(failures);
    }
    return dump_to_dict(*table);
}

// The file's top level may be of any kind here; load_from_dict refuses one that is not a mapping.
Json load_from_yaml(const std::string& yml_path, bool /*discovery_only*/) {
    return load_from_dict(yaml::load_file(yml_path));
}

}  // namespace gatewarden::core::config_gw_sizing_table
