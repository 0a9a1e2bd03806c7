// YAML files read into values, with the typing of a YAML 1.1 safe loader.
//
// null forms (~, null, empty) are None; yes/no/on/off/true/false in their
// three casings are booleans; integers (decimal, 0x, 0b, "_" separators,
// base 60 as 1:30) and floats (a point is needed: 1.5, 1.0e+5, .inf, .nan)
// are numbers; quoted and block scalars are text; "<<" merges mappings. Two
// deliberate differences: a plain scalar of digits with a leading zero
// ("012345678901", an AWS account id) stays text, never octal; dates stay
// text. Tags that would build application objects are refused. A later
// duplicate key wins. A file that cannot be read is an OSError.
#pragma once

#include <string>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace gatewarden::yaml {

// A file that cannot be read or parsed. The text names the file, line and
// column: "<file>:<line>:<column>: <problem>".
GATEWARDEN_ERROR_KIND(YamlError, Error);

Json load_file(const std::string& path);
// `source_name` is what errors call the text ("<string>" by default).
Json load_string(const std::string& text, const std::string& source_name = "<string>");

}  // namespace gatewarden::yaml
