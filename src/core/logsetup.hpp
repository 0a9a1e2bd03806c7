// The logging configuration of the run, as one mapping per process.
//
// The mapping is in the dictionary schema of the logging facility. The
// common library changes entries of it in place (log file names, levels, the
// per-VPC log) and applies it; nothing else reads it.
#pragma once

#include "base/value.hpp"

namespace gatewarden::core::logsetup {

// The one mapping, built on first use: formatters extend, simpleTime and
// simple; handlers consoleHandler (stderr), logConsoleHandler (file
// "gatewarden.log", append) and failureStatusHandler (ERROR); the root logger
// at CRITICAL with the console; the package logger "gatewarden" at DEBUG with
// all three handlers and no propagation.
Json& logging_config();

// Test seam: the mapping back to its first form.
void resetForTests();

}  // namespace gatewarden::core::logsetup
