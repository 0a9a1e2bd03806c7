/*
 * Works byte by byte on the 26 ASCII letters alone, so the bytes of UTF-8 characters pass through
 * unchanged and a text keeps its length. Comparison folds both sides as it goes and builds no
 * copies.
 */
#include "base/text.hpp"

#include <algorithm>

namespace gatewarden {

namespace {

// ASCII letters only, whatever the C library's locale says of other bytes.
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // With both ends given, std::equal also returns false for different lengths, so a prefix is
    // not a match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace gatewarden
