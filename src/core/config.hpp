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

}  // namespace gatewarden::core::config
