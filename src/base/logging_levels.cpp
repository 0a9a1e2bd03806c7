// The logging facility's levels: their names and numbers, the names a new
// level must not take, and the levels and logging operations added at run
// time.
#include <map>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/logging_internal.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

using namespace detail;

namespace {

// Member names of the facility and of the logger type, as a new level's names
// must not clash with them. These are the names operators' scripts and the
// level recipe know from the standard logging module and its Logger class;
// "config" and "handlers" are there once configuration from a mapping is
// loaded, as it always is here.
const std::set<std::string, std::less<>>& builtinFacilityMembers() {
    // Built on the first call and kept in a function-local static, so later look-ups cost only a
    // tree search. The transparent `std::less<>` lets `contains()` take a `string_view` without
    // making a string. Matching is exact and case-sensitive, which is why "WARNING" and "warning"
    // are separate entries: one is taken as a level's name, the other as a logging operation.
    static const std::set<std::string, std::less<>> names = {"BASIC_FORMAT",
                                                             "BufferingFormatter",
                                                             "CRITICAL",
                                                             "DEBUG",
                                                             "ERROR",
                                                             "FATAL",
                                                             "FileHandler",
                                                             "Filter",
                                                             "Filterer",
                                                             "Formatter",
                                                             "GenericAlias",
                                                             "Handler",
                                                             "INFO",
                                                             "LogRecord",
                                                             "Logger",
                                                             "LoggerAdapter",
                                                             "Manager",
                                                             "NOTSET",
                                                             "NullHandler",
                                                             "PercentStyle",
                                                             "PlaceHolder",
                                                             "RootLogger",
                                                             "StrFormatStyle",
                                                             "StreamHandler",
                                                             "StringTemplateStyle",
                                                             "Template",
                                                             "WARN",
                                                             "WARNING",
                                                             "_STYLES",
                                                             "_StderrHandler",
                                                             "__all__",
                                                             "__author__",
                                                             "__builtins__",
                                                             "__cached__",
                                                             "__date__",
                                                             "__doc__",
                                                             "__file__",
                                                             "__loader__",
                                                             "__name__",
                                                             "__package__",
                                                             "__path__",
                                                             "__spec__",
                                                             "__status__",
                                                             "__version__",
                                                             "_acquireLock",
                                                             "_addHandlerRef",
                                                             "_after_at_fork_child_reinit_locks",
                                                             "_at_fork_reinit_lock_weakset",
                                                             "_checkLevel",
                                                             "_defaultFormatter",
                                                             "_defaultLastResort",
                                                             "_handlerList",
                                                             "_handlers",
                                                             "_is_internal_frame",
                                                             "_levelToName",
                                                             "_lock",
                                                             "_logRecordFactory",
                                                             "_loggerClass",
                                                             "_nameToLevel",
                                                             "_register_at_fork_reinit_lock",
                                                             "_releaseLock",
                                                             "_removeHandlerRef",
                                                             "_showwarning",
                                                             "_srcfile",
                                                             "_startTime",
                                                             "_str_formatter",
                                                             "_warnings_showwarning",
                                                             "addLevelName",
                                                             "atexit",
                                                             "basicConfig",
                                                             "captureWarnings",
                                                             "collections",
                                                             "config",
                                                             "critical",
                                                             "currentframe",
                                                             "debug",
                                                             "disable",
                                                             "error",
                                                             "exception",
                                                             "fatal",
                                                             "getLevelName",
                                                             "getLevelNamesMapping",
                                                             "getLogRecordFactory",
                                                             "getLogger",
                                                             "getLoggerClass",
                                                             "handlers",
                                                             "info",
                                                             "io",
                                                             "lastResort",
                                                             "log",
                                                             "logMultiprocessing",
                                                             "logProcesses",
                                                             "logThreads",
                                                             "makeLogRecord",
                                                             "os",
                                                             "raiseExceptions",
                                                             "re",
                                                             "root",
                                                             "setLogRecordFactory",
                                                             "setLoggerClass",
                                                             "shutdown",
                                                             "sys",
                                                             "threading",
                                                             "time",
                                                             "traceback",
                                                             "warn",
                                                             "warning",
                                                             "warnings",
                                                             "weakref"};
    // The reference stays valid until static objects are destroyed. Unlike the object behind
    // `state()`, this set does have its destructor run at exit.
    return names;
}

// The names taken on the logger type, kept apart from the facility's because the two overlap only
// in part: "debug" and "root" are in both, "setLevel" only here, "basicConfig" only there. A name
// meant for both places has to be tested against both sets.
const std::set<std::string, std::less<>>& builtinLoggerMembers() {
    // Only the names present from the start belong in this constant set. Those that come at run
    // time go to `added_logger_members` in the state, and `loggerTypeHasMember()` joins the two.
    static const std::set<std::string, std::less<>> names = {"__class__",
                                                             "__delattr__",
                                                             "__dict__",
                                                             "__dir__",
                                                             "__doc__",
                                                             "__eq__",
                                                             "__format__",
                                                             "__ge__",
                                                             "__getattribute__",
                                                             "__getstate__",
                                                             "__gt__",
                                                             "__hash__",
                                                             "__init__",
                                                             "__init_subclass__",
                                                             "__le__",
                                                             "__lt__",
                                                             "__module__",
                                                             "__ne__",
                                                             "__new__",
                                                             "__reduce__",
                                                             "__reduce_ex__",
                                                             "__repr__",
                                                             "__setattr__",
                                                             "__sizeof__",
                                                             "__str__",
                                                             "__subclasshook__",
                                                             "__weakref__",
                                                             "_log",
                                                             "addFilter",
                                                             "addHandler",
                                                             "callHandlers",
                                                             "critical",
                                                             "debug",
                                                             "error",
                                                             "exception",
                                                             "fatal",
                                                             "filter",
                                                             "findCaller",
                                                             "getChild",
                                                             "getEffectiveLevel",
                                                             "handle",
                                                             "hasHandlers",
                                                             "info",
                                                             "isEnabledFor",
                                                             "log",
                                                             "makeRecord",
                                                             "manager",
                                                             "removeFilter",
                                                             "removeHandler",
                                                             "root",
                                                             "setLevel",
                                                             "warn",
                                                             "warning"};
    return names;
}

}  // namespace

namespace detail {

// The one way to the facility's shared tables. Making the state on first use means that static
// objects in other source files can call this during their own construction, whatever the order in
// which the files are initialised.
State& state() {
    // Only the pointer is static, so nothing destroys the `State` at exit. With a plain static
    // object, a `Handler` destroyed later than it would erase itself from a `held` vector that no
    // longer exists.
    static State* s = new State;
    return *s;
}

// The name of `level` into `out`, reusing its room.
void assignLevelName(int level, std::string& out) {
    // Only the number-to-name map is consulted, so an alias such as "WARN" never comes out here:
    // WARNING gives "WARNING" unless `addLevelName()` has put another name in its place.
    const auto& names = state().levels.to_name;
    auto it = names.find(level);
    if (it != names.end()) {
        // `assign` replaces whatever `out` held and keeps its capacity, so a caller that passes
        // the same string for record after record seldom allocates.
        out.assign(it->second);
    } else {
        // A number without a name still gets a text and is no error: 25 gives "Level 25" and -5
        // gives "Level -5". The text is made for this call and not stored, so `levelNumber()` does
        // not turn it back into a number.
        out.assign("Level ").append(std::to_string(level));
    }
}

}  // namespace detail

// The form for callers with no string to reuse: it returns a fresh string each time, and falls
// back to the same "Level N" text for a number that has no name.
std::string getLevelName(int level) {
    std::string name;
    assignLevelName(level, name);
    return name;
}

// Looks the name up exactly as spelled, aliases included: "WARN" gives the number of WARNING,
// while "warn" gives nothing unless it was added. An empty optional means an unknown name, which
// keeps that case apart from a level whose number is 0.
std::optional<int> levelNumber(std::string_view name) {
    const auto& levels = state().levels.to_level;
    auto it = levels.find(name);
    if (it == levels.end()) {
        return std::nullopt;
    }
    // This is the number last stored for the name, so a name given again through `addLevelName()`
    // answers with its newer level.
    return it->second;
}

// Accepts a level as configuration may give it, by number or by name. A value of a wrong type and
// a string that names no level end in different exceptions, so callers can tell the two apart.
int toLevel(const Json& level) {
    // A number is taken as it is, with no look-up among the named levels, so 15 passes although
    // nothing is called that at the start. Booleans and floating-point values are not integers to
    // the JSON type: `true` and 20.0 both fall through to the TypeError.
    if (level.is_number_integer() || level.is_number_unsigned()) {
        return level.get<int>();
    }
    // This test has to come before `get_ref`, which throws the JSON library's own error when the
    // value is not a string. With the check done, the text is read in place and not copied.
    if (level.is_string()) {
        // The condition tests whether a number was found, not its value, so a name that stands for
        // 0 is accepted like the others.
        if (auto number = levelNumber(level.get_ref<const std::string&>())) {
            return *number;
        }
        // A number written as a string ends here too: "20" is looked up as a name and not parsed,
        // so it fails unless a level was given that very name.
        throw ValueError("Unknown level: " + py_repr(level));
    }
    // Reached by null, booleans, floating-point numbers, arrays and objects.
    throw TypeError("Level not an integer or a valid string: " + py_repr(level));
}

// True for a name there from the start or one added by `addLevelMember()` or `addLevelMethod()`. A
// name given only to `addLevelName()` is not found here, because that function fills the level
// maps and neither member set.
bool facilityHasMember(std::string_view name) {
    return builtinFacilityMembers().contains(name) || state().added_facility_members.contains(name);
}

// Only `addLevelMethod()` extends the logger type's names, so a name added through
// `addLevelMember()` alone is known to the facility and still free here.
bool loggerTypeHasMember(std::string_view name) {
    return builtinLoggerMembers().contains(name) || state().added_logger_members.contains(name);
}

// Links a number and a name in both directions and overwrites without asking. It does not look for
// clashes with member names; a caller that cares asks `facilityHasMember()` and
// `loggerTypeHasMember()` beforehand.
void addLevelName(int level, std::string_view name) {
    auto& levels = state().levels;
    // Replaces the number's display name but leaves the old name in the other map. After
    // `addLevelName(INFO, "NOTE")`, INFO is shown as "NOTE", while "INFO" and "NOTE" both still
    // resolve to the same number.
    levels.to_name[level] = std::string(name);
    // Goes up on every call, even when the pair was already there. Two equal readings therefore
    // mean that no call came between them, and anything derived from the names can be checked
    // against it.
    ++state().level_names_changes;
    // A name moved to another number is redirected here, but its old number keeps showing it:
    // after `addLevelName(25, "INFO")`, "INFO" resolves to 25, and both 25 and INFO are displayed
    // as "INFO".
    levels.to_level[std::string(name)] = level;
}

// Records only that the name is now taken in the facility. The number is ignored, so resolving the
// name to a level still depends on `addLevelName()`. Adding the same name twice changes nothing.
void addLevelMember(std::string_view name, int /*level*/) {
    state().added_facility_members.insert(std::string(name));
}

// Makes a logging operation known in three places: the map that `callFacilityMethod()` dispatches
// through, and the two member sets that the clash checks read. All three must be filled together,
// or an operation could be callable while its name still looks free.
void addLevelMethod(std::string_view method, int level) {
    auto& s = state();
    // A second call for the same operation rebinds it: "trace" added at 5 and then at 7 logs at 7,
    // while the two sets stay as they were. The key is copied into a string because the map's
    // `operator[]` takes its own key type, unlike `find()`.
    s.level_methods[std::string(method)] = level;
    s.added_logger_members.insert(std::string(method));
    s.added_facility_members.insert(std::string(method));
}

// Runs an operation chosen by name at run time. Only those added by `addLevelMethod()` are in the
// map, so a built-in name such as "info" throws here as well, unless it was added that way, even
// though `facilityHasMember()` reports it.
void callFacilityMethod(std::string_view method, std::string_view message) {
    const auto& methods = state().level_methods;
    auto it = methods.find(method);
    if (it == methods.end()) {
        // Thrown before a logger is fetched, so a failed call logs nothing.
        throw AttributeError("module 'logging' has no attribute " +
                             py_repr_text(std::string(method)));
    }
    // The level is the one stored at the time of the call, so rebinding an operation affects its
    // next use. The message goes to the logger that `getLogger()` gives when no name is passed.
    getLogger().log(it->second, message);
}

}  // namespace gatewarden::logging
