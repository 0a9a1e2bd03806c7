// Replies read by the model: parse_reply and its packed form try the
// one-pass reader and fall back on the document reader; the scalars both
// readers build; put_member.
#include <charconv>
#include <optional>

#include "aws/client.hpp"
#include "aws/protocol.hpp"
#include "aws/protocol_internal.hpp"
#include "base/errors.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

namespace {

// Python's float() of a reply's text: blanks around, a sign, digits, an
// exponent, inf and nan; ValueError for anything else.
double parse_double(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    const auto end = text.find_last_not_of(" \t\r\n");
    std::string_view number =
        begin == std::string_view::npos ? std::string_view{} : text.substr(begin, end - begin + 1);
    if (number.starts_with('+')) {
        number.remove_prefix(1);
    }
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || result.ec != std::errc{} || result.ptr != number.data() + number.size()) {
        throw ValueError("could not convert string to float: '" + std::string(text) + "'");
    }
    return value;
}

struct ReplyShape {
    int shape = -1;  // the output shape, -1 when the operation has none
    std::optional<std::string> wrapper;
};

ReplyShape reply_shape(const ShapeTable& table, const Json& operation) {
    ReplyShape out;
    if (const auto output = get(operation, "output")) {
        out.shape = table.shape_index(at(*output, "shape").get_ref<const std::string&>());
        if (const auto name = get(*output, "resultWrapper")) {
            out.wrapper = name->get<std::string>();
        }
    }
    return out;
}

Json with_request_id(Json out, const std::string& request_id) {
    if (!request_id.empty()) {
        put_member(out, "ResponseMetadata", Json{{"RequestId", request_id}});
    }
    return out;
}

bool blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

namespace protocol_detail {

// A scalar of the reply by its shape's type, from the element's text.
Json scalar_value(ShapeTable::Type type, std::string_view text) {
    switch (type) {
        case ShapeTable::Type::Boolean:
            return text == "true";
        case ShapeTable::Type::Integer: {
            std::int64_t value = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            if (result.ec != std::errc{}) {
                throw ValueError("invalid literal for int() with base 10: '" + std::string(text) +
                                 "'");
            }
            return value;
        }
        case ShapeTable::Type::Double:
            return parse_double(text);
        case ShapeTable::Type::Timestamp:
            if (const auto t = parse_timestamp(Json(std::string(text)))) {
                return timestamp_text(*t);
            }
            throw ValueError("Invalid timestamp received: " + std::string(text));
        default:
            return Json(std::string(text));
    }
}

}  // namespace protocol_detail

Json parse_reply(const ServiceModel& model, const Json& operation, std::string_view body) {
    return parse_reply(model, operation, std::string(body));
}

Json parse_reply(const ServiceModel& model, const Json& operation, std::string&& reply) {
    // The text goes on return, once the result holds what it needs of it.
    std::string body = std::move(reply);
    if (auto out = detail::read_reply_one_pass(model, operation, body)) {
        return std::move(*out);
    }
    return detail::read_reply_document(model, operation, std::move(body));
}

PackedListing parse_reply_packed(const ServiceModel& model, const Json& operation,
                                 std::string&& reply, const std::string& member) {
    std::string body = std::move(reply);
    if (blank(body)) {
        return packed_listing(Json::object(), member);
    }
    const ShapeTable& table = model.shape_table();
    const ReplyShape shape = reply_shape(table, operation);
    if (shape.shape < 0 || shape.wrapper ||
        table.shapes[static_cast<std::size_t>(shape.shape)].type != ShapeTable::Type::Structure) {
        return packed_listing(parse_reply(model, operation, std::move(body)), member);
    }
    PackedListing out;
    out.member = member;
    try {
        std::string request_id;
        bool packing = false;
        Json rest =
            read_one_pass_packed(table, body, shape.shape, member, out.items, packing, request_id);
        if (!packing) {
            return packed_listing(with_request_id(std::move(rest), request_id), member);
        }
        // The member holds an empty list when the reply had it.
        if (const auto found = rest.find(member); found != rest.end()) {
            out.listed = true;
            rest.erase(found);
        }
        out.reply = with_request_id(std::move(rest), request_id);
        return out;
    } catch (const NotPlain&) {
    } catch (const ValueError&) {
    }
    return packed_listing(detail::read_reply_document(model, operation, std::move(body)), member);
}

namespace detail {

std::optional<Json> read_reply_one_pass(const ServiceModel& model, const Json& operation,
                                        std::string_view body) {
    if (blank(body)) {
        return Json::object();
    }
    const ShapeTable& table = model.shape_table();
    const ReplyShape reply = reply_shape(table, operation);
    std::string request_id;
    try {
        Json out = read_one_pass(table, body, reply.shape,
                                 reply.wrapper ? &*reply.wrapper : nullptr, request_id);
        return with_request_id(std::move(out), request_id);
    } catch (const NotPlain&) {
        return std::nullopt;
    } catch (const ValueError&) {
        // The document reader reports it, or the fault in the markup it meets first.
        return std::nullopt;
    }
}

Json read_reply_document(const ServiceModel& model, const Json& operation, std::string body) {
    if (blank(body)) {
        return Json::object();
    }
    const ShapeTable& table = model.shape_table();
    const ReplyShape reply = reply_shape(table, operation);
    std::string request_id;
    Json out = document_reply(table, reply.shape, reply.wrapper, body, request_id);
    return with_request_id(std::move(out), request_id);
}

}  // namespace detail

void put_member(Json& object, const std::string& key, Json value) {
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    for (auto& [name, member] : members) {
        if (name == key) {
            member = std::move(value);
            return;
        }
    }
    if (members.size() == members.capacity()) {
        // The members' pairs hold a const key, so a growing vector would copy
        // every value (a whole listing); they are moved into a larger one instead.
        Json::object_t::Container grown;
        grown.reserve(members.size() * 2 + 1);
        for (auto& [name, member] : members) {
            grown.emplace_back(name, std::move(member));
        }
        members.swap(grown);
    }
    members.emplace_back(key, std::move(value));
}

}  // namespace gatewarden::aws
