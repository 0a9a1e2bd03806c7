// The option-driven road: one VPC migrated to a spoke gateway by command-line
// options alone.
#pragma once

#include <iosfwd>

#include "base/value.hpp"

namespace gatewarden::gatewarden {

// Runs the road with the values of the strict parse. It returns at its
// planned end or ends the process itself (throws SystemExit).
void legacy_road(const Json& args, std::ostream& out, std::ostream& err);

}  // namespace gatewarden::gatewarden
