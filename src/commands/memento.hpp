// Mementos: the record of one completed step, able to undo it later in this
// process or in a later run.
//
// A memento's fields are its constructor's arguments; `toDict()` gives them in
// the order they were set, and the memento is rebuilt from its class name and
// that mapping through `class_map`. A memento holds no client: its
// `restore()` builds what it needs from its fields and the run-wide settings.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace gatewarden::commands {

// A backup file or folder that a memento's restore reads: its path in the
// backup folder of the memento's stack, and how a file there is told to be a
// backup of its kind.
struct BackupFile {
    std::string path;
    // A folder of backups: the restore reads every file in it (passing over
    // sub-folders and writes cut off); it may hold none, or be missing.
    // Otherwise one file, which must be there.
    bool folder = false;
    // Removed once its step is undone and its record gone (dropBackups).
    bool removed = false;
    // Raises an error naming the file at the path given when it is not a
    // backup of its kind (not JSON, a field the restore reads missing).
    std::function<void(const std::string& path)> check;
};

// The backup files found missing or damaged: the file's path and what is
// wrong with it, one text per file. The files in `checked` are passed over,
// and those checked here join it.
std::vector<std::string> damagedBackups(const std::vector<BackupFile>& backups,
                                        std::set<std::string>& checked);

// The record of the backup file at `path`, a backup of a `kind` ("NAT
// gateway"): a file that is not JSON, or holds no mapping, is a ValueError
// naming it.
Json readBackupRecord(const std::string& path, const std::string& kind);
// The ValueError for the backup record at `path` of a `kind` that lacks
// `what` (a field its restore reads).
[[noreturn]] void refuseBackupRecord(const std::string& path, const std::string& kind,
                                     const std::string& what);

class Memento {
  public:
    virtual ~Memento() = default;
    // The bare class name under which the class is registered.
    virtual std::string className() const = 0;
    virtual Json toDict() const = 0;
    // Undoes the step as far as it can be undone. The result is None except
    // where a class documents one (the state saver returns the saved state).
    virtual Json restore() = 0;
    // After restore(): whether the step is undone. A restore that could not
    // undo it (the controller refused, and still shows the step's change)
    // clears `undone_` after its ERROR line, and the revert keeps the record
    // for the next one.
    bool undone() const { return undone_; }
    // After restore(): when only a part of the step could be undone, the
    // record of what is left of it, which takes this one's place on the
    // stack for the next revert; nullptr otherwise (see undone()).
    virtual std::shared_ptr<Memento> remainder() const { return nullptr; }
    // The backup files and folders its restore reads, in `stack_folder`, the
    // backup folder of the stack the memento is stored in (a stored folder
    // is re-rooted to it). A stored folder or name that cannot be that
    // folder or a part of it is a ValueError naming the field.
    virtual std::vector<BackupFile> backupFiles(const std::string& stack_folder) const;
    // Called once its record has left the stack after an undo: removes the
    // backups marked `removed`. A revert stopped before this finds them for
    // the record it left.
    virtual void dropBackups(const std::string& /*stack_folder*/) {}

    // Builds a memento of a registered class from its field mapping (the
    // constructor's named arguments). A missing required field is a KeyError;
    // an unknown class name is a KeyError naming it.
    using Factory = std::function<std::shared_ptr<Memento>(const Json& fields)>;
    static std::map<std::string, Factory>& class_map();
    // Registers under `name`; a later registration of the name replaces it.
    static void register_class(const std::string& name, Factory factory);
    static std::shared_ptr<Memento> rebuild(const std::string& name, const Json& fields);

  protected:
    bool undone_ = true;
};

// Registers a memento class at load time: `Class::fromDict(const Json&)` must
// return a std::shared_ptr<Class>.
template <class Class>
struct MementoRegistrar {
    explicit MementoRegistrar(const char* name) {
        Memento::register_class(name, [](const Json& fields) -> std::shared_ptr<Memento> {
            return Class::fromDict(fields);
        });
    }
};

#define GATEWARDEN_REGISTER_MEMENTO(Class) \
    static const ::gatewarden::commands::MementoRegistrar<Class> memento_registrar_##Class(#Class)

// Raised by a step that failed after it had changed something: `undo` is the
// memento that undoes the change, `cause` the failure. A step runner that
// records steps records `undo` as the step's memento, so that the rollback
// or the revert undoes the change, and then raises `cause` itself; to
// anyone else this reads as the failure alone (its message, kind and place).
class ChangedBeforeFailure : public Error {
  public:
    // Call while `cause` is being handled (from a catch block).
    explicit ChangedBeforeFailure(std::shared_ptr<Memento> undo);
    const char* type_name() const noexcept override { return kind_.c_str(); }
    [[noreturn]] void raiseCause() const;

    std::shared_ptr<Memento> undo;

  private:
    std::exception_ptr cause_;
    std::string kind_;
};

}  // namespace gatewarden::commands
