/*
 * Reads Json values with Python's rules for lookup, truth, equality and membership. Lookups come
 * in two styles: at and member_of throw when the value is absent, while get, find_key and get_or
 * report absence to the caller, and in both a key holding null counts as present. References and
 * pointers returned here point into the caller's value and live no longer than it does. Equality
 * rests on integral and equals_float, which compare numbers of different storage types without
 * rounding; py_in uses that equality for lists.
 */
#include "base/value.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden {

const Json& at(const Json& j, std::string_view key) {
    if (!j.is_object()) {
        throw TypeError("'" + py_type_name(j) + "' object is not subscriptable by '" +
                        std::string(key) + "'");
    }
    // find is used because operator[] on a const object must not be given a missing key.
    auto it = j.find(key);
    if (it == j.end()) {
        throw KeyError(std::string(key));
    }
    return *it;
}

const Json& at(const Json& j, std::int64_t index) {
    if (!j.is_array()) {
        throw TypeError("'" + py_type_name(j) + "' object is not subscriptable");
    }
    const auto size = static_cast<std::int64_t>(j.size());
    // For a list of 3, index -1 becomes 2 and is valid, while -4 becomes -1 and is refused below.
    const std::int64_t position = index < 0 ? index + size : index;
    if (position < 0 || position >= size) {
        throw IndexError("list index out of range");
    }
    return j[static_cast<std::size_t>(position)];
}

const Json& member_of(const Json& j, std::string_view key, std::string_view whose,
                      std::source_location where) {
    // find_key gives nullptr both for a non-mapping and for a missing key, so both end in the same
    // MissingMember.
    if (const Json* found = find_key(j, key)) {
        return *found;
    }
    throw MissingMember(std::string(key), std::string(whose), where);
}

std::optional<Json> get(const Json& j, std::string_view key) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    auto it = j.find(key);
    if (it == j.end()) {
        return std::nullopt;
    }
    return *it;
}

const Json* find_key(const Json& j, std::string_view key) {
    if (!j.is_object()) {
        return nullptr;
    }
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

Json get_or(const Json& j, std::string_view key, Json fallback) {
    auto value = get(j, key);
    // get has already made a copy, so moving out of it leaves `j` untouched.
    return value ? std::move(*value) : std::move(fallback);
}

bool has_key(const Json& j, std::string_view key) {
    return j.is_object() && j.contains(key);
}

bool is_none(const Json& j) {
    return j.is_null();
}

bool truthy(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return j.get<bool>();
        case Json::value_t::number_integer:
            return j.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return j.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            // -0.0 is false like 0.0, while NaN differs from zero and so is true, as in Python.
            return j.get<double>() != 0.0;
        case Json::value_t::string:
            return !j.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !j.empty();
        default:
            return true;
    }
}

namespace {

// The value of an integer or a bool (True is 1), exactly; nothing for other
// kinds. 128 bits hold every signed and unsigned 64-bit value.
std::optional<__int128> integral(const Json& j) {
    switch (j.type()) {
        case Json::value_t::boolean:
            return j.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            // Widening keeps the sign, so -1 and the largest unsigned 64-bit value stay different;
            // a comparison in 64 bits could make them equal.
            return j.get<std::int64_t>();
        case Json::value_t::number_unsigned:
            return j.get<std::uint64_t>();
        default:
            return std::nullopt;
    }
}

// Python compares an integer with a float exactly: 2**53 + 1 != 2.0**53.
bool equals_float(__int128 integer, double number) {
    // Beyond 2**100 no 64-bit integer is near; the bound keeps the cast defined.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 0x1p100) {
        return false;
    }
    // The integer is not converted to double, because that would round: 2**53 + 1 would become
    // 2**53 and wrongly match.
    return static_cast<__int128>(number) == integer;
}

}  // namespace

bool py_eq(const Json& j, std::int64_t value) {
    if (auto integer = integral(j)) {
        return *integer == value;
    }
    return j.is_number_float() && equals_float(value, j.get<double>());
}

bool py_eq(const Json& j, bool value) {
    // The cast selects the integer overload; a plain int would convert equally well to bool and
    // the call would be ambiguous.
    return py_eq(j, static_cast<std::int64_t>(value ? 1 : 0));
}

bool py_eq(const Json& a, const Json& b) {
    const auto ia = integral(a);
    const auto ib = integral(b);
    // Numbers are settled before the types are compared, since 1, 1.0 and true have different Json
    // types and still are equal.
    if (ia && ib) {
        return *ia == *ib;
    }
    if (a.is_number_float() && b.is_number_float()) {
        return a.get<double>() == b.get<double>();
    }
    if (ia && b.is_number_float()) {
        return equals_float(*ia, b.get<double>());
    }
    if (ib && a.is_number_float()) {
        return equals_float(*ib, a.get<double>());
    }
    if (ia || ib || a.is_number_float() || b.is_number_float()) {
        return false;  // a number never equals a text, a list or None
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Elements go through py_eq again, so [1, 2] equals [1.0, 2.0].
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!py_eq(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Keys are looked up by name because ordered_json's own comparison depends on their order.
        // With equal sizes and unique keys, finding each key of `a` in `b` is enough.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !py_eq(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

bool py_in(const Json& needle, const Json& container) {
    if (container.is_object()) {
        // Keys are texts, so a needle of another kind is simply not found: 1 is not in {"1":
        // true}.
        return needle.is_string() && container.contains(needle.get_ref<const std::string&>());
    }
    if (container.is_array()) {
        return std::any_of(container.begin(), container.end(),
                           [&](const Json& item) { return py_eq(item, needle); });
    }
    if (container.is_string() && needle.is_string()) {
        // For two texts this is a substring search, so an empty needle is found in every text.
        return container.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) !=
               std::string::npos;
    }
    throw TypeError("argument of type '" + py_type_name(container) + "' is not iterable");
}

std::string config_text(const Json& j) {
    if (j.is_string()) {
        return j.get<std::string>();
    }
    return py_str(j);
}

std::string py_type_name(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        // Signed and unsigned storage are one kind to Python, so messages do not tell them apart.
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        default:
            return "object";
    }
}

}  // namespace gatewarden
