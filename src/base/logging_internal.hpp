// What the source files of the logging facility (base/logging.hpp) share:
// the facility's state, the loggers' manager and the helpers of its writes.
// Not part of the facility's surface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/logging.hpp"

namespace gatewarden::logging {

namespace detail {

// Level names: the numbers' names and the names' numbers, as the facility
// starts with them (FATAL and WARN are aliases by name only).
struct LevelNames {
    std::map<int, std::string> to_name;
    std::map<std::string, int, std::less<>> to_level;

    LevelNames() {
        to_name = {{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
                   {INFO, "INFO"},         {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}};
        to_level = {{"CRITICAL", CRITICAL}, {"FATAL", CRITICAL},  {"ERROR", ERROR},
                    {"WARN", WARNING},      {"WARNING", WARNING}, {"INFO", INFO},
                    {"DEBUG", DEBUG},       {"NOTSET", NOTSET}};
    }
};

// Everything the facility keeps for the process. Allocated once and never
// freed: loggers live for the process, and handlers may still be reached
// while static objects are destroyed.
struct State {
    LevelNames levels;
    std::uint64_t level_names_changes = 0;  // counts changes of `levels`
    std::set<std::string, std::less<>> added_facility_members;
    std::set<std::string, std::less<>> added_logger_members;
    std::map<std::string, int, std::less<>> level_methods;  // operation → level
    // Live handlers in creation order; closed together on reconfiguration.
    std::vector<Handler*> held;
    std::map<std::string, HandlerFactory> handler_classes;
};

State& state();

// The name of `level` into `out`, reusing its room.
void assignLevelName(int level, std::string& out);

// A handler write that failed must not stop the run; say so on stderr, as the
// facility has always done.
void reportEmitError(const std::string& what);
// Writes a whole line (its newline included) at once.
void writeLine(std::FILE* stream, std::string_view line);
// A line buffer kept for reuse gives back what one very long line made it take.
void trimForReuse(std::string& buffer);

// Makes the buffer at least `size` long (twice as long at least).
[[gnu::noinline]] void grow(std::string& buffer, std::size_t size);
// Room for `n` more characters at `at` in a buffer whose size is its room
// (`at` at most its size): grows it as needed. Where the characters go.
inline char* roomAt(std::string& buffer, std::size_t at, std::size_t n) {
    if (buffer.size() - at < n) [[unlikely]] {
        grow(buffer, at + n);
    }
    return buffer.data() + at;
}

}  // namespace detail

// The loggers by name, in their tree under the root.
class Manager {
  public:
    Logger& root() { return *root_; }

    Logger& get(std::string_view name) {
        if (name.empty() || name == "root") {
            return *root_;
        }
        // Every line asks for its module's logger by name: a hashed look-up.
        auto known = by_name_.find(name);
        if (known != by_name_.end()) {
            return *known->second;
        }
        auto logger = std::unique_ptr<Logger>(new Logger(std::string(name), nullptr));
        Logger* made = logger.get();
        made->parent_ = nearestAncestor(made->name_);
        // Loggers made earlier below this one now hang under it, unless a
        // logger between the two already holds them.
        const std::string prefix = made->name_ + ".";
        for (auto& [other_name, other] : loggers_) {
            if (other_name.starts_with(prefix) &&
                (other->parent_ == root_ || !other->parent_->name_.starts_with(prefix))) {
                other->parent_ = made;
            }
        }
        loggers_.emplace(made->name_, std::move(logger));
        by_name_.emplace(made->name_, made);  // the view into the name lives as long
        return *made;
    }

    std::vector<Logger*> all() {
        std::vector<Logger*> out;
        for (auto& [name, logger] : loggers_) {
            out.push_back(logger.get());
        }
        return out;
    }

    static void resetLogger(Logger& logger, int level) {
        logger.level_ = level;
        logger.propagate_ = true;
        logger.disabled_ = false;
        logger.handlers_.reset();
    }

    static Manager& instance() {
        static Manager* manager = new Manager;
        return *manager;
    }

  private:
    Manager() : root_(new Logger("root", nullptr)) { root_->level_ = WARNING; }

    Logger* nearestAncestor(const std::string& name) {
        std::string_view rest(name);
        for (auto dot = rest.rfind('.'); dot != std::string_view::npos; dot = rest.rfind('.')) {
            rest = rest.substr(0, dot);
            auto it = loggers_.find(rest);
            if (it != loggers_.end()) {
                return it->second.get();
            }
        }
        return root_;
    }

    Logger* root_;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
    std::unordered_map<std::string_view, Logger*> by_name_;
};

}  // namespace gatewarden::logging
