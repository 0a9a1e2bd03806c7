/*
 * Builds the default logging configuration and keeps it as one changeable mapping for the process.
 * Callers edit it through the returned reference, so each change is seen by the next reader.
 */
#include "core/logsetup.hpp"

#include "base/logging.hpp"
#include "core/FailureStatusHandler.hpp"

namespace gatewarden::core::logsetup {

namespace {

// The logger lets DEBUG through but its handlers start at INFO, so debug records appear only once
// a handler's level is lowered. With propagation off, a package record does not also reach the
// root's console handler and print twice.
Json initial() {
    return {
        {"version", 1},
        {"formatters",
         {{"extend", {{"format", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}}},
          {"simpleTime", {{"format", "%(asctime)s %(message)s"}}},
          {"simple", {{"format", "%(message)s"}}}}},
        {"handlers",
         {{"consoleHandler",
           {{"class", "logging.StreamHandler"}, {"formatter", "simple"}, {"level", logging::INFO}}},
          {"logConsoleHandler",
           {{"class", "logging.FileHandler"},
            {"formatter", "simpleTime"},
            {"level", logging::INFO},
            {"filename", "gatewarden.log"},
            {"mode", "a"}}},
          {"failureStatusHandler",
           {{"class", FailureStatusHandler::kClassName}, {"level", logging::ERROR}}}}},
        {"root", {{"level", logging::CRITICAL}, {"handlers", {"consoleHandler"}}}},
        {"loggers",
         {{"gatewarden",
           {{"handlers", {"consoleHandler", "logConsoleHandler", "failureStatusHandler"}},
            {"level", logging::DEBUG},
            {"propagate", 0}}}}},
    };
}

}  // namespace

Json& logging_config() {
    static Json config = initial();
    return config;
}

// Assigns into the existing object, so references taken earlier stay valid and see the fresh
// values.
void resetForTests() {
    logging_config() = initial();
}

}  // namespace gatewarden::core::logsetup
