// What the source files of the EC2 and query protocols (aws/protocol.hpp)
// share: the model read in place, the scalars and XML helpers of both reply
// readers, and the readers themselves. Not part of the module's surface.
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/model.hpp"
#include "base/packed_json.hpp"
#include "base/value.hpp"

namespace gatewarden::aws::protocol_detail {

// The model is read in place: a request walks a handful of shapes, and a copy
// of a shape's members costs more than the whole walk.
inline const Json* find_in(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string& text_at(const Json& object, std::string_view key) {
    return at(object, key).get_ref<const std::string&>();
}

inline const Json& no_members() {
    static const Json empty = Json::object();
    return empty;
}

// A scalar of the reply by its shape's type, from the element's text.
Json scalar_value(ShapeTable::Type type, std::string_view text);

// The name of an element without its namespace prefix.
std::string local_name(const pugi::xml_node& node);
// The first child element of that local name (none when there is none).
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name);
// The text of that child, empty when there is none.
std::string child_text(const pugi::xml_node& node, std::string_view name);

// The reply read through the whole document (parsed in place in `body`).
Json document_reply(const ShapeTable& table, int shape, const std::optional<std::string>& wrapper,
                    std::string& body, std::string& request_id);

// Thrown by the one-pass reader at anything it does not read itself: a
// declared encoding other than UTF-8, a byte order mark, NUL bytes, a
// document type, processing instructions inside the document, entities other
// than the five named ones and plain character references, malformed markup,
// a value that does not convert. The reply is then read through the full
// document, which gives the result or the error it always gave.
struct NotPlain {};

// The reply read in one pass over `body`: the members of the output shape
// `output` (-1: none) from the root or, when `wrapper` is given, from the
// root's first child of that name; the request id as parse_reply finds it.
// NotPlain (or ValueError) for a reply left to the document reader.
Json read_one_pass(const ShapeTable& table, std::string_view body, int output,
                   const std::string* wrapper, std::string& request_id);
// The same from the root, the items of the output's list member `member`
// going to `items`, packed one by one as they are read, and the member
// holding an empty list. `packing` tells whether the output has such a
// list; nothing is packed when it has none.
Json read_one_pass_packed(const ShapeTable& table, std::string_view body, int output,
                          const std::string& member, std::vector<PackedJson>& items, bool& packing,
                          std::string& request_id);

// Character data as the document parser decodes it, for the one-pass
// reader: the five named entities and plain character references, line ends
// as read_line_ends() leaves them. NotPlain for anything else.
std::string decoded_text(std::string_view piece);
// Line ends as the document parser leaves them: "\r\n" and "\r" read "\n".
std::string read_line_ends(std::string_view piece);

}  // namespace gatewarden::aws::protocol_detail
