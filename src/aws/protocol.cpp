/*
 * Converts between JSON values and the AWS query protocols: parameters are checked and written as
 * form fields, and XML replies are read back by the model's shapes. validate_params tries a quick
 * check on the resolved table and lets the Validator word the faults when that fails;
 * serialize_request expects parameters that passed. parse_reply reads the text with OnePassReader
 * and, when that gives up, starts over with ReplyReader on a pugixml document. The two readers
 * must agree on their results, so a change in one needs its match in the other. Error replies go
 * through a document of their own.
 */
#include "aws/protocol.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "aws/client.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted to the year before, so that years start in March and the
    // leap day comes last.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Division truncates toward zero, so
    // negative years are shifted first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the year that starts on 1 March: 1 March gives 0, and 1 January gives (153 *
    // 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has era 4, year 369 of it and day 306, so doe is 135080; 4 * 146097 + 135080 -
    // 719468 is 0, as it should be.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years. Day 0 becomes 719468, which is
// era 4 and day 135080 of it; that is year 369, day 306, month index 10 and day 1, turned back
// into 1970-01-01 by the last two lines.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, so the one taken off in days_from_civil
    // is added back.
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Reads `count` digits at `pos`; false when they are not all digits.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // The length is tested before a character is read, so callers may pass a position at or past
    // the end of the text and get false.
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
// The last whole second, 9999-12-31 23:59:59 UTC. from_epoch refuses a fraction beyond it as well.
constexpr double kLatest = 253402300799.0;

std::optional<Timestamp> from_epoch(double seconds) {
    // isfinite is needed besides the range, since comparisons with NaN are false and would let it
    // through to the integer casts.
    if (!std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest) {
        return std::nullopt;
    }
    Timestamp t;
    // Rounded down rather than toward zero, so that micros is not negative: -0.25 becomes second
    // -1 with 750000 micros.
    t.seconds = static_cast<std::int64_t>(std::floor(seconds));
    t.micros = static_cast<int>(std::llround((seconds - std::floor(seconds)) * 1e6));
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000 micros, which is
    // carried over to seconds.
    if (t.micros >= 1'000'000) {
        t.seconds += 1;
        t.micros -= 1'000'000;
    }
    return t;
}

// Reads a date, alone or followed by 'T', 't' or a blank and a time of hours and minutes, with
// optional seconds, fraction and zone. A missing time is midnight and a missing zone is UTC.
// Anything left over at the end makes the whole text invalid.
std::optional<Timestamp> parse_iso(std::string_view text) {
    int year = 0, month = 0, day = 0;
    // The tests are ordered so that the size is known to be at least 10 before text[4] and text[7]
    // are read.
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
                // The first digit of the fraction is worth 100000 micros and each further one a
                // tenth of that. After six digits the scale is 0, so the rest are read but add
                // nothing: ".1234567" gives 123456.
                int scale = 100000;
                const std::size_t start = pos;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                    micros += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                }
                // A point or comma must have a digit after it.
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
                // The colon is optional and so are the minutes: "+05:30", "+0530" and "+05" are
                // all read.
                if (pos < text.size() && text[pos] == ':') {
                    ++pos;
                }
                if (pos < text.size() && !digits(text, pos, 2, om)) {
                    return std::nullopt;
                }
                // The position moves past the two minute digits, or stays at the end of the text
                // when the minutes were left out, so that the final test on pos holds for both.
                pos = std::min(text.size(), pos + 2);
                offset = sign * (oh * 3600 + om * 60);
            }
        }
    }
    // Second 60 is let through for leap seconds. The sum below then gives the first second of the
    // next minute: 23:59:60 becomes 00:00:00 of the following day.
    if (pos != text.size() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    Timestamp t;
    // The offset is subtracted to reach UTC: 05:30 at "+05:30" has an offset of 19800 seconds and
    // gives 00:00.
    t.seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    t.micros = micros;
    return t;
}

// Python's float() of a reply's text: blanks around, a sign, digits, an
// exponent, inf and nan; ValueError for anything else.
double parse_double(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    const auto end = text.find_last_not_of(" \t\r\n");
    // A text of blanks alone has no first character to start from and becomes an empty number,
    // which is refused below.
    std::string_view number =
        begin == std::string_view::npos ? std::string_view{} : text.substr(begin, end - begin + 1);
    // std::from_chars does not take a leading plus, so it is removed first.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
    }
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // The number must use up the whole trimmed text: "1.5x" stops at the x and is refused.
    if (number.empty() || result.ec != std::errc{} || result.ptr != number.data() + number.size()) {
        throw ValueError("could not convert string to float: '" + std::string(text) + "'");
    }
    return value;
}

// ---- validation -------------------------------------------------------------

std::string python_type(const Json& value) {
    return "<class '" + py_type_name(value) + "'>";
}

// The model is read in place: a request walks a handful of shapes, and a copy
// of a shape's members costs more than the whole walk.
const Json* find_in(const Json& object, std::string_view key) {
    // Returns a pointer into `object`, good as long as that object is unchanged. A value that is
    // not an object is answered like one that lacks the key.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A reference into the model, so `object` must outlive its use; get_ref throws when the value is
// not a string.
const std::string& text_at(const Json& object, std::string_view key) {
    return at(object, key).get_ref<const std::string&>();
}

const Json& no_members() {
    // Static, so that the reference can be handed out and kept after the call.
    static const Json empty = Json::object();
    return empty;
}

const Json& members_of(const Json& shape) {
    const Json* members = find_in(shape, "members");
    return members != nullptr ? *members : no_members();
}

// Walks a value alongside the model's JSON and gathers a message for each fault instead of
// stopping at the first. The name passed down is the path to the value, such as "Filters[0].Name",
// and is empty at the top, where messages say "input" for missing and unknown parameters. It
// decides what plainly_valid could not, so whatever plainly_valid accepts must pass here too.
class Validator {
  public:
    explicit Validator(const ServiceModel& model) : model_(model) {}

    // A value of the wrong type gives one fault and its contents are not looked at. A type without
    // a branch here passes unchecked.
    void check(const Json& shape, const Json& value, const std::string& name) {
        const std::string& type = text_at(shape, "type");
        if (type == "structure") {
            structure(shape, value, name);
        } else if (type == "list") {
            if (!value.is_array()) {
                return wrong_type(name, value, "<class 'list'>, <class 'tuple'>");
            }
            min_size(shape, name, value.size(), "length");
            const Json& member = model_.shape(text_at(at(shape, "member"), "shape"));
            for (std::size_t i = 0; i < value.size(); ++i) {
                check(member, value[i], name + "[" + std::to_string(i) + "]");
            }
        } else if (type == "map") {
            if (!value.is_object()) {
                return wrong_type(name, value, "<class 'dict'>");
            }
            const Json& val = model_.shape(text_at(at(shape, "value"), "shape"));
            // Only the values are checked; the keys have no check of their own, and plainly_valid
            // leaves them out in the same way.
            for (const auto& [key, item] : value.items()) {
                check(val, item, name + "." + key);
            }
        } else if (type == "string") {
            if (!value.is_string()) {
                return wrong_type(name, value, "<class 'str'>");
            }
            // The length is the number of bytes of the UTF-8 text, the same count that
            // plainly_valid uses.
            min_size(shape, name, value.get_ref<const std::string&>().size(), "length");
        } else if (type == "integer" || type == "long") {
            // Booleans and numbers with a fraction part, even 1.0, are not integers to the JSON
            // library and are refused.
            if (!value.is_number_integer()) {
                return wrong_type(name, value, "<class 'int'>");
            }
            // Compared as JSON numbers, so a minimum that the model writes as a fraction works
            // here too; that is the case the request table defers.
            if (const Json* min = find_in(shape, "min");
                min != nullptr && value.get<std::int64_t>() < *min) {
                faults_.push_back("Invalid value for parameter " + name + ", value: " +
                                  py_str(value) + ", valid min value: " + py_str(*min));
            }
        } else if (type == "boolean") {
            if (!value.is_boolean()) {
                return wrong_type(name, value, "<class 'bool'>");
            }
        } else if (type == "double" || type == "float") {
            // Integers are accepted as well, as the list of valid types says.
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

    // A request whose operation has no input shape: only an empty one passes.
    void no_input(const Json& value) {
        if (!value.is_object()) {
            return wrong_type("", value, "<class 'dict'>");
        }
        // An empty object adds no fault. Each key given is reported as unknown, with an empty list
        // of names to choose from.
        for (const auto& [key, item] : value.items()) {
            unknown("", key, no_members());
        }
    }

    const std::vector<std::string>& faults() const { return faults_; }

  private:
    // Faults come out in a fixed order: missing members as the model lists them, then the given
    // members in the caller's order, with unknown ones among them.
    void structure(const Json& shape, const Json& value, const std::string& name) {
        if (!value.is_object()) {
            return wrong_type(name, value, "<class 'dict'>");
        }
        const Json& members = members_of(shape);
        if (const Json* required = find_in(shape, "required")) {
            for (const auto& entry : *required) {
                const std::string& key = entry.get_ref<const std::string&>();
                // A member given as null counts as present here; its type is then judged when the
                // given members are walked.
                if (!value.contains(key)) {
                    faults_.push_back("Missing required parameter in " +
                                      (name.empty() ? std::string("input") : name) + ": \"" + key +
                                      "\"");
                }
            }
        }
        for (const auto& [key, item] : value.items()) {
            const Json* ref = find_in(members, key);
            if (ref == nullptr) {
                unknown(name, key, members);
                continue;
            }
            const Json& member = model_.shape(text_at(*ref, "shape"));
            // Members at the top are named without a leading dot; deeper ones are joined to the
            // path.
            check(member, item, name.empty() ? key : name + "." + key);
        }
    }

    void unknown(const std::string& name, const std::string& key, const Json& members) {
        std::string known;
        for (const auto& [member, ref] : members.items()) {
            known += (known.empty() ? "" : ", ") + member;
        }
        faults_.push_back("Unknown parameter in " + (name.empty() ? std::string("input") : name) +
                          ": \"" + key + "\", must be one of: " + known);
    }

    void wrong_type(const std::string& name, const Json& value, const std::string& valid) {
        faults_.push_back("Invalid type for parameter " + name + ", value: " + py_str(value) +
                          ", type: " + python_type(value) + ", valid types: " + valid);
    }

    void min_size(const Json& shape, const std::string& name, std::size_t size,
                  const std::string& what) {
        // Minimums that are not integers are passed over for sizes. The size is made signed first
        // so that the comparison with the JSON number is one between signed values.
        if (const Json* min = find_in(shape, "min");
            min != nullptr && min->is_number_integer() && static_cast<std::int64_t>(size) < *min) {
            faults_.push_back("Invalid " + what + " for parameter " + name + ", value: " +
                              std::to_string(size) + ", valid min " + what + ": " + py_str(*min));
        }
    }

    // A reference: the model must outlive the validator.
    const ServiceModel& model_;
    std::vector<std::string> faults_;
};

// Whether `value` passes every check of the Validator, read from the resolved
// table: a request that plainly does is not walked through the model's JSON.
// Any doubt answers no, and the Validator decides and words the faults.
bool plainly_valid(const RequestTable& table, int shape_index, const Json& value) {
    using Check = RequestTable::Check;
    // Repeats the Validator's rules on the table. When a rule changes, both must change: a yes
    // that is too generous would send a request the Validator refuses, while a no that is too
    // strict merely costs the slower walk.
    const RequestTable::Shape& shape = table.shapes[static_cast<std::size_t>(shape_index)];
    const auto long_enough = [&](std::size_t size) {
        return !shape.min || static_cast<std::int64_t>(size) >= *shape.min;
    };
    // Iterating over a JSON object yields its values, so the same lambda serves lists and maps,
    // whose item and value shapes are both kept in `item`.
    const auto items_valid = [&] {
        return std::all_of(value.begin(), value.end(), [&](const Json& item) {
            return plainly_valid(table, shape.item, item);
        });
    };
    switch (shape.check) {
        case Check::Structure:
            if (!value.is_object()) {
                return false;
            }
            for (const auto& name : shape.required) {
                if (!value.contains(name)) {
                    return false;
                }
            }
            for (const auto& [key, item] : value.items()) {
                // An unknown key means no; the Validator then lists the names that would do.
                const RequestTable::Member* member = RequestTable::find_member(shape, key);
                if (member == nullptr || !plainly_valid(table, member->shape, item)) {
                    return false;
                }
            }
            return true;
        case Check::List:
            return value.is_array() && long_enough(value.size()) && items_valid();
        case Check::Map:
            return value.is_object() && items_valid();
        case Check::String:
            return value.is_string() && long_enough(value.get_ref<const std::string&>().size());
        case Check::Blob:
            return value.is_string();
        case Check::Integer:
            return value.is_number_integer() &&
                   (!shape.min || value.get<std::int64_t>() >= *shape.min);
        case Check::Boolean:
            return value.is_boolean();
        case Check::Number:
            return value.is_number();
        case Check::Timestamp:
            return parse_timestamp(value).has_value();
        // The Validator has no branch for such types either.
        case Check::None:
            return true;
        // The table could not hold the shape's rule, so the answer is left to the Validator.
        case Check::Defer:
            return false;
    }
    return false;
}

// ---- serialization ----------------------------------------------------------

// Writes a request from the resolved request table: no member, shape or name
// is looked up in the model's JSON.
class Serializer {
  public:
    // Keeps references to the table and to the fields it appends to; both must outlive it.
    Serializer(const RequestTable& table, http::Fields& out) : table_(table), out_(out) {}

    // Goes down the value and its shape together and appends one field for each scalar, named by
    // the dotted path gathered in `prefix`. The value must have passed validation: the branches
    // below take its type for granted.
    void value(int shape_index, const Json& value, const std::string& prefix) {
        const RequestTable::Shape& shape = table_.shapes[static_cast<std::size_t>(shape_index)];
        switch (shape.type) {
            case RequestTable::Type::Structure:
                // Fields come out in the order of the caller's members, not the model's.
                for (const auto& [key, item] : value.items()) {
                    const RequestTable::Member* member = RequestTable::find_member(shape, key);
                    if (member == nullptr) {
                        throw KeyError(key);
                    }
                    // The parameter named value hides the method, hence this->. A member "B" under
                    // prefix "A" is written as "A.B"; at the top, where the prefix is empty, it is
                    // just "B".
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
                // Dereferenced without a test, so a text that is not a timestamp must have been
                // refused before this point.
                const Timestamp t = *parse_timestamp(value);
                // Epoch seconds are written whole, without the microseconds; the ISO form keeps
                // them.
                out_.emplace_back(
                    prefix, shape.unix_time ? std::to_string(t.seconds) : timestamp_iso8601(t));
                return;
            }
            case RequestTable::Type::Other:
                break;
        }
        // Strings go out as they are; other values are written as Python's str() would write them.
        if (value.is_string()) {
            out_.emplace_back(prefix, value.get_ref<const std::string&>());
        } else {
            out_.emplace_back(prefix, py_str(value));
        }
    }

  private:
    void list(const RequestTable::Shape& shape, const Json& value, const std::string& prefix) {
        // The EC2 protocol puts the number straight after the list's name, counting from 1:
        // "SubnetId.1", "SubnetId.2". An empty list writes no field at all.
        if (table_.ec2) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                this->value(shape.item, value[i], prefix + "." + std::to_string(i + 1));
            }
            return;
        }
        // The query protocol does send an empty list, as the bare name with an empty value; the
        // loop below would write nothing for it.
        if (value.empty()) {
            out_.emplace_back(prefix, "");
            return;
        }
        std::string list_prefix;
        if (shape.flattened) {
            list_prefix = prefix;
            // The items' own name replaces the last part of the path: with prefix "A.B" and item
            // name "C" the fields are "A.C.1", "A.C.2". A prefix without a dot is replaced
            // entirely.
            if (shape.item_name) {
                const auto dot = prefix.rfind('.');
                list_prefix =
                    (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + *shape.item_name;
            }
        } else {
            // A list that is not flattened has a level of its own for the items: "A.member.1", or
            // the model's item name in place of "member".
            list_prefix = prefix + "." + (shape.item_name ? *shape.item_name : "member");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            this->value(shape.item, value[i], list_prefix + "." + std::to_string(i + 1));
        }
    }

    void map(const RequestTable::Shape& shape, const Json& value, const std::string& prefix) {
        // Entries are numbered from 1 in the map's order, and each writes two fields:
        // "A.entry.1.key" and "A.entry.1.value", or "A.1.key" and "A.1.value" when flattened.
        const std::string full = shape.flattened ? prefix : prefix + ".entry";
        std::size_t i = 0;
        for (const auto& [key, item] : value.items()) {
            const std::string base = full + "." + std::to_string(++i) + ".";
            // The key is wrapped as JSON so that it takes the same path as other values.
            this->value(shape.key, Json(key), base + shape.key_name);
            this->value(shape.item, item, base + shape.value_name);
        }
    }

    const RequestTable& table_;
    http::Fields& out_;
};

// ---- parsing ----------------------------------------------------------------

std::string local_name(const pugi::xml_node& node) {
    // Drops a namespace prefix: "ns:Name" gives "Name". Names without a colon are returned whole.
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// A scalar of the reply by its shape's type, from the element's text.
Json scalar_value(ShapeTable::Type type, std::string_view text) {
    switch (type) {
        case ShapeTable::Type::Boolean:
            // Exactly "true" in small letters; other texts, the empty one too, read as false.
            return text == "true";
        case ShapeTable::Type::Integer: {
            std::int64_t value = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            // An empty element has no digits to read and ends here, as does text that does not
            // start with a number.
            if (result.ec != std::errc{}) {
                throw ValueError("invalid literal for int() with base 10: '" + std::string(text) +
                                 "'");
            }
            return value;
        }
        case ShapeTable::Type::Double:
            return parse_double(text);
        case ShapeTable::Type::Timestamp:
            // Timestamps are brought to one form whatever the service sent: "2024-01-02T03:04:05Z"
            // and epoch seconds both come out as "2024-01-02 03:04:05+00:00".
            if (const auto t = parse_timestamp(Json(std::string(text)))) {
                return timestamp_text(*t);
            }
            throw ValueError("Invalid timestamp received: " + std::string(text));
        default:
            return Json(std::string(text));
    }
}

// Reads a reply by the model's resolved shapes: every element finds its member
// through the structure's hash of element names, values are built in place in
// the result, and nothing of the model is copied.
class ReplyReader {
  public:
    // The table must outlive the reader; it has no other state, so one reader can read many nodes.
    explicit ReplyReader(const ShapeTable& table) : table_(table) {}

    // Reads `node` as the shape at `index`, which must be a valid position in the table, and
    // recurses into its items and members.
    Json value(int index, pugi::xml_node node) const {
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(index)];
        switch (shape.type) {
            case ShapeTable::Type::Structure:
                return structure(shape, node);
            case ShapeTable::Type::List: {
                Json out = Json::array();
                // A flattened list reached here, and not as a member of a structure, has no
                // siblings to gather: the element itself is its one item. structure() takes the
                // usual case to flattened().
                if (shape.flattened) {
                    out.push_back(value(shape.item, node));
                    return out;
                }
                auto& items = out.get_ref<Json::array_t&>();
                std::size_t count = 0;
                for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
                    // Adds one for each element, passing over text and comments, so that the array
                    // is reserved at its exact size before it is filled.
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
                // text() finds the node's first text or CDATA and gives an empty string when there
                // is none. OnePassReader::text follows the same rule.
                return scalar_value(shape.type, node.text().get());
        }
    }

  private:
    static std::string_view local(const pugi::xml_node& node) {
        std::string_view name = node.name();
        const auto colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

    // Works in two steps: note the first element of each member while going over the children
    // once, then build the members in the model's order. The order of elements in the reply
    // therefore does not show in the result.
    Json structure(const ShapeTable::Shape& shape, pugi::xml_node node) const {
        // The first element of each member; structures have a few dozen members.
        constexpr std::size_t kInline = 64;
        // Plain node pointers in an array on the stack spare an allocation for each structure
        // read; larger structures use the vector.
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
            // One element may serve several members, chained by same_xml_name, so the whole chain
            // is marked.
            for (int m = table_.find_member(shape, local(child)); m >= 0;
                 m = shape.members[static_cast<std::size_t>(m)].same_xml_name) {
                // Later elements of the same name are ignored here. For flattened lists and maps
                // they are picked up again by flattened().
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
        // Appends to the vector below the ordered object, which skips its search for an equal key
        // on each insertion. That is sound because the loop below visits a model member once. The
        // reserve keeps the vector from growing, which would copy the values.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(found);
        for (std::size_t m = 0; m < shape.members.size(); ++m) {
            if (!first[m]) {
                continue;
            }
            const ShapeTable::Member& member = shape.members[m];
            const ShapeTable::Shape& target = table_.shapes[static_cast<std::size_t>(member.shape)];
            // Structures, scalars and wrapped lists are complete in their one element; a flattened
            // list or map is spread over siblings.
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
        // Starts at the first matching element, so the siblings before it need no second look.
        // Other members' elements may stand between the items.
        for (pugi::xml_node node = first; node; node = node.next_sibling()) {
            // For a list this is the name build_table chose, the items' own element name when the
            // model gives one.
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

    // Accepts the key and value in either order. An entry without a value gives null, one without
    // a key goes under the empty key, and a key that occurs twice keeps the later entry.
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
    // Copied before parsing, since parsing in place writes into the buffer and the error should
    // quote the text as it came.
    const std::string head = body.substr(0, 200);
    pugi::xml_document doc;
    const auto result = doc.load_buffer_inplace(body.data(), body.size());
    if (!result) {
        throw ValueError("Unable to parse response (" + std::string(result.description()) +
                         "), invalid XML received: " + head);
    }
    return doc;
}

// The first child whose name matches without its prefix. With none an empty node is returned, and
// pugixml lets that be read further: its text is empty.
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
    // Stays an empty object when the operation has no output or the wrapper element is not there.
    Json out = Json::object();
    const pugi::xml_document doc = load_xml(body);
    const pugi::xml_node root = doc.document_element();
    if (shape >= 0) {
        pugi::xml_node start = root;
        if (wrapper) {
            // Cleared first, so that a reply without the wrapper is not read from the root by
            // mistake.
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
    // Taken from the root's "requestId" unless there is a "ResponseMetadata", which replaces it
    // even when its own id is empty; of several the last counts. OnePassReader::root_member keeps
    // to the same rules.
    request_id = child_text(root, "requestId");
    for (pugi::xml_node child : root.children()) {
        if (local_name(child) == "ResponseMetadata") {
            request_id = child_text(child, "RequestId");
        }
    }
    return out;
}

// Thrown by the one-pass reader at anything it does not read itself: a
// declared encoding other than UTF-8, a byte order mark, NUL bytes, a
// document type, processing instructions inside the document, entities other
// than the five named ones and plain character references, malformed markup,
// a value that does not convert. The reply is then read through the full
// document, which gives the result or the error it always gave.
struct NotPlain {};

// Reads a reply in one pass over its text, straight into the result, with no
// document in between: the document of a large listing is three times the
// size of its text. It gives what ReplyReader gives over the document:
// structure members in the model's order (the first element of each), every
// element of a flattened member, the first text of a scalar.
class OnePassReader {
  public:
    // The reader keeps pointers into `text`, and the tags it passes around view it, so the text
    // must outlive the reader. It moves through the text once and is meant for one reply.
    OnePassReader(const ShapeTable& table, std::string_view text)
        : table_(table), p_(text.data()), end_(text.data() + text.size()) {}

    // The items of the output's list member `name` go to `into`, packed one
    // by one as they are read, and the member holds an empty list: a large
    // listing is never whole in the result. Only for a reply read from the
    // root (no wrapper). False when the output has no such list: nothing is
    // packed then.
    bool pack_items(int output, std::string_view name, std::vector<PackedJson>& into) {
        // To be called before read(), which looks at packed_member_ while it goes over the root's
        // children. `name` is the SDK's member name, not the element's.
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(output)];
        for (std::size_t m = 0; m < shape.members.size(); ++m) {
            const ShapeTable::Member& member = shape.members[m];
            if (member.name == name && table_.shapes[static_cast<std::size_t>(member.shape)].type ==
                                           ShapeTable::Type::List) {
                packed_member_ = static_cast<int>(m);
                packed_ = &into;
                return true;
            }
        }
        return false;
    }

    // The reply's members by `output` (-1: none) from the root or, when
    // `wrapper` is given, from the root's first child of that name; the
    // request id as parse_reply finds it.
    Json read(int output, const std::string* wrapper, std::string& request_id) {
        // One search at the start replaces a test for NUL at each later step.
        if (std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)) != nullptr) {
            throw NotPlain{};
        }
        prolog();
        // prolog() has left p_ on the root's "<", where open_tag expects it.
        const Tag root = open_tag();
        Json out = Json::object();
        // Without a wrapper the root element itself is the output structure. Its children are read
        // as members and, in the same go, looked at for the request id and the packed list.
        if (output >= 0 && !wrapper) {
            if (table_.shapes[static_cast<std::size_t>(output)].type !=
                ShapeTable::Type::Structure) {
                throw NotPlain{};
            }
            out = structure(table_.shapes[static_cast<std::size_t>(output)], root, true);
        } else if (!root.empty) {
            bool found = false;
            content(root.name, [&](const Tag& child) {
                // The order of the tests matters: without an output there may be no wrapper, and
                // the pointer must not be followed then. Once found, further elements of that name
                // are skipped.
                if (output >= 0 && !found && local(child.name) == *wrapper) {
                    found = true;
                    out = element(output, child);
                } else {
                    skip(child);
                }
                // Comes after the child has been read, because it goes back to the child's content
                // and then restores the position it found.
                root_member(child);
            });
        }
        // Run even though the result is complete, so that trailing markup or text sends the reply
        // to the document parser.
        epilog();
        // An id from "ResponseMetadata" wins even when it is empty, as in document_reply.
        if (metadata_) {
            request_id = std::move(metadata_id_);
        } else {
            request_id = std::move(request_id_);
        }
        return out;
    }

  private:
    struct Tag {
        // A view into the reply's text, prefix included: the end tag is compared with it as
        // written, while local() strips the prefix for lookups.
        std::string_view name;
        // Lets an element be read a second time by setting p_ back to it.
        const char* content = nullptr;  // just after the start tag
        bool empty = false;             // <name/>
    };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // Characters of names as the document parser takes them: 1 may start
    // one, 2 may follow.
    static constexpr std::array<std::uint8_t, 256> kNameChars = [] {
        // Built at compile time, one entry for each byte value. Bytes from 0x80 up count as
        // letters, which lets UTF-8 names through without decoding them.
        std::array<std::uint8_t, 256> table{};
        for (int c = 0; c < 256; ++c) {
            const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                               c == ':' || c >= 0x80;
            const bool follow = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            table[static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>((start ? 1 : 0) | (follow ? 2 : 0));
        }
        return table;
    }();
    static bool name_start(char c) { return kNameChars[static_cast<unsigned char>(c)] & 1; }
    static bool name_char(char c) { return kNameChars[static_cast<unsigned char>(c)] & 2; }
    static std::string_view local(std::string_view name) {
        const auto colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

    bool ahead(std::string_view text) const {
        // The length is compared first, so memcmp does not read past the end.
        return static_cast<std::size_t>(end_ - p_) >= text.size() &&
               std::memcmp(p_, text.data(), text.size()) == 0;
    }
    void skip_space() {
        while (p_ < end_ && space(*p_)) {
            ++p_;
        }
    }
    // Past the next `terminator`.
    const char* find(std::string_view terminator) {
        // Leaves p_ after the terminator and returns where the terminator began, so a caller can
        // cut out the text before it, as the CDATA branch does.
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const auto at = rest.find(terminator);
        if (at == std::string_view::npos) {
            throw NotPlain{};
        }
        const char* found = p_ + at;
        p_ = found + terminator.size();
        return found;
    }
    void comment() {
        // Passes the four characters of "<!--" first, so that its own dashes cannot be taken for
        // the end.
        p_ += 4;
        find("-->");
    }

    // Whitespace, an XML declaration in UTF-8, comments; then the root's "<".
    void prolog() {
        skip_space();
        // The character after "<?xml" is checked so that another instruction whose name merely
        // begins that way is not taken for the declaration; it is refused in the loop below.
        if (ahead("<?xml") && p_ + 5 < end_ && (space(p_[5]) || p_[5] == '?')) {
            const char* start = p_;
            find("?>");
            const std::string_view declaration(start, static_cast<std::size_t>(p_ - start));
            const auto encoding = declaration.find("encoding");
            if (encoding != std::string_view::npos) {
                // The value must be exactly utf-8 in either case: five characters that match, then
                // the same quote that opened it. "utf-8x" and "utf-16" are both refused. A
                // declaration without an encoding passes.
                const auto quote = declaration.find_first_of("\"'", encoding);
                if (quote == std::string_view::npos ||
                    !ascii_iequals(declaration.substr(quote + 1, 5), "utf-8") ||
                    quote + 6 >= declaration.size() ||
                    declaration[quote + 6] != declaration[quote]) {
                    throw NotPlain{};
                }
            }
        }
        // Comments may stand before the root. Whatever else comes first, a document type for
        // instance, ends the one-pass reading.
        for (;;) {
            skip_space();
            if (ahead("<!--")) {
                comment();
            } else if (p_ + 1 < end_ && *p_ == '<' && name_start(p_[1])) {
                return;
            } else {
                throw NotPlain{};
            }
        }
    }

    // After the root: nothing but whitespace and comments.
    void epilog() {
        for (;;) {
            skip_space();
            if (p_ == end_) {
                return;
            }
            if (!ahead("<!--")) {
                throw NotPlain{};
            }
            comment();
        }
    }

    // A start tag at "<"; its attributes are passed over.
    Tag open_tag() {
        // Leaves p_ just after the ">" and counts the element as open in depth_guard_. The
        // matching decrease comes from content_with_text, at the end tag or at once for an empty
        // child.
        Tag tag;
        ++p_;
        const char* start = p_;
        if (p_ == end_ || !name_start(*p_)) {
            throw NotPlain{};
        }
        while (p_ < end_ && name_char(*p_)) {
            ++p_;
        }
        tag.name = std::string_view(start, static_cast<std::size_t>(p_ - start));
        for (;;) {
            // Noted before the blanks are passed, since an attribute must be set apart from what
            // precedes it: a="1"b="2" is refused.
            const bool spaced = p_ < end_ && space(*p_);
            skip_space();
            if (p_ == end_) {
                throw NotPlain{};
            }
            if (*p_ == '>') {
                ++p_;
                break;
            }
            if (*p_ == '/') {
                if (p_ + 1 == end_ || p_[1] != '>') {
                    throw NotPlain{};
                }
                p_ += 2;
                tag.empty = true;
                break;
            }
            if (!spaced || !name_start(*p_)) {
                throw NotPlain{};
            }
            while (p_ < end_ && name_char(*p_)) {
                ++p_;
            }
            skip_space();
            if (p_ == end_ || *p_ != '=') {
                throw NotPlain{};
            }
            ++p_;
            skip_space();
            if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) {
                throw NotPlain{};
            }
            const char quote = *p_++;
            // Jumps straight to the closing quote, so a ">" or "/" inside an attribute's value
            // does not end the tag.
            const void* close = std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_));
            if (close == nullptr) {
                throw NotPlain{};
            }
            p_ = static_cast<const char*>(close) + 1;
        }
        tag.content = p_;
        // Counts elements that are open now, not elements seen so far. Exceeding the limit hands
        // the reply to the document parser before the recursion here goes deeper.
        if (++depth_guard_ > kMaxDepth) {
            throw NotPlain{};
        }
        return tag;
    }

    // The children of the element `name` up to and with its end tag: each
    // child element goes to `on_child`, which reads it whole; text is passed
    // over.
    template <class OnChild>
    void content(std::string_view name, OnChild&& on_child) {
        // With kText false the test for text between tags is compiled out, which saves scanning
        // the blanks of an indented reply. CDATA still arrives, at a callback that does nothing.
        content_with_text<false>(name, on_child, [](std::string_view, bool) {});
    }

    // The same, giving each piece of text to `on_text` (raw, and whether it
    // is a CDATA section); text of blanks only is no piece.
    template <bool kText = true, class OnChild, class OnText>
    void content_with_text(std::string_view name, OnChild&& on_child, OnText&& on_text) {
        // Each turn goes to the next "<" and handles what begins there; the loop ends at the
        // element's own end tag. Running out of text before that means the markup is cut short,
        // and NotPlain is thrown.
        for (;;) {
            const char* start = p_;
            const void* open = std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_));
            if (open == nullptr) {
                throw NotPlain{};
            }
            p_ = static_cast<const char*>(open);
            if (kText && p_ != start) {
                const std::string_view text(start, static_cast<std::size_t>(p_ - start));
                // Indentation between child elements is thereby no text, so it cannot be taken for
                // the first piece of a scalar.
                if (std::any_of(text.begin(), text.end(), [](char c) { return !space(c); })) {
                    on_text(text, false);
                }
            }
            if (p_ + 1 == end_) {
                throw NotPlain{};
            }
            const char next = p_[1];
            if (next == '/') {
                p_ += 2;
                if (static_cast<std::size_t>(end_ - p_) < name.size() ||
                    std::memcmp(p_, name.data(), name.size()) != 0) {
                    throw NotPlain{};
                }
                p_ += name.size();
                // The name in the end tag must stop where the start tag's did: "</ab>" does not
                // close "<a>".
                if (p_ < end_ && name_char(*p_)) {
                    throw NotPlain{};
                }
                skip_space();
                if (p_ == end_ || *p_ != '>') {
                    throw NotPlain{};
                }
                ++p_;
                --depth_guard_;
                return;
            }
            if (next == '!') {
                // A comment splits the text around it into two pieces: "a<!--x-->b" gives "a" and
                // then "b".
                if (ahead("<!--")) {
                    comment();
                } else if (ahead("<![CDATA[")) {
                    // The length of "<![CDATA[". The section is passed on even when it is blank or
                    // empty, unlike plain text.
                    p_ += 9;
                    const char* data = p_;
                    const char* close = find("]]>");
                    on_text(std::string_view(data, static_cast<std::size_t>(close - data)), true);
                } else {
                    throw NotPlain{};
                }
                continue;
            }
            if (next == '?') {
                throw NotPlain{};
            }
            const Tag child = open_tag();
            // An empty element has no end tag that would lower the count, so it is lowered here,
            // before the callback.
            if (child.empty) {
                --depth_guard_;
            }
            // The callback must leave p_ after the child's end tag, by reading or skipping it.
            // Otherwise the loop would take the child's children for this element's own.
            on_child(child);
        }
    }

    void skip(const Tag& tag) {
        // An empty element is already behind p_; others are walked through in full, which also
        // checks their markup.
        if (!tag.empty) {
            content(tag.name, [&](const Tag& child) { skip(child); });
        }
    }

    // The element's first piece of text, decoded as the document parser
    // decodes it; its child elements are passed over.
    std::string text(const Tag& tag) {
        std::string out;
        if (tag.empty) {
            return out;
        }
        // Only the first piece counts: "a<b/>c" gives "a". The rest is still walked, up to the end
        // tag.
        bool found = false;
        content_with_text(
            tag.name, [&](const Tag& child) { skip(child); },
            [&](std::string_view piece, bool cdata) {
                if (!found) {
                    found = true;
                    // References are not decoded in CDATA, where "&amp;" stands for itself; line
                    // ends are adjusted in both.
                    out = cdata ? lines(piece) : decoded(piece);
                }
            });
        return out;
    }

    // Line ends as the document parser leaves them: "\r\n" and "\r" read "\n".
    static std::string lines(std::string_view piece) {
        std::string out;
        out.reserve(piece.size());
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] == '\r') {
                out += '\n';
                // The "\n" of a pair is passed over, since the "\r" has already been written as
                // one.
                if (i + 1 < piece.size() && piece[i + 1] == '\n') {
                    ++i;
                }
            } else {
                out += piece[i];
            }
        }
        return out;
    }

    static std::string decoded(std::string_view piece) {
        // Most of the work is saved when there is neither a reference nor a "\r": the piece is
        // copied as it stands.
        if (std::none_of(piece.begin(), piece.end(),
                         [](char c) { return c == '&' || c == '\r'; })) {
            return std::string(piece);
        }
        // Line ends come first, so that a "\r" written as "&#13;" is not turned into "\n"
        // afterwards.
        const std::string text = lines(piece);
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
            // Continues after the semicolon, so decoded text is not decoded again: "&amp;lt;"
            // gives "&lt;", not "<".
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
                append_utf8(out, character_reference(entity));
            }
        }
        return out;
    }

    // "#65" or "#x41": the code point; NotPlain for anything else.
    static std::uint32_t character_reference(std::string_view entity) {
        const bool hex = entity.size() > 1 && entity[1] == 'x';
        const std::string_view number = entity.substr(hex ? 2 : 1);
        if (entity.empty() || entity[0] != '#' || number.empty() || number.size() > 8) {
            throw NotPlain{};
        }
        std::uint32_t code = 0;
        const auto result =
            std::from_chars(number.data(), number.data() + number.size(), code, hex ? 16 : 10);
        // The digits must be used up entirely. Zero, surrogates (0xD800 to 0xDFFF) and numbers
        // above 0x10FFFF are not characters that UTF-8 can carry here, and they are left to the
        // document parser.
        if (result.ec != std::errc{} || result.ptr != number.data() + number.size() || code == 0 ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw NotPlain{};
        }
        return code;
    }

    // The first byte tells the length and the following ones carry six bits each: 0xE9 becomes C3
    // A9, and 0x20AC becomes E2 82 AC. The code must be in range already; character_reference sees
    // to that.
    static void append_utf8(std::string& out, std::uint32_t code) {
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

    // The element read by shape `index`; the reader ends after its end tag.
    Json element(int index, const Tag& tag) {
        // Mirrors ReplyReader::value, branch by branch, with the text in place of nodes. A scalar
        // that does not convert throws ValueError, which the callers treat as a reason to read the
        // document.
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(index)];
        switch (shape.type) {
            case ShapeTable::Type::Structure:
                return structure(shape, tag, false);
            case ShapeTable::Type::List: {
                Json out = Json::array();
                if (shape.flattened) {
                    // As in ReplyReader, a flattened list that is not a structure's member has
                    // this one element as its item.
                    out.push_back(element(shape.item, tag));
                    return out;
                }
                auto& items = out.get_ref<Json::array_t&>();
                if (!tag.empty) {
                    content(tag.name,
                            [&](const Tag& child) { items.push_back(element(shape.item, child)); });
                }
                // The count is not known ahead in a single pass, so the array grows by steps and
                // may end with room to spare. More than a quarter of that is given back: 5 items
                // in room for 8 are shrunk, 7 in room for 8 are not.
                if (items.capacity() > items.size() + items.size() / 4) {
                    items.shrink_to_fit();
                }
                return out;
            }
            case ShapeTable::Type::Map: {
                Json out = Json::object();
                if (shape.flattened) {
                    map_entry(shape, tag, out);
                } else if (!tag.empty) {
                    content(tag.name, [&](const Tag& child) { map_entry(shape, child, out); });
                }
                return out;
            }
            case ShapeTable::Type::Text:
                // Handed over directly; scalar_value would copy the text once more.
                return Json(text(tag));
            default:
                return scalar_value(shape.type, text(tag));
        }
    }

    // Gives what ReplyReader::map_entry gives, down to null for a missing value and the later
    // entry for a repeated key. Parts that are neither key nor value still have to be skipped, to
    // move p_ past them.
    void map_entry(const ShapeTable::Shape& shape, const Tag& entry, Json& out) {
        std::string key;
        Json item;
        if (!entry.empty) {
            content(entry.name, [&](const Tag& part) {
                const std::string_view name = local(part.name);
                if (name == shape.key_name) {
                    key = text(part);
                } else if (name == shape.value_name) {
                    item = element(shape.item, part);
                } else {
                    skip(part);
                }
            });
        }
        out[key] = std::move(item);
    }

    // Members are kept as they come, on a stack shared by the nesting that
    // holds only the members an element has (a route has a few of the model's
    // many), and set out in the model's order at the end tag.
    Json structure(const ShapeTable::Shape& shape, const Tag& tag, bool root) {
        // The members of this element are those from `base` up. Nested structures push theirs
        // above and take them off again before they return, so one vector serves all levels.
        const std::size_t base = filled_.size();
        if (!tag.empty) {
            content(tag.name, [&](const Tag& child) {
                // Packing concerns the root's own list alone; a nested structure passes -1, which
                // equals no member's index.
                member(shape, base, child, root ? packed_member_ : -1);
                if (root) {
                    root_member(child);
                }
            });
        }
        Json out = Json::object();
        // Taken after the children were read, as the vector may have been reallocated meanwhile.
        const auto first = filled_.begin() + static_cast<std::ptrdiff_t>(base);
        if (first != filled_.end()) {
            // Brings the members into the model's order, as the document reader gives them.
            // filled_at has kept a member from being there twice, so no two compare equal.
            std::sort(first, filled_.end(),
                      [](const Filled& a, const Filled& b) { return a.member < b.member; });
            auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
            members.reserve(static_cast<std::size_t>(filled_.end() - first));
            for (auto it = first; it != filled_.end(); ++it) {
                members.emplace_back(shape.members[static_cast<std::size_t>(it->member)].name,
                                     std::move(it->value));
            }
            // Restores the size found on entry, which the enclosing structure relies on.
            filled_.erase(first, filled_.end());
        }
        return out;
    }

    // The position of member `m` among the members found since `base`; npos
    // when it has none yet.
    std::size_t filled_at(std::size_t base, int m) const {
        // A scan is enough, because it covers just the members found so far in this one element.
        for (std::size_t i = base; i < filled_.size(); ++i) {
            if (filled_[i].member == m) {
                return i;
            }
        }
        return std::string::npos;
    }

    // A child of a structure, read for every member taken from its element
    // (a few members share one element); passed over when none wants it.
    // Reading a member may grow the stack (its own members) and brings it
    // back to the same size: positions stay valid, references do not.
    void member(const ShapeTable::Shape& shape, std::size_t base, const Tag& child, int packed) {
        // Where the reader stood after the child was last read; null while no member has taken it,
        // which decides about skipping at the end.
        const char* after = nullptr;
        for (int m = table_.find_member(shape, local(child.name)); m >= 0;
             m = shape.members[static_cast<std::size_t>(m)].same_xml_name) {
            const ShapeTable::Member& member = shape.members[static_cast<std::size_t>(m)];
            const ShapeTable::Shape& target = table_.shapes[static_cast<std::size_t>(member.shape)];
            const std::size_t at = filled_at(base, m);
            const bool flat = target.flattened && (target.type == ShapeTable::Type::List ||
                                                   target.type == ShapeTable::Type::Map);
            // The first element of a name wins for members that are not flattened. If the whole
            // chain is passed over like this, the child is skipped below.
            if (!flat && at != std::string::npos) {
                continue;
            }
            if (after) {
                // Read again for this member.
                p_ = child.content;
                // The first reading lowered the count at the child's end tag, and reading again
                // will lower it once more, so it is raised to match. An empty child has no end tag
                // and changes nothing.
                depth_guard_ += child.empty ? 0 : 1;
            }
            if (m == packed) {
                if (flat) {
                    // A flattened list has one item in each child, a wrapped one has them all
                    // inside a single child. Either way an item is packed as soon as it is read,
                    // before the next one is begun.
                    packed_->emplace_back(element(target.item, child));
                } else if (!child.empty) {
                    content(child.name, [&](const Tag& item) {
                        packed_->emplace_back(element(target.item, item));
                    });
                }
                if (at == std::string::npos) {
                    // The empty list stands for the packed one and tells parse_reply_packed that
                    // the reply had the member.
                    filled_.push_back({m, Json::array()});
                }
            } else if (!flat) {
                // Read before the push, since reading a structure puts its own members on the same
                // stack and takes them off.
                Json value = element(member.shape, child);
                filled_.push_back({m, std::move(value)});
            } else if (target.type == ShapeTable::Type::List) {
                Json value = element(target.item, child);
                if (at == std::string::npos) {
                    filled_.push_back({m, Json::array()});
                    filled_.back().value.push_back(std::move(value));
                } else {
                    // The position found earlier still holds after the nested reading; a reference
                    // taken before it might not.
                    filled_[at].value.push_back(std::move(value));
                }
            } else {
                Json entries =
                    at == std::string::npos ? Json::object() : std::move(filled_[at].value);
                map_entry(target, child, entries);
                if (at == std::string::npos) {
                    filled_.push_back({m, std::move(entries)});
                } else {
                    filled_[at].value = std::move(entries);
                }
            }
            after = p_;
        }
        // No member read the child, so p_ still stands at its content and has to be moved past it.
        if (!after) {
            skip(child);
        }
    }

    // The request id of the root's "requestId" (the first) or of its
    // "ResponseMetadata" (the last one's first "RequestId"), read again from
    // the text once the child was read.
    void root_member(const Tag& child) {
        const std::string_view name = local(child.name);
        // Of several "requestId" elements the first counts, whereas the last "ResponseMetadata"
        // does, as the two lookups in document_reply have it.
        const bool id = name == "requestId" && !request_id_seen_;
        if (!id && name != "ResponseMetadata") {
            return;
        }
        // The child may have been read as a member or skipped already. Its content is gone through
        // a second time, and both position and depth are then set back as if nothing had happened.
        const char* after = p_;
        const int depth = depth_guard_;
        p_ = child.content;
        depth_guard_ += child.empty ? 0 : 1;
        if (id) {
            request_id_seen_ = true;
            request_id_ = text(child);
        } else {
            metadata_ = true;
            // Emptied so that a later "ResponseMetadata" without an id does not keep the one
            // before.
            metadata_id_.clear();
            bool found = false;
            if (!child.empty) {
                content(child.name, [&](const Tag& part) {
                    if (!found && local(part.name) == "RequestId") {
                        found = true;
                        metadata_id_ = text(part);
                    } else {
                        skip(part);
                    }
                });
            }
        }
        p_ = after;
        depth_guard_ = depth;
    }

    // Deeper nesting goes to the document parser, which does not recurse.
    static constexpr int kMaxDepth = 256;

    const ShapeTable& table_;
    // The next character to be read. It runs up to end_, which is one past the last and must not
    // be read.
    const char* p_;
    const char* end_;
    // The number of elements whose end tag is still to come.
    int depth_guard_ = 0;
    // A member found in an element being read, by its position in the model.
    struct Filled {
        // The index in the shape's members, by which structure() sorts.
        int member;
        Json value;
    };
    std::vector<Filled> filled_;
    // The index in the root structure's members of the list to be packed; -1 when pack_items was
    // not called or found none.
    int packed_member_ = -1;
    // Not owned: the vector given to pack_items, which must outlive read().
    std::vector<PackedJson>* packed_ = nullptr;
    bool request_id_seen_ = false;
    std::string request_id_;
    // Kept apart from the id itself, because an empty id from "ResponseMetadata" still takes
    // precedence.
    bool metadata_ = false;
    std::string metadata_id_;
};

}  // namespace

std::string uuid4() {
    // Seeded once, at the first call, and shared by the calls after it.
    static std::mt19937_64 engine{std::random_device{}()};
    // The distribution is over unsigned because the standard does not allow character types there.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) {
        x = static_cast<unsigned char>(byte(engine));
    }
    // The upper half of byte 6 is set to 4, the version of a random UUID, and the top two bits of
    // byte 8 to binary 10, the variant. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, four dashes and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// Takes numbers as epoch seconds, texts of digits with at most one point likewise, and other texts
// as ISO dates. "20240102" is therefore a count of seconds, not a day. Whatever does not fit gives
// nothing rather than an exception of its own.
std::optional<Timestamp> parse_timestamp(const Json& value) {
    if (value.is_number()) {
        return from_epoch(value.get<double>());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // At least one digit is asked for, so that "" and "." do not reach std::stod, which would
    // throw.
    if (text.find_first_of("0123456789") != std::string::npos &&
        text.find_first_not_of("0123456789.") == std::string::npos &&
        text.find('.') == text.rfind('.')) {
        return from_epoch(std::stod(text));
    }
    return parse_iso(text);
}

std::string timestamp_text(const Timestamp& t) {
    // Rounds down for instants before 1970, so that the time of day is not negative: second -1
    // gives day -1 and 86399 left over, which is 1969-12-31 23:59:59.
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
    // Microseconds are shown only when there are some, in six digits, as Python's str() of a
    // datetime does.
    if (t.micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06d", t.micros);
        out += buffer;
    }
    return out + "+00:00";
}

std::string timestamp_iso8601(const Timestamp& t) {
    std::string text = timestamp_text(t);
    // With a year of four digits, the blank between date and time is the character at index 10.
    text[10] = 'T';
    // Cuts off the six characters of "+00:00", which timestamp_text ends with, and keeps
    // microseconds if there are any: "2024-01-02T03:04:05Z".
    return text.substr(0, text.size() - 6) + "Z";
}

// Returns quietly or throws one ParamValidationError with a line for each fault found.
void validate_params(const ServiceModel& model, const Json& operation, const Json& params) {
    const Json* input = find_in(operation, "input");
    if (input != nullptr) {
        const RequestTable& table = model.request_table();
        // Looked up with find rather than shape_index, so that a shape missing from the table
        // falls through to the Validator instead of throwing here.
        const auto shape = table.index.find(text_at(*input, "shape"));
        if (shape != table.index.end() && plainly_valid(table, shape->second, params)) {
            return;
        }
    }
    Validator validator(model);
    if (input != nullptr) {
        validator.check(model.shape(text_at(*input, "shape")), params, "");
    } else if (!params.empty()) {
        validator.no_input(params);
    }
    if (!validator.faults().empty()) {
        std::string text = "Parameter validation failed:";
        for (const auto& fault : validator.faults()) {
            text += "\n" + fault;
        }
        throw ParamValidationError(text);
    }
}

// Writes "Action" and "Version" first and the parameters after them. The parameters should have
// been through validate_params, since the Serializer does not check types itself.
http::Fields serialize_request(const ServiceModel& model, const Json& operation,
                               const Json& params) {
    const RequestTable& table = model.request_table();
    http::Fields fields;
    // Just a starting capacity; longer requests grow the vector.
    fields.reserve(8);
    fields.emplace_back("Action", text_at(operation, "name"));
    fields.emplace_back("Version", table.api_version);
    const Json* input = find_in(operation, "input");
    if (input == nullptr) {
        return fields;
    }
    const int shape = table.shape_index(text_at(*input, "shape"));
    // The Serializer needs an object to go over, so null is replaced by an empty one.
    const Json& given = params.is_null() ? no_members() : params;
    // The caller's parameters are copied only when a token must be added.
    std::optional<Json> filled;
    for (const auto& member : table.shapes[static_cast<std::size_t>(shape)].members) {
        // Only members at the top of the input are filled in. A token that the caller gave is
        // kept, which is what lets a repeated request be recognised as the same one.
        if (member.idempotency_token && !(filled ? *filled : given).contains(member.name)) {
            if (!filled) {
                filled = given;
            }
            (*filled)[member.name] = uuid4();
        }
    }
    // The prefix is empty, so top-level members are written under their bare names.
    Serializer(table, fields).value(shape, filled ? *filled : given, "");
    return fields;
}

Json parse_reply(const ServiceModel& model, const Json& operation, std::string_view body) {
    // The other overload takes the text over, so a copy is made for it here.
    return parse_reply(model, operation, std::string(body));
}

namespace {

struct ReplyShape {
    int shape = -1;  // the output shape, -1 when the operation has none
    std::optional<std::string> wrapper;
};

ReplyShape reply_shape(const ShapeTable& table, const Json& operation) {
    ReplyShape out;
    // get answers with nothing for a missing key, so both the output and its wrapper are optional.
    // A named output shape that is not in the table raises KeyError.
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
        // A member "ResponseMetadata" that the output already holds is replaced, not doubled.
        // Without an id nothing is added.
        put_member(out, "ResponseMetadata", Json{{"RequestId", request_id}});
    }
    return out;
}

bool blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Json parse_reply(const ServiceModel& model, const Json& operation, std::string&& reply) {
    // The text goes on return, once the result holds what it needs of it.
    std::string body = std::move(reply);
    // The one-pass reader only views the text and does not alter it, so the document reader below
    // can start again from the same body.
    if (auto out = detail::read_reply_one_pass(model, operation, body)) {
        return std::move(*out);
    }
    return detail::read_reply_document(model, operation, std::move(body));
}

PackedListing parse_reply_packed(const ServiceModel& model, const Json& operation,
                                 std::string&& reply, const std::string& member) {
    // Moved into a local, so the text is released when the function returns.
    std::string body = std::move(reply);
    if (blank(body)) {
        return packed_listing(Json::object(), member);
    }
    const ShapeTable& table = model.shape_table();
    const ReplyShape shape = reply_shape(table, operation);
    // Packing while reading works only when the root is the output structure. Other replies are
    // parsed whole first and the list is packed from the result.
    if (shape.shape < 0 || shape.wrapper ||
        table.shapes[static_cast<std::size_t>(shape.shape)].type != ShapeTable::Type::Structure) {
        return packed_listing(parse_reply(model, operation, std::move(body)), member);
    }
    PackedListing out;
    out.member = member;
    try {
        std::string request_id;
        OnePassReader reader(table, body);
        const bool packing = reader.pack_items(shape.shape, member, out.items);
        // May throw after some items have been packed into out.items; `out` is then dropped with
        // them, and the whole reply is read again below.
        Json rest = reader.read(shape.shape, nullptr, request_id);
        // The output has no list of that name, so the result is complete and nothing was diverted
        // from it.
        if (!packing) {
            return packed_listing(with_request_id(std::move(rest), request_id), member);
        }
        // The member holds an empty list when the reply had it.
        if (const auto found = rest.find(member); found != rest.end()) {
            // Tells a reply with an empty list from one without the member, which the packed items
            // alone could not. The placeholder is removed, since the items now live in out.items.
            out.listed = true;
            rest.erase(found);
        }
        out.reply = with_request_id(std::move(rest), request_id);
        return out;
    } catch (const NotPlain&) {
    } catch (const ValueError&) {
    }
    // Reached after the one-pass reader gave up. The document reader then gives the result or the
    // final error.
    return packed_listing(detail::read_reply_document(model, operation, std::move(body)), member);
}

namespace detail {

std::optional<Json> read_reply_one_pass(const ServiceModel& model, const Json& operation,
                                        std::string_view body) {
    if (blank(body)) {
        return Json::object();
    }
    const ShapeTable& table = model.shape_table();
    // Outside the try block, so faults in the model itself are raised and not taken for a reply
    // that is hard to read.
    const ReplyShape reply = reply_shape(table, operation);
    std::string request_id;
    try {
        // The pointer refers to the wrapper in `reply`, which outlives the call. Null tells the
        // reader to start from the root.
        Json out = OnePassReader(table, body)
                       .read(reply.shape, reply.wrapper ? &*reply.wrapper : nullptr, request_id);
        return with_request_id(std::move(out), request_id);
    } catch (const NotPlain&) {
        return std::nullopt;
    } catch (const ValueError&) {
        // The document reader reports it, or the fault in the markup it meets first.
        return std::nullopt;
    }
}

// Takes the body by value because load_xml parses in place and overwrites it.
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

// Sets a member of an ordered object, keeping its place when it exists and appending it otherwise.
// Growing moves the members to new storage, so references to them are not good after this call.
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
        // The added one gives an empty object room for its first member, where doubling alone
        // would leave 0.
        grown.reserve(members.size() * 2 + 1);
        for (auto& [name, member] : members) {
            grown.emplace_back(name, std::move(member));
        }
        // The old vector, now with emptied values, goes away with `grown` at the end of the block.
        members.swap(grown);
    }
    members.emplace_back(key, std::move(value));
}

// Finds the code, message and request id of a failed request. It does not throw for a body that is
// not XML: the HTTP status stands in for what is missing.
ErrorReply parse_error(long status, std::string_view body) {
    ErrorReply reply;
    pugi::xml_document doc;
    // Tested in this order so that a body without "<" is not parsed at all. An HTML page can load
    // as XML but holds no error of the service, so it is set aside. load_buffer works on its own
    // copy and leaves the body as it was.
    const bool xml = body.find('<') != std::string_view::npos &&
                     doc.load_buffer(body.data(), body.size()) &&
                     local_name(doc.document_element()) != "html";
    pugi::xml_node error;
    if (xml) {
        const pugi::xml_node root = doc.document_element();
        // The error is the root itself, a child of the root, or inside an "Errors" child. The
        // first one found is used; the test at the top of the loop stops the search after it.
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
        // The EC2 service spells the element "RequestID", hence the second try.
        if (reply.request_id.empty()) {
            reply.request_id = child_text(root, "RequestID");
        }
    }
    if (error) {
        reply.code = child_text(error, "Code");
        // A reply without a message reads as the SDKs show it.
        reply.message = child_named(error, "Message") ? child_text(error, "Message") : "Unknown";
    }
    // Without a code the status takes its place and the message is replaced as well: a blank reply
    // with status 503 gives "503" and "Service Unavailable".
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
    // A status that is not listed has an empty phrase, so the message of such an error is empty.
    return it == phrases.end() ? std::string() : it->second;
}

}  // namespace gatewarden::aws
