// ASCII case of protocol texts: header, host, method, option and setting
// names, where no other alphabet may change case.
#pragma once

#include <string>
#include <string_view>

namespace gatewarden {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace gatewarden
