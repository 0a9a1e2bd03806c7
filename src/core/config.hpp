// The loader of the YAML run configuration.
#pragma once

#include <string>

#include "base/value.hpp"

namespace gatewarden::core::config {

// The run configuration file as a mapping, typed as a YAML 1.1 safe loader
// types it (base/yaml.hpp). OSError when the file cannot be read, YamlError
// naming file, line and column when it is not valid YAML, TypeError when its
// top level is not a mapping.
Json load_from_yaml(const std::string& path);

// Refuses an hs_mode that is not 0, 1 or 2, naming the key and the allowed
// values (ValueError). The value checked is the one the run will use: the
// top level's, overridden by a non-null one of the sections vpc,
// controller, backup and test, in this order. A configuration without the
// key is left to the workflows.
void check_hs_mode(const Json& config);

}  // namespace gatewarden::core::config
