// The program's entry (module gatewarden.gatewarden): the first parse of the
// command line, the run-wide settings it writes, the choice between the
// configuration road and the option-driven road, and the configuration road,
// which runs one action of the workflow that the run configuration names.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "core/Globals.hpp"

namespace gatewarden::gatewarden {

// Runs the program with `argv` (the path it was started through, then its
// arguments) and returns the exit status. Help goes to `out`; the parsers'
// usage and errors, and the report of an error that nobody caught (status
// 1), go to `err`. The log handlers are flushed before it returns.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// main() on the process's arguments and standard streams.
int run_process(int argc, char** argv);

// The size table as the run uses it: the entries of a loaded table in
// ascending order of throughput, entries of equal throughput in file order.
std::vector<core::SizingEntry> size_list(const Json& data);

}  // namespace gatewarden::gatewarden
