// The program's command line: the nine options of the configuration road
// (`argfile_parser`, read leniently by every run) and the full parser
// (`parser`), which adds the options of the option-driven road and help.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gatewarden/option_parser.hpp"

namespace gatewarden::gatewarden {

// The name of the program in usage and errors: the base name of the path
// through which it was started.
std::string program_name(std::string_view argv0);

// The parser of the configuration road's options, without help.
option_parser::OptionParser make_argfile_parser(const std::string& prog,
                                                option_parser::Output output);
// The full parser: help, the options of `argfile_parser` and the options of
// the option-driven road.
option_parser::OptionParser make_parser(const option_parser::OptionParser& argfile_parser,
                                        option_parser::Output output);

// The options of `args` that the first parse set aside although neither
// parser has them, nor any option they abbreviate. On the configuration road
// such an option is a mistake ("--dry-run" for "--dry_run") that would
// silently change what the run does, so it is refused.
std::vector<std::string> unknown_options(const option_parser::OptionParser::Parsed& first_parse,
                                         const option_parser::OptionParser& parser);

// "gatewarden " and the arguments joined by blanks, unquoted, with the value
// of the controller password written as "**********".
std::string command_line_text(const std::vector<std::string>& args,
                              const option_parser::OptionParser& parser);

}  // namespace gatewarden::gatewarden
