#include "aws/protocol.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "aws/client.hpp"
#include "base/pytext.hpp"

namespace gatewarden::aws {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Reads `count` digits at `pos`; false when they are not all digits.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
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
constexpr double kLatest = 253402300799.0;

std::optional<Timestamp> from_epoch(double seconds) {
    if (!std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest) {
        return std::nullopt;
    }
    Timestamp t;
    t.seconds = static_cast<std::int64_t>(std::floor(seconds));
    t.micros = static_cast<int>(std::llround((seconds - std::floor(seconds)) * 1e6));
    if (t.micros >= 1'000'000) {
        t.seconds += 1;
        t.micros -= 1'000'000;
    }
    return t;
}

std::optional<Timestamp> parse_iso(std::string_view text) {
    int year = 0, month = 0, day = 0;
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
                pos = std::min(text.size(), pos + 2);
                offset = sign * (oh * 3600 + om * 60);
            }
        }
    }
    if (pos != text.size() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    Timestamp t;
    t.seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    t.micros = micros;
    return t;
}

std::string uuid4() {
    static std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) {
        x = static_cast<unsigned char>(byte(engine));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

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

// ---- validation -------------------------------------------------------------

std::string python_type(const Json& value) {
    return "<class '" + py_type_name(value) + "'>";
}

class Validator {
  public:
    explicit Validator(const ServiceModel& model) : model_(model) {}

    void check(const Json& shape, const Json& value, const std::string& name) {
        const std::string type = at(shape, "type").get<std::string>();
        if (type == "structure") {
            structure(shape, value, name);
        } else if (type == "list") {
            if (!value.is_array()) {
                return wrong_type(name, value, "<class 'list'>, <class 'tuple'>");
            }
            min_size(shape, name, value.size(), "length");
            const Json& member = model_.shape(at(at(shape, "member"), "shape").get<std::string>());
            for (std::size_t i = 0; i < value.size(); ++i) {
                check(member, value[i], name + "[" + std::to_string(i) + "]");
            }
        } else if (type == "map") {
            if (!value.is_object()) {
                return wrong_type(name, value, "<class 'dict'>");
            }
            const Json& val = model_.shape(at(at(shape, "value"), "shape").get<std::string>());
            for (const auto& [key, item] : value.items()) {
                check(val, item, name + "." + key);
            }
        } else if (type == "string") {
            if (!value.is_string()) {
                return wrong_type(name, value, "<class 'str'>");
            }
            min_size(shape, name, value.get_ref<const std::string&>().size(), "length");
        } else if (type == "integer" || type == "long") {
            if (!value.is_number_integer()) {
                return wrong_type(name, value, "<class 'int'>");
            }
            if (const auto min = get(shape, "min"); min && value.get<std::int64_t>() < *min) {
                faults_.push_back("Invalid value for parameter " + name + ", value: " +
                                  py_str(value) + ", valid min value: " + py_str(*min));
            }
        } else if (type == "boolean") {
            if (!value.is_boolean()) {
                return wrong_type(name, value, "<class 'bool'>");
            }
        } else if (type == "double" || type == "float") {
            if (!value.is_number()) {
                return wrong_type(name, value,
                                  "<class 'float'>, <class 'decimal.Decimal'>, <class 'int'>");
            }
        } else if (type == "timestamp") {
            if (!parse_timestamp(value)) {
                faults_.push_back("Invalid type for parameter " + name +
                                  ", value: " + py_str(value) + ", type: " + python_type(value) +
                                  ", valid types: <class 'datetime.datetime'>, <class 'str'>");
            }
        } else if (type == "blob") {
            if (!value.is_string()) {
                return wrong_type(name, value, "<class 'bytes'>, <class 'bytearray'>");
            }
        }
    }

    const std::vector<std::string>& faults() const { return faults_; }

  private:
    void structure(const Json& shape, const Json& value, const std::string& name) {
        if (!value.is_object()) {
            return wrong_type(name, value, "<class 'dict'>");
        }
        const Json members = get_or(shape, "members", Json::object());
        for (const auto& required : get_or(shape, "required", Json::array())) {
            const std::string key = required.get<std::string>();
            if (!value.contains(key)) {
                faults_.push_back("Missing required parameter in " +
                                  (name.empty() ? std::string("input") : name) + ": \"" + key +
                                  "\"");
            }
        }
        for (const auto& [key, item] : value.items()) {
            if (!members.contains(key)) {
                std::string known;
                for (const auto& [member, ref] : members.items()) {
                    known += (known.empty() ? "" : ", ") + member;
                }
                faults_.push_back("Unknown parameter in " +
                                  (name.empty() ? std::string("input") : name) + ": \"" + key +
                                  "\", must be one of: " + known);
                continue;
            }
            const Json& member = model_.shape(at(members[key], "shape").get<std::string>());
            check(member, item, name.empty() ? key : name + "." + key);
        }
    }

    void wrong_type(const std::string& name, const Json& value, const std::string& valid) {
        faults_.push_back("Invalid type for parameter " + name + ", value: " + py_str(value) +
                          ", type: " + python_type(value) + ", valid types: " + valid);
    }

    void min_size(const Json& shape, const std::string& name, std::size_t size,
                  const std::string& what) {
        if (const auto min = get(shape, "min");
            min && min->is_number_integer() && static_cast<std::int64_t>(size) < *min) {
            faults_.push_back("Invalid " + what + " for parameter " + name + ", value: " +
                              std::to_string(size) + ", valid min " + what + ": " + py_str(*min));
        }
    }

    const ServiceModel& model_;
    std::vector<std::string> faults_;
};

// ---- serialization ----------------------------------------------------------

class Serializer {
  public:
    Serializer(const ServiceModel& model, http::Fields& out)
        : model_(model), out_(out), ec2_(model.protocol() == "ec2") {}

    void value(const Json& shape, const Json& value, const std::string& prefix) {
        const std::string type = at(shape, "type").get<std::string>();
        if (type == "structure") {
            const Json& members = at(shape, "members");
            for (const auto& [key, item] : value.items()) {
                const Json& ref = at(members, key);
                const std::string name = serialized_name(ref, key);
                value_of(ref, item, prefix.empty() ? name : prefix + "." + name);
            }
        } else if (type == "list") {
            list(shape, value, prefix);
        } else if (type == "map") {
            map(shape, value, prefix);
        } else if (type == "boolean") {
            out_.emplace_back(prefix, value.get<bool>() ? "true" : "false");
        } else if (type == "timestamp") {
            const Timestamp t = *parse_timestamp(value);
            const std::string format =
                get_or(shape, "timestampFormat", "iso8601").get<std::string>();
            out_.emplace_back(prefix, format == "unixTimestamp" ? std::to_string(t.seconds)
                                                                : timestamp_iso8601(t));
        } else if (value.is_string()) {
            out_.emplace_back(prefix, value.get<std::string>());
        } else {
            out_.emplace_back(prefix, py_str(value));
        }
    }

  private:
    void value_of(const Json& ref, const Json& item, const std::string& prefix) {
        value(model_.shape(at(ref, "shape").get<std::string>()), item, prefix);
    }

    std::string serialized_name(const Json& ref, const std::string& fallback) const {
        if (ec2_) {
            if (const auto query = get(ref, "queryName")) {
                return query->get<std::string>();
            }
            if (const auto location = get(ref, "locationName")) {
                std::string name = location->get<std::string>();
                if (!name.empty()) {
                    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
                }
                return name;
            }
            return fallback;
        }
        return get_or(ref, "locationName", fallback).get<std::string>();
    }

    void list(const Json& shape, const Json& value, const std::string& prefix) {
        const Json& member = at(shape, "member");
        if (ec2_) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                value_of(member, value[i], prefix + "." + std::to_string(i + 1));
            }
            return;
        }
        if (value.empty()) {
            out_.emplace_back(prefix, "");
            return;
        }
        std::string list_prefix;
        if (get_or(shape, "flattened", false).get<bool>()) {
            list_prefix = prefix;
            if (const auto name = get(member, "locationName")) {
                const auto dot = prefix.rfind('.');
                list_prefix = (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) +
                              name->get<std::string>();
            }
        } else {
            list_prefix =
                prefix + "." + get_or(member, "locationName", "member").get<std::string>();
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            value_of(member, value[i], list_prefix + "." + std::to_string(i + 1));
        }
    }

    void map(const Json& shape, const Json& value, const std::string& prefix) {
        const std::string full =
            get_or(shape, "flattened", false).get<bool>() ? prefix : prefix + ".entry";
        const Json& key_ref = at(shape, "key");
        const Json& value_ref = at(shape, "value");
        const std::string key_name = serialized_name(key_ref, "key");
        const std::string value_name = serialized_name(value_ref, "value");
        std::size_t i = 0;
        for (const auto& [key, item] : value.items()) {
            const std::string base = full + "." + std::to_string(++i) + ".";
            value_of(key_ref, Json(key), base + key_name);
            value_of(value_ref, item, base + value_name);
        }
    }

    const ServiceModel& model_;
    http::Fields& out_;
    bool ec2_;
};

// ---- parsing ----------------------------------------------------------------

std::string local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Reads a reply by the model's resolved shapes: every element finds its member
// through the structure's hash of element names, values are built in place in
// the result, and nothing of the model is copied.
class ReplyReader {
  public:
    explicit ReplyReader(const ShapeTable& table) : table_(table) {}

    Json value(int index, pugi::xml_node node) const {
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(index)];
        switch (shape.type) {
            case ShapeTable::Type::Structure:
                return structure(shape, node);
            case ShapeTable::Type::List: {
                Json out = Json::array();
                if (shape.flattened) {
                    out.push_back(value(shape.item, node));
                    return out;
                }
                auto& items = out.get_ref<Json::array_t&>();
                std::size_t count = 0;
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
                return scalar(shape.type, node.text().get());
        }
    }

  private:
    static std::string_view local(const pugi::xml_node& node) {
        std::string_view name = node.name();
        const auto colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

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
        std::fill(first, first + shape.members.size(), nullptr);
        std::size_t found = 0;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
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
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(found);
        for (std::size_t m = 0; m < shape.members.size(); ++m) {
            if (!first[m]) {
                continue;
            }
            const ShapeTable::Member& member = shape.members[m];
            const ShapeTable::Shape& target = table_.shapes[static_cast<std::size_t>(member.shape)];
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

    static Json scalar(ShapeTable::Type type, std::string_view text) {
        switch (type) {
            case ShapeTable::Type::Boolean:
                return text == "true";
            case ShapeTable::Type::Integer: {
                std::int64_t value = 0;
                const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
                if (result.ec != std::errc{}) {
                    throw ValueError("invalid literal for int() with base 10: '" +
                                     std::string(text) + "'");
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

    const ShapeTable& table_;
};

// Parses `body` in place: the document points into it and it must outlive it.
pugi::xml_document load_xml(std::string& body) {
    const std::string head = body.substr(0, 200);
    pugi::xml_document doc;
    const auto result = doc.load_buffer_inplace(body.data(), body.size());
    if (!result) {
        throw ValueError("Unable to parse response (" + std::string(result.description()) +
                         "), invalid XML received: " + head);
    }
    return doc;
}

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

}  // namespace

std::optional<Timestamp> parse_timestamp(const Json& value) {
    if (value.is_number()) {
        return from_epoch(value.get<double>());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find_first_of("0123456789") != std::string::npos &&
        text.find_first_not_of("0123456789.") == std::string::npos &&
        text.find('.') == text.rfind('.')) {
        return from_epoch(std::stod(text));
    }
    return parse_iso(text);
}

std::string timestamp_text(const Timestamp& t) {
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

std::string timestamp_iso8601(const Timestamp& t) {
    std::string text = timestamp_text(t);
    text[10] = 'T';
    return text.substr(0, text.size() - 6) + "Z";
}

void validate_params(const ServiceModel& model, const Json& operation, const Json& params) {
    Validator validator(model);
    if (const auto input = get(operation, "input")) {
        validator.check(model.shape(at(*input, "shape").get<std::string>()), params, "");
    } else if (!params.empty()) {
        validator.check(Json{{"type", "structure"}, {"members", Json::object()}}, params, "");
    }
    if (!validator.faults().empty()) {
        std::string text = "Parameter validation failed:";
        for (const auto& fault : validator.faults()) {
            text += "\n" + fault;
        }
        throw ParamValidationError(text);
    }
}

http::Fields serialize_request(const ServiceModel& model, const Json& operation,
                               const Json& params) {
    http::Fields fields{{"Action", at(operation, "name").get<std::string>()},
                        {"Version", model.api_version()}};
    const auto input = get(operation, "input");
    if (!input) {
        return fields;
    }
    const Json& shape = model.shape(at(*input, "shape").get<std::string>());
    Json filled = params.is_null() ? Json::object() : params;
    const Json members = get_or(shape, "members", Json::object());
    for (const auto& [name, ref] : members.items()) {
        if (get_or(ref, "idempotencyToken", false).get<bool>() && !filled.contains(name)) {
            filled[name] = uuid4();
        }
    }
    Serializer(model, fields).value(shape, filled, "");
    return fields;
}

Json parse_reply(const ServiceModel& model, const Json& operation, std::string_view body) {
    return parse_reply(model, operation, std::string(body));
}

Json parse_reply(const ServiceModel& model, const Json& operation, std::string&& reply) {
    // The text is parsed where it lies and goes, with the document, on return.
    std::string body = std::move(reply);
    Json out = Json::object();
    const auto output = get(operation, "output");
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return out;
    }
    const pugi::xml_document doc = load_xml(body);
    const pugi::xml_node root = doc.document_element();
    if (output) {
        pugi::xml_node start = root;
        if (const auto wrapper = get(*output, "resultWrapper")) {
            start = pugi::xml_node();
            for (pugi::xml_node child : root.children()) {
                if (local_name(child) == wrapper->get<std::string>()) {
                    start = child;
                    break;
                }
            }
        }
        if (start) {
            const ShapeTable& table = model.shape_table();
            out = ReplyReader(table).value(
                table.shape_index(at(*output, "shape").get_ref<const std::string&>()), start);
        }
    }
    std::string request_id = child_text(root, "requestId");
    for (pugi::xml_node child : root.children()) {
        if (local_name(child) == "ResponseMetadata") {
            request_id = child_text(child, "RequestId");
        }
    }
    if (!request_id.empty()) {
        put_member(out, "ResponseMetadata", Json{{"RequestId", request_id}});
    }
    return out;
}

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

ErrorReply parse_error(long status, std::string_view body) {
    ErrorReply reply;
    pugi::xml_document doc;
    const bool xml = body.find('<') != std::string_view::npos &&
                     doc.load_buffer(body.data(), body.size()) &&
                     local_name(doc.document_element()) != "html";
    pugi::xml_node error;
    if (xml) {
        const pugi::xml_node root = doc.document_element();
        if (local_name(root) == "Error") {
            error = root;
        }
        for (pugi::xml_node child : root.children()) {
            if (error) {
                break;
            }
            if (local_name(child) == "Error") {
                error = child;
            } else if (local_name(child) == "Errors") {
                for (pugi::xml_node inner : child.children()) {
                    if (local_name(inner) == "Error") {
                        error = inner;
                        break;
                    }
                }
            }
        }
        reply.request_id = child_text(root, "RequestId");
        if (reply.request_id.empty()) {
            reply.request_id = child_text(root, "RequestID");
        }
    }
    if (error) {
        reply.code = child_text(error, "Code");
        // A reply without a message reads as the SDKs show it.
        reply.message = child_named(error, "Message") ? child_text(error, "Message") : "Unknown";
    }
    if (reply.code.empty()) {
        reply.code = std::to_string(status);
        reply.message = reason_phrase(status);
    }
    return reply;
}

std::string reason_phrase(long status) {
    static const std::map<long, std::string> phrases{{301, "Moved Permanently"},
                                                     {302, "Found"},
                                                     {307, "Temporary Redirect"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {405, "Method Not Allowed"},
                                                     {409, "Conflict"},
                                                     {429, "Too Many Requests"},
                                                     {500, "Internal Server Error"},
                                                     {501, "Not Implemented"},
                                                     {502, "Bad Gateway"},
                                                     {503, "Service Unavailable"},
                                                     {504, "Gateway Timeout"}};
    const auto it = phrases.find(status);
    return it == phrases.end() ? std::string() : it->second;
}

}  // namespace gatewarden::aws
