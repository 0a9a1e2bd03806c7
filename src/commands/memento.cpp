#include "commands/memento.hpp"

#include <utility>

#include "base/errors.hpp"

namespace gatewarden::commands {

std::map<std::string, Memento::Factory>& Memento::class_map() {
    static std::map<std::string, Factory> classes;
    return classes;
}

void Memento::register_class(const std::string& name, Factory factory) {
    class_map()[name] = std::move(factory);
}

std::shared_ptr<Memento> Memento::rebuild(const std::string& name, const Json& fields) {
    const auto& classes = class_map();
    const auto found = classes.find(name);
    if (found == classes.end()) {
        throw KeyError(name);
    }
    if (!fields.is_object()) {
        throw TypeError(name + " fields must be a mapping, not " + py_type_name(fields));
    }
    return found->second(fields);
}

}  // namespace gatewarden::commands
