// A Json value kept as one block of bytes: a large listing held for several
// passes costs about its text's size instead of a node per member and per
// text. Reading it back gives the very value packed (key order, number kinds).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace gatewarden {

class PackedJson {
  public:
    class View;

    PackedJson() = default;
    // TypeError for a value no reply holds (binary data).
    explicit PackedJson(const Json& value);

    // The value as it was packed.
    Json unpack() const;
    // The same, written over `out`: a pass that reads the records of a
    // listing one by one into the same value reuses its room.
    void unpack_into(Json& out) const;
    // Member `key` of a packed mapping, read without the others; the errors
    // of at() when the value is no mapping or lacks the key.
    Json at(std::string_view key) const;
    // The value, read in place.
    View view() const;

    std::size_t size() const { return bytes_.size(); }

  private:
    std::string bytes_;
};

// A value inside a PackedJson, read where it lies: a pass over a large
// listing that only looks at a few members of each record makes no copy.
// Valid while its PackedJson is.
class PackedJson::View {
  public:
    class Iterator;

    bool is_null() const;
    bool is_string() const;
    bool is_object() const;
    bool is_array() const;
    // A text's characters; only for is_string().
    std::string_view text() const;
    // Member `key` of a mapping; nothing when the value is no mapping or
    // lacks the key.
    std::optional<View> find(std::string_view key) const;
    // The same with the errors of at().
    View at(std::string_view key) const;
    // What iterating the unpacked value gives: a list's items, a mapping's
    // values, nothing for null, the value itself for any other.
    Iterator begin() const;
    Iterator end() const;
    Json unpack() const;

  private:
    friend class PackedJson;
    explicit View(const char* at) : p_(at) {}

    const char* p_;
};

class PackedJson::View::Iterator {
  public:
    View operator*() const { return View(p_); }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

  private:
    friend class View;
    Iterator(const char* at, std::size_t left, bool values)
        : p_(at), left_(left), values_(values) {}
    void to_value();

    const char* p_;
    std::size_t left_;
    bool values_;  // a mapping's: each item is a key, then its value
};

}  // namespace gatewarden
