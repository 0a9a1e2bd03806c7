/*
 * Routes lines from named loggers to handlers, in the manner of Python's standard logging module,
 * and sets them up from a JSON mapping. A line that passes its logger's level becomes a numbered
 * record and climbs from logger to parent; handlers with the same format reuse the finished text
 * by that number. With deferral on, text waits in buffers until a flush point, a full buffer or
 * process exit. Loggers, level names, the reused record and the buffers are process-wide and
 * unlocked, so logging belongs on one thread. Configuration closes the held handlers, then builds
 * formatters, handlers and loggers, each naming the ones before.
 */
#include "base/logging.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

namespace {

// Level names: the numbers' names and the names' numbers, as the facility
// starts with them (FATAL and WARN are aliases by name only).
struct LevelNames {
    // One name for each number, so text made from a level is unambiguous. The other map may hold
    // several names for one number: "WARN" gives WARNING, and WARNING gives back "WARNING".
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
    // Built on the first call and then shared. The transparent comparator lets facilityHasMember()
    // look up a string_view without making a string of it.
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
    // Logger::log() compares this with the count it saw last, to know when the level name kept in
    // its reused record may be out of date. Whatever changes `levels` has to raise it.
    std::uint64_t level_names_changes = 0;  // counts changes of `levels`
    // Names added at run time are kept apart from the built-in ones, so that resetForTests() can
    // drop them by clearing two sets.
    std::set<std::string, std::less<>> added_facility_members;
    std::set<std::string, std::less<>> added_logger_members;
    // Filled by addLevelMethod() and read for the facility and for loggers alike: a level's method
    // exists on all loggers or on none.
    std::map<std::string, int, std::less<>> level_methods;  // operation → level
    // Live handlers in creation order; closed together on reconfiguration.
    std::vector<Handler*> held;
    // Empty until handlerClasses() is first called, which puts the two built-in classes in. Read
    // it through that function, not directly.
    std::map<std::string, HandlerFactory> handler_classes;
};

// Made on first use, so handlers and loggers created while other static objects are being set up
// find it ready.
State& state() {
    static State* s = new State;
    return *s;
}

// Gives, for a missing file, "[Errno 2] No such file or directory: " and the path as
// py_repr_text() writes it. The error number comes in by value because the string work here could
// change errno.
std::string errno_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr_text(path);
}

// A handler write that failed must not stop the run; say so on stderr, as the
// facility has always done.
void reportEmitError(const std::string& what) {
    // Put together first and written in one call, so that the report stays in one piece. Its own
    // result is not looked at: there is nowhere left to report to.
    const std::string text = "--- Logging error ---\n" + what + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Writes a whole line (its newline included) at once.
void writeLine(std::FILE* stream, std::string_view line) {
    // After a short write the flush is not tried, so errno still belongs to the call that failed
    // when the report is made.
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() ||
        std::fflush(stream) != 0) {
        reportEmitError(std::string("write failed: ") + std::strerror(errno));
    }
}

// A line buffer kept for reuse gives back what one very long line made it take.
void trimForReuse(std::string& buffer) {
    // The test is on capacity, since clear() would keep the memory; swapping with a new string
    // releases it. The text is lost with it, so call this only when the buffer's content is no
    // longer needed. Up to 64 KiB is kept as it is.
    constexpr std::size_t kKept = 64 * 1024;
    if (buffer.capacity() > kKept) {
        std::string().swap(buffer);
    }
}

// The handler used when a record finds no handler on its way up: standard
// error at WARNING, message only.
class LastResortHandler : public Handler {
  public:
    // The Handler constructor enters this object among the held handlers; Logger::handle() takes
    // it out again after making it.
    LastResortHandler() { setLevel(WARNING); }
    // Uses a string of its own and writes at once, even while deferral is on: neither the shared
    // lines nor the flush points play a part here.
    void emit(const LogRecord& record) override {
        std::string line;
        formatLine(record, line);
        writeLine(stderr, line);
    }
};

// The room a time stamp takes.
constexpr std::size_t kAsctimeRoom = 64;

// Writes the local time "YYYY-MM-DD HH:MM:SS,mmm" of `created` at `out`, which
// has room for kAsctimeRoom characters; returns where it ends.
char* writeAsctime(char* out, clock::TimePoint created) {
    // Many lines come in one millisecond: the text of the last one is kept.
    // The local time is asked once a second (a change of the offset, as
    // daylight saving time makes, shows from the next second on).
    static std::int64_t cached_millisecond = std::numeric_limits<std::int64_t>::min();
    // These statics serve all formatters together, as the text depends on the time alone. -1 is
    // itself a valid second, so second_size == 0 is what marks that no text has been made yet.
    static std::time_t cached_second = -1;
    static std::size_t second_size = 0;  // the text's length without milliseconds
    static char text[kAsctimeRoom];
    // floor rounds down, also before 1970, so the milliseconds below stay within 0 to 999: one
    // millisecond before the epoch is second -1 and 999 ms, where plain division would give second
    // 0 and -1 ms.
    const std::int64_t millisecond =
        std::chrono::floor<std::chrono::milliseconds>(created.time_since_epoch()).count();
    if (millisecond != cached_millisecond) {
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(millisecond));
        const std::time_t t = static_cast<std::time_t>(seconds.count());
        // Within one second only the three digits change: the date part stays in `text` and the
        // tail is written over. A size of 0, before the first stamp or after strftime() found no
        // room, forces a new try.
        if (t != cached_second || second_size == 0) {
            std::tm local{};
            localtime_r(&t, &local);
            // Four characters are held back for the comma and the milliseconds. The form has 19
            // characters for a four-digit year, well within the 60 allowed.
            second_size = std::strftime(text, kAsctimeRoom - 4, "%Y-%m-%d %H:%M:%S", &local);
            cached_second = t;
        }
        // For millisecond 1700000000123 the second is 1700000000 and ms is 123, which gives the
        // digits 123 / 100 = 1, 12 % 10 = 2 and 123 % 10 = 3. Small values keep their zeros: 7
        // becomes ",007".
        const int ms = static_cast<int>(millisecond - seconds.count() * 1000);
        char* tail = text + second_size;
        tail[0] = ',';
        tail[1] = static_cast<char>('0' + ms / 100);
        tail[2] = static_cast<char>('0' + ms / 10 % 10);
        tail[3] = static_cast<char>('0' + ms % 10);
        // Set last, once the text is complete for this millisecond.
        cached_millisecond = millisecond;
    }
    // The whole array: a copy of a known size is a few moves.
    std::memcpy(out, text, kAsctimeRoom);
    // Usually 19 + 4 = 23 characters past `out`. The copy above wrote kAsctimeRoom characters all
    // the same, so callers must give the full room; what lies past the returned end is leftover
    // and gets written over or cut off.
    return out + second_size + 4;
}

// At least doubles, so that many small pieces cause few reallocations: at size 100 a need of 120
// gives 200, and a need of 500 gives 500. Kept out of line so that roomAt() stays small where it
// is inlined.
[[gnu::noinline]] void grow(std::string& buffer, std::size_t size) {
    buffer.resize(std::max(size, buffer.size() * 2));
}

// Room for `n` more characters at `at` in a buffer whose size is its room
// (`at` at most its size): grows it as needed. Where the characters go.
inline char* roomAt(std::string& buffer, std::size_t at, std::size_t n) {
    // The subtraction is unsigned: with `at` beyond the size it would wrap to a huge number and no
    // room would be made. The pointer returned holds until the buffer next grows, so each piece
    // asks anew.
    if (buffer.size() - at < n) [[unlikely]] {
        grow(buffer, at + n);
    }
    return buffer.data() + at;
}

}  // namespace

// ---- levels ---------------------------------------------------------------

namespace {

// The name of `level` into `out`, reusing its room.
void assignLevelName(int level, std::string& out) {
    // A number without a name still gets a text: 15 becomes "Level 15". Assigning into `out`
    // instead of returning a string spares an allocation for each line.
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

// Matches the name exactly, case included: "WARN" is found and "warn" is not, unless it was added.
// Answers nothing for an unknown name, so callers choose their own error.
std::optional<int> levelNumber(std::string_view name) {
    const auto& levels = state().levels.to_level;
    auto it = levels.find(name);
    if (it == levels.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Turns a configured level into its number. An integer is taken as it stands, with a name or
// without. A string is a level name, so "20" in quotes is looked up as a name and refused unless
// one was added. Booleans, fractions and null are TypeErrors.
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

// Tells whether a new level's name would clash, against the built-in names and those added by
// addLevelMember() and addLevelMethod().
bool facilityHasMember(std::string_view name) {
    return builtinFacilityMembers().contains(name) || state().added_facility_members.contains(name);
}

bool loggerTypeHasMember(std::string_view name) {
    return builtinLoggerMembers().contains(name) || state().added_logger_members.contains(name);
}

// Renames the number but leaves its older names usable: after addLevelName(INFO, "NOTE"), INFO is
// written as "NOTE", while both "INFO" and "NOTE" are still read as INFO. A name already in use
// moves to the new number.
void addLevelName(int level, std::string_view name) {
    auto& levels = state().levels;
    levels.to_name[level] = std::string(name);
    // Without this the reused record would keep the old name for as long as lines come at the same
    // level.
    ++state().level_names_changes;
    levels.to_level[std::string(name)] = level;
}

// Records just the name, for later clash checks. The number is not kept here: the two-way tie of
// name and number is made by addLevelName().
void addLevelMember(std::string_view name, int /*level*/) {
    state().added_facility_members.insert(std::string(name));
}

// One entry serves callFacilityMethod() and Logger::callMethod(), and the name then counts as
// taken on both sides. Adding a method again replaces its level.
void addLevelMethod(std::string_view method, int level) {
    auto& s = state();
    s.level_methods[std::string(method)] = level;
    s.added_logger_members.insert(std::string(method));
    s.added_facility_members.insert(std::string(method));
}

// Knows just the methods added through addLevelMethod(). A built-in name such as "info" that was
// not added there is an AttributeError too, although facilityHasMember() answers true for it.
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
    // Never freed, like the lines that Handler::formatLine() keeps under these numbers.
    static auto* numbers = new std::map<std::string, std::uint32_t, std::less<>>;
    // emplace() leaves an existing entry alone, so the number worked out here counts for a new
    // text only: texts A, B, A get 1, 2, 1.
    const auto [it, added] = numbers->emplace(fmt, static_cast<std::uint32_t>(numbers->size() + 1));
    return it->second;
}

}  // namespace

// Splits the format into pieces once, so that writing a record is a walk over a list: "%(asctime)s
// %(message)s" becomes the time, a space and the message. The format number is made from fmt_, not
// from the parameter, which has been moved from by then; fmt_ must therefore be declared before
// format_id_.
Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)), format_id_(formatNumber(fmt_)) {
    static const std::map<std::string, Field, std::less<>> fields = {
        {"asctime", Field::asctime},
        {"name", Field::name},
        {"levelname", Field::levelname},
        {"levelno", Field::levelno},
        {"message", Field::message}};
    // Adds to the last piece if that is text too: "50%% of " arrives as "50", "%" and " of " and
    // ends up as one piece, "50% of ".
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
            // One short of the next '%', since the loop adds one. With no further '%', next is the
            // length of the text and the loop ends.
            i = next - 1;
            continue;
        }
        if (i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
            literal("%");
            ++i;
            continue;
        }
        // For "%(name)s" at i = 0, close is 6, so the key is the 6 - 0 - 2 = 4 characters from
        // index 2, "name". Setting i to close + 1 = 7 below lands on the 's', and the loop steps
        // past it.
        const std::size_t close = fmt_.find(")s", i);
        auto field = fields.end();
        if (i + 1 < fmt_.size() && fmt_[i + 1] == '(' && close != std::string::npos) {
            field = fields.find(std::string_view(fmt_).substr(i + 2, close - i - 2));
        }
        // A '%' at the very end, another conversion such as "%d" and an unknown key such as
        // "%(thread)s" all come here. The error shows the whole format text.
        if (field == fields.end()) {
            throw ValueError("Invalid format " + py_repr_text(fmt_) + " for '%' style");
        }
        pieces_.push_back({field->second, {}});
        any_field = true;
        i = close + 1;
    }
    // Text with no field in it would log the same line for each record. An empty format and one of
    // "%%" alone are refused here as well.
    if (!any_field) {
        throw ValueError("Invalid format " + py_repr_text(fmt_) + " for '%' style");
    }
    // Lets StreamHandler::emit() pass a message straight to the stream without making a line
    // first.
    message_only_ = pieces_.size() == 1 && pieces_.front().field == Field::message;
    // Short texts, such as separators, also go into a fixed array that writeAt() copies with a
    // size known beforehand. `text` stays filled, as its length says how far to move on. This has
    // to follow the parse, because literal() recognises a piece it may extend by Field::text.
    for (Piece& piece : pieces_) {
        if (piece.field == Field::text && piece.text.size() <= piece.chars.size()) {
            piece.field = Field::short_text;
            std::copy(piece.text.begin(), piece.text.end(), piece.chars.begin());
        }
    }
}

std::string Formatter::format(const LogRecord& record) const {
    std::string out;
    formatInto(record, out);
    return out;
}

// Appends to what `out` holds. writeAt() may leave the string longer than its text, as spare room,
// and the resize cuts it at the true end.
void Formatter::formatInto(const LogRecord& record, std::string& out) const {
    out.resize(writeAt(record, out, out.size()));
}

// Treats the buffer's size as room and `at` as the end of the text so far. Returns the new end;
// characters past it are leftovers, so a caller must use the returned position and not
// buffer.size().
std::size_t Formatter::writeAt(const LogRecord& record, std::string& buffer, std::size_t at) const {
    const std::size_t start = at;
    const auto put = [&buffer, &at](std::string_view text) {
        std::memcpy(roomAt(buffer, at, text.size()), text.data(), text.size());
        at += text.size();
    };
    for (const Piece& piece : pieces_) {
        switch (piece.field) {
            case Field::text:
                put(piece.text);
                break;
            case Field::short_text:
                // Copies the whole array whatever the text's length, then moves on by the real
                // length. A ", " advances by 2, and the next piece writes over the rest. The room
                // asked for is the array's size, not the text's.
                std::memcpy(roomAt(buffer, at, piece.chars.size()), piece.chars.data(),
                            piece.chars.size());
                at += piece.text.size();
                break;
            case Field::asctime:
                at = writeAsctime(roomAt(buffer, at, kAsctimeRoom), record.created) - buffer.data();
                break;
            case Field::name:
                put(record.name);
                break;
            case Field::levelname:
                put(record.levelname);
                break;
            case Field::levelno: {
                // Sixteen characters hold any 32-bit number with its sign: the longest,
                // -2147483648, takes 11. to_chars() adds no terminating null and returns the end
                // it reached.
                constexpr std::size_t kDigits = 16;
                char* digits = roomAt(buffer, at, kDigits);
                at = std::to_chars(digits, digits + kDigits, record.levelno).ptr - buffer.data();
                break;
            }
            case Field::message:
                put(record.message);
                break;
        }
    }
    // The error text starts on a line of its own. A message that already ends in a newline gets no
    // second one, while an output still empty does. Looking at `start` first keeps the test from
    // reading a character that belongs to text before this record.
    if (!record.exc_text.empty()) {
        if (at == start || buffer[at - 1] != '\n') {
            put("\n");
        }
        put(record.exc_text);
    }
    return at;
}

// ---- handlers --------------------------------------------------------------

namespace {
// One formatter for all handlers that were given none, so they also share a format number and with
// it their finished lines.
const Formatter& plainFormatter() {
    static const Formatter plain;
    return plain;
}
}  // namespace

// Holds a plain pointer that owns nothing; the destructor takes it out again. closeHeldHandlers()
// walks this list, so a handler must not outlive its entry there.
Handler::Handler() {
    state().held.push_back(this);
}

// Finds nothing to remove once the handler has been closed through closeHeldHandlers(), which
// empties the list. That is a normal case.
Handler::~Handler() {
    auto& held = state().held;
    held.erase(std::remove(held.begin(), held.end(), this), held.end());
}

const Formatter& Handler::formatter() const {
    return formatter_ ? *formatter_ : plainFormatter();
}

// An error text makes the line longer than the message, so such a record has to be formatted even
// by a message-only formatter.
bool Handler::linesAreMessages(const LogRecord& record) const {
    return formatter().messageOnly() && record.exc_text.empty();
}

std::string Handler::format(const LogRecord& record) const {
    std::string text;
    formatter().formatInto(record, text);
    return text;
}

// clear() keeps the capacity, so a caller that passes the same string again seldom allocates.
void Handler::formatLine(const LogRecord& record, std::string& line) const {
    line.clear();
    formatter().formatInto(record, line);
    line += '\n';
}

namespace {

// Writes the record's line and a newline into `buffer` (its size is its room);
// its length.
std::size_t writeLineInto(const Formatter& format, const LogRecord& record, std::string& buffer) {
    // Starts at 0 over whatever an earlier line left, without clearing it. The newline asks for
    // its room separately, since the text may fill the buffer exactly.
    const std::size_t end = format.writeAt(record, buffer, 0);
    *roomAt(buffer, end, 1) = '\n';
    return end + 1;
}

}  // namespace

// The line of the record being handled in one format its handlers use (the
// console's, the log files'): a line goes to the console and to two log files,
// and the files share a format.
struct Handler::SharedLine {
    std::uint64_t serial = 0;  // the record it holds; 0 when none
    std::string buffer;        // the line, then room for longer lines
    std::size_t size = 0;      // the line's length
};

// The quick way for the second and later handlers of a format; otherwise formatLine() makes the
// line. The view points into a buffer that the next record in this format writes over, so it must
// be used or copied before then.
std::string_view Handler::formattedLine(const LogRecord& record) {
    // Serial 0 means a record without a number, and also a SharedLine that holds nothing yet.
    // Without the test for 0 an unnumbered record would match such an empty line.
    if (shared_ != nullptr && record.serial != 0 && shared_->serial == record.serial) {
        // Another handler of the format made it.
        return {shared_->buffer.data(), shared_->size};
    }
    return formatLine(record);
}

std::string_view Handler::formatLine(const LogRecord& record) {
    // Two records without a number cannot be told apart, so their lines go into the handler's own
    // buffer and are made anew each time.
    if (record.serial == 0) {
        // What a very long earlier line took is given back first.
        trimForReuse(line_);
        formatLine(record, line_);
        return line_;
    }
    if (shared_ == nullptr) {
        // One for each format number, never freed: handlers keep them.
        static auto* lines = new std::vector<std::unique_ptr<SharedLine>>;
        const std::uint32_t format = formatter().formatId();
        if (format >= lines->size()) {
            // Format numbers start at 1, so slot 0 stays empty. Growing moves the owning pointers
            // and not the SharedLine objects, so the shared_ pointers that handlers already took
            // stay good.
            lines->resize(format + 1);
        }
        auto& line = (*lines)[format];
        if (!line) {
            line = std::make_unique<SharedLine>();
        }
        // Looked up once and then kept, so it fits only as long as the handler's format does. A
        // handler given another formatter needs shared_ to be null again, or it goes on using the
        // old format's line.
        shared_ = line.get();
    }
    SharedLine& shared = *shared_;
    if (shared.serial != record.serial) {
        trimForReuse(shared.buffer);
        shared.size = writeLineInto(formatter(), record, shared.buffer);
        // Set after the line is complete: if formatting throws, the line is not taken for this
        // record's.
        shared.serial = record.serial;
    }
    return {shared.buffer.data(), shared.size};
}

namespace {

// Room for the lines between two flush points in one write.
constexpr std::size_t kLogBufferSize = 64 * 1024;

// What the handlers share while writes are held back. File handlers enter `files` when they open
// and leave it when they close; streams are noted when a line is written to them.
struct Deferral {
    bool on = false;
    std::vector<FileHandler*> files;  // the open file handlers
    // The streams of the stream handlers that wrote a line, in this round of
    // deferral (a round ends when deferral is turned off).
    std::vector<std::FILE*> streams;
    // Each handler remembers the round in which it noted its stream. Raising this number makes all
    // those notes out of date at once, with no walk over the handlers.
    std::uint64_t round = 1;
    // Lets flush_logs() return at once when nothing was logged, so flush points may be frequent.
    bool pending = false;  // a line written since the last flush
};

// Never destroyed: lines may be logged and flushed while static objects are
// destroyed.
union LastingDeferral {
    Deferral value;
    // A union does not destroy its members by itself, so the empty destructor below leaves the
    // value alive to the very end. The constexpr constructor is what allows constinit.
    constexpr LastingDeferral() : value() {}
    ~LastingDeferral() {}
};
// Ready before any code runs, so it depends on no order of static objects, and reaching it needs
// no test for a first use.
constinit LastingDeferral lasting_deferral;

Deferral& deferral() {
    return lasting_deferral.value;
}

// Reads errno, so it has to be called right after the write that failed, with no other library
// call between.
void reportWriteError() {
    reportEmitError(std::string("write failed: ") + std::strerror(errno));
}

// Puts the line into the stream's buffer without taking its lock. When the
// buffer has room, straight into it, as the C library's own putc_unlocked
// does for a character; otherwise through the library, which writes the
// buffer out first.
void putLine(std::FILE* stream, std::string_view line) {
#ifdef __GLIBC__
    // A stream whose buffer is not set up yet shows no room here, and takes the way through the
    // library, which sets it up. Nothing is flushed on the quick way: the stream must be flushed
    // later for the line to appear.
    if (static_cast<std::size_t>(stream->_IO_write_end - stream->_IO_write_ptr) >= line.size()) {
        std::memcpy(stream->_IO_write_ptr, line.data(), line.size());
        stream->_IO_write_ptr += line.size();
        return;
    }
#endif
    if (fwrite_unlocked(line.data(), 1, line.size(), stream) != line.size()) {
        reportWriteError();
    }
}

// Puts `message` and a newline into the stream's buffer when it has room for
// them, as putLine() does; false (nothing done) otherwise.
bool putMessageLine(std::FILE* stream, std::string_view message) {
#ifdef __GLIBC__
    // Strictly more than the message, because the newline needs a byte too: a message of 10
    // characters fits in 11 bytes of room and not in 10.
    if (static_cast<std::size_t>(stream->_IO_write_end - stream->_IO_write_ptr) > message.size()) {
        std::memcpy(stream->_IO_write_ptr, message.data(), message.size());
        stream->_IO_write_ptr[message.size()] = '\n';
        stream->_IO_write_ptr += message.size() + 1;
        return true;
    }
#endif
    // Also the answer with C libraries other than glibc; StreamHandler::emit() then makes the line
    // and hands it to putLine().
    return false;
}

// Takes a file handler out of reach of flush_logs(). A handler that is not listed changes nothing.
void forgetFile(FileHandler* handler) {
    auto& files = deferral().files;
    files.erase(std::remove(files.begin(), files.end(), handler), files.end());
}

}  // namespace

void StreamHandler::emit(const LogRecord& record) {
    Deferral& d = deferral();
    // Without deferral each line is written and flushed before emit() returns.
    if (!d.on) {
        writeLine(stream_, formattedLine(record));
        return;
    }
    // The line goes into the stream's buffer, written at the next flush point
    // or once the buffer is full. The process writes its logs from one
    // thread: the stream's lock is not taken for every line. A line that is
    // the message alone (the console's) is not made first.
    if (!(linesAreMessages(record) && putMessageLine(stream_, record.message))) {
        putLine(stream_, formattedLine(record));
    }
    // A handler looks through the list once a round, at its first line; after that the comparison
    // of two numbers is enough. The search keeps out duplicates when two handlers write to one
    // stream, such as stderr.
    if (known_in_ != d.round) {
        if (std::find(d.streams.begin(), d.streams.end(), stream_) == d.streams.end()) {
            d.streams.push_back(stream_);
        }
        known_in_ = d.round;
    }
    // Needed whichever way the line took: without it flush_logs() would return early and leave the
    // line in the buffer.
    d.pending = true;
}

void StreamHandler::flush() {
    std::fflush(stream_);
}

// Switches between writing each line at once and gathering lines until flush_logs(). Turning it on
// again while it is on changes nothing.
void defer_log_writes(bool on) {
    auto& d = deferral();
    if (!on) {
        // Has to come before the list of streams is cleared, as it walks that list. It also keeps
        // the order in the files: with lines still waiting, the next one written directly would
        // overtake them.
        flush_logs();
        d.streams.clear();
        // The list of streams is now empty, so handlers have to enter their streams again in the
        // next round.
        ++d.round;
    }
    d.on = on;
}

// Gives the stream a full 64 KiB buffer, so that lines held back by deferral fit between flush
// points. Call it before anything is written to the stream, as setvbuf() requires. Each call takes
// a new buffer that is never given back, so once for a stream is enough.
void buffer_log_stream(std::FILE* stream) {
    // Never freed: the stream may be written until the process ends.
    static auto* buffers = new std::vector<std::unique_ptr<char[]>>;
    buffers->push_back(std::make_unique_for_overwrite<char[]>(kLogBufferSize));
    std::setvbuf(stream, buffers->back().get(), _IOFBF, kLogBufferSize);
}

// Writes out everything held back: first what lies in the noted streams, then the lines waiting in
// each open file handler. Also runs at process exit once a file handler has held a line back.
void flush_logs() {
    auto& d = deferral();
    if (!d.pending) {
        return;
    }
    // Cleared before the writes, so a failed flush is reported once and not tried again until
    // another line is logged.
    d.pending = false;
    for (std::FILE* stream : d.streams) {
        // A failure on one stream is reported and the others are still flushed.
        if (std::fflush(stream) != 0) {
            reportWriteError();
        }
    }
    for (FileHandler* file : d.files) {
        file->flush();
    }
}

FileHandler::FileHandler(const std::string& filename, const std::string& mode)
    : filename_(filename), mode_(mode) {
    // Tested before the file is opened, so a bad mode neither creates nor empties a file. When
    // this or open() throws, the Handler base is still destroyed and takes its entry out of the
    // held handlers.
    if (mode_ != "a" && mode_ != "w") {
        throw ValueError("invalid mode: " + py_repr_text(mode_));
    }
    file_ = open();
}

FileHandler::~FileHandler() {
    close();
}

// Opens the file by the handler's mode ("w" empties it), and enters the handler among those
// flush_logs() visits. Serves the constructor and the reopening in emit(). Throws OSError when the
// file cannot be opened, before anything is entered.
std::FILE* FileHandler::open() {
    std::FILE* file = std::fopen(filename_.c_str(), mode_.c_str());
    if (!file) {
        throw OSError(errno_text(errno, filename_));
    }
    // Lines reach the file whole, one at a time or a buffer of them at a
    // time: the stream keeps nothing back itself.
    std::setvbuf(file, nullptr, _IONBF, 0);
    auto& files = deferral().files;
    if (std::find(files.begin(), files.end(), this) == files.end()) {
        files.push_back(this);
    }
    return file;
}

void FileHandler::emit(const LogRecord& record) {
    if (!file_) {
        // A closed file handler that still receives records reopens its file,
        // unless reopening would truncate what it wrote.
        if (mode_ == "w" && closed_) {
            // The record is dropped without a word: opening with "w" again would empty the file of
            // its earlier lines.
            return;
        }
        try {
            // In mode "a" new lines go after the old ones. If opening fails, file_ stays null:
            // this record is lost with a report on stderr, and the next record tries again.
            file_ = open();
        } catch (const OSError& error) {
            reportEmitError(error.what());
            return;
        }
    }
    // Taken once the file is known to be open, so a dropped record costs no formatting here.
    const std::string_view line = formattedLine(record);
    Deferral& d = deferral();
    if (!d.on) {
        writeLine(file_, line);
        return;
    }
    d.pending = true;
    // With 65000 bytes waiting, a line of 600 would make 65600, more than 65536, so the waiting
    // lines are written first and this one starts the buffer anew. A sum of exactly 65536 still
    // fits.
    if (waiting_size_ + line.size() > kLogBufferSize) {
        writeWaiting();
        // Comes after writeWaiting(), so the long line cannot overtake the lines before it.
        if (line.size() >= kLogBufferSize) {
            // A line longer than the buffer passes whole.
            if (fwrite_unlocked(line.data(), 1, line.size(), file_) != line.size()) {
                reportWriteError();
            }
            return;
        }
    }
    // The buffer is made at the first line held back; a handler that writes each line at once
    // never takes the 64 KiB. The static below registers the exit flush once for all file
    // handlers.
    if (!waiting_) {
        // Lines still waiting when the process exits are written then, as
        // the C library writes what its streams hold.
        static const bool written_at_exit = std::atexit(flush_logs) == 0;
        (void)written_at_exit;
        waiting_ = std::make_unique_for_overwrite<char[]>(kLogBufferSize);
    }
    // Copied, because the line views a buffer that the next record writes over.
    std::memcpy(waiting_.get() + waiting_size_, line.data(), line.size());
    waiting_size_ += line.size();
}

void FileHandler::writeWaiting() {
    // The size goes to 0 before the write, so no line is written twice. Lines whose write fails
    // are reported and then dropped, not kept for another try.
    const std::size_t size = std::exchange(waiting_size_, 0);
    if (size != 0 && file_ && fwrite_unlocked(waiting_.get(), 1, size, file_) != size) {
        reportWriteError();
    }
}

void FileHandler::flush() {
    // The waiting lines go to the stream first, as fflush() knows nothing of this buffer.
    writeWaiting();
    if (file_) {
        std::fflush(file_);
    }
}

// Waiting lines are written while the file is still open. The handler then leaves the flush list,
// so flush_logs() does not reach it after its destruction. A second call finds nothing waiting and
// no file, and changes nothing.
void FileHandler::close() {
    writeWaiting();
    forgetFile(this);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // Tells emit() that the file had been written before, which decides whether mode "w" may open
    // it again.
    closed_ = true;
}

// ---- loggers ---------------------------------------------------------------

class Manager {
  public:
    Logger& root() { return *root_; }

    // Finds or makes a logger; "" and "root" both mean the root. A new logger is put into the tree
    // in two steps: it gets its nearest existing ancestor as parent, then takes over the
    // descendants that were made before it. Names between need not exist: "a.b.c" hangs under the
    // root until "a" or "a.b" is asked for.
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
            // With "a" and "a.b.c" made, asking for "a.b" finds "a.b.c" under "a", which does not
            // start with "a.b.", so it moves under "a.b". Asking for "a" last leaves "a.b.c" under
            // "a.b", whose name starts with "a.", and moves just "a.b".
            if (other_name.starts_with(prefix) &&
                (other->parent_ == root_ || !other->parent_->name_.starts_with(prefix))) {
                other->parent_ = made;
            }
        }
        // The map owns the logger and entries are never removed, so references given out hold for
        // the whole process.
        loggers_.emplace(made->name_, std::move(logger));
        by_name_.emplace(made->name_, made);  // the view into the name lives as long
        return *made;
    }

    // The named loggers in name order. The root is not among them, so callers treat it separately.
    std::vector<Logger*> all() {
        std::vector<Logger*> out;
        for (auto& [name, logger] : loggers_) {
            out.push_back(logger.get());
        }
        return out;
    }

    // Puts a logger back to its starting state at the given level. Dropping handlers_ lets go of
    // this logger's hold on the list; a walk in handle() that is under way keeps its own.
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
    // The root is the one logger without a parent, which ends each walk upwards. Its WARNING is
    // what loggers with no level of their own and none above them come to.
    Manager() : root_(new Logger("root", nullptr)) { root_->level_ = WARNING; }

    // Cuts the name at its last dot until a known logger is left: "a.b.c" tries "a.b", then "a",
    // then settles for the root. A name without a dot goes to the root at once.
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
    // Keys view the name_ inside each logger, so a logger must be neither freed nor renamed while
    // it is listed here.
    std::unordered_map<std::string_view, Logger*> by_name_;
};

Logger& getLogger(std::string_view name) {
    return Manager::instance().get(name);
}

// Takes the first level set on the way up: with "a" at INFO and "a.b" at NOTSET, "a.b" logs from
// INFO. Parents count here even when the logger does not pass its records up.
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

// handlers_ stays null for a logger without handlers, and one empty list stands for all of those.
// The reference is to the present list, which addHandler() and removeHandler() replace, so copy it
// before changing handlers in a loop.
const std::vector<std::shared_ptr<Handler>>& Logger::handlers() const {
    static const std::vector<std::shared_ptr<Handler>> none;
    return handlers_ ? *handlers_ : none;
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    const auto& live = handlers();
    if (std::find(live.begin(), live.end(), handler) == live.end()) {
        // The list is copied and exchanged, not changed in place: handle() may be walking the old
        // one at this moment, for instance when a handler reconfigures logging. A handler already
        // there is not added twice.
        auto changed = std::make_shared<std::vector<std::shared_ptr<Handler>>>(live);
        changed->push_back(std::move(handler));
        handlers_ = std::move(changed);
    }
}

// Exchanges the list as addHandler() does. A list left empty becomes null, so that handle() skips
// the logger without a walk. A handler that is not there leaves the content the same.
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
    // The first record gets 1; 0 stays free to mean a record without a number.
    static std::uint64_t serial = 0;
    return ++serial;
}

// Makes a record with strings of its own, for the cases where the reused one is taken or where an
// error text goes with the line.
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
    // True while handlers work on the record. Filling it again then would change the text under
    // them.
    bool busy = false;
    // Whose name and which level's name the record holds: consecutive lines
    // mostly come from one logger at one level.
    const Logger* named_by = nullptr;
    // The value of State::level_names_changes when the level's name was last looked up.
    std::uint64_t level_names_seen = 0;
};

ReusedRecord& reusedRecord() {
    static auto* reused = new ReusedRecord;
    return *reused;
}

// Has something to tell only inside a catch block; elsewhere there is no current exception and the
// text is "NoneType: None", as Python writes it.
std::string currentErrorText() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "NoneType: None";
    }
    try {
        // An exception_ptr cannot be looked into, so the error is thrown again to have the catch
        // clauses sort out its type.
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
    // Comes first, so a line that is switched off costs neither a record nor a clock reading.
    if (!isEnabledFor(level)) {
        return;
    }
    ReusedRecord& reused = reusedRecord();
    // A handler that logs while handling a line comes back here. Its line gets a record of its own
    // and is handled in full before the outer line goes on to its next handler.
    if (reused.busy) {
        handle(makeRecord(name_, level, message));
        return;
    }
    LogRecord& record = reused.record;
    // Comparing pointers is enough: loggers are never freed, so the same address is the same
    // logger.
    if (reused.named_by != this) {
        record.name.assign(name_);
        reused.named_by = this;
    }
    const std::uint64_t level_names = state().level_names_changes;
    // The name is looked up again when the level differs, when level names have changed since, or
    // when the record is new and has none. Comparing levelno alone would miss a renamed level.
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
    // A new number for each line, though the record is the same object: handlers that share a
    // format would otherwise take the previous line for this one.
    record.serial = nextSerial();
    // Works through its destructor so that a handler that throws still frees the record. Were busy
    // left true, each later line would take the slower way through makeRecord().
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

// Call it inside a catch block, whose error is written below the message. The level is tested
// first, so no error text is made for a line that is not logged.
void Logger::exception(std::string_view message) {
    if (isEnabledFor(ERROR)) {
        LogRecord record = makeRecord(name_, ERROR, message);
        record.exc_text = currentErrorText();
        handle(record);
    }
}

// Like exception(), but the error is passed in, so it can be used outside the catch block and at
// any level.
void Logger::log_with_error(int level, std::string_view message, const std::exception& error) {
    if (isEnabledFor(level)) {
        LogRecord record = makeRecord(name_, level, message);
        record.exc_text = describe_uncaught(error);
        handle(record);
    }
}

// The receiver plays no part: added methods belong to all loggers. Built-in names are not in this
// table unless they were added.
bool Logger::hasMethod(std::string_view method) const {
    return state().level_methods.contains(method);
}

void Logger::callMethod(std::string_view method, std::string_view message) {
    const auto& methods = state().level_methods;
    auto it = methods.find(method);
    if (it == methods.end()) {
        // A logger without a parent is the root, and the message names its type accordingly, as
        // Python's does.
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
        // Counted before the level test. A record that all handlers turned down by level has still
        // met handlers, and so must not go to the last resort as well.
        ++found;
        if (record.levelno >= handler->level()) {
            handler->emit(record);
        }
    }
}

}  // namespace

// Passes the record up the tree. On the way only the handlers' levels count, not the levels or the
// switched-off state of the loggers above: a DEBUG record let through by "a.b" reaches a root
// handler of level DEBUG though the root itself stands at WARNING.
void Logger::handle(const LogRecord& record) {
    if (disabled_) {
        return;
    }
    std::size_t found = 0;
    // A logger that does not propagate still serves its own handlers; the walk ends after it.
    for (const Logger* logger = this; logger;
         logger = logger->propagate_ ? logger->parent_ : nullptr) {
        if (logger->handlers_) {
            const auto live = logger->handlers_;
            callHandlers(*live, record, found);
        }
    }
    // Only a record that met no handler at all comes here, as before any configuration. It then
    // goes to stderr from WARNING up, and lower levels are dropped.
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
    // The built-in classes go in when the table is first needed. registerHandlerClass() comes
    // through here too, so they are present before a class is added and one of them can be
    // replaced by name.
    auto& classes = state().handler_classes;
    if (classes.empty()) {
        classes["logging.StreamHandler"] = [](const Json& settings) -> std::shared_ptr<Handler> {
            std::FILE* stream = stderr;
            // buildHandler() has taken out the keys common to all handlers, so what is left must
            // be the class's own; anything but "stream" is a mistake and refused. With no stream
            // given it is stderr.
            for (auto it = settings.begin(); it != settings.end(); ++it) {
                if (it.key() != "stream") {
                    throw TypeError("StreamHandler.__init__() got an unexpected keyword argument " +
                                    py_repr_text(it.key()));
                }
                const Json& value = it.value();
                // Two names are understood, in the notation of Python's logging configuration;
                // other streams cannot be named.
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
            // The constructor opens the file at once, so a path that cannot be opened fails the
            // configuration and not the first line logged.
            return std::make_shared<FileHandler>(*filename, mode);
        };
    }
    return classes;
}

// A missing section and a null one both read as empty, so callers can walk the result without a
// test. The reference points into `config` or to the static empty object, so `config` has to
// outlive its use.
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

// Puts the place in front of the cause, as in "Unable to configure root logger: TypeError: logger
// settings must be a mapping". Always throws ValueError, whatever type the cause had.
[[noreturn]] void configureFailed(const std::string& what, const std::exception& cause) {
    throw ValueError(what + ": " + exception_type_name(cause) + ": " + cause.what());
}

std::shared_ptr<Handler> buildHandler(const std::string& name, const Json& spec,
                                      const std::map<std::string, Formatter>& formatters) {
    if (!spec.is_object()) {
        throw TypeError("handler settings must be a mapping");
    }
    // A copy to take keys from: those handled here are erased one by one, and the rest goes to the
    // class's factory as its arguments.
    Json settings = spec;
    const Json class_name = settings.contains("class") ? settings["class"] : Json();
    // A missing class, a null one and one that is no string all give the same KeyError.
    if (!class_name.is_string()) {
        throw KeyError("class");
    }
    settings.erase("class");
    std::optional<Formatter> formatter;
    if (auto f = get(settings, "formatter")) {
        settings.erase("formatter");
        // A null formatter counts as none, and the handler keeps the default format.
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
    // The class comes after formatter, level and filters on purpose to be kept so: a mistake in
    // those is found before the factory opens a log file, which mode "w" would empty.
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
    // A level that is missing or null leaves the logger's present one as it is.
    if (auto level = get(spec, "level"); level && !level->is_null()) {
        logger.setLevel(toLevel(*level));
    }
    // Walks a copy, because each removeHandler() replaces the list that handlers() refers to. Old
    // handlers go even when the mapping names no new ones.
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
            // The same handler may serve several loggers, as they share ownership. One named twice
            // for a logger is added once.
            logger.addHandler(it->second);
        }
    }
    if (auto filters = get(spec, "filters"); filters && truthy(*filters)) {
        throw ValueError("logger filters are not supported");
    }
    // For the root neither setting is touched, as nothing lies above it. A named logger is
    // switched on again even if an earlier configuration switched it off; without a propagate
    // setting it keeps the one it has.
    if (!is_root) {
        logger.setDisabled(false);
        if (auto propagate = get(spec, "propagate"); propagate && !propagate->is_null()) {
            logger.setPropagate(truthy(*propagate));
        }
    }
}

void closeHeldHandlers() {
    // Moved out first, so that handlers created or destroyed while these are being closed change
    // State's list and not the one being walked. The clear() after it is there because a
    // moved-from vector promises no particular content.
    auto held = std::move(state().held);
    state().held.clear();
    // Last made, first closed. Closing does not free: loggers still own their handlers, and a file
    // handler in mode "a" opens its file again if a record still reaches it.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        (*it)->flush();
        (*it)->close();
    }
}

}  // namespace

// Makes a class available to the "class" key of handler settings. A name already known gets the
// new factory, which serves configurations from then on; handlers already built stay as they are.
void registerHandlerClass(const std::string& dotted_name, HandlerFactory factory) {
    handlerClasses()[dotted_name] = std::move(factory);
}

// Sets up the facility from a mapping. The tests at the top come before anything is changed, so a
// mapping refused there leaves logging as it was; a later failure comes after the old handlers
// were closed and names the formatter, handler or logger it arose in.
void dictConfig(const Json& config) {
    if (!config.is_object()) {
        throw TypeError("logging configuration must be a mapping");
    }
    if (!config.contains("version")) {
        throw ValueError("dictionary doesn't specify a version");
    }
    // A boolean is refused separately, so that true does not pass for version 1.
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

    // Old handlers are closed before new ones are built, so lines waiting for a file are in it
    // before a new handler opens the same file.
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
            // A missing or null format gives the default Formatter. Errors in the text, such as an
            // unknown field, come from the constructor and get this formatter's name on the way
            // out.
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
    // Taken before any logger is configured: those that getLogger() makes further down are not in
    // it, and so are not switched off at the end.
    std::vector<Logger*> existing = manager.all();
    std::set<Logger*> children;
    const Json& logger_specs = section(config, "loggers");
    for (auto it = logger_specs.begin(); it != logger_specs.end(); ++it) {
        // With the dot, "app" covers "app.db" and not "application".
        const std::string prefix = it.key() + ".";
        for (Logger* logger : existing) {
            if (logger->name().starts_with(prefix)) {
                children.insert(logger);
            }
        }
        // A named logger leaves the list for good. If "a" and "a.b" are both named, "a.b" is also
        // entered as a child of "a", but the last loop walks `existing` only, so its own settings
        // stand in either order.
        std::erase_if(existing, [&](Logger* logger) { return logger->name() == it.key(); });
        try {
            configureLogger(getLogger(it.key()), it.value(), handlers, false);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure logger " + py_repr_text(it.key()), error);
        }
    }
    for (Logger* logger : existing) {
        // With loggers "a", "a.b" and "z" and only "a" in the mapping, "a.b" loses its level and
        // handlers and passes its records up to "a", while "z" is switched off.
        if (children.contains(logger)) {
            // Passes its records up again; its switched-off state stays as
            // an earlier configuration left it.
            const bool disabled = logger->disabled();
            Manager::resetLogger(*logger, NOTSET);
            logger->setDisabled(disabled);
        } else {
            // Works both ways: when the mapping asks to keep existing loggers, one that an earlier
            // configuration switched off is switched on again.
            logger->setDisabled(disable_existing);
        }
    }

    const Json& root = section(config, "root");
    // Without root settings the root keeps its level and its list of handlers, although those
    // handlers were closed above.
    if (!root.empty()) {
        try {
            configureLogger(manager.root(), root, handlers, true);
        } catch (const std::exception& error) {
            configureFailed("Unable to configure root logger", error);
        }
    }
}

// Lines held back are written first, streams included, while all handlers are still open; then the
// held handlers are closed. Loggers and their settings stay.
void shutdown() {
    flush_logs();
    closeHeldHandlers();
}

// Brings loggers, level names and added members back to the start. Handler classes that were
// registered stay, and so does the deferral setting.
void resetForTests() {
    closeHeldHandlers();
    auto& manager = Manager::instance();
    Manager::resetLogger(manager.root(), WARNING);
    for (Logger* logger : manager.all()) {
        Manager::resetLogger(*logger, NOTSET);
    }
    auto& s = state();
    s.levels = LevelNames();
    // Raised and not set back to 0: a count that returned to an earlier value could match the one
    // in the reused record, which would then keep a name that is gone.
    ++s.level_names_changes;
    s.added_facility_members.clear();
    s.added_logger_members.clear();
    s.level_methods.clear();
}

}  // namespace gatewarden::logging
