// The gateway size table file: a YAML mapping with the id "gw_sizing_table"
// and a list of entries, each an instance size and the throughput (bits per
// second) it carries.
//
// Validation failures are printed on standard output as a JSON list (each
// failure with its path of keys and list positions, a message and its kind)
// and end the process with status 1. A bad id is reported alone, before the
// rest of the file is looked at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "core/validation.hpp"

namespace gatewarden::core::config_gw_sizing_table {

// The id alone; every other key is ignored here.
struct ModeIdConfig {
    std::string id;

    // `v` when it is one of Globals::ModeIds; otherwise ValueError
    // "id must be one of [...]".
    static std::string validate_id(const std::string& v);
    // Nothing (with the failures recorded) when the mapping does not pass.
    static std::optional<ModeIdConfig> validate(const Json& mapping,
                                                validation::Failures& failures);
};

// Records that refuse keys which are not their fields.
struct _BaseModel {
    static constexpr bool discovery_only = false;
};

struct SizeConfig : _BaseModel {
    std::string instance;
    double throughput = 0.0;
    // The number as the file wrote it (an integer stays one), for display.
    Json given = nullptr;
};

struct SizeTableConfig : _BaseModel {
    std::string id;
    std::optional<std::vector<SizeConfig>> gw_sizing_table;

    static std::optional<SizeTableConfig> validate(const Json& mapping,
                                                   validation::Failures& failures);
};

// Reads, validates and returns the table file as a mapping (see
// load_from_dict). `discovery_only` has no effect.
Json load_from_yaml(const std::string& yml_path, bool discovery_only = false);

// TypeError when `config_dict` is not a mapping; Error "YAML id attribute is
// NOT set to "gw_sizing_table"" for another known id; validation failures
// printed and status 1 otherwise. Returns dump_to_dict of the table.
Json load_from_dict(const Json& config_dict);

// {"id": ..., "gw_sizing_table": [{"instance": ..., "throughput": <number>}]},
// each throughput the number as the file wrote it.
Json dump_to_dict(const SizeTableConfig& config);

}  // namespace gatewarden::core::config_gw_sizing_table
