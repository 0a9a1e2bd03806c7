// The logging facility's loggers: made by name below their nearest
// ancestor, each line's record (reused from line to line), and its way up
// the tree to the handlers.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/logging_internal.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

using namespace detail;

namespace {

// The handler used when a record finds no handler on its way up: standard
// error at WARNING, message only.
class LastResortHandler : public Handler {
  public:
    LastResortHandler() { setLevel(WARNING); }
    void emit(const LogRecord& record) override {
        std::string line;
        formatLine(record, line);
        writeLine(stderr, line);
    }
};

}  // namespace

Logger& getLogger(std::string_view name) {
    return Manager::instance().get(name);
}

int Logger::getEffectiveLevel() const {
    for (const Logger* logger = this; logger; logger = logger->parent_) {
        if (logger->level_ != NOTSET) {
            return logger->level_;
        }
    }
    return NOTSET;
}

bool Logger::isEnabledFor(int level) const {
    return !disabled_ && level >= getEffectiveLevel();
}

const std::vector<std::shared_ptr<Handler>>& Logger::handlers() const {
    static const std::vector<std::shared_ptr<Handler>> none;
    return handlers_ ? *handlers_ : none;
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    const auto& live = handlers();
    if (std::find(live.begin(), live.end(), handler) == live.end()) {
        auto changed = std::make_shared<std::vector<std::shared_ptr<Handler>>>(live);
        changed->push_back(std::move(handler));
        handlers_ = std::move(changed);
    }
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    auto changed = std::make_shared<std::vector<std::shared_ptr<Handler>>>(handlers());
    changed->erase(std::remove(changed->begin(), changed->end(), handler), changed->end());
    if (changed->empty()) {
        handlers_.reset();
    } else {
        handlers_ = std::move(changed);
    }
}

namespace {

// Numbers the lines loggers log, for handlers that share a format.
std::uint64_t nextSerial() {
    static std::uint64_t serial = 0;
    return ++serial;
}

LogRecord makeRecord(const std::string& name, int level, std::string_view message) {
    LogRecord record;
    record.serial = nextSerial();
    record.name = name;
    record.levelno = level;
    assignLevelName(level, record.levelname);
    record.message = std::string(message);
    record.created = clock::now();
    return record;
}

// The record of the line being logged, its strings reused from line to line;
// a line logged while one is being handled gets a record of its own.
struct ReusedRecord {
    LogRecord record;
    bool busy = false;
    // Whose name and which level's name the record holds: consecutive lines
    // mostly come from one logger at one level.
    const Logger* named_by = nullptr;
    std::uint64_t level_names_seen = 0;
};

ReusedRecord& reusedRecord() {
    static auto* reused = new ReusedRecord;
    return *reused;
}

std::string currentErrorText() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "NoneType: None";
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return describe_uncaught(error);
    } catch (const SystemExit& exit) {
        return "SystemExit: " + std::to_string(exit.status);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

void Logger::log(int level, std::string_view message) {
    if (!isEnabledFor(level)) {
        return;
    }
    ReusedRecord& reused = reusedRecord();
    if (reused.busy) {
        handle(makeRecord(name_, level, message));
        return;
    }
    LogRecord& record = reused.record;
    if (reused.named_by != this) {
        record.name.assign(name_);
        reused.named_by = this;
    }
    const std::uint64_t level_names = state().level_names_changes;
    if (record.levelno != level || reused.level_names_seen != level_names ||
        record.levelname.empty()) {
        record.levelno = level;
        assignLevelName(level, record.levelname);
        reused.level_names_seen = level_names;
    }
    // Cheaper than assign(), which allows for the text being its own part.
    record.message.clear();
    record.message.append(message);
    record.created = clock::now();
    record.exc_text.clear();
    record.serial = nextSerial();
    struct Release {
        ReusedRecord& reused;
        ~Release() {
            reused.busy = false;
            trimForReuse(reused.record.message);
        }
    } release{reused};
    reused.busy = true;
    handle(record);
}

void Logger::exception(std::string_view message) {
    if (isEnabledFor(ERROR)) {
        LogRecord record = makeRecord(name_, ERROR, message);
        record.exc_text = currentErrorText();
        handle(record);
    }
}

void Logger::log_with_error(int level, std::string_view message, const std::exception& error) {
    if (isEnabledFor(level)) {
        LogRecord record = makeRecord(name_, level, message);
        record.exc_text = describe_uncaught(error);
        handle(record);
    }
}

bool Logger::hasMethod(std::string_view method) const {
    return state().level_methods.contains(method);
}

void Logger::callMethod(std::string_view method, std::string_view message) {
    const auto& methods = state().level_methods;
    auto it = methods.find(method);
    if (it == methods.end()) {
        throw AttributeError(std::string(parent_ ? "'Logger'" : "'RootLogger'") +
                             " object has no attribute " + py_repr_text(std::string(method)));
    }
    log(it->second, message);
}

namespace {

// Passes the record to each of `handlers` its level lets through; counts them.
// A handler may reconfigure the facility: the list is walked as it was when
// the record came, its handlers kept alive by it until the walk ends.
void callHandlers(const std::vector<std::shared_ptr<Handler>>& live, const LogRecord& record,
                  std::size_t& found) {
    for (const auto& handler : live) {
        ++found;
        if (record.levelno >= handler->level()) {
            handler->emit(record);
        }
    }
}

}  // namespace

void Logger::handle(const LogRecord& record) {
    if (disabled_) {
        return;
    }
    std::size_t found = 0;
    for (const Logger* logger = this; logger;
         logger = logger->propagate_ ? logger->parent_ : nullptr) {
        if (logger->handlers_) {
            const auto live = logger->handlers_;
            callHandlers(*live, record, found);
        }
    }
    if (found == 0) {
        static LastResortHandler* last_resort = [] {
            auto* handler = new LastResortHandler;
            // Not one of the configurable handlers: never closed.
            auto& held = state().held;
            held.erase(std::remove(held.begin(), held.end(), handler), held.end());
            return handler;
        }();
        if (record.levelno >= last_resort->level()) {
            last_resort->emit(record);
        }
    }
}

}  // namespace gatewarden::logging
