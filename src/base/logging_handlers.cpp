// The logging facility's handlers: the base that formats a record's line
// once for every handler of its format, the stream and file handlers, and
// the deferral of their writes to the next flush point.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/logging_internal.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

using namespace detail;

namespace {

std::string errno_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr_text(path);
}

}  // namespace

namespace detail {

void reportEmitError(const std::string& what) {
    const std::string text = "--- Logging error ---\n" + what + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void writeLine(std::FILE* stream, std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() ||
        std::fflush(stream) != 0) {
        reportEmitError(std::string("write failed: ") + std::strerror(errno));
    }
}

void trimForReuse(std::string& buffer) {
    constexpr std::size_t kKept = 64 * 1024;
    if (buffer.capacity() > kKept) {
        std::string().swap(buffer);
    }
}

}  // namespace detail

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

bool Handler::linesAreMessages(const LogRecord& record) const {
    return formatter().messageOnly() && record.exc_text.empty();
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

// Writes the record's line and a newline into `buffer` (its size is its room);
// its length.
std::size_t writeLineInto(const Formatter& format, const LogRecord& record, std::string& buffer) {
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

std::string_view Handler::formattedLine(const LogRecord& record) {
    if (shared_ != nullptr && record.serial != 0 && shared_->serial == record.serial) {
        // Another handler of the format made it.
        return {shared_->buffer.data(), shared_->size};
    }
    return formatLine(record);
}

std::string_view Handler::formatLine(const LogRecord& record) {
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
            lines->resize(format + 1);
        }
        auto& line = (*lines)[format];
        if (!line) {
            line = std::make_unique<SharedLine>();
        }
        shared_ = line.get();
    }
    SharedLine& shared = *shared_;
    if (shared.serial != record.serial) {
        trimForReuse(shared.buffer);
        shared.size = writeLineInto(formatter(), record, shared.buffer);
        shared.serial = record.serial;
    }
    return {shared.buffer.data(), shared.size};
}

namespace {

// Room for the lines between two flush points in one write.
constexpr std::size_t kLogBufferSize = 64 * 1024;

struct Deferral {
    bool on = false;
    std::vector<FileHandler*> files;  // the open file handlers
    // The streams of the stream handlers that wrote a line, in this round of
    // deferral (a round ends when deferral is turned off).
    std::vector<std::FILE*> streams;
    std::uint64_t round = 1;
    bool pending = false;  // a line written since the last flush
};

// Never destroyed: lines may be logged and flushed while static objects are
// destroyed.
union LastingDeferral {
    Deferral value;
    constexpr LastingDeferral() : value() {}
    ~LastingDeferral() {}
};
constinit LastingDeferral lasting_deferral;

Deferral& deferral() {
    return lasting_deferral.value;
}

void reportWriteError() {
    reportEmitError(std::string("write failed: ") + std::strerror(errno));
}

// Puts the line into the stream's buffer without taking its lock. When the
// buffer has room, straight into it, as the C library's own putc_unlocked
// does for a character; otherwise through the library, which writes the
// buffer out first.
void putLine(std::FILE* stream, std::string_view line) {
#ifdef __GLIBC__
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
    if (static_cast<std::size_t>(stream->_IO_write_end - stream->_IO_write_ptr) > message.size()) {
        std::memcpy(stream->_IO_write_ptr, message.data(), message.size());
        stream->_IO_write_ptr[message.size()] = '\n';
        stream->_IO_write_ptr += message.size() + 1;
        return true;
    }
#endif
    return false;
}

void forgetFile(FileHandler* handler) {
    auto& files = deferral().files;
    files.erase(std::remove(files.begin(), files.end(), handler), files.end());
}

}  // namespace

void StreamHandler::emit(const LogRecord& record) {
    Deferral& d = deferral();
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
    if (known_in_ != d.round) {
        if (std::find(d.streams.begin(), d.streams.end(), stream_) == d.streams.end()) {
            d.streams.push_back(stream_);
        }
        known_in_ = d.round;
    }
    d.pending = true;
}

void StreamHandler::flush() {
    std::fflush(stream_);
}

void defer_log_writes(bool on) {
    auto& d = deferral();
    if (!on) {
        flush_logs();
        d.streams.clear();
        ++d.round;
    }
    d.on = on;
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
    for (std::FILE* stream : d.streams) {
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
            return;
        }
        try {
            file_ = open();
        } catch (const OSError& error) {
            reportEmitError(error.what());
            return;
        }
    }
    const std::string_view line = formattedLine(record);
    Deferral& d = deferral();
    if (!d.on) {
        writeLine(file_, line);
        return;
    }
    d.pending = true;
    if (waiting_size_ + line.size() > kLogBufferSize) {
        writeWaiting();
        if (line.size() >= kLogBufferSize) {
            // A line longer than the buffer passes whole.
            if (fwrite_unlocked(line.data(), 1, line.size(), file_) != line.size()) {
                reportWriteError();
            }
            return;
        }
    }
    if (!waiting_) {
        // Lines still waiting when the process exits are written then, as
        // the C library writes what its streams hold.
        static const bool written_at_exit = std::atexit(flush_logs) == 0;
        (void)written_at_exit;
        waiting_ = std::make_unique_for_overwrite<char[]>(kLogBufferSize);
    }
    std::memcpy(waiting_.get() + waiting_size_, line.data(), line.size());
    waiting_size_ += line.size();
}

void FileHandler::writeWaiting() {
    const std::size_t size = std::exchange(waiting_size_, 0);
    if (size != 0 && file_ && fwrite_unlocked(waiting_.get(), 1, size, file_) != size) {
        reportWriteError();
    }
}

void FileHandler::flush() {
    writeWaiting();
    if (file_) {
        std::fflush(file_);
    }
}

void FileHandler::close() {
    writeWaiting();
    forgetFile(this);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    closed_ = true;
}

}  // namespace gatewarden::logging
