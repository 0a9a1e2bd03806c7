// Requests written as the form fields of the EC2 and query protocols, from
// the resolved request table, with idempotency tokens filled in when the
// caller gave none.
#include <cstdio>
#include <optional>
#include <random>

#include "aws/protocol.hpp"
#include "aws/protocol_internal.hpp"
#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

namespace {

// Writes a request from the resolved request table: no member, shape or name
// is looked up in the model's JSON.
class Serializer {
  public:
    // Both arguments are kept as references, so the table and the field list must outlive the
    // serializer.
    Serializer(const RequestTable& table, http::Fields& out) : table_(table), out_(out) {}

    // Walks the value and its shape together, growing prefix into the dotted field name, and
    // appends a field only on reaching a scalar or an empty query list.
    void value(int shape_index, const Json& value, const std::string& prefix) {
        const RequestTable::Shape& shape = table_.shapes[static_cast<std::size_t>(shape_index)];
        switch (shape.type) {
            case RequestTable::Type::Structure:
                for (const auto& [key, item] : value.items()) {
                    const RequestTable::Member* member = RequestTable::find_member(shape, key);
                    if (member == nullptr) {
                        throw KeyError(key);
                    }
                    // The top level passes an empty prefix, so its members must not gain a leading
                    // dot: "Name" first, then "Name.Child" below it.
                    this->value(
                        member->shape, item,
                        prefix.empty() ? member->field_name : prefix + "." + member->field_name);
                }
                return;
            case RequestTable::Type::List:
                return list(shape, value, prefix);
            case RequestTable::Type::Map:
                return map(shape, value, prefix);
            case RequestTable::Type::Boolean:
                out_.emplace_back(prefix, value.get<bool>() ? "true" : "false");
                return;
            case RequestTable::Type::Timestamp: {
                const Timestamp t = *parse_timestamp(value);
                // The epoch form sends whole seconds only and drops t.micros; the ISO form keeps
                // them.
                out_.emplace_back(
                    prefix, shape.unix_time ? std::to_string(t.seconds) : timestamp_iso8601(t));
                return;
            }
            case RequestTable::Type::Other:
                break;
        }
        // Strings are sent as they stand, while numbers and other values take the text py_str
        // gives them.
        if (value.is_string()) {
            out_.emplace_back(prefix, value.get_ref<const std::string&>());
        } else {
            out_.emplace_back(prefix, py_str(value));
        }
    }

  private:
    void list(const RequestTable::Shape& shape, const Json& value, const std::string& prefix) {
        // The EC2 form puts the index straight after the name, as in "Id.1" and "Id.2", and
        // ignores flattened and item_name. An empty list writes no field at all.
        if (table_.ec2) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                this->value(shape.item, value[i], prefix + "." + std::to_string(i + 1));
            }
            return;
        }
        // Outside EC2 an empty list still sends its name with an empty value, which tells it apart
        // from a list that was not given.
        if (value.empty()) {
            out_.emplace_back(prefix, "");
            return;
        }
        std::string list_prefix;
        if (shape.flattened) {
            list_prefix = prefix;
            // The item name replaces the last part of the prefix rather than following it: prefix
            // "A.Items" with item name "Item" gives "A.Item.1", and a prefix without a dot gives
            // "Item.1".
            if (shape.item_name) {
                const auto dot = prefix.rfind('.');
                list_prefix =
                    (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + *shape.item_name;
            }
        } else {
            // A list that is not flattened gains one more level, for example "Names.member.1" when
            // the shape has no item name.
            list_prefix = prefix + "." + (shape.item_name ? *shape.item_name : "member");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            this->value(shape.item, value[i], list_prefix + "." + std::to_string(i + 1));
        }
    }

    void map(const RequestTable::Shape& shape, const Json& value, const std::string& prefix) {
        const std::string full = shape.flattened ? prefix : prefix + ".entry";
        std::size_t i = 0;
        for (const auto& [key, item] : value.items()) {
            // Entries count from 1, and an entry's key and value share the same number so that
            // they can be paired again: "Tags.entry.1." starts both names.
            const std::string base = full + "." + std::to_string(++i) + ".";
            // The key is wrapped as Json so that it passes through value() and is written by the
            // rules of its own shape.
            this->value(shape.key, Json(key), base + shape.key_name);
            this->value(shape.item, item, base + shape.value_name);
        }
    }

    const RequestTable& table_;
    http::Fields& out_;
};

}  // namespace

std::string uuid4() {
    // The engine is seeded once, on the first call, and its state carries over to later calls.
    static std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) {
        x = static_cast<unsigned char>(byte(engine));
    }
    // The high half of this byte becomes 4, the version of a random UUID: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, the standard variant, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Thirty-two hex digits, four hyphens and the closing null make 37.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

http::Fields serialize_request(const ServiceModel& model, const Json& operation,
                               const Json& params) {
    const RequestTable& table = model.request_table();
    http::Fields fields;
    fields.reserve(8);
    fields.emplace_back("Action", text_at(operation, "name"));
    fields.emplace_back("Version", table.api_version);
    const Json* input = find_in(operation, "input");
    if (input == nullptr) {
        return fields;
    }
    const int shape = table.shape_index(text_at(*input, "shape"));
    const Json& given = params.is_null() ? no_members() : params;
    // The caller's parameters are copied only when a token must be added.
    std::optional<Json> filled;
    // Only direct members of the input shape are looked at; a token member inside a nested
    // structure is not filled. A token the caller gave is kept, because contains() finds it.
    for (const auto& member : table.shapes[static_cast<std::size_t>(shape)].members) {
        if (member.idempotency_token && !(filled ? *filled : given).contains(member.name)) {
            if (!filled) {
                filled = given;
            }
            (*filled)[member.name] = uuid4();
        }
    }
    Serializer(table, fields).value(shape, filled ? *filled : given, "");
    return fields;
}

}  // namespace gatewarden::aws
