// The logging facility configured from a mapping in the dictionary schema:
// handler classes by name, formatters, handlers and loggers built anew, and
// the ends of the facility (shut-down, the reset for tests).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/logging_internal.hpp"
#include "base/pytext.hpp"
#include "base/value.hpp"

namespace gatewarden::logging {

using namespace detail;

namespace {

// Fills in the built-in classes whenever it finds the table empty, so lookups from buildHandler()
// and additions from registerHandlerClass() both start from a table that has them, whichever comes
// first. The table itself lives in state() and is returned by reference, so additions last.
std::map<std::string, HandlerFactory>& handlerClasses() {
    auto& classes = state().handler_classes;
    if (classes.empty()) {
        // A factory receives only what buildHandler() leaves over: "class", "formatter", "level"
        // and "filters" are gone by then. Any key other than "stream" is therefore an error, and
        // without one the handler writes to standard error.
        classes["logging.StreamHandler"] = [](const Json& settings) -> std::shared_ptr<Handler> {
            std::FILE* stream = stderr;
            for (auto it = settings.begin(); it != settings.end(); ++it) {
                if (it.key() != "stream") {
                    throw TypeError("StreamHandler.__init__() got an unexpected keyword argument " +
                                    py_repr_text(it.key()));
                }
                const Json& value = it.value();
                if (value == "ext://sys.stderr") {
                    stream = stderr;
                } else if (value == "ext://sys.stdout") {
                    stream = stdout;
                } else {
                    throw ValueError("Cannot resolve " + py_repr(value));
                }
            }
            return std::make_shared<StreamHandler>(stream);
        };
        classes["logging.FileHandler"] = [](const Json& settings) -> std::shared_ptr<Handler> {
            std::optional<std::string> filename;
            std::string mode = "a";
            for (auto it = settings.begin(); it != settings.end(); ++it) {
                if (it.key() == "filename") {
                    filename = config_text(it.value());
                } else if (it.key() == "mode") {
                    mode = config_text(it.value());
                } else {
                    throw TypeError("FileHandler.__init__() got an unexpected keyword argument " +
                                    py_repr_text(it.key()));
                }
            }
            // "mode" falls back to "a", but there is no default for the file name. The check comes
            // before construction because constructing the handler opens the file.
            if (!filename) {
                throw TypeError(
                    "FileHandler.__init__() missing 1 required positional argument: 'filename'");
            }
            return std::make_shared<FileHandler>(*filename, mode);
        };
    }
    return classes;
}

// Gives callers something they can iterate without checking: a key that is absent or null yields
// one shared empty object. Otherwise the reference points into `config`, which must outlive its
// use.
const Json& section(const Json& config, std::string_view key) {
    static const Json empty = Json::object();
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return empty;
    }
    if (!it->is_object()) {
        throw ValueError(std::string(key) + " must be a mapping");
    }
    return *it;
}

// Turns whatever failed inside one part of the mapping into a ValueError that names the part, then
// the kind and text of the cause. It never returns, so the catch blocks calling it end there.
[[noreturn]] void configureFailed(const std::string& what, const std::exception& cause) {
    throw ValueError(what + ": " + exception_type_name(cause) + ": " + cause.what());
}

// Takes the settings common to all handlers out of a copy of the mapping, then passes the
// remainder to the class's factory. Formatter, level and filters are checked before the factory
// runs, so a mistake in them is reported before a log file is opened or created.
std::shared_ptr<Handler> buildHandler(const std::string& name, const Json& spec,
                                      const std::map<std::string, Formatter>& formatters) {
    if (!spec.is_object()) {
        throw TypeError("handler settings must be a mapping");
    }
    Json settings = spec;
    // Held by value because the entry is erased from `settings` just below, while the name is
    // still needed for the lookup and the error text. A missing "class" and one that is not a
    // string end in the same KeyError.
    const Json class_name = settings.contains("class") ? settings["class"] : Json();
    if (!class_name.is_string()) {
        throw KeyError("class");
    }
    settings.erase("class");
    std::optional<Formatter> formatter;
    if (auto f = get(settings, "formatter")) {
        settings.erase("formatter");
        if (truthy(*f)) {
            auto it = formatters.find(config_text(*f));
            if (it == formatters.end()) {
                throw ValueError("Unable to set formatter " + py_repr(*f));
            }
            formatter = it->second;
        }
    }
    std::optional<int> level;
    if (auto l = get(settings, "level")) {
        settings.erase("level");
        if (!l->is_null()) {
            level = toLevel(*l);
        }
    }
    if (auto filters = get(settings, "filters")) {
        settings.erase("filters");
        if (truthy(*filters)) {
            throw ValueError("handler filters are not supported");
        }
    }
    auto& classes = handlerClasses();
    auto it = classes.find(class_name.get<std::string>());
    if (it == classes.end()) {
        throw ValueError("Cannot resolve " + py_repr(class_name));
    }
    std::shared_ptr<Handler> handler = it->second(settings);
    handler->setName(name);
    if (formatter) {
        handler->setFormatter(formatter);
    }
    if (level) {
        handler->setLevel(*level);
    }
    return handler;
}

// Applies one logger's settings on top of its present state. A level or propagation that is absent
// or null stays as it was, whereas the handlers are always replaced: a spec without "handlers"
// leaves the logger with none.
void configureLogger(Logger& logger, const Json& spec,
                     const std::map<std::string, std::shared_ptr<Handler>>& handlers,
                     bool is_root) {
    if (!spec.is_object()) {
        throw TypeError("logger settings must be a mapping");
    }
    if (auto level = get(spec, "level"); level && !level->is_null()) {
        logger.setLevel(toLevel(*level));
    }
    // Iterates over a copy, since removeHandler() replaces the logger's list and a reference to
    // the old one could dangle in the middle of the loop.
    for (const auto& handler : std::vector(logger.handlers())) {
        logger.removeHandler(handler);
    }
    if (auto names = get(spec, "handlers"); names && truthy(*names)) {
        if (!names->is_array()) {
            throw TypeError("the handlers of a logger must be a list");
        }
        for (const Json& name : *names) {
            auto it = handlers.find(config_text(name));
            if (it == handlers.end()) {
                throw ValueError("Unable to add handler " + py_repr(name));
            }
            logger.addHandler(it->second);
        }
    }
    if (auto filters = get(spec, "filters"); filters && truthy(*filters)) {
        throw ValueError("logger filters are not supported");
    }
    // Being named in the mapping switches a logger back on, even if an earlier configuration had
    // switched it off. For the root, neither the disabled state nor propagation is touched.
    if (!is_root) {
        logger.setDisabled(false);
        if (auto propagate = get(spec, "propagate"); propagate && !propagate->is_null()) {
            logger.setPropagate(truthy(*propagate));
        }
    }
}

// Takes the list out of the shared state before closing anything, so the facility already holds
// none of these handlers while they close. They are closed last to first: with A, B, C held, C
// goes first.
void closeHeldHandlers() {
    auto held = std::move(state().held);
    state().held.clear();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        (*it)->flush();
        (*it)->close();
    }
}

}  // namespace

void registerHandlerClass(const std::string& dotted_name, HandlerFactory factory) {
    handlerClasses()[dotted_name] = std::move(factory);
}

void dictConfig(const Json& config) {
    if (!config.is_object()) {
        throw TypeError("logging configuration must be a mapping");
    }
    if (!config.contains("version")) {
        throw ValueError("dictionary doesn't specify a version");
    }
    // Booleans are refused separately because true equals 1 under Python's rules of equality.
    if (!py_eq(config["version"], std::int64_t{1}) || config["version"].is_boolean()) {
        throw ValueError("Unsupported version: " + py_str(config["version"]));
    }
    if (truthy(get_or(config, "incremental", false))) {
        throw ValueError("incremental configuration is not supported");
    }
    const bool disable_existing = truthy(get_or(config, "disable_existing_loggers", true));
    if (const Json& filters = section(config, "filters"); !filters.empty()) {
        throw ValueError("filters are not supported");
    }

    // The checks above run first, so a mapping they refuse leaves the current handlers open. From
    // here on nothing is rolled back: an error in a later part is thrown with the old handlers
    // closed and the parts before it already applied.
    closeHeldHandlers();

    std::map<std::string, Formatter> formatters;
    const Json& formatter_specs = section(config, "formatters");
    for (auto it = formatter_specs.begin(); it != formatter_specs.end(); ++it) {
        try {
            const Json& spec = it.value();
            if (!spec.is_object()) {
                throw TypeError("formatter settings must be a mapping");
            }
            for (auto key = spec.begin(); key != spec.end(); ++key) {
                if (key.key() != "format") {
                    throw ValueError("unsupported formatter setting " + py_repr_text(key.key()));
                }
            }
            const Json format = get_or(spec, "format", nullptr);
            formatters.emplace(it.key(),
                               format.is_null() ? Formatter() : Formatter(config_text(format)));
        } catch (const std::exception& error) {
            configureFailed("Unable to configure formatter " + py_repr_text(it.key()), error);
        }
    }

    // Handlers are built in name order, as the facility always has.
    std::map<std::string, std::shared_ptr<Handler>> handlers;
    const Json& handler_specs = section(config, "handlers");
    std::vector<std::string> handler_names;
    for (auto it = handler_specs.begin(); it != handler_specs.end(); ++it) {
        handler_names.push_back(it.key());
    }
    std::sort(handler_names.begin(), handler_names.end());
    for (const auto& name : handler_names) {
        try {
            handlers[name] = buildHandler(name, handler_specs[name], formatters);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure handler " + py_repr_text(name), error);
        }
    }

    // Loggers that exist now: the named ones are configured, those below a
    // named one are reset to pass their records up, and all others are
    // switched off unless the mapping asks to keep them.
    auto& manager = Manager::instance();
    // A snapshot taken before getLogger() below can make new loggers, so those are never reset or
    // switched off by the final loop.
    std::vector<Logger*> existing = manager.all();
    std::set<Logger*> children;
    const Json& logger_specs = section(config, "loggers");
    for (auto it = logger_specs.begin(); it != logger_specs.end(); ++it) {
        // The dot keeps mere name prefixes out: for "a.b", the logger "a.b.c" is a child but
        // "a.bc" is not.
        const std::string prefix = it.key() + ".";
        for (Logger* logger : existing) {
            if (logger->name().starts_with(prefix)) {
                children.insert(logger);
            }
        }
        // What remains in `existing` after the loop is what the mapping does not name. If both "a"
        // and "a.b" are named, "a.b" may enter `children` through "a", but it is erased here on
        // its own turn and so keeps its configured settings.
        std::erase_if(existing, [&](Logger* logger) { return logger->name() == it.key(); });
        try {
            configureLogger(getLogger(it.key()), it.value(), handlers, false);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure logger " + py_repr_text(it.key()), error);
        }
    }
    for (Logger* logger : existing) {
        if (children.contains(logger)) {
            // Passes its records up again; its switched-off state stays as
            // an earlier configuration left it.
            const bool disabled = logger->disabled();
            Manager::resetLogger(*logger, NOTSET);
            logger->setDisabled(disabled);
        } else {
            // Assigned in both directions: when the mapping asks to keep existing loggers, one
            // that was switched off earlier is switched on again.
            logger->setDisabled(disable_existing);
        }
    }

    const Json& root = section(config, "root");
    // A root section that is missing, null or empty leaves the root's level and list of handlers
    // unchanged.
    if (!root.empty()) {
        try {
            configureLogger(manager.root(), root, handlers, true);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure root logger", error);
        }
    }
}

// Lines kept back by deferral are written first, while their handlers are still open.
void shutdown() {
    flush_logs();
    closeHeldHandlers();
}

// Handlers are closed before the loggers are reset. The root returns to WARNING and the others to
// NOTSET. Handler classes added by registerHandlerClass() are not cleared and stay available.
void resetForTests() {
    closeHeldHandlers();
    auto& manager = Manager::instance();
    Manager::resetLogger(manager.root(), WARNING);
    for (Logger* logger : manager.all()) {
        Manager::resetLogger(*logger, NOTSET);
    }
    auto& s = state();
    s.levels = LevelNames();
    // Counted up rather than set back to zero, so the number differs from the one before the reset
    // and the change of names can be noticed.
    ++s.level_names_changes;
    s.added_facility_members.clear();
    s.added_logger_members.clear();
    s.level_methods.clear();
}

}  // namespace gatewarden::logging
