// The logging handler that fails the run when an error is logged.
//
// The logging configuration attaches it, at level ERROR, to the package
// logger under the class name
// "gatewarden.core.FailureStatusHandler.FailureStatusHandler". Each record it
// receives sets the run's exit status to 40 (the number of ERROR), whatever
// the record's own level; it writes nothing.
#pragma once

#include "base/logging.hpp"

namespace gatewarden::core {

class FailureStatusHandler : public logging::Handler {
  public:
    // The dotted class name by which configurations name this handler.
    static constexpr const char* kClassName =
        "gatewarden.core.FailureStatusHandler.FailureStatusHandler";

    // Takes the settings of a plain handler (only `level`); TypeError for any
    // other setting.
    explicit FailureStatusHandler(const Json& settings = Json::object());

    void emit(const logging::LogRecord& record) override;
};

}  // namespace gatewarden::core
