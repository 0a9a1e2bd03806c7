// A request's parameters checked against its operation's input shape, the
// faults worded as the SDKs word them. A request that plainly passes is told
// from the resolved request table; the others walk the model's shapes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "aws/client.hpp"
#include "aws/protocol.hpp"
#include "aws/protocol_internal.hpp"
#include "base/pytext.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

namespace {

std::string python_type(const Json& value) {
    return "<class '" + py_type_name(value) + "'>";
}

// A structure that lists no members is read as having none, so any key given for it is unknown.
const Json& members_of(const Json& shape) {
    const Json* members = find_in(shape, "members");
    return members != nullptr ? *members : no_members();
}

// Gathers faults instead of stopping at the first, so one pass can report several. A value of the
// wrong type ends the check of that branch only, since its contents cannot be matched to the
// shape.
class Validator {
  public:
    explicit Validator(const ServiceModel& model) : model_(model) {}

    // Recurses through shape and value together, with name as the path shown in faults, such as
    // "Filters[0].Name". A type that matches no branch passes without a fault.
    void check(const Json& shape, const Json& value, const std::string& name) {
        const std::string& type = text_at(shape, "type");
        if (type == "structure") {
            structure(shape, value, name);
        } else if (type == "list") {
            if (!value.is_array()) {
                return wrong_type(name, value, "<class 'list'>, <class 'tuple'>");
            }
            // A list that is too short is noted, yet its items are still checked, so both kinds of
            // fault can appear together.
            min_size(shape, name, value.size(), "length");
            const Json& member = model_.shape(text_at(at(shape, "member"), "shape"));
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Indexes in faults count from 0, unlike the field names the serializer writes,
                // which count from 1.
                check(member, value[i], name + "[" + std::to_string(i) + "]");
            }
        } else if (type == "map") {
            if (!value.is_object()) {
                return wrong_type(name, value, "<class 'dict'>");
            }
            // Only the values of a map are checked against a shape; its keys serve just to extend
            // the path.
            const Json& val = model_.shape(text_at(at(shape, "value"), "shape"));
            for (const auto& [key, item] : value.items()) {
                check(val, item, name + "." + key);
            }
        } else if (type == "string") {
            if (!value.is_string()) {
                return wrong_type(name, value, "<class 'str'>");
            }
            min_size(shape, name, value.get_ref<const std::string&>().size(), "length");
        } else if (type == "integer" || type == "long") {
            // The stored kind decides, so 5.0 is refused although it is whole, and so is true.
            if (!value.is_number_integer()) {
                return wrong_type(name, value, "<class 'int'>");
            }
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
            // Whole numbers pass here as well, which is why int is among the valid types named.
            if (!value.is_number()) {
                return wrong_type(name, value,
                                  "<class 'float'>, <class 'decimal.Decimal'>, <class 'int'>");
            }
        } else if (type == "timestamp") {
            // The serializer reads timestamps with this same function, so a value accepted here is
            // one it can write. A different test here would break that link.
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
        for (const auto& [key, item] : value.items()) {
            // With no members to offer, the fault ends in an empty list after "must be one of: ".
            unknown("", key, no_members());
        }
    }

    const std::vector<std::string>& faults() const { return faults_; }

  private:
    // Missing required members are reported before faults in the members given, so the order of
    // these two loops sets the order of the message.
    void structure(const Json& shape, const Json& value, const std::string& name) {
        if (!value.is_object()) {
            return wrong_type(name, value, "<class 'dict'>");
        }
        const Json& members = members_of(shape);
        if (const Json* required = find_in(shape, "required")) {
            for (const auto& entry : *required) {
                const std::string& key = entry.get_ref<const std::string&>();
                // A key that is present with a null value does not count as missing; it is left to
                // the type check of its member.
                if (!value.contains(key)) {
                    faults_.push_back("Missing required parameter in " +
                                      (name.empty() ? std::string("input") : name) + ": \"" + key +
                                      "\"");
                }
            }
        }
        for (const auto& [key, item] : value.items()) {
            const Json* ref = find_in(members, key);
            // An unknown key has no shape to be checked against, so its value is skipped and the
            // walk goes on with the next key.
            if (ref == nullptr) {
                unknown(name, key, members);
                continue;
            }
            const Json& member = model_.shape(text_at(*ref, "shape"));
            // At the top level the key alone is the path, which keeps a leading dot out of the
            // fault text.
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
        // A shape without a whole-number min sets no limit. The size is cast to a signed type for
        // the comparison: an empty list with min 1 reports value 0 and valid min length 1.
        if (const Json* min = find_in(shape, "min");
            min != nullptr && min->is_number_integer() && static_cast<std::int64_t>(size) < *min) {
            faults_.push_back("Invalid " + what + " for parameter " + name + ", value: " +
                              std::to_string(size) + ", valid min " + what + ": " + py_str(*min));
        }
    }

    const ServiceModel& model_;
    std::vector<std::string> faults_;
};

// Whether `value` passes every check of the Validator, read from the resolved
// table: a request that plainly does is not walked through the model's JSON.
// Any doubt answers no, and the Validator decides and words the faults.
bool plainly_valid(const RequestTable& table, int shape_index, const Json& value) {
    using Check = RequestTable::Check;
    // The recursion follows the value, so a shape that refers to itself still ends where the given
    // data ends.
    const RequestTable::Shape& shape = table.shapes[static_cast<std::size_t>(shape_index)];
    const auto long_enough = [&](std::size_t size) {
        return !shape.min || static_cast<std::int64_t>(size) >= *shape.min;
    };
    // Iterating a Json object yields its values, so this serves lists and maps alike and leaves
    // map keys unchecked, as the Validator does. An empty list or map passes.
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
            // An unknown key answers no here, so the Validator gets to name it along with the
            // known members.
            for (const auto& [key, item] : value.items()) {
                const RequestTable::Member* member = RequestTable::find_member(shape, key);
                if (member == nullptr || !plainly_valid(table, member->shape, item)) {
                    return false;
                }
            }
            return true;
        case Check::List:
            // The type test has to come first, because size() and iteration also work on values
            // that are not arrays.
            return value.is_array() && long_enough(value.size()) && items_valid();
        case Check::Map:
            return value.is_object() && items_valid();
        case Check::String:
            // get_ref throws on a value that is not a string, so is_string() must be tested before
            // it.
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
        // Accepts any value, so this check suits only shapes for which the Validator would record
        // no fault.
        case Check::None:
            return true;
        // Answering no costs only the slower walk, whereas a wrong yes would skip validation
        // altogether. A new kind of check should start from no.
        case Check::Defer:
            return false;
    }
    return false;
}

}  // namespace

// Returns quietly when the parameters pass and throws ParamValidationError otherwise. A no from
// plainly_valid is not a verdict; the full walk may still find nothing wrong.
void validate_params(const ServiceModel& model, const Json& operation, const Json& params) {
    const Json* input = find_in(operation, "input");
    if (input != nullptr) {
        const RequestTable& table = model.request_table();
        const auto shape = table.index.find(text_at(*input, "shape"));
        // A shape that the table does not hold is no error here; the request just goes on to the
        // Validator.
        if (shape != table.index.end() && plainly_valid(table, shape->second, params)) {
            return;
        }
    }
    Validator validator(model);
    if (input != nullptr) {
        // Null params are a fault when the input is a structure, as null is not an object,
        // although serialize_request itself would accept them.
        validator.check(model.shape(text_at(*input, "shape")), params, "");
    } else if (!params.empty()) {
        // empty() is true for null as well as for an empty object, so both pass when the operation
        // takes no input. A number or a string is not empty and gets a wrong-type fault.
        validator.no_input(params);
    }
    if (!validator.faults().empty()) {
        std::string text = "Parameter validation failed:";
        // The faults are joined in the order they were found, one to a line below the heading, and
        // thrown as a single error.
        for (const auto& fault : validator.faults()) {
            text += "\n" + fault;
        }
        throw ParamValidationError(text);
    }
}

}  // namespace gatewarden::aws
