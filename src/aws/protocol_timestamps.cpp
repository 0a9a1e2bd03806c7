// The timestamps of AWS requests and replies: ISO 8601 forms and epoch
// seconds read, the text forms the SDKs show and send written.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "aws/protocol.hpp"

namespace gatewarden::aws {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are moved down by 399 first to make
    // it round down. An era is 400 years, or 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11. For 1970-01-01 the year is 1969, doy is 306 and
    // doe is 135080; with era 4 the sum is 719468, so the result is day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes days_from_civil; the two share the March year and the 719468 shift, so they must change
// together.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take leap days out before dividing by 365, so the last day of a leap year
    // does not spill into the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Reads `count` digits at `pos`; false when they are not all digits.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // The length is tested here, so callers may ask for digits past the end of the text and simply
    // get false.
    if (pos + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Instants of years 1 to 9999, as the SDKs' datetimes hold them.
constexpr double kEarliest = -62135596800.0;
// The last whole second of year 9999; a fraction beyond it, such as half a second later, is
// refused too.
constexpr double kLatest = 253402300799.0;

std::optional<Timestamp> from_epoch(double seconds) {
    if (!std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest) {
        return std::nullopt;
    }
    Timestamp t;
    // Rounding down rather than toward zero keeps micros from going negative: -1.5 becomes second
    // -2 with 500000 micros.
    t.seconds = static_cast<std::int64_t>(std::floor(seconds));
    t.micros = static_cast<int>(std::llround((seconds - std::floor(seconds)) * 1e6));
    // Rounding can reach a full second: 1.9999999 gives 1000000 micros, which is carried to second
    // 2 with 0 micros.
    if (t.micros >= 1'000'000) {
        t.seconds += 1;
        t.micros -= 1'000'000;
    }
    return t;
}

// Takes a date with an optional time, seconds, fraction and zone. Without a zone the time is read
// as UTC.
std::optional<Timestamp> parse_iso(std::string_view text) {
    int year = 0, month = 0, day = 0;
    // The size test must stay ahead of text[4] and text[7], which are read without further checks.
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || month < 1 ||
        month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    int hour = 0, minute = 0, second = 0, micros = 0, offset = 0;
    std::size_t pos = 10;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        if (!digits(text, pos + 1, 2, hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, minute)) {
            return std::nullopt;
        }
        pos += 6;
        if (pos < text.size() && text[pos] == ':') {
            if (!digits(text, pos + 1, 2, second)) {
                return std::nullopt;
            }
            pos += 3;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                // The first fraction digit is worth 100000 micros. After six digits scale is 0, so
                // more digits are read but add nothing: ".5" gives 500000 and ".1234567" gives
                // 123456.
                int scale = 100000;
                const std::size_t start = pos;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                    micros += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                }
                if (pos == start) {
                    return std::nullopt;
                }
            }
        }
        if (pos < text.size()) {
            if (text[pos] == 'Z' || text[pos] == 'z') {
                ++pos;
            } else if (text[pos] == '+' || text[pos] == '-') {
                const int sign = text[pos] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!digits(text, pos + 1, 2, oh)) {
                    return std::nullopt;
                }
                pos += 3;
                if (pos < text.size() && text[pos] == ':') {
                    ++pos;
                }
                if (pos < text.size() && !digits(text, pos, 2, om)) {
                    return std::nullopt;
                }
                // With hours alone, as in "+05", pos is already at the end; the clamp holds it
                // there so that the end test below still passes.
                pos = std::min(text.size(), pos + 2);
                offset = sign * (oh * 3600 + om * 60);
            }
        }
    }
    // pos must have reached the end, so trailing text is refused. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (pos != text.size() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    Timestamp t;
    // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
    t.seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    t.micros = micros;
    return t;
}

}  // namespace

std::optional<Timestamp> parse_timestamp(const Json& value) {
    if (value.is_number()) {
        return from_epoch(value.get<double>());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // Text of digits with at most one dot is epoch seconds, so "2024" means 2024 seconds after
    // 1970 and not a year. The digit test keeps a lone "." away from stod.
    if (text.find_first_of("0123456789") != std::string::npos &&
        text.find_first_not_of("0123456789.") == std::string::npos &&
        text.find('.') == text.rfind('.')) {
        return from_epoch(std::stod(text));
    }
    return parse_iso(text);
}

std::string timestamp_text(const Timestamp& t) {
    // Days round down for instants before 1970, which keeps rest between 0 and 86399: second -1 is
    // day -1 with rest 86399, shown as 1969-12-31 23:59:59.
    const std::int64_t days = (t.seconds >= 0 ? t.seconds : t.seconds - 86399) / 86400;
    const std::int64_t rest = t.seconds - days * 86400;
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                  static_cast<int>(rest % 60));
    std::string out = buffer;
    if (t.micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06d", t.micros);
        out += buffer;
    }
    return out + "+00:00";
}

// Relies on the layout of timestamp_text: with a four-character year the space is at index 10, and
// the zone is always the last six characters, which give way to "Z".
std::string timestamp_iso8601(const Timestamp& t) {
    std::string text = timestamp_text(t);
    text[10] = 'T';
    return text.substr(0, text.size() - 6) + "Z";
}

}  // namespace gatewarden::aws
