// Helpers shared by the parts of the option-driven road.
#pragma once

#include <array>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/value.hpp"

namespace gatewarden::gatewarden::legacy_detail {

// A value as the road shows it and sends it: texts as they are, None as
// None, other values in their Python text form.
std::string text_of(const Json& value);

// Prints `message` after the local time `time`.
void console_line_at(std::ostream& out, clock::TimePoint time, const std::string& message);

// An EC2 filter of the values.
Json filter(const std::string& name, const std::vector<std::string>& values);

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

// The JSON value of a file the road wrote; ValueError naming the file when it
// holds no JSON.
Json read_backup(const std::string& path);

// --- the record of the NAT gateway swap ----------------------------------------

// What the road keeps of its NAT gateway swap in the VPC's backup folder, so
// that a run after a stop knows which NAT gateways it is replacing (those it
// deleted already too) and which temporary NAT gateways and addresses are
// its own: the NAT gateways as the first run found them ("nat_gateways.txt",
// written once before its first change) and, for each temporary NAT gateway,
// the Elastic IP allocated for it ("temp-gw1.txt", "temp-gw2.txt", written as
// soon as it is allocated).
struct SwapRecord {
    std::string folder;
    Json nat_gateways;
    std::array<std::optional<Json>, 2> addresses;
    // Read from an earlier run's files: this run goes on with its swap.
    bool earlier = false;
};

// "temp-gw1" and "temp-gw2": the Name tags of the temporary NAT gateways.
std::string temporary_name(std::size_t index);

// The record an earlier run left in `folder`, or nothing when there is none.
// A record that is not one, or names another VPC's NAT gateways, is refused
// with ValueError naming the file.
std::optional<SwapRecord> load_swap_record(const std::string& folder, const std::string& vpc);
// Writes the list of the NAT gateways the swap replaces.
SwapRecord start_swap_record(const std::string& folder, const Json& nat_gateways);
// Writes the allocation (an AllocateAddress reply) of temporary NAT gateway
// `index`.
void record_address(SwapRecord& record, std::size_t index, const Json& allocation);

// The old spoke gateway of the VPC as the backups in `folder` hold it (the
// four-key mapping of get_existing_gw_info), when an earlier run backed it up
// before removing it: the gateway `found_name` when the lookup found one,
// else the one gateway of the VPC backed up there. Nothing otherwise.
std::optional<Json> old_spoke_backup(const std::string& folder, const Json& found_name,
                                     const std::string& vpc);

}  // namespace gatewarden::gatewarden::legacy_detail
