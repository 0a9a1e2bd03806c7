/*
 * Supplies the option-driven road with its timestamped console lines and the path and file
 * handling of its backups. Each console line passes through console_line_at, which prefixes a
 * local time from console_time and flushes at once. A backup path is built by backup_path, and
 * write_backup then stores a record there only if nothing has that path yet. read_backup turns
 * such a file back into JSON, so the first record written is the one later runs see.
 */
#include <ctime>
#include <ostream>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/pytext.hpp"
#include "gatewarden/legacy.hpp"
#include "gatewarden/legacy_internal.hpp"

namespace gatewarden::gatewarden {

std::string console_time(clock::TimePoint time) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so the microsecond remainder is never negative, even
    // for a time before 1970.
    const auto seconds_part = floor<seconds>(time);
    const auto micros = duration_cast<microseconds>(time - seconds_part).count();
    const std::time_t whole = clock::Clock::to_time_t(seconds_part);
    std::tm local{};
    localtime_r(&whole, &local);
    char text[64];
    std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The fraction appears only when it is not zero: 42 microseconds print as ".000042", while a
    // whole second ends at the seconds.
    if (micros != 0) {
        size += std::snprintf(text + size, sizeof text - size, ".%06lld",
                              static_cast<long long>(micros));
    }
    return std::string(text, size);
}

void console_line(std::ostream& out, const std::string& message) {
    legacy_detail::console_line_at(out, clock::now(), message);
}

namespace legacy_detail {

std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : py_str(value);
}

void console_line_at(std::ostream& out, clock::TimePoint time, const std::string& message) {
    out << console_time(time) << ' ' << message << '\n' << std::flush;
}

Json filter(const std::string& name, const std::vector<std::string>& values) {
    return Json{{"Name", name}, {"Values", values}};
}

std::string path_join(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const std::string& part : parts) {
        // An empty start takes the part as it is, without a leading "/". So {"a", "b"} gives
        // "a/b", {"a", "/b", "c"} gives "/b/c", and a last empty part leaves "a/".
        if (part.starts_with('/') || joined.empty()) {
            joined = part;
        } else if (joined.ends_with('/')) {
            joined += part;
        } else {
            joined += "/" + part;
        }
    }
    return joined;
}

std::string backup_path(const std::string& folder, const std::string& name,
                        const std::string& suffix) {
    // Checks the bare name before the suffix is added: ".." + ".txt" would no longer look like a
    // parent folder.
    files::safe_component(name);
    return path_join({folder, name + suffix});
}

void ensure_backup_folder(const std::string& folder, std::ostream& out) {
    if (!files::exists(folder)) {
        console_line(out, "Backup directory " + folder + " doesn't exist, creating.");
        files::make_dirs(folder);
    }
}

void write_backup(const std::string& path, const Json& record, const std::string& saving,
                  std::ostream& out) {
    if (files::exists(path)) {
        console_line(out, "File " + path + " already exists. Skipping backup.");
        return;
    }
    console_line(out, saving + " " + path);
    // Written once: a file that appears meanwhile is kept as well.
    files::write_once(path, dumps(record));
}

Json read_backup(const std::string& path) {
    try {
        // Only a parse failure is reworded below; an error from reading the file passes through
        // unchanged.
        return parse_json(files::read_file(path));
    } catch (const Json::parse_error&) {
        throw ValueError("The backup " + path + " is not JSON");
    }
}

}  // namespace legacy_detail

}  // namespace gatewarden::gatewarden
