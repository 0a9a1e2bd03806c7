#include "base/logging.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

namespace {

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

// Member names of the facility and of the logger type, as a new level's names
// must not clash with them. These are the names operators' scripts and the
// level recipe know from the standard logging module and its Logger class;
// "config" and "handlers" are there once configuration from a mapping is
// loaded, as it always is here.
const std::set<std::string, std::less<>>& builtinFacilityMembers() {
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
    return names;
}

const std::set<std::string, std::less<>>& builtinLoggerMembers() {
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

State& state() {
    static State* s = new State;
    return *s;
}

std::string errno_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr_text(path);
}

// A handler write that failed must not stop the run; say so on stderr, as the
// facility has always done.
void reportEmitError(const std::string& what) {
    const std::string text = "--- Logging error ---\n" + what + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Writes a whole line (its newline included) at once.
void writeLine(std::FILE* stream, const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() ||
        std::fflush(stream) != 0) {
        reportEmitError(std::string("write failed: ") + std::strerror(errno));
    }
}

struct Deferral;
Deferral& deferral();

// With deferral on, the line (its newline included) goes into the stream's
// buffer, written at the next flush point or once the buffer is full; false
// (nothing done) with deferral off. `known`: the stream is a file handler's,
// which the flush points already know.
bool deferLine(std::FILE* stream, const std::string& line, bool known = false);

// A line buffer kept for reuse gives back what one very long line made it take.
void trimForReuse(std::string& buffer) {
    constexpr std::size_t kKept = 64 * 1024;
    if (buffer.capacity() > kKept) {
        std::string().swap(buffer);
    }
}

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

// Appends the local time "YYYY-MM-DD HH:MM:SS,mmm" of `created`.
void appendAsctime(std::string& out, clock::TimePoint created) {
    const auto since_epoch = created.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    // Every line of a run formats the time, most in a second already formatted.
    static std::time_t cached_second = -1;
    static char cached_text[64];
    static std::size_t cached_size = 0;
    if (t != cached_second || cached_size == 0) {
        std::tm local{};
        localtime_r(&t, &local);
        cached_size = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S", &local);
        cached_second = t;
    }
    const int ms = static_cast<int>(millis);
    const char tail[] = {',', static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
    out.append(cached_text, cached_size).append(tail, sizeof tail);
}

}  // namespace

// ---- levels ---------------------------------------------------------------

namespace {

// The name of `level` into `out`, reusing its room.
void assignLevelName(int level, std::string& out) {
    const auto& names = state().levels.to_name;
    auto it = names.find(level);
    if (it != names.end()) {
        out.assign(it->second);
    } else {
        out.assign("Level ").append(std::to_string(level));
    }
}

}  // namespace

std::string getLevelName(int level) {
    std::string name;
    assignLevelName(level, name);
    return name;
}

std::optional<int> levelNumber(std::string_view name) {
    const auto& levels = state().levels.to_level;
    auto it = levels.find(name);
    if (it == levels.end()) {
        return std::nullopt;
    }
    return it->second;
}

int toLevel(const Json& level) {
    if (level.is_number_integer() || level.is_number_unsigned()) {
        return level.get<int>();
    }
    if (level.is_string()) {
        if (auto number = levelNumber(level.get_ref<const std::string&>())) {
            return *number;
        }
        throw ValueError("Unknown level: " + py_repr(level));
    }
    throw TypeError("Level not an integer or a valid string: " + py_repr(level));
}

bool facilityHasMember(std::string_view name) {
    return builtinFacilityMembers().contains(name) || state().added_facility_members.contains(name);
}

bool loggerTypeHasMember(std::string_view name) {
    return builtinLoggerMembers().contains(name) || state().added_logger_members.contains(name);
}

void addLevelName(int level, std::string_view name) {
    auto& levels = state().levels;
    levels.to_name[level] = std::string(name);
    ++state().level_names_changes;
    levels.to_level[std::string(name)] = level;
}

void addLevelMember(std::string_view name, int /*level*/) {
    state().added_facility_members.insert(std::string(name));
}

void addLevelMethod(std::string_view method, int level) {
    auto& s = state();
    s.level_methods[std::string(method)] = level;
    s.added_logger_members.insert(std::string(method));
    s.added_facility_members.insert(std::string(method));
}

void callFacilityMethod(std::string_view method, std::string_view message) {
    const auto& methods = state().level_methods;
    auto it = methods.find(method);
    if (it == methods.end()) {
        throw AttributeError("module 'logging' has no attribute " +
                             py_repr_text(std::string(method)));
    }
    getLogger().log(it->second, message);
}

// ---- formatter -------------------------------------------------------------

namespace {

// The number of a format text: the first format seen is 1, and every
// formatter of one text gets the same number.
std::uint32_t formatNumber(const std::string& fmt) {
    static auto* numbers = new std::map<std::string, std::uint32_t, std::less<>>;
    const auto [it, added] = numbers->emplace(fmt, static_cast<std::uint32_t>(numbers->size() + 1));
    return it->second;
}

}  // namespace

Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)), format_id_(formatNumber(fmt_)) {
    static const std::map<std::string, Field, std::less<>> fields = {
        {"asctime", Field::asctime},
        {"name", Field::name},
        {"levelname", Field::levelname},
        {"levelno", Field::levelno},
        {"message", Field::message}};
    const auto literal = [this](std::string_view text) {
        if (pieces_.empty() || pieces_.back().field != Field::text) {
            pieces_.push_back({Field::text, {}});
        }
        pieces_.back().text.append(text);
    };
    bool any_field = false;
    for (std::size_t i = 0; i < fmt_.size(); ++i) {
        if (fmt_[i] != '%') {
            // The text up to the next field in one piece.
            const std::size_t next = std::min(fmt_.find('%', i), fmt_.size());
            literal(std::string_view(fmt_).substr(i, next - i));
            i = next - 1;
            continue;
        }
        if (i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
            literal("%");
            ++i;
            continue;
        }
        const std::size_t close = fmt_.find(")s", i);
        auto field = fields.end();
        if (i + 1 < fmt_.size() && fmt_[i + 1] == '(' && close != std::string::npos) {
            field = fields.find(std::string_view(fmt_).substr(i + 2, close - i - 2));
        }
        if (field == fields.end()) {
            throw ValueError("Invalid format " + py_repr_text(fmt_) + " for '%' style");
        }
        pieces_.push_back({field->second, {}});
        any_field = true;
        i = close + 1;
    }
    if (!any_field) {
        throw ValueError("Invalid format " + py_repr_text(fmt_) + " for '%' style");
    }
}

std::string Formatter::format(const LogRecord& record) const {
    std::string out;
    formatInto(record, out);
    return out;
}

void Formatter::formatInto(const LogRecord& record, std::string& out) const {
    const std::size_t start = out.size();
    for (const Piece& piece : pieces_) {
        switch (piece.field) {
            case Field::text:
                out += piece.text;
                break;
            case Field::asctime:
                appendAsctime(out, record.created);
                break;
            case Field::name:
                out += record.name;
                break;
            case Field::levelname:
                out += record.levelname;
                break;
            case Field::levelno:
                out += std::to_string(record.levelno);
                break;
            case Field::message:
                out += record.message;
                break;
        }
    }
    if (!record.exc_text.empty()) {
        if (out.size() == start || out.back() != '\n') {
            out += '\n';
        }
        out += record.exc_text;
    }
}

// ---- handlers --------------------------------------------------------------

namespace {
const Formatter& plainFormatter() {
    static const Formatter plain;
    return plain;
}
}  // namespace

Handler::Handler() {
    state().held.push_back(this);
}

Handler::~Handler() {
    auto& held = state().held;
    held.erase(std::remove(held.begin(), held.end(), this), held.end());
}

const Formatter& Handler::formatter() const {
    return formatter_ ? *formatter_ : plainFormatter();
}

std::string Handler::format(const LogRecord& record) const {
    std::string text;
    formatter().formatInto(record, text);
    return text;
}

void Handler::formatLine(const LogRecord& record, std::string& line) const {
    line.clear();
    formatter().formatInto(record, line);
    line += '\n';
}

namespace {

// The lines of the record being handled, one for each format its handlers
// use (the console's, the log files'): a line goes to the console and to two
// log files, and the files share a format.
struct SharedLine {
    std::uint64_t serial = 0;  // the record it holds; 0 when none
    std::uint32_t format = 0;  // the number of its format; 0 when none
    std::string line;
};

std::array<SharedLine, 4>& sharedLines() {
    static auto* lines = new std::array<SharedLine, 4>;
    return *lines;
}

}  // namespace

const std::string& Handler::formattedLine(const LogRecord& record) {
    const Formatter& format = formatter();
    SharedLine* slot = nullptr;
    if (record.serial != 0) {
        for (SharedLine& shared : sharedLines()) {
            if (shared.format == format.formatId()) {
                if (shared.serial == record.serial) {
                    return shared.line;
                }
                slot = &shared;
                break;
            }
            if (slot == nullptr && shared.serial != record.serial) {
                slot = &shared;
            }
        }
    }
    if (slot == nullptr) {
        // What a very long earlier line took is given back first.
        trimForReuse(line_);
        formatLine(record, line_);
        return line_;
    }
    slot->format = format.formatId();
    trimForReuse(slot->line);
    formatLine(record, slot->line);
    slot->serial = record.serial;
    return slot->line;
}

void StreamHandler::emit(const LogRecord& record) {
    const std::string& line = formattedLine(record);
    if (!deferLine(stream_, line)) {
        writeLine(stream_, line);
    }
}

void StreamHandler::flush() {
    std::fflush(stream_);
}

namespace {

// Room for the lines between two flush points in one write. The C library
// takes a size only with a buffer it is given: without one it uses a block.
constexpr std::size_t kLogBufferSize = 64 * 1024;

struct Deferral {
    bool on = false;
    std::vector<std::FILE*> open;     // the files of the file handlers
    std::vector<std::FILE*> streams;  // the streams of the stream handlers
    bool pending = false;             // a line written since the last flush
};

Deferral& deferral() {
    static auto* d = new Deferral;
    return *d;
}

bool deferLine(std::FILE* stream, const std::string& line, bool known) {
    auto& d = deferral();
    if (!d.on) {
        return false;
    }
    // The process writes its logs from one thread: the stream's lock is not
    // taken for every line.
    if (fwrite_unlocked(line.data(), 1, line.size(), stream) != line.size()) {
        reportEmitError(std::string("write failed: ") + std::strerror(errno));
    }
    known = known || std::find(d.open.begin(), d.open.end(), stream) != d.open.end() ||
            std::find(d.streams.begin(), d.streams.end(), stream) != d.streams.end();
    if (!known) {
        d.streams.push_back(stream);
    }
    d.pending = true;
    return true;
}

void forgetFile(std::FILE* file) {
    auto& open = deferral().open;
    open.erase(std::remove(open.begin(), open.end(), file), open.end());
}

}  // namespace

void defer_log_writes(bool on) {
    if (!on) {
        flush_logs();
        deferral().streams.clear();
    }
    deferral().on = on;
}

void buffer_log_stream(std::FILE* stream) {
    // Never freed: the stream may be written until the process ends.
    static auto* buffers = new std::vector<std::unique_ptr<char[]>>;
    buffers->push_back(std::make_unique_for_overwrite<char[]>(kLogBufferSize));
    std::setvbuf(stream, buffers->back().get(), _IOFBF, kLogBufferSize);
}

void flush_logs() {
    auto& d = deferral();
    if (!d.pending) {
        return;
    }
    d.pending = false;
    for (const auto* files : {&d.streams, &d.open}) {
        for (std::FILE* file : *files) {
            if (std::fflush(file) != 0) {
                reportEmitError(std::string("write failed: ") + std::strerror(errno));
            }
        }
    }
}

FileHandler::FileHandler(const std::string& filename, const std::string& mode)
    : filename_(filename), mode_(mode) {
    if (mode_ != "a" && mode_ != "w") {
        throw ValueError("invalid mode: " + py_repr_text(mode_));
    }
    file_ = open();
}

FileHandler::~FileHandler() {
    close();
}

std::FILE* FileHandler::open() {
    std::FILE* file = std::fopen(filename_.c_str(), mode_.c_str());
    if (!file) {
        throw OSError(errno_text(errno, filename_));
    }
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kLogBufferSize);
    }
    std::setvbuf(file, buffer_.get(), _IOFBF, kLogBufferSize);
    deferral().open.push_back(file);
    return file;
}

void FileHandler::emit(const LogRecord& record) {
    if (!file_) {
        // A closed file handler that still receives records reopens its file,
        // unless reopening would truncate what it wrote.
        if (mode_ == "w" && closed_) {
            return;
        }
        try {
            file_ = open();
        } catch (const OSError& error) {
            reportEmitError(error.what());
            return;
        }
    }
    const std::string& line = formattedLine(record);
    if (!deferLine(file_, line, true)) {
        writeLine(file_, line);
    }
}

void FileHandler::flush() {
    if (file_) {
        std::fflush(file_);
    }
}

void FileHandler::close() {
    if (file_) {
        forgetFile(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
    closed_ = true;
}

// ---- loggers ---------------------------------------------------------------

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
    record.message.assign(message);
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

// ---- configuration from a mapping ------------------------------------------

namespace {

std::map<std::string, HandlerFactory>& handlerClasses() {
    auto& classes = state().handler_classes;
    if (classes.empty()) {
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
            if (!filename) {
                throw TypeError(
                    "FileHandler.__init__() missing 1 required positional argument: 'filename'");
            }
            return std::make_shared<FileHandler>(*filename, mode);
        };
    }
    return classes;
}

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

[[noreturn]] void configureFailed(const std::string& what, const std::exception& cause) {
    throw ValueError(what + ": " + exception_type_name(cause) + ": " + cause.what());
}

std::shared_ptr<Handler> buildHandler(const std::string& name, const Json& spec,
                                      const std::map<std::string, Formatter>& formatters) {
    if (!spec.is_object()) {
        throw TypeError("handler settings must be a mapping");
    }
    Json settings = spec;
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

void configureLogger(Logger& logger, const Json& spec,
                     const std::map<std::string, std::shared_ptr<Handler>>& handlers,
                     bool is_root) {
    if (!spec.is_object()) {
        throw TypeError("logger settings must be a mapping");
    }
    if (auto level = get(spec, "level"); level && !level->is_null()) {
        logger.setLevel(toLevel(*level));
    }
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
    if (!is_root) {
        logger.setDisabled(false);
        if (auto propagate = get(spec, "propagate"); propagate && !propagate->is_null()) {
            logger.setPropagate(truthy(*propagate));
        }
    }
}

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
    std::vector<Logger*> existing = manager.all();
    std::set<Logger*> children;
    const Json& logger_specs = section(config, "loggers");
    for (auto it = logger_specs.begin(); it != logger_specs.end(); ++it) {
        const std::string prefix = it.key() + ".";
        for (Logger* logger : existing) {
            if (logger->name().starts_with(prefix)) {
                children.insert(logger);
            }
        }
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
            logger->setDisabled(disable_existing);
        }
    }

    const Json& root = section(config, "root");
    if (!root.empty()) {
        try {
            configureLogger(manager.root(), root, handlers, true);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure root logger", error);
        }
    }
}

void shutdown() {
    flush_logs();
    closeHeldHandlers();
}

void resetForTests() {
    closeHeldHandlers();
    auto& manager = Manager::instance();
    Manager::resetLogger(manager.root(), WARNING);
    for (Logger* logger : manager.all()) {
        Manager::resetLogger(*logger, NOTSET);
    }
    auto& s = state();
    s.levels = LevelNames();
    ++s.level_names_changes;
    s.added_facility_members.clear();
    s.added_logger_members.clear();
    s.level_methods.clear();
}

}  // namespace gatewarden::logging
