// The document reader of XML replies: the reply parsed into a document,
// then read by the model's resolved shapes. It reads every reply the
// one-pass reader leaves to it, and gives the error of a reply that is no
// XML.
#include <pugixml.hpp>

#include <algorithm>
#include <vector>

#include "aws/protocol_internal.hpp"
#include "base/errors.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

namespace {

// Reads a reply by the model's resolved shapes: every element finds its member
// through the structure's hash of element names, values are built in place in
// the result, and nothing of the model is copied.
class ReplyReader {
  public:
    // Only a reference is kept, so the table must outlive the reader.
    explicit ReplyReader(const ShapeTable& table) : table_(table) {}

    // Recurses through structures, lists and maps down to the scalars. The index is used
    // unchecked, so callers must pass a valid shape; document_reply tests for -1 first.
    Json value(int index, pugi::xml_node node) const {
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(index)];
        switch (shape.type) {
            case ShapeTable::Type::Structure:
                return structure(shape, node);
            case ShapeTable::Type::List: {
                Json out = Json::array();
                // A flattened list has no element around its items, so the node is itself one
                // item. Lists that are members of a structure go through flattened() instead,
                // which gathers the siblings too.
                if (shape.flattened) {
                    out.push_back(value(shape.item, node));
                    return out;
                }
                auto& items = out.get_ref<Json::array_t&>();
                std::size_t count = 0;
                // Counted first so that the array is allocated once and no item is moved by
                // growth. Text and comments between the items are left out of the count, as they
                // are in the loop below.
                for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
                    count += item.type() == pugi::node_element;
                }
                items.reserve(count);
                for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
                    if (item.type() == pugi::node_element) {
                        items.push_back(value(shape.item, item));
                    }
                }
                return out;
            }
            case ShapeTable::Type::Map: {
                Json out = Json::object();
                if (shape.flattened) {
                    map_entry(shape, node, out);
                    return out;
                }
                for (pugi::xml_node entry = node.first_child(); entry;
                     entry = entry.next_sibling()) {
                    if (entry.type() == pugi::node_element) {
                        map_entry(shape, entry, out);
                    }
                }
                return out;
            }
            default:
                // text() gives the first character data of the element, or an empty string when it
                // has none. An empty element is thus an empty text, but a ValueError for an
                // integer or a double.
                return scalar_value(shape.type, node.text().get());
        }
    }

  private:
    // Returns a view into the document's own name, which spares a string for each element, unlike
    // local_name(). "ns:item" reads "item".
    static std::string_view local(const pugi::xml_node& node) {
        std::string_view name = node.name();
        const auto colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

    // Works in two passes: the first notes the first element of each member, the second builds the
    // values in the model's order. With members A, B, C and children C, A, C, two members are
    // found and the result holds A, then the first C; the second C counts only if C is flattened.
    Json structure(const ShapeTable::Shape& shape, pugi::xml_node node) const {
        // The first element of each member; structures have a few dozen members.
        constexpr std::size_t kInline = 64;
        pugi::xml_node_struct* inline_first[kInline];
        std::vector<pugi::xml_node_struct*> heap_first;
        pugi::xml_node_struct** first = inline_first;
        if (shape.members.size() > kInline) {
            heap_first.resize(shape.members.size());
            first = heap_first.data();
        }
        // The inline array starts uninitialized, and only the part this shape uses is cleared. The
        // null entries mark members without an element, so this must come before the scan.
        std::fill(first, first + shape.members.size(), nullptr);
        std::size_t found = 0;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            // Several members may be read from the same element name; same_xml_name links them,
            // and a negative index ends the chain. An element unknown to the model gives a
            // negative index at once and is passed over.
            for (int m = table_.find_member(shape, local(child)); m >= 0;
                 m = shape.members[static_cast<std::size_t>(m)].same_xml_name) {
                if (!first[m]) {
                    first[m] = child.internal_object();
                    ++found;
                }
            }
        }
        Json out = Json::object();
        if (found == 0) {
            return out;
        }
        // Appending to the underlying vector skips the search for an existing key. That keeps keys
        // unique because each member index is visited once, and the reserved size is exact.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(found);
        for (std::size_t m = 0; m < shape.members.size(); ++m) {
            if (!first[m]) {
                continue;
            }
            const ShapeTable::Member& member = shape.members[m];
            const ShapeTable::Shape& target = table_.shapes[static_cast<std::size_t>(member.shape)];
            // The noted element is only the first of a flattened member, so its later siblings
            // still have to be gathered; value() would read that one alone.
            if (target.flattened &&
                (target.type == ShapeTable::Type::List || target.type == ShapeTable::Type::Map)) {
                members.emplace_back(member.name,
                                     flattened(target, member, pugi::xml_node(first[m])));
            } else {
                members.emplace_back(member.name, value(member.shape, pugi::xml_node(first[m])));
            }
        }
        return out;
    }

    // Every element of a flattened list or map: the siblings of the first one
    // that carry its name.
    Json flattened(const ShapeTable::Shape& shape, const ShapeTable::Member& member,
                   pugi::xml_node first) const {
        const bool list = shape.type == ShapeTable::Type::List;
        Json out = list ? Json::array() : Json::object();
        for (pugi::xml_node node = first; node; node = node.next_sibling()) {
            // Items need not be adjacent: elements of other names between them are skipped, and
            // the prefix is ignored as in the first scan.
            if (node.type() != pugi::node_element || local(node) != member.xml_name) {
                continue;
            }
            if (list) {
                out.get_ref<Json::array_t&>().push_back(value(shape.item, node));
            } else {
                map_entry(shape, node, out);
            }
        }
        return out;
    }

    // Key and value may come in either order, since the entry is stored only after all its parts
    // are read. A missing value is stored as null and a missing key as the empty string; a
    // repeated key keeps the last value.
    void map_entry(const ShapeTable::Shape& shape, pugi::xml_node entry, Json& out) const {
        std::string key;
        Json item;
        for (pugi::xml_node part = entry.first_child(); part; part = part.next_sibling()) {
            const std::string_view name = local(part);
            if (name == shape.key_name) {
                key = part.text().get();
            } else if (name == shape.value_name) {
                item = value(shape.item, part);
            }
        }
        out[key] = std::move(item);
    }

    const ShapeTable& table_;
};

// Parses `body` in place: the document points into it and it must outlive it.
pugi::xml_document load_xml(std::string& body) {
    // Copied before the parse, because parsing in place overwrites the buffer and the error
    // message must quote the text as received.
    const std::string head = body.substr(0, 200);
    pugi::xml_document doc;
    const auto result = doc.load_buffer_inplace(body.data(), body.size());
    if (!result) {
        throw ValueError("Unable to parse response (" + std::string(result.description()) +
                         "), invalid XML received: " + head);
    }
    return doc;
}

}  // namespace

namespace protocol_detail {

std::string local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// With no match the result is a null node, whose text pugixml reads as empty; child_text relies on
// that.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node child : node.children()) {
        if (local_name(child) == name) {
            return child;
        }
    }
    return {};
}

std::string child_text(const pugi::xml_node& node, std::string_view name) {
    return child_named(node, name).text().get();
}

// The reply read through the whole document (parsed in place in `body`).
Json document_reply(const ShapeTable& table, int shape, const std::optional<std::string>& wrapper,
                    std::string& body, std::string& request_id) {
    Json out = Json::object();
    // Parsed even for an operation without output: the request id is still needed, and malformed
    // XML must still raise the ValueError.
    const pugi::xml_document doc = load_xml(body);
    const pugi::xml_node root = doc.document_element();
    if (shape >= 0) {
        pugi::xml_node start = root;
        if (wrapper) {
            // Cleared so that a reply lacking its wrapper gives an empty object rather than the
            // root's children read as members.
            start = pugi::xml_node();
            for (pugi::xml_node child : root.children()) {
                if (local_name(child) == *wrapper) {
                    start = child;
                    break;
                }
            }
        }
        if (start) {
            out = ReplyReader(table).value(shape, start);
        }
    }
    request_id = child_text(root, "requestId");
    // There is no break, so the last ResponseMetadata wins and replaces the root's requestId, even
    // with an empty id. The one-pass reader follows the same rule, and the two must agree, since
    // either may read a given reply.
    for (pugi::xml_node child : root.children()) {
        if (local_name(child) == "ResponseMetadata") {
            request_id = child_text(child, "RequestId");
        }
    }
    return out;
}

}  // namespace protocol_detail

}  // namespace gatewarden::aws
