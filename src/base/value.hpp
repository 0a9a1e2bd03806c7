// The one value type that crosses modules, and the helpers to read it.
//
// Run configurations, EC2 and controller replies, history entries and memento
// attributes are all `Json` values: mappings keep their key order, and a
// missing key is not the same as a key holding null (None).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gatewarden {

using Json = nlohmann::ordered_json;

// Value of `key` in mapping `j`; KeyError naming the key when it is missing,
// TypeError when `j` is not a mapping. Never inserts (unlike operator[]).
const Json& at(const Json& j, std::string_view key);
// Element `index` of list `j`; IndexError when out of range (negative counts
// from the end, as in Python).
const Json& at(const Json& j, std::int64_t index);

// Value of `key` in the reply or document `j` that the tool needs;
// MissingMember naming `whose` ("The AssumeRole reply") and the key when `j`
// is no mapping or lacks it, thrown from the caller's place.
const Json& member_of(const Json& j, std::string_view key, std::string_view whose,
                      std::source_location where = std::source_location::current());

// Value of `key`, or nothing when `j` is not a mapping or lacks the key.
std::optional<Json> get(const Json& j, std::string_view key);
// Where `key`'s value lies in mapping `j`, or nullptr when `j` is not a
// mapping or lacks the key: a read of a large listing without copies.
const Json* find_key(const Json& j, std::string_view key);
// Value of `key`, or `fallback` when missing. A key holding null gives null.
Json get_or(const Json& j, std::string_view key, Json fallback);

// True when `j` is a mapping holding `key` (whatever its value).
bool has_key(const Json& j, std::string_view key);

// None: JSON null.
bool is_none(const Json& j);

// Python truth: None, False, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& j);

// Python equality with an integer or a bool: numbers compare by value
// (1 == 1.0), a bool counts as 0 or 1, a text never equals a number.
bool py_eq(const Json& j, std::int64_t value);
bool py_eq(const Json& j, bool value);
// Python equality of two values (1 == 1.0 == True, lists and mappings by
// content; mapping key order does not matter).
bool py_eq(const Json& a, const Json& b);

// Python's `in` for a list of values (py_eq) or a mapping's keys.
bool py_in(const Json& needle, const Json& container);

// The text form of a configuration value where text is composed from it: a
// text unchanged, an integer as its decimal digits, anything else as py_str.
std::string config_text(const Json& j);

// A deep copy. Json values are values already; this names the intent where a
// Part asks for a copy that shares nothing with its source.
inline Json deepCopy(const Json& j) {
    return j;
}

// Short description of the kind of a value for error messages ("dict",
// "list", "str", "int", "float", "bool", "NoneType"), as Python names them.
std::string py_type_name(const Json& j);

}  // namespace gatewarden
