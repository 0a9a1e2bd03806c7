// Helpers shared by the parts of the option-driven road.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <string>

#include "base/clock.hpp"
#include "base/value.hpp"

namespace gatewarden::gatewarden::legacy_detail {

// A value as the road shows it and sends it: texts as they are, None as
// None, other values in their Python text form.
std::string text_of(const Json& value);

// Prints `message` after the local time `time`.
void console_line_at(std::ostream& out, clock::TimePoint time, const std::string& message);

// Folders joined as os.path.join joins them: a part that begins with "/"
// starts over, and no second "/" is put after a part that ends with one.
std::string path_join(std::initializer_list<std::string> parts);

// The path of a backup file named `name` + `suffix` in `folder`. The name
// comes from AWS or the controller: one that is not a plain file name (empty,
// with "/", "." or "..") is refused with ValueError, so that no backup lands
// outside its folder.
std::string backup_path(const std::string& folder, const std::string& name,
                        const std::string& suffix = ".txt");

// Creates the folder with its missing parents when nothing of that name
// exists, after saying so.
void ensure_backup_folder(const std::string& folder, std::ostream& out);

// Writes `record` as compact ASCII JSON to `path`, after the line `saving`,
// a blank and the path; when an entry of that path exists (a file or even a
// folder), it is left as it is and a line says so.
void write_backup(const std::string& path, const Json& record, const std::string& saving,
                  std::ostream& out);

}  // namespace gatewarden::gatewarden::legacy_detail
