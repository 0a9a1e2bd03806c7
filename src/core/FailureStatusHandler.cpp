/*
 * Turns any record handed to the handler into a failing exit status. A static initialiser
 * registers a factory under the handler's class name; a handler built through it writes to the
 * process-wide status in emit.
 */
#include "core/FailureStatusHandler.hpp"

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/RunExitStatus.hpp"

namespace gatewarden::core {

FailureStatusHandler::FailureStatusHandler(const Json& settings) {
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (it.key() != "level") {
            throw TypeError("Handler.__init__() got an unexpected keyword argument " +
                            py_repr_text(it.key()));
        }
        setLevel(logging::toLevel(it.value()));
    }
}

void FailureStatusHandler::emit(const logging::LogRecord&) {
    RunExitStatus().setStatus(logging::ERROR);
}

namespace {
// Initialised with the program's other statics, so no setup code has to call the registration.
const bool registered = [] {
    logging::registerHandlerClass(FailureStatusHandler::kClassName, [](const Json& settings) {
        return std::make_shared<FailureStatusHandler>(settings);
    });
    return true;
}();
}  // namespace

}  // namespace gatewarden::core
