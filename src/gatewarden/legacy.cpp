#include "gatewarden/legacy.hpp"

#include <ostream>

#include "base/errors.hpp"

namespace gatewarden::gatewarden {

void legacy_road(const Json& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    // The command line has passed the strict parse; the migration steps
    // themselves are not part of this build.
    err << "gatewarden: the option-driven road (without --yaml_file) is not available in this "
           "build\n"
        << std::flush;
    throw SystemExit{1};
}

}  // namespace gatewarden::gatewarden
