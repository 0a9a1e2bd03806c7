/*
 * Keeps a registry from class names to factories, through which a stored name and field mapping
 * become a memento again. It also vets the backup files that restores depend on, collecting the
 * problems as texts instead of stopping at the first. Its last part wraps a failure in flight
 * together with the memento that undoes what was changed, copying the message, kind and place
 * while the original exception is still being handled.
 */
#include "commands/memento.hpp"

#include <filesystem>
#include <set>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/pytext.hpp"

namespace gatewarden::commands {

// The map is built on the first call, so registrars running at load time in other source files can
// fill it whatever their initialisation order.
std::map<std::string, Memento::Factory>& Memento::class_map() {
    static std::map<std::string, Factory> classes;
    return classes;
}

void Memento::register_class(const std::string& name, Factory factory) {
    class_map()[name] = std::move(factory);
}

// Both checks come before the factory call, so a factory is handed a mapping in every case, though
// its fields may still be incomplete.
std::shared_ptr<Memento> Memento::rebuild(const std::string& name, const Json& fields) {
    const auto& classes = class_map();
    const auto found = classes.find(name);
    if (found == classes.end()) {
        throw KeyError(name);
    }
    if (!fields.is_object()) {
        throw TypeError(name + " fields must be a mapping, not " + py_type_name(fields));
    }
    return found->second(fields);
}

std::vector<BackupFile> Memento::backupFiles(const std::string&) const {
    return {};
}

namespace {

// The backup files `folder` holds directly, in listing order.
std::vector<std::string> backupsIn(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() &&
            !files::is_temporary_name(entry.path().filename().string())) {
            paths.push_back(entry.path().string());
        }
    }
    return paths;
}

}  // namespace

Json readBackupRecord(const std::string& path, const std::string& kind) {
    Json record;
    try {
        // Only a parse error is reworded here; a failure to read the file reaches the caller as it
        // is.
        record = parse_json(files::read_file(path));
    } catch (const Json::parse_error& error) {
        throw ValueError("the " + kind + " backup " + path + " is not valid JSON: " + error.what());
    }
    if (!record.is_object()) {
        refuseBackupRecord(path, kind, "it holds " + py_type_name(record));
    }
    return record;
}

void refuseBackupRecord(const std::string& path, const std::string& kind, const std::string& what) {
    throw ValueError("the " + kind + " backup " + path + " is not a " + kind +
                     "'s record: " + what);
}

std::vector<std::string> damagedBackups(const std::vector<BackupFile>& backups,
                                        std::set<std::string>& checked) {
    std::vector<std::string> damaged;
    // A file is named once, whoever reads it.
    const auto check = [&](const BackupFile& backup, const std::string& path) {
        // Paths are compared after textual normalising: "a/./b.json" and "a/b.json" count as one
        // file, while symbolic links are not resolved. The path is entered before the checks, so a
        // damaged file is not reported again by a later call sharing the set.
        if (!checked.insert(std::filesystem::path(path).lexically_normal().string()).second) {
            return;
        }
        if (!files::exists(path)) {
            damaged.push_back("the backup " + path + " is missing");
            return;
        }
        try {
            if (backup.check) {
                backup.check(path);
            }
        } catch (const std::exception& error) {
            // Turning the error into a text lets the loop go on to the remaining files.
            damaged.push_back(error.what());
        }
    };
    for (const BackupFile& backup : backups) {
        if (!backup.folder) {
            check(backup, backup.path);
        } else if (files::is_directory(backup.path)) {
            for (const std::string& path : backupsIn(backup.path)) {
                check(backup, path);
            }
        }
    }
    return damaged;
}

namespace {

// The failure being handled, as an Error when it is one (else nullptr), and
// its message.
const Error* handledError() {
    try {
        throw;
    } catch (const Error& error) {
        return &error;  // kept alive by the handler that called us
    } catch (...) {
        return nullptr;
    }
}

std::string handledMessage() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

// The base class and members read the exception being handled, and a bare rethrow with none active
// would terminate the process. A plain std::runtime_error, for example, gets the kind "Exception"
// and this constructor's place.
ChangedBeforeFailure::ChangedBeforeFailure(std::shared_ptr<Memento> undo_)
    : Error(handledMessage(),
            handledError() ? handledError()->where() : std::source_location::current()),
      undo(std::move(undo_)),
      cause_(std::current_exception()),
      kind_(handledError() ? handledError()->type_name() : "Exception") {}

// Rethrows the stored exception with its own type, so handlers for that type still match.
void ChangedBeforeFailure::raiseCause() const {
    std::rethrow_exception(cause_);
}

}  // namespace gatewarden::commands
