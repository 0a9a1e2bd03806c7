#include "base/json_parse.hpp"

#include <string>

namespace gatewarden {

namespace {

// Where `text` opens its array or object number `limit` + 1 within others,
// outside texts; npos when it never does. Text that is no JSON is left to
// the parser: it is read far enough to find the nesting, no further.
std::size_t too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // To the closing quote, past escaped characters.
                for (i = text.find_first_of("\"\\", i + 1);
                     i != std::string_view::npos && text[i] == '\\';
                     i = text.find_first_of("\"\\", i + 2)) {
                }
                if (i == std::string_view::npos) {
                    return std::string_view::npos;
                }
                break;
            case '[':
            case '{':
                if (++depth > limit) {
                    return i;
                }
                break;
            case ']':
            case '}':
                depth -= depth > 0;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

}  // namespace

Json parse_json(std::string_view text) {
    if (const std::size_t at = too_deep_at(text, kMaxJsonNesting); at != std::string_view::npos) {
        throw Json::parse_error::create(101, at + 1,
                                        "syntax error while parsing value - nested deeper than " +
                                            std::to_string(kMaxJsonNesting) + " levels",
                                        nullptr);
    }
    return Json::parse(text);
}

}  // namespace gatewarden
