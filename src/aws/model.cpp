/*
 * Turns a service's embedded JSON model into lookups that requests and replies can use quickly.
 * ServiceModel::get parses a model once per service name and keeps it; the constructor then
 * indexes its operations, shapes and waiters by name. The indexes and the references handed out
 * point into the model's own JSON, so that JSON must stay unchanged and in place while the model
 * is in use. From the same shapes, build_table makes the table that replies are read by and
 * build_request_table the one that requests are checked and written by. Each table is built on
 * first use, and in both shapes refer to each other by their position in the shapes vector.
 */
#include "aws/model.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include "base/errors.hpp"

namespace gatewarden::aws {

// Puts an underscore before a capital that starts a new word and lowers every capital.
// "DescribeVPCPeering" gives "describe_vpc_peering": V follows a small letter, the second P ends
// the run of capitals, and the C between them gets none.
std::string snake_case(std::string_view api_name) {
    std::string out;
    for (std::size_t i = 0; i < api_name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(api_name[i]);
        if (std::isupper(c)) {
            // Anything but a capital counts here, digits too: "Ipv6Cidr" gives "ipv6_cidr".
            const bool after_lower =
                i > 0 && !std::isupper(static_cast<unsigned char>(api_name[i - 1]));
            // The last capital of a run belongs to the next word when a small letter follows it. A
            // run at the very end of the name stays whole, since nothing follows its last letter.
            const bool ends_acronym = i > 0 &&
                                      std::isupper(static_cast<unsigned char>(api_name[i - 1])) &&
                                      i + 1 < api_name.size() &&
                                      std::islower(static_cast<unsigned char>(api_name[i + 1]));
            if (after_lower || ends_acronym) {
                out += '_';
            }
            out += static_cast<char>(std::tolower(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The reference stays good for the rest of the program: entries are not removed from the cache,
// and the model sits behind a pointer that does not move when the map grows.
const ServiceModel& ServiceModel::get(std::string_view service) {
    static std::mutex mutex;
    // std::less<> lets find take the string_view as it is, without building a string for each
    // lookup.
    static std::map<std::string, std::unique_ptr<ServiceModel>, std::less<>> cache;
    // Held while the model is parsed as well, so two threads that ask for the same service first
    // do not both parse it. A parse that throws leaves nothing in the cache, and the next call
    // tries again.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(service); it != cache.end()) {
        return *it->second;
    }
    const std::string_view text = models::embedded(service);
    if (text.empty()) {
        throw ValueError("Unknown service: '" + std::string(service) + "'");
    }
    auto model = std::make_unique<ServiceModel>(Json::parse(text));
    return *cache.emplace(std::string(service), std::move(model)).first->second;
}

// The indexes are filled from model_, not from the parameter, which has been moved from: their
// pointers and views have to refer to the JSON that the object keeps.
ServiceModel::ServiceModel(Json model) : model_(std::move(model)) {
    for (const auto& [name, op] : at(model_, "operations").items()) {
        snake_to_api_[snake_case(name)] = name;
        operations_.emplace(name, &op);
    }
    // The snake case keys are added in a second pass because operations_ holds views: they must
    // look at the strings kept in snake_to_api_, not at the temporary that snake_case returns.
    // emplace leaves an existing key alone. Waiters join snake_to_api_ afterwards, so this loop
    // sees operation names alone.
    for (const auto& [snake, api] : snake_to_api_) {
        if (const auto op = operations_.find(api); op != operations_.end()) {
            operations_.emplace(snake, op->second);
        }
    }
    // A model without shapes leaves the index empty; shape() then goes to the JSON and fails
    // there.
    if (const auto shapes = model_.find("shapes"); shapes != model_.end() && shapes->is_object()) {
        for (const auto& [name, shape] : shapes->items()) {
            shapes_.emplace(name, &shape);
        }
    }
    // Qualified, because inside the class the plain name finds the static ServiceModel::get. The
    // names are copied into the map, so nothing here points into what get returns.
    if (const auto waiters = gatewarden::get(model_, "waiters")) {
        for (const auto& [name, waiter] : waiters->items()) {
            snake_to_api_[snake_case(name)] = name;
        }
    }
}

std::string ServiceModel::protocol() const {
    return at(metadata(), "protocol").get<std::string>();
}
std::string ServiceModel::service_id() const {
    return at(metadata(), "serviceId").get<std::string>();
}
std::string ServiceModel::endpoint_prefix() const {
    return at(metadata(), "endpointPrefix").get<std::string>();
}
// endpoint_prefix() is worked out before get_or is called, so the model's endpointPrefix is read
// even when signingName is there.
std::string ServiceModel::signing_name() const {
    return get_or(metadata(), "signingName", endpoint_prefix()).get<std::string>();
}
std::string ServiceModel::api_version() const {
    return at(metadata(), "apiVersion").get<std::string>();
}

// A name that is not in the map comes back unchanged. That lets API names through, and unknown
// names as well, so callers still have to check that the result exists.
std::string ServiceModel::api_name(const std::string& name) const {
    if (auto it = snake_to_api_.find(name); it != snake_to_api_.end()) {
        return it->second;
    }
    return name;
}

bool ServiceModel::has_operation(const std::string& name) const {
    return has_key(at(model_, "operations"), api_name(name));
}

// The reference points into the model and lives as long as it does.
const Json& ServiceModel::operation(const std::string& name) const {
    // The index holds both spellings, so a known operation is found with one hash lookup. A name
    // it lacks goes on to the JSON below, where the error is worded the way Python words a missing
    // method of a client.
    if (const auto found = operations_.find(name); found != operations_.end()) {
        return *found->second;
    }
    const Json& operations = at(model_, "operations");
    const std::string api = api_name(name);
    if (!has_key(operations, api)) {
        throw AttributeError("'" + service_id() + "' object has no attribute '" + name + "'");
    }
    return at(operations, api);
}

const Json& ServiceModel::shape(const std::string& name) const {
    if (const auto found = shapes_.find(name); found != shapes_.end()) {
        return *found->second;
    }
    return at(at(model_, "shapes"), name);
}

const Json& ServiceModel::waiter(const std::string& name) const {
    // A copy that serves the check alone, with an empty object for a model without waiters. The
    // result is taken from model_ again below, since a reference into this local would dangle
    // after the return.
    const Json waiters = get_or(model_, "waiters", Json::object());
    const std::string api = api_name(name);
    if (!has_key(waiters, api)) {
        throw ValueError("Waiter does not exist: " + name);
    }
    return at(at(model_, "waiters"), api);
}

}  // namespace gatewarden::aws

namespace gatewarden::aws {

namespace {

// Types not named here, "string" and "blob" among them and the empty text of a shape without a
// type, are read as Text. Both widths of integer share one type, and so do both widths of floating
// point.
ShapeTable::Type shape_type(const std::string& type) {
    using Type = ShapeTable::Type;
    if (type == "structure") {
        return Type::Structure;
    }
    if (type == "list") {
        return Type::List;
    }
    if (type == "map") {
        return Type::Map;
    }
    if (type == "boolean") {
        return Type::Boolean;
    }
    if (type == "integer" || type == "long") {
        return Type::Integer;
    }
    if (type == "double" || type == "float") {
        return Type::Double;
    }
    if (type == "timestamp") {
        return Type::Timestamp;
    }
    return Type::Text;
}

// The fallback stands in for a missing key alone; a value that is there but is not a string makes
// get throw.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : found->get<std::string>();
}

// Works in three passes over the shapes: number the names, resolve types and item references, then
// resolve structure members. Shapes may refer to later shapes or to themselves, so the numbers
// must exist before a reference is resolved.
std::unique_ptr<ShapeTable> build_table(const Json& shapes) {
    auto table = std::make_unique<ShapeTable>();
    for (const auto& [name, shape] : shapes.items()) {
        // The size is taken before the insertion, so the first shape gets 0, the second 1, and the
        // largest number is one less than the count that shapes is resized to.
        table->index.emplace(name, static_cast<int>(table->index.size()));
    }
    // Follows shape[key]["shape"] to a position in the table; a name that is not among the shapes
    // raises KeyError from shape_index.
    const auto ref = [&](const Json& shape, const char* key) {
        return table->shape_index(at(at(shape, key), "shape").get_ref<const std::string&>());
    };
    table->shapes.resize(table->index.size());
    for (const auto& [name, shape] : shapes.items()) {
        ShapeTable::Shape& out = table->shapes[static_cast<std::size_t>(table->shape_index(name))];
        out.type = shape_type(text_or(shape, "type", ""));
        out.flattened = shape.value("flattened", false);
        if (out.type == ShapeTable::Type::List) {
            out.item = ref(shape, "member");
        } else if (out.type == ShapeTable::Type::Map) {
            out.key = ref(shape, "key");
            out.item = ref(shape, "value");
            out.key_name = text_or(at(shape, "key"), "locationName", "key");
            out.value_name = text_or(at(shape, "value"), "locationName", "value");
        }
    }
    // Members once every shape is typed: a flattened list is read from its
    // items' element name.
    for (const auto& [name, shape] : shapes.items()) {
        ShapeTable::Shape& out = table->shapes[static_cast<std::size_t>(table->shape_index(name))];
        const auto members = shape.find("members");
        // A structure without members keeps an empty slots vector, which find_member answers with
        // -1.
        if (out.type != ShapeTable::Type::Structure || members == shape.end()) {
            continue;
        }
        for (const auto& [member, member_ref] : members->items()) {
            ShapeTable::Member m{
                member, text_or(member_ref, "locationName", member),
                table->shape_index(at(member_ref, "shape").get_ref<const std::string&>())};
            const Json& target = at(shapes, at(member_ref, "shape").get_ref<const std::string&>());
            // A flattened list has no element around its items, so the items stand directly in the
            // parent under their own name. With a member locationName of "item", the parent must
            // look for "item"; without one the name chosen above stays.
            if (table->shapes[static_cast<std::size_t>(m.shape)].type == ShapeTable::Type::List &&
                table->shapes[static_cast<std::size_t>(m.shape)].flattened) {
                m.xml_name = text_or(at(target, "member"), "locationName", m.xml_name);
            }
            out.members.push_back(std::move(m));
        }
        // The smallest power of two, from 4 up, that is at least twice the member count: 5 members
        // go 4, 8, 16. A power of two lets size - 1 serve as the mask, and the free half
        // guarantees that a probe meets an empty slot and ends.
        std::size_t size = 4;
        while (size < out.members.size() * 2) {
            size *= 2;
        }
        out.slots.assign(size, 0);
        for (std::size_t i = 0; i < out.members.size(); ++i) {
            // The slots filled so far hold earlier members only, so a hit means this element name
            // is already taken. The new member is hung at the end of that member's chain and gets
            // no slot of its own; readers reach it through same_xml_name, in the model's order.
            const int earlier = table->find_member(out, out.members[i].xml_name);
            if (earlier >= 0) {
                int last = earlier;
                while (out.members[static_cast<std::size_t>(last)].same_xml_name >= 0) {
                    last = out.members[static_cast<std::size_t>(last)].same_xml_name;
                }
                out.members[static_cast<std::size_t>(last)].same_xml_name = static_cast<int>(i);
                continue;
            }
            // Linear probing from the hash, wrapping at the end. find_member must walk the same
            // way or it would miss members that were pushed along.
            std::size_t slot = ShapeTable::hash(out.members[i].xml_name) & (size - 1);
            while (out.slots[slot] != 0) {
                slot = (slot + 1) & (size - 1);
            }
            // Stored one higher than the index, because 0 marks a free slot.
            out.slots[slot] = static_cast<std::int32_t>(i + 1);
        }
    }
    return table;
}

// The name a member is sent under: EC2 takes its queryName, else its
// locationName with a capital first letter; query takes its locationName.
std::string field_name(const Json& ref, bool ec2, const std::string& fallback) {
    // For EC2 a queryName is used exactly as written, while "vpcId" as a locationName goes out as
    // "VpcId". With neither, the fallback is returned without touching its case.
    if (ec2) {
        if (const auto query = ref.find("queryName"); query != ref.end()) {
            return query->get<std::string>();
        }
        if (const auto location = ref.find("locationName"); location != ref.end()) {
            std::string name = location->get<std::string>();
            if (!name.empty()) {
                // toupper is undefined for negative values, hence the cast to unsigned char first.
                name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            }
            return name;
        }
        return fallback;
    }
    return text_or(ref, "locationName", fallback);
}

// What the validator checks a value of `shape` for.
RequestTable::Check request_check(const Json& shape) {
    using Check = RequestTable::Check;
    // A shape without a readable type is left to the Validator, which works on the model's JSON.
    const auto found = shape.find("type");
    if (found == shape.end() || !found->is_string()) {
        return Check::Defer;
    }
    const std::string& type = found->get_ref<const std::string&>();
    // Strings and blobs are told apart before shape_type is asked, since it folds both into Text
    // and their checks differ: a string has a minimum length to keep.
    if (type == "string") {
        return Check::String;
    }
    if (type == "blob") {
        return Check::Blob;
    }
    switch (shape_type(type)) {
        case ShapeTable::Type::Structure:
            return Check::Structure;
        case ShapeTable::Type::List:
            return Check::List;
        case ShapeTable::Type::Map:
            return Check::Map;
        case ShapeTable::Type::Boolean:
            return Check::Boolean;
        case ShapeTable::Type::Integer:
            return Check::Integer;
        case ShapeTable::Type::Double:
            return Check::Number;
        case ShapeTable::Type::Timestamp:
            return Check::Timestamp;
        // A type that is not known passes unchecked, just as the Validator has no branch for it.
        default:
            return Check::None;
    }
}

// Requests are written telling apart fewer kinds: numbers go out as text.
RequestTable::Type request_type(RequestTable::Check check) {
    using Check = RequestTable::Check;
    using Type = RequestTable::Type;
    switch (check) {
        case Check::Structure:
            return Type::Structure;
        case Check::List:
            return Type::List;
        case Check::Map:
            return Type::Map;
        case Check::Boolean:
            return Type::Boolean;
        case Check::Timestamp:
            return Type::Timestamp;
        // Strings, blobs, integers, other numbers, and the shapes with None or Defer: the
        // Serializer writes them as plain text under the given name.
        default:
            return Type::Other;
    }
}

// Numbers the shapes first and resolves them afterwards, as build_table does, but with the names
// and limits that requests need. All shapes of the model go in, whether an input uses them or not.
std::unique_ptr<RequestTable> build_request_table(const Json& shapes, bool ec2,
                                                  std::string api_version) {
    auto table = std::make_unique<RequestTable>();
    table->ec2 = ec2;
    table->api_version = std::move(api_version);
    for (const auto& [name, shape] : shapes.items()) {
        table->index.emplace(name, static_cast<int>(table->index.size()));
    }
    const auto ref = [&](const Json& member_ref) {
        return table->shape_index(at(member_ref, "shape").get_ref<const std::string&>());
    };
    table->shapes.resize(table->index.size());
    for (const auto& [name, shape] : shapes.items()) {
        RequestTable::Shape& out =
            table->shapes[static_cast<std::size_t>(table->shape_index(name))];
        out.flattened = shape.value("flattened", false);
        out.unix_time = text_or(shape, "timestampFormat", "") == "unixTimestamp";
        out.check = request_check(shape);
        out.type = request_type(out.check);
        // A minimum that is not an integer cannot be held in min, so the shape is deferred to the
        // Validator, which compares with the JSON number. type was derived from check before this
        // point, so the way the value is written does not change.
        if (const auto min = shape.find("min"); min != shape.end()) {
            if (min->is_number_integer()) {
                out.min = min->get<std::int64_t>();
            } else {
                out.check = RequestTable::Check::Defer;
            }
        }
        if (const auto required = shape.find("required"); required != shape.end()) {
            for (const auto& name : *required) {
                out.required.push_back(name.get<std::string>());
            }
        }
        if (out.type == RequestTable::Type::Structure) {
            if (const auto members = shape.find("members"); members != shape.end()) {
                for (const auto& [member, member_ref] : members->items()) {
                    // The positions follow the order of RequestTable::Member: SDK name, name on
                    // the wire, shape, and whether serialize_request fills it with a fresh token
                    // when the caller gives none.
                    out.members.push_back({member, field_name(member_ref, ec2, member),
                                           ref(member_ref),
                                           member_ref.value("idempotencyToken", false)});
                }
            }
        } else if (out.type == RequestTable::Type::List) {
            const Json& member = at(shape, "member");
            out.item = ref(member);
            // Left unset when the model names none, because the Serializer treats a missing name
            // differently: "member" for a wrapped list, the list's own name for a flattened one.
            if (const auto location = member.find("locationName"); location != member.end()) {
                out.item_name = location->get<std::string>();
            }
        } else if (out.type == RequestTable::Type::Map) {
            out.key = ref(at(shape, "key"));
            out.item = ref(at(shape, "value"));
            out.key_name = field_name(at(shape, "key"), ec2, "key");
            out.value_name = field_name(at(shape, "value"), ec2, "value");
        }
    }
    return table;
}

}  // namespace

int RequestTable::shape_index(std::string_view name) const {
    const auto found = index.find(name);
    if (found == index.end()) {
        throw KeyError(std::string(name));
    }
    return found->second;
}

// A plain scan in the model's order. The pointer goes into shape.members and is good as long as
// the table.
const RequestTable::Member* RequestTable::find_member(const Shape& shape, std::string_view name) {
    for (const auto& member : shape.members) {
        if (member.name == name) {
            return &member;
        }
    }
    return nullptr;
}

const RequestTable& ServiceModel::request_table() const {
    // Threads that arrive during the build wait for it. If the build throws, the flag stays unset
    // and the next call builds again.
    std::call_once(request_once_, [this] {
        request_table_ =
            build_request_table(at(model_, "shapes"), protocol() == "ec2", api_version());
    });
    return *request_table_;
}

// Mixes in one byte at a time by xor and multiplication, with the overflow wrapping as unsigned
// arithmetic does. The cast keeps bytes from 0x80 up from being sign-extended, so the result does
// not depend on whether char is signed. build_table and find_member must share this function.
std::uint32_t ShapeTable::hash(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (const char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h;
}

int ShapeTable::shape_index(std::string_view name) const {
    const auto found = index.find(name);
    if (found == index.end()) {
        throw KeyError("'" + std::string(name) + "'");
    }
    return found->second;
}

int ShapeTable::find_member(const Shape& shape, std::string_view name) const {
    // Without this the mask of an empty table would wrap to the largest size_t and the loop would
    // read outside the vector.
    if (shape.slots.empty()) {
        return -1;
    }
    const std::size_t mask = shape.slots.size() - 1;
    for (std::size_t slot = hash(name) & mask; shape.slots[slot] != 0; slot = (slot + 1) & mask) {
        const int member = shape.slots[slot] - 1;
        // The names are compared in full, since different names can land in the same slot or be
        // probed past.
        if (shape.members[static_cast<std::size_t>(member)].xml_name == name) {
            return member;
        }
    }
    return -1;
}

const ShapeTable& ServiceModel::shape_table() const {
    // Same scheme as request_table, with a flag of its own, so a caller that only parses replies
    // does not pay for the request table.
    std::call_once(table_once_, [this] { table_ = build_table(at(model_, "shapes")); });
    return *table_;
}

}  // namespace gatewarden::aws
