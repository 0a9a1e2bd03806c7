// The tool's logging facility.
//
// Named loggers in a dot-separated tree under the root, numeric levels with
// names that can be added at run time, handlers with their own level and
// formatter, and configuration from a mapping in the dictionary schema. Its
// behaviour is the one operators know from the tool's log files: a module
// logger passes records up to its ancestors' handlers until a logger that does
// not propagate; configuring closes and rebuilds every handler and switches off
// existing loggers that the mapping neither names nor holds below a named one.
//
// Messages are written unchanged: callers compose the text themselves, so a
// "%" in a message has no special meaning.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/value.hpp"

namespace gatewarden::logging {

constexpr int NOTSET = 0;
constexpr int DEBUG = 10;
constexpr int INFO = 20;
constexpr int WARNING = 30;
constexpr int ERROR = 40;
constexpr int CRITICAL = 50;

// Name of a level ("INFO", "DETAIL" once added, "Level 17" when unnamed).
std::string getLevelName(int level);
// Number of a named level; nothing when the name is unknown.
std::optional<int> levelNumber(std::string_view name);
// A level given as a number or as a name (as configurations give them);
// ValueError "Unknown level: 'X'" for an unknown name.
int toLevel(const Json& level);

struct LogRecord {
    std::string name;  // logger name
    int levelno = NOTSET;
    std::string levelname;
    std::string message;
    clock::TimePoint created;
    // Text of an error attached to the record ("exception information"),
    // written after the message on its own lines; empty when none.
    std::string exc_text;
    // Which logged line this is (a number of its own for each line a logger
    // logs; 0 for a record made elsewhere): handlers that share a format
    // format a numbered line once.
    std::uint64_t serial = 0;
};

class Formatter {
  public:
    // Fields: %(asctime)s, %(name)s, %(levelname)s, %(levelno)s, %(message)s;
    // "%%" is a percent sign. asctime is local time "YYYY-MM-DD HH:MM:SS,mmm".
    explicit Formatter(std::string fmt = "%(message)s");
    std::string format(const LogRecord& record) const;
    // Appends the formatted record to `out` (what format() returns).
    void formatInto(const LogRecord& record, std::string& out) const;
    // Writes the formatted record into `buffer` from `at` on, growing the
    // buffer as needed: its size is then its room, not the text's. Where the
    // text ends.
    std::size_t writeAt(const LogRecord& record, std::string& buffer, std::size_t at) const;
    const std::string& fmt() const { return fmt_; }
    // The format is "%(message)s": a record's text is its message.
    bool messageOnly() const { return message_only_; }
    // The same number for every formatter of the same format.
    std::uint32_t formatId() const { return format_id_; }

  private:
    // The format taken apart once: literal text and fields in order.
    enum class Field { text, short_text, asctime, name, levelname, levelno, message };
    struct Piece {
        Field field;
        std::string text;  // for Field::text and Field::short_text
        // A short text also as an array of a fixed size, copied whole.
        std::array<char, 16> chars{};
    };

    std::string fmt_;
    std::uint32_t format_id_ = 0;
    bool message_only_ = false;
    std::vector<Piece> pieces_;
};

class Handler {
  public:
    // Every live handler is known to the facility, which closes them all when
    // it is configured again or shut down.
    Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler();
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    void setFormatter(std::optional<Formatter> formatter) {
        formatter_ = std::move(formatter);
        shared_ = nullptr;
    }
    // The configured name of the handler ("consoleHandler"), empty if none.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    // Called for each record that passes this handler's level.
    virtual void emit(const LogRecord& record) = 0;
    virtual void flush() {}
    virtual void close() {}

  protected:
    // The record in the handler's format ("%(message)s" when none is set),
    // followed by the exception text when the record has one.
    std::string format(const LogRecord& record) const;
    // Replaces `line` with the formatted record and a newline.
    void formatLine(const LogRecord& record, std::string& line) const;
    // The formatted record and a newline, made once for all the handlers of
    // one format that a numbered record reaches. Valid until the next call.
    std::string_view formattedLine(const LogRecord& record);
    // The record's line is its message and a newline.
    bool linesAreMessages(const LogRecord& record) const;

  private:
    // formattedLine() when no other handler made the line.
    std::string_view formatLine(const LogRecord& record);
    struct SharedLine;
    const Formatter& formatter() const;

    int level_ = NOTSET;
    std::optional<Formatter> formatter_;
    std::string name_;
    std::string line_;  // the line of a record without a number, reused
    // The line of the handler's format shared with the other handlers of the
    // format; found at the first numbered record.
    SharedLine* shared_ = nullptr;
};

// Writes each record and a newline to a stream (standard error by default).
class StreamHandler : public Handler {
  public:
    explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}
    void emit(const LogRecord& record) override;
    void flush() override;

  private:
    std::FILE* stream_;
    // The round of deferral whose flush points know the stream; 0 for none.
    std::uint64_t known_in_ = 0;
};

// Writes each record and a newline to a file, opened at construction in the
// given mode ("a" appends, "w" truncates). The file is created when missing;
// OSError when it cannot be opened.
class FileHandler : public Handler {
  public:
    FileHandler(const std::string& filename, const std::string& mode = "a");
    ~FileHandler() override;
    void emit(const LogRecord& record) override;
    void flush() override;
    void close() override;
    const std::string& filename() const { return filename_; }

  private:
    std::FILE* open();
    // Writes the lines kept for the next flush point.
    void writeWaiting();

    std::string filename_;
    std::string mode_;
    std::FILE* file_ = nullptr;
    bool closed_ = false;
    // With deferral on, the lines waiting for the next flush point: taking a
    // line is a copy, the file is written a buffer at a time.
    std::unique_ptr<char[]> waiting_;
    std::size_t waiting_size_ = 0;
};

class Logger {
  public:
    const std::string& name() const { return name_; }
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    int getEffectiveLevel() const;
    bool isEnabledFor(int level) const;
    bool propagate() const { return propagate_; }
    void setPropagate(bool propagate) { propagate_ = propagate; }
    bool disabled() const { return disabled_; }
    void setDisabled(bool disabled) { disabled_ = disabled; }
    Logger* parent() const { return parent_; }

    void addHandler(std::shared_ptr<Handler> handler);  // once: a second add is ignored
    void removeHandler(const std::shared_ptr<Handler>& handler);
    const std::vector<std::shared_ptr<Handler>>& handlers() const;

    // Logs `message` at `level` when enabled for it.
    void log(int level, std::string_view message);
    void debug(std::string_view message) { log(DEBUG, message); }
    void info(std::string_view message) { log(INFO, message); }
    void warning(std::string_view message) { log(WARNING, message); }
    void error(std::string_view message) { log(ERROR, message); }
    void critical(std::string_view message) { log(CRITICAL, message); }
    // Logs at ERROR with the exception being handled attached (its kind, text
    // and throw site), as "log the error with its traceback" asks. Call only
    // inside a catch block.
    void exception(std::string_view message);
    // Logs at `level` with the given error attached.
    void log_with_error(int level, std::string_view message, const std::exception& error);

    // The logging operations added at run time by addLevelMethod ("detail").
    bool hasMethod(std::string_view method) const;
    // Calls an added operation; AttributeError when this logger has none.
    void callMethod(std::string_view method, std::string_view message);
    // The operation of the level DETAIL, once it is added.
    void detail(std::string_view message) { callMethod("detail", message); }

    // Passes a record to the handlers of this logger and its ancestors, as
    // propagation allows (used by log(); exposed for handlers' tests).
    void handle(const LogRecord& record);

  private:
    friend class Manager;
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

    std::string name_;
    int level_ = NOTSET;
    bool propagate_ = true;
    bool disabled_ = false;
    Logger* parent_ = nullptr;
    // Replaced whole on every change, never changed in place: a record walks
    // the list as it was when it came, whatever its handlers do meanwhile.
    // Null when there are none.
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
};

// The logger named `name` ("" or "root" is the root logger); made on first
// use, below its nearest existing ancestor. Loggers live for the process.
Logger& getLogger(std::string_view name = "");

// Level names and operations added at run time.
//
// Names the facility itself has (its levels and its functions, such as
// "INFO", "log", "info", "warning", "basicConfig", "getLogger") and the names
// the logger type has ("setLevel", "findCaller", "info", ...), for the
// refusals of a new level's names.
bool facilityHasMember(std::string_view name);
bool loggerTypeHasMember(std::string_view name);
// Learns `name` for `level` and the level for the name.
void addLevelName(int level, std::string_view name);
// Adds the named level as a member of the facility.
void addLevelMember(std::string_view name, int level);
// Gives every logger (existing and future) the operation `method` logging at
// `level`, and the facility the free function `method` logging through the
// root logger.
void addLevelMethod(std::string_view method, int level);
// A free function added by addLevelMethod, logging through the root logger.
void callFacilityMethod(std::string_view method, std::string_view message);

// Handler classes by the dotted name a configuration gives them. Built in:
// "logging.StreamHandler" (key "stream": "ext://sys.stderr" or
// "ext://sys.stdout"), "logging.FileHandler" (keys "filename", "mode").
using HandlerFactory = std::function<std::shared_ptr<Handler>(const Json& settings)>;
void registerHandlerClass(const std::string& dotted_name, HandlerFactory factory);

// Configures the facility from a mapping in the dictionary schema (version 1:
// formatters, handlers, loggers, root, disable_existing_loggers). Closes every
// handler it holds, builds the mapping's handlers anew, attaches them (each
// once per logger), sets levels and propagation of the named loggers, and
// switches off existing loggers outside the named trees unless the mapping
// asks to keep them. ValueError naming the failing part when the mapping is
// not valid.
void dictConfig(const Json& config);

// Flushes and closes every handler the facility holds (end of the process).
void shutdown();

// Logs written a line at a time cost the process a write for every line of
// every file and stream. With deferral on (the program turns it on; it is off
// by default), file handlers keep their lines in a buffer of their own and
// stream handlers in their stream's, until the next flush_logs(), which the
// program calls before anything that reaches outside it: a request, a wait, a
// file written, removed, read or run, output on standard output. So whatever
// the process did outside is logged before it happened, and a kill loses only
// lines of work that left no trace. A full buffer is written at once; normal
// ends (exit included) write everything. A stream without a buffer (standard
// error unless the program gives it one) still takes each line at once.
void defer_log_writes(bool on);
// Gives `stream` (standard error) a buffer with room for the lines between two
// flush points, as file handlers have; call before any output on the stream.
// Lines beyond its room are written when it fills, so the lines waiting in
// memory never take more than it.
void buffer_log_stream(std::FILE* stream);
// Writes the lines the handlers keep (nothing when there are none).
void flush_logs();

// Test seam: forgets every logger's handlers, levels and disabled state, the
// added level names and operations, and the handlers held.
void resetForTests();

}  // namespace gatewarden::logging

namespace gatewarden {
// Shorthand used by every module: logger("gatewarden.lib.ngw").info(...).
inline logging::Logger& logger(std::string_view name) {
    return logging::getLogger(name);
}
}  // namespace gatewarden
