// Text forms of values, exactly as the tool's operators have always seen them
// in log lines, messages and form fields (the Python forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace gatewarden {

// str(): text unquoted; None, True, False; integers as digits; floats as
// float_repr; lists and mappings as py_repr.
std::string py_str(const Json& j);

// repr(): texts quoted the way Python quotes them (single quotes unless the
// text holds a single quote and no double quote), mappings as
// {'a': 1, 'b': [True, None]}. Non-ASCII printable characters stay as they are.
std::string py_repr(const Json& j);
std::string py_repr_text(std::string_view text);

// Shortest text that reads back as the same double, in Python's repr form:
// "0.0", "100.0", "0.30000000000000004", "1e+16", "1.5e-05", "-0.0", "inf",
// "nan".
std::string float_repr(double value);

// json.dumps(): ", " and ": " separators when `indent` is absent; with an
// indent, one item per line and "," / ": " separators. ASCII only: other
// characters as \uXXXX (surrogate pairs beyond the basic plane).
std::string dumps(const Json& j, std::optional<int> indent = std::nullopt);

// printf-style "%.Nf" of a double (correctly rounded, ties to even on the
// exact binary value, as C and Python do).
std::string format_fixed(double value, int decimals);

// Python's round(value, ndigits) for ndigits >= 0.
double py_round(double value, int ndigits);

// str.strip(): the text without the white space Python removes at either end
// (ASCII blanks and controls \t..\r, \x1c..\x1f, and Unicode spaces such as
// no-break and ideographic spaces).
std::string py_strip(std::string_view text);

// A list of texts in Python list form: ['a', 'b'].
std::string py_list_of_texts(const std::vector<std::string>& items);

}  // namespace gatewarden
