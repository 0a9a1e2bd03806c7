// The logging facility's formatter: a record's line written from the
// format's pieces, taken apart once, with the local time stamp of its
// creation.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/logging_internal.hpp"
#include "base/pytext.hpp"

namespace gatewarden::logging {

using namespace detail;

namespace {

// The room a time stamp takes.
constexpr std::size_t kAsctimeRoom = 64;

// Writes the local time "YYYY-MM-DD HH:MM:SS,mmm" of `created` at `out`, which
// has room for kAsctimeRoom characters; returns where it ends.
char* writeAsctime(char* out, clock::TimePoint created) {
    // Many lines come in one millisecond: the text of the last one is kept.
    // The local time is asked once a second (a change of the offset, as
    // daylight saving time makes, shows from the next second on).
    static std::int64_t cached_millisecond = std::numeric_limits<std::int64_t>::min();
    static std::time_t cached_second = -1;
    static std::size_t second_size = 0;  // the text's length without milliseconds
    static char text[kAsctimeRoom];
    const std::int64_t millisecond =
        std::chrono::floor<std::chrono::milliseconds>(created.time_since_epoch()).count();
    if (millisecond != cached_millisecond) {
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(millisecond));
        const std::time_t t = static_cast<std::time_t>(seconds.count());
        if (t != cached_second || second_size == 0) {
            std::tm local{};
            localtime_r(&t, &local);
            second_size = std::strftime(text, kAsctimeRoom - 4, "%Y-%m-%d %H:%M:%S", &local);
            cached_second = t;
        }
        const int ms = static_cast<int>(millisecond - seconds.count() * 1000);
        char* tail = text + second_size;
        tail[0] = ',';
        tail[1] = static_cast<char>('0' + ms / 100);
        tail[2] = static_cast<char>('0' + ms / 10 % 10);
        tail[3] = static_cast<char>('0' + ms % 10);
        cached_millisecond = millisecond;
    }
    // The whole array: a copy of a known size is a few moves.
    std::memcpy(out, text, kAsctimeRoom);
    return out + second_size + 4;
}

// The number of a format text: the first format seen is 1, and every
// formatter of one text gets the same number.
std::uint32_t formatNumber(const std::string& fmt) {
    static auto* numbers = new std::map<std::string, std::uint32_t, std::less<>>;
    const auto [it, added] = numbers->emplace(fmt, static_cast<std::uint32_t>(numbers->size() + 1));
    return it->second;
}

}  // namespace

namespace detail {

[[gnu::noinline]] void grow(std::string& buffer, std::size_t size) {
    buffer.resize(std::max(size, buffer.size() * 2));
}

}  // namespace detail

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
    message_only_ = pieces_.size() == 1 && pieces_.front().field == Field::message;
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

void Formatter::formatInto(const LogRecord& record, std::string& out) const {
    out.resize(writeAt(record, out, out.size()));
}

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
    if (!record.exc_text.empty()) {
        if (at == start || buffer[at - 1] != '\n') {
            put("\n");
        }
        put(record.exc_text);
    }
    return at;
}

}  // namespace gatewarden::logging
