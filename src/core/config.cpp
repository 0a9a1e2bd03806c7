#include "core/config.hpp"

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

}  // namespace gatewarden::core::config
