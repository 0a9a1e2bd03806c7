// The character data of XML replies decoded as the document parser decodes
// it, for the one-pass reader: line ends, the five named entities and plain
// character references.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "aws/protocol_internal.hpp"

namespace gatewarden::aws {

namespace {

using protocol_detail::NotPlain;

// "#65" or "#x41": the code point; NotPlain for anything else.
std::uint32_t character_reference(std::string_view entity) {
    // The size test comes before entity[1] is read, so a lone "#" is taken as decimal with no
    // digits and is refused below.
    const bool hex = entity.size() > 1 && entity[1] == 'x';
    const std::string_view number = entity.substr(hex ? 2 : 1);
    // Eight characters are enough for any code point with some leading zeros, and even "FFFFFFFF"
    // still fits the 32 bits of code.
    if (entity.empty() || entity[0] != '#' || number.empty() || number.size() > 8) {
        throw NotPlain{};
    }
    std::uint32_t code = 0;
    const auto result =
        std::from_chars(number.data(), number.data() + number.size(), code, hex ? 16 : 10);
    // from_chars stops at the first character that is not a digit, so comparing ptr with the end
    // refuses "12a" instead of reading 12. Zero, surrogates and values above 0x10FFFF are not
    // characters XML allows.
    if (result.ec != std::errc{} || result.ptr != number.data() + number.size() || code == 0 ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        throw NotPlain{};
    }
    return code;
}

// Expects a code point that character_reference has already checked, as no range is tested here.
// The first byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

namespace protocol_detail {

// Line ends as the document parser leaves them: "\r\n" and "\r" read "\n".
std::string read_line_ends(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '\r') {
            out += '\n';
            if (i + 1 < piece.size() && piece[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += piece[i];
        }
    }
    return out;
}

std::string decoded_text(std::string_view piece) {
    if (std::none_of(piece.begin(), piece.end(), [](char c) { return c == '&' || c == '\r'; })) {
        return std::string(piece);
    }
    // Line ends are settled before references are expanded, so a carriage return written as
    // "&#13;" survives while a literal one becomes "\n".
    const std::string text = read_line_ends(piece);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const auto semicolon = text.find(';', i);
        if (semicolon == std::string::npos) {
            throw NotPlain{};
        }
        const std::string_view entity(text.data() + i + 1, semicolon - i - 1);
        // The loop's own increment then steps past the semicolon. Expanded characters go only to
        // out and are not scanned again, so "&amp;lt;" yields "&lt;" and not "<".
        i = semicolon;
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else {
            // A name outside the five, such as "nbsp", lacks the leading '#' and so ends in
            // NotPlain.
            append_utf8(out, character_reference(entity));
        }
    }
    return out;
}

}  // namespace protocol_detail

}  // namespace gatewarden::aws
