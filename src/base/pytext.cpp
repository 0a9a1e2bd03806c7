/*
 * Writes Json values, texts and doubles the way Python prints them, in two families that share the
 * UTF-8 decoder and the float digits. The repr family picks quotes and escapes what does not
 * print; the dumps family writes JSON in pure ASCII. Both walk nested values recursively and
 * append to one output string passed down by reference, so no level builds text of its own.
 * Fixed-decimal formatting, rounding and whitespace stripping complete the set. Nothing is kept
 * between calls.
 */
#include "base/pytext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace gatewarden {

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves
// (Latin-1), so nothing is ever lost.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    // Char may be signed, so each byte goes through unsigned char; otherwise 0xC3 would widen to a
    // huge code point instead of 195.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller must pass i below text.size(). Each path moves i on by at least one, which is
    // what ends the callers' loops.
    const unsigned char c = byte(i);
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // fails here and falls through to the single-byte case.
    auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        ++i;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && continuation(i + 1)) {
        // The lead byte gives the high bits and each continuation byte six more: C3 A9 gives (3 <<
        // 6) | 0x29 = 0xE9.
        char32_t cp = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if ((c & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
        char32_t cp = ((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    if ((c & 0xF8) == 0xF0 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
        char32_t cp = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                      ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
        i += 4;
        return cp;
    }
    // A stray continuation byte or a lead without its followers uses up one byte only, so decoding
    // resumes at the very next one. A lone E9 therefore yields the same number as C3 A9, and only
    // the distance i moved tells them apart.
    ++i;
    return c;
}

// Lower-case digits padded with zeros to at least width, so hex(0xa0, 4) is 00a0. The callers ask
// for at most 8 digits, which the buffer holds with its terminator.
std::string hex(unsigned value, int width) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", width, value);
    return buffer;
}

// Characters that repr() escapes although they are assigned: controls,
// format characters, separators other than the blank, surrogates and private
// use (the Unicode categories Cc, Cf, Zs, Zl, Zp, Cs and Co).
bool is_unprintable(char32_t cp) {
    // Must stay in ascending order without overlaps: the loop gives up at the first range that
    // starts above cp. For 0xAE it passes the range ending at 0xAD, meets 0x0600 and answers
    // false.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
        {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
    };
    for (const auto& [low, high] : ranges) {
        if (cp < low) {
            return false;
        }
        if (cp <= high) {
            return true;
        }
    }
    return false;
}

// The characters str.isspace() accepts.
bool is_py_space(char32_t cp) {
    // The zero-width characters from 0x200B on are left out here, although is_unprintable() covers
    // them.
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void repr_text(std::string_view text, std::string& out) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double one. With both
    // present the single quote wins and those inside are escaped: it's "x" becomes 'it\'s "x"'.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        // This test and the three after it come before is_unprintable(), whose table also holds
        // tab, newline and carriage return and would turn them into \x09, \x0a and \x0d.
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (is_unprintable(cp)) {
            if (cp < 0x100) {
                out += "\\x" + hex(static_cast<unsigned>(cp), 2);
            } else if (cp < 0x10000) {
                out += "\\u" + hex(static_cast<unsigned>(cp), 4);
            } else {
                out += "\\U" + hex(static_cast<unsigned>(cp), 8);
            }
        } else {
            // Copies the source bytes, not cp, which is a decoded number and no longer UTF-8.
            out.append(text.substr(start, i - start));
        }
    }
    out += quote;
}

// Declared ahead because lists and mappings call back into it for their items.
void repr_value(const Json& j, std::string& out);

void repr_sequence(const Json& j, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& item : j) {
        if (!first) {
            out += ", ";
        }
        first = false;
        repr_value(item, out);
    }
    out += ']';
}

void repr_mapping(const Json& j, std::string& out) {
    out += '{';
    bool first = true;
    // An explicit iterator, since a range loop over a Json gives the values without their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) {
            out += ", ";
        }
        first = false;
        repr_text(it.key(), out);
        out += ": ";
        repr_value(it.value(), out);
    }
    out += '}';
}

void repr_value(const Json& j, std::string& out) {
    switch (j.type()) {
        case Json::value_t::string:
            repr_text(j.get_ref<const std::string&>(), out);
            break;
        case Json::value_t::array:
            repr_sequence(j, out);
            break;
        case Json::value_t::object:
            repr_mapping(j, out);
            break;
        default:
            // Null, booleans and numbers read the same under str() and repr(); texts, which differ
            // by their quotes, were taken above.
            out += py_str(j);
    }
}

void dumps_text(std::string_view text, std::string& out) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII other than the quote and the backslash goes out as it is,
        // a run at a time.
        std::size_t plain = i;
        // Bytes from 0x80 up end the run whether char is signed (they are negative) or unsigned
        // (they exceed 0x7F), and so reach the decoder.
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
               text[plain] != '"' && text[plain] != '\\') {
            ++plain;
        }
        if (plain != i) {
            out.append(text.data() + i, plain - i);
            i = plain;
            // Back to the loop condition, because the run may have reached the end of the text and
            // decode_utf8() needs a byte to read.
            continue;
        }
        const char32_t cp = decode_utf8(text, i);
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            default:
                // ASCII only: everything outside blank..tilde is escaped.
                if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
                    out += "\\u" + hex(static_cast<unsigned>(cp), 4);
                } else if (cp >= 0x10000) {
                    const char32_t v = cp - 0x10000;
                    out += "\\u" + hex(static_cast<unsigned>(0xD800 | (v >> 10)), 4);
                    out += "\\u" + hex(static_cast<unsigned>(0xDC00 | (v & 0x3FF)), 4);
                } else {
                    out += static_cast<char>(cp);
                }
        }
    }
    out += '"';
}

std::string dumps_float(double value) {
    // Same digits as float_repr(), but NaN and the infinities take the spellings of Python's json
    // module rather than those of repr().
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    return float_repr(value);
}

void dumps_value(const Json& j, std::optional<int> indent, int depth, std::string& out) {
    const auto newline = [&](int level) {
        out += '\n';
        // Reads *indent, so it may be called only when indent is set. An indent of 0 still breaks
        // lines, with no blanks after the break.
        out.append(static_cast<std::size_t>(*indent * level), ' ');
    };
    switch (j.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_float:
            out += dumps_float(j.get<double>());
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            out += j.dump();
            return;
        case Json::value_t::string:
            dumps_text(j.get_ref<const std::string&>(), out);
            return;
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool mapping = j.is_object();
            // Handled first, so that an empty container stays on one line even with an indent.
            if (j.empty()) {
                out += mapping ? "{}" : "[]";
                return;
            }
            out += mapping ? '{' : '[';
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) {
                    // With an indent the line break follows the comma, so a blank there would
                    // trail at the line's end.
                    out += indent ? "," : ", ";
                }
                first = false;
                if (indent) {
                    newline(depth + 1);
                }
                // key() throws on an array's iterator, so it is reached for mappings alone.
                if (mapping) {
                    dumps_text(it.key(), out);
                    out += ": ";
                }
                dumps_value(it.value(), indent, depth + 1, out);
            }
            if (indent) {
                // The closing bracket lines up with the line that opened it: members stand at
                // depth + 1, the bracket at depth.
                newline(depth);
            }
            out += mapping ? '}' : ']';
            return;
        }
        default:
            out += "null";
    }
}

}  // namespace

std::string float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // Shortest round-trip digits in scientific form: d.ddde±X.
    char buffer[64];
    // The longest shortest-form double takes 24 characters, so 64 always suffice and the error
    // code can be ignored. to_chars() writes no terminator, hence the string built from the range.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string sci(buffer, end);
    const std::size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string sign;
    // The sign is set aside so that digits holds digits alone and its length can be compared with
    // the exponent. Negative zero keeps its sign this way and gives -0.0.
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    if (exponent >= -4 && exponent < 16) {
        // Fixed notation, as repr() uses for 1e-04 <= |x| < 1e16.
        std::string fixed;
        if (exponent < 0) {
            // 1.2e-04 has digits 12 and exponent -4: three zeros go between the point and the
            // digits, giving 0.00012.
            fixed = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // All digits lie before the point: 1.5e+03 has two digits, needs four, and becomes
            // 1500.0. The trailing .0 keeps it readable as a float.
            fixed = digits +
                    std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 1.2345e+03 splits after exponent + 1 = 4 digits
            // into 1234.5.
            fixed = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                    digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return sign + fixed;
    }
    // Exponent notation, with a point only when more than one digit exists and at least two
    // exponent digits: 1e+16, 1.5e-07.
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) {
        out += "." + digits.substr(1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return out + exp_text;
}

std::string py_str(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return j.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return j.dump();
        case Json::value_t::number_float:
            return float_repr(j.get<double>());
        case Json::value_t::string:
            // A text on its own comes back bare; inside a list or mapping it goes through
            // repr_value() and gets quotes, so ["a"] gives ['a'].
            return j.get<std::string>();
        default: {
            std::string out;
            repr_value(j, out);
            return out;
        }
    }
}

std::string py_repr(const Json& j) {
    std::string out;
    repr_value(j, out);
    return out;
}

std::string py_repr_text(std::string_view text) {
    std::string out;
    repr_text(text, out);
    return out;
}

std::string dumps(const Json& j, std::optional<int> indent) {
    std::string out;
    dumps_value(j, indent, 0, out);
    return out;
}

std::string format_fixed(double value, int decimals) {
    // The first call only measures. The second needs one more byte for the terminator, which the
    // resize then drops.
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

double py_round(double value, int ndigits) {
    if (!std::isfinite(value)) {
        return value;
    }
    // glibc formats the exact binary value with ties to even, which is what
    // Python's correctly rounded round() does.
    return std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
}

std::string py_strip(std::string_view text) {
    // Starting values that cross: a text with nothing to keep leaves begin past end, or both 0
    // when empty, and gives an empty string.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        // A byte that is no UTF-8 sequence is kept as it is.
        const bool invalid = cp >= 0x80 && i - start == 1;
        if (invalid || !is_py_space(cp)) {
            // begin settles at the first kept character while end follows the last one, so blanks
            // between them stay.
            begin = std::min(begin, start);
            end = i;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string py_list_of_texts(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) {
            out += ", ";
        }
        // Same form as repr_sequence(), without building a Json first; no items give [].
        repr_text(items[i], out);
    }
    return out + "]";
}

}  // namespace gatewarden
