#include "base/packed_json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "base/errors.hpp"

namespace gatewarden {

namespace {

// A value is its kind's byte, then:
//   numbers   their 8 bytes as the machine holds them
//   text      its length (varint), its bytes
//   list      its item count (varint), the size of its items (4 bytes), the items
//   mapping   its member count (varint), the size of its members (4 bytes),
//             each member's key (as a text, without the kind) and value
// The sizes let a reader pass over a value it does not want.
enum Kind : char { kNull, kFalse, kTrue, kInteger, kUnsigned, kFloat, kText, kList, kMapping };

// Writes a value's bytes into a block kept from one value to the next.
class Packer {
  public:
    explicit Packer(std::string& room) : room_(room) {
        if (room_.size() < 4096) {
            room_.resize(4096);
        }
    }

    std::string_view packed(const Json& value) {
        value_of(value);
        return {room_.data(), at_};
    }

  private:
    char* ensure(std::size_t n) {
        if (at_ + n > room_.size()) {
            room_.resize(2 * (at_ + n));
        }
        return room_.data() + at_;
    }

    void put(char byte) {
        *ensure(1) = byte;
        ++at_;
    }

    template <class T>
    void put_raw(T value) {
        std::memcpy(ensure(sizeof value), &value, sizeof value);
        at_ += sizeof value;
    }

    void put_count(std::size_t n) {
        char* out = ensure(10);
        std::size_t used = 0;
        while (n >= 0x80) {
            out[used++] = static_cast<char>((n & 0x7F) | 0x80);
            n >>= 7;
        }
        out[used++] = static_cast<char>(n);
        at_ += used;
    }

    void put_text(const std::string& text) {
        put_count(text.size());
        std::memcpy(ensure(text.size()), text.data(), text.size());
        at_ += text.size();
    }

    // Room for the size of what follows, filled in once it is written.
    template <class Write>
    void sized(Write&& write) {
        const std::size_t size_at = at_;
        put_raw(std::uint32_t{0});
        write();
        const std::size_t size = at_ - size_at - sizeof(std::uint32_t);
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            throw ValueError("a value too large to pack");
        }
        const auto size32 = static_cast<std::uint32_t>(size);
        std::memcpy(room_.data() + size_at, &size32, sizeof size32);
    }

    void value_of(const Json& value) {
        switch (value.type()) {
            case Json::value_t::null:
                put(kNull);
                return;
            case Json::value_t::boolean:
                put(value.get<bool>() ? kTrue : kFalse);
                return;
            case Json::value_t::number_integer:
                put(kInteger);
                put_raw(value.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                put(kUnsigned);
                put_raw(value.get<std::uint64_t>());
                return;
            case Json::value_t::number_float:
                put(kFloat);
                put_raw(value.get<double>());
                return;
            case Json::value_t::string:
                put(kText);
                put_text(*value.get_ptr<const std::string*>());
                return;
            case Json::value_t::array: {
                const auto& items = *value.get_ptr<const Json::array_t*>();
                put(kList);
                put_count(items.size());
                sized([&] {
                    for (const Json& item : items) {
                        value_of(item);
                    }
                });
                return;
            }
            case Json::value_t::object: {
                const auto& members = *value.get_ptr<const Json::object_t*>();
                put(kMapping);
                put_count(members.size());
                sized([&] {
                    for (const auto& [key, member] : members) {
                        put_text(key);
                        value_of(member);
                    }
                });
                return;
            }
            default:
                throw TypeError("a " + std::string(value.type_name()) + " value cannot be packed");
        }
    }

    std::string& room_;
    std::size_t at_ = 0;
};

std::size_t read_count(const char*& p) {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return n;
        }
    }
}

template <class T>
T read_raw(const char*& p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return value;
}

std::string_view read_text(const char*& p) {
    const std::size_t size = read_count(p);
    const std::string_view out(p, size);
    p += size;
    return out;
}

// The item or member count of the list or mapping whose kind `p` has just
// passed; `p` goes on to its first item.
std::size_t read_entries(const char*& p) {
    const std::size_t count = read_count(p);
    p += sizeof(std::uint32_t);  // the size, for those who pass it over
    return count;
}

// Where the value at `p` ends.
const char* skip_value(const char* p) {
    switch (*p++) {
        case kInteger:
        case kUnsigned:
        case kFloat:
            return p + 8;
        case kText:
            read_text(p);
            return p;
        case kList:
        case kMapping: {
            read_count(p);
            const auto size = read_raw<std::uint32_t>(p);
            return p + size;
        }
        default:  // null and the bools are their kind alone
            return p;
    }
}

Json read_value(const char*& p) {
    switch (*p++) {
        case kNull:
            return nullptr;
        case kFalse:
            return false;
        case kTrue:
            return true;
        case kInteger:
            return read_raw<std::int64_t>(p);
        case kUnsigned:
            return read_raw<std::uint64_t>(p);
        case kFloat:
            return read_raw<double>(p);
        case kText:
            return Json(std::string(read_text(p)));
        case kList: {
            const std::size_t count = read_entries(p);
            Json out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            items.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                items.push_back(read_value(p));
            }
            return out;
        }
        default: {  // kMapping
            const std::size_t count = read_entries(p);
            Json out = Json::object();
            // The keys were a mapping's: no two are the same.
            auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
            members.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::string key(read_text(p));
                members.emplace_back(std::move(key), read_value(p));
            }
            return out;
        }
    }
}

// The value at `p` written over `out`, reusing what `out` holds where it has
// the same form (texts, lists, members of the same names in the same order):
// records of one listing read one after another into the same value cost
// almost no allocation.
void read_into(const char*& p, Json& out) {
    switch (*p) {
        case kText: {
            ++p;
            const std::string_view text = read_text(p);
            if (auto* held = out.get_ptr<std::string*>()) {
                held->assign(text);
            } else {
                out = std::string(text);
            }
            return;
        }
        case kList: {
            if (!out.is_array()) {
                out = read_value(p);
                return;
            }
            ++p;
            const std::size_t count = read_entries(p);
            auto& items = out.get_ref<Json::array_t&>();
            items.resize(std::min(items.size(), count));
            for (std::size_t i = 0; i < count; ++i) {
                if (i < items.size()) {
                    read_into(p, items[i]);
                } else {
                    items.push_back(read_value(p));
                }
            }
            return;
        }
        case kMapping: {
            if (!out.is_object()) {
                out = read_value(p);
                return;
            }
            ++p;
            const std::size_t count = read_entries(p);
            auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
            for (std::size_t i = 0; i < count; ++i) {
                const std::string_view key = read_text(p);
                if (i < members.size() && members[i].first == key) {
                    read_into(p, members[i].second);
                    continue;
                }
                // Another member from here on: what follows is read anew.
                while (members.size() > i) {
                    members.pop_back();
                }
                members.emplace_back(std::string(key), read_value(p));
            }
            while (members.size() > count) {
                members.pop_back();
            }
            return;
        }
        default:
            out = read_value(p);
            return;
    }
}

}  // namespace

PackedJson::PackedJson(const Json& value) {
    // Packed where the last value was, then copied at its size.
    thread_local std::string room;
    const std::string_view packed = Packer(room).packed(value);
    bytes_.assign(packed.data(), packed.size());
}

Json PackedJson::unpack() const {
    return view().unpack();
}

void PackedJson::unpack_into(Json& out) const {
    const char* p = view().p_;
    read_into(p, out);
}

Json PackedJson::at(std::string_view key) const {
    return view().at(key).unpack();
}

PackedJson::View PackedJson::view() const {
    // An empty block is the null a default PackedJson holds.
    static constexpr char kNullValue = kNull;
    return View(bytes_.empty() ? &kNullValue : bytes_.data());
}

bool PackedJson::View::is_null() const {
    return *p_ == kNull;
}

bool PackedJson::View::is_string() const {
    return *p_ == kText;
}

bool PackedJson::View::is_object() const {
    return *p_ == kMapping;
}

bool PackedJson::View::is_array() const {
    return *p_ == kList;
}

std::string_view PackedJson::View::text() const {
    const char* p = p_ + 1;
    return read_text(p);
}

std::optional<PackedJson::View> PackedJson::View::find(std::string_view key) const {
    if (!is_object()) {
        return std::nullopt;
    }
    const char* p = p_ + 1;
    const std::size_t count = read_entries(p);
    for (std::size_t i = 0; i < count; ++i) {
        if (read_text(p) == key) {
            return View(p);
        }
        p = skip_value(p);
    }
    return std::nullopt;
}

PackedJson::View PackedJson::View::at(std::string_view key) const {
    if (!is_object()) {
        gatewarden::at(unpack(), key);  // throws: no mapping
    }
    if (auto value = find(key)) {
        return *value;
    }
    throw KeyError(std::string(key));
}

PackedJson::View::Iterator PackedJson::View::begin() const {
    if (is_null()) {
        return end();
    }
    if (!is_array() && !is_object()) {
        return Iterator(p_, 1, false);
    }
    const char* p = p_ + 1;
    const std::size_t count = read_entries(p);
    Iterator first(p, count, is_object());
    if (count > 0 && is_object()) {
        first.to_value();
    }
    return first;
}

PackedJson::View::Iterator PackedJson::View::end() const {
    return Iterator(nullptr, 0, false);
}

Json PackedJson::View::unpack() const {
    const char* p = p_;
    return read_value(p);
}

PackedJson::View::Iterator& PackedJson::View::Iterator::operator++() {
    p_ = skip_value(p_);
    if (--left_ > 0 && values_) {
        to_value();
    }
    return *this;
}

void PackedJson::View::Iterator::to_value() {
    read_text(p_);
}

}  // namespace gatewarden
