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

namespace {

// The failure being handled, as an Error when it is one (else nullptr), and
// its message.
const Error* handledError() {
    try {
        throw;
    } catch (const Error& error) {
        return &error;  // kept alive by the handler that called us
    } catch (...) {
        return nullptr;
    }
}

std::string handledMessage() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

ChangedBeforeFailure::ChangedBeforeFailure(std::shared_ptr<Memento> undo_)
    : Error(handledMessage(),
            handledError() ? handledError()->where() : std::source_location::current()),
      undo(std::move(undo_)),
      cause_(std::current_exception()),
      kind_(handledError() ? handledError()->type_name() : "Exception") {}

void ChangedBeforeFailure::raiseCause() const {
    std::rethrow_exception(cause_);
}

}  // namespace gatewarden::commands
