/*
 * Loads the run configuration and checks its hs_mode. The two steps are separate: loading
 * guarantees only a mapping at the top level, and a caller that wants hs_mode checked must call
 * check_hs_mode itself.
 */
#include "core/config.hpp"

#include <cstdint>
#include <optional>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "base/yaml.hpp"

namespace gatewarden::core::config {

Json load_from_yaml(const std::string& path) {
    Json config = yaml::load_file(path);
    if (!config.is_object()) {
        throw TypeError("run configuration " + py_repr_text(path) + " must be a mapping, not " +
                        py_type_name(config));
    }
    return config;
}

void check_hs_mode(const Json& config) {
    std::optional<Json> value = get(config, "hs_mode");
    for (const char* section : {"vpc", "controller", "backup", "test"}) {
        const Json part = get_or(config, section, nullptr);
        if (part.is_object()) {
            // The last section that sets a value wins, and only the winner is checked: with 7 at
            // the top level and 1 in vpc, the value 1 is checked and passes.
            if (const auto inner = get(part, "hs_mode"); inner && !is_none(*inner)) {
                value = inner;
            }
        }
    }
    if (!value) {
        return;
    }
    // Any other value would deploy classic spoke gateways that the HS
    // revert cannot remove.
    const bool allowed = value->is_number_integer() && !value->is_boolean() &&
                         (py_eq(*value, std::int64_t{0}) || py_eq(*value, std::int64_t{1}) ||
                          py_eq(*value, std::int64_t{2}));
    // The integer test refuses 1.0, true and the text "1" before their value matters.
    if (!allowed) {
        throw ValueError("hs_mode must be 0, 1 or 2, not " + py_repr(*value));
    }
}

}  // namespace gatewarden::core::config
