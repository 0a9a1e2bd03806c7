// The one-pass reader of XML replies: plain XML read straight into the
// result, with no document in between. Anything it does not read itself
// goes to the document reader (protocol_reply_document.cpp).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aws/protocol_internal.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

namespace {

// Reads a reply in one pass over its text, straight into the result, with no
// document in between: the document of a large listing is three times the
// size of its text. It gives what ReplyReader gives over the document:
// structure members in the model's order (the first element of each), every
// element of a flattened member, the first text of a scalar.
class OnePassReader {
  public:
    OnePassReader(const ShapeTable& table, std::string_view text)
        : table_(table), p_(text.data()), end_(text.data() + text.size()) {}

    // The items of the output's list member `name` go to `into`, packed one
    // by one as they are read, and the member holds an empty list: a large
    // listing is never whole in the result. Only for a reply read from the
    // root (no wrapper). False when the output has no such list: nothing is
    // packed then.
    bool pack_items(int output, std::string_view name, std::vector<PackedJson>& into) {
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
        if (std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)) != nullptr) {
            throw NotPlain{};
        }
        prolog();
        const Tag root = open_tag();
        Json out = Json::object();
        if (output >= 0 && !wrapper) {
            if (table_.shapes[static_cast<std::size_t>(output)].type !=
                ShapeTable::Type::Structure) {
                throw NotPlain{};
            }
            out = structure(table_.shapes[static_cast<std::size_t>(output)], root, true);
        } else if (!root.empty) {
            bool found = false;
            content(root.name, [&](const Tag& child) {
                if (output >= 0 && !found && local(child.name) == *wrapper) {
                    found = true;
                    out = element(output, child);
                } else {
                    skip(child);
                }
                root_member(child);
            });
        }
        epilog();
        if (metadata_) {
            request_id = std::move(metadata_id_);
        } else {
            request_id = std::move(request_id_);
        }
        return out;
    }

  private:
    struct Tag {
        std::string_view name;
        const char* content = nullptr;  // just after the start tag
        bool empty = false;             // <name/>
    };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // Characters of names as the document parser takes them: 1 may start
    // one, 2 may follow.
    static constexpr std::array<std::uint8_t, 256> kNameChars = [] {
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
        p_ += 4;
        find("-->");
    }

    // Whitespace, an XML declaration in UTF-8, comments; then the root's "<".
    void prolog() {
        skip_space();
        if (ahead("<?xml") && p_ + 5 < end_ && (space(p_[5]) || p_[5] == '?')) {
            const char* start = p_;
            find("?>");
            const std::string_view declaration(start, static_cast<std::size_t>(p_ - start));
            const auto encoding = declaration.find("encoding");
            if (encoding != std::string_view::npos) {
                const auto quote = declaration.find_first_of("\"'", encoding);
                if (quote == std::string_view::npos ||
                    !ascii_iequals(declaration.substr(quote + 1, 5), "utf-8") ||
                    quote + 6 >= declaration.size() ||
                    declaration[quote + 6] != declaration[quote]) {
                    throw NotPlain{};
                }
            }
        }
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
            const void* close = std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_));
            if (close == nullptr) {
                throw NotPlain{};
            }
            p_ = static_cast<const char*>(close) + 1;
        }
        tag.content = p_;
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
        content_with_text<false>(name, on_child, [](std::string_view, bool) {});
    }

    // The same, giving each piece of text to `on_text` (raw, and whether it
    // is a CDATA section); text of blanks only is no piece.
    template <bool kText = true, class OnChild, class OnText>
    void content_with_text(std::string_view name, OnChild&& on_child, OnText&& on_text) {
        for (;;) {
            const char* start = p_;
            const void* open = std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_));
            if (open == nullptr) {
                throw NotPlain{};
            }
            p_ = static_cast<const char*>(open);
            if (kText && p_ != start) {
                const std::string_view text(start, static_cast<std::size_t>(p_ - start));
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
                if (ahead("<!--")) {
                    comment();
                } else if (ahead("<![CDATA[")) {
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
            if (child.empty) {
                --depth_guard_;
            }
            on_child(child);
        }
    }

    void skip(const Tag& tag) {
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
        bool found = false;
        content_with_text(
            tag.name, [&](const Tag& child) { skip(child); },
            [&](std::string_view piece, bool cdata) {
                if (!found) {
                    found = true;
                    out = cdata ? read_line_ends(piece) : decoded_text(piece);
                }
            });
        return out;
    }

    // The element read by shape `index`; the reader ends after its end tag.
    Json element(int index, const Tag& tag) {
        const ShapeTable::Shape& shape = table_.shapes[static_cast<std::size_t>(index)];
        switch (shape.type) {
            case ShapeTable::Type::Structure:
                return structure(shape, tag, false);
            case ShapeTable::Type::List: {
                Json out = Json::array();
                if (shape.flattened) {
                    out.push_back(element(shape.item, tag));
                    return out;
                }
                auto& items = out.get_ref<Json::array_t&>();
                if (!tag.empty) {
                    content(tag.name,
                            [&](const Tag& child) { items.push_back(element(shape.item, child)); });
                }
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
                return Json(text(tag));
            default:
                return scalar_value(shape.type, text(tag));
        }
    }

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
        const std::size_t base = filled_.size();
        if (!tag.empty) {
            content(tag.name, [&](const Tag& child) {
                member(shape, base, child, root ? packed_member_ : -1);
                if (root) {
                    root_member(child);
                }
            });
        }
        Json out = Json::object();
        const auto first = filled_.begin() + static_cast<std::ptrdiff_t>(base);
        if (first != filled_.end()) {
            std::sort(first, filled_.end(),
                      [](const Filled& a, const Filled& b) { return a.member < b.member; });
            auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
            members.reserve(static_cast<std::size_t>(filled_.end() - first));
            for (auto it = first; it != filled_.end(); ++it) {
                members.emplace_back(shape.members[static_cast<std::size_t>(it->member)].name,
                                     std::move(it->value));
            }
            filled_.erase(first, filled_.end());
        }
        return out;
    }

    // The position of member `m` among the members found since `base`; npos
    // when it has none yet.
    std::size_t filled_at(std::size_t base, int m) const {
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
        const char* after = nullptr;
        for (int m = table_.find_member(shape, local(child.name)); m >= 0;
             m = shape.members[static_cast<std::size_t>(m)].same_xml_name) {
            const ShapeTable::Member& member = shape.members[static_cast<std::size_t>(m)];
            const ShapeTable::Shape& target = table_.shapes[static_cast<std::size_t>(member.shape)];
            const std::size_t at = filled_at(base, m);
            const bool flat = target.flattened && (target.type == ShapeTable::Type::List ||
                                                   target.type == ShapeTable::Type::Map);
            if (!flat && at != std::string::npos) {
                continue;
            }
            if (after) {
                // Read again for this member.
                p_ = child.content;
                depth_guard_ += child.empty ? 0 : 1;
            }
            if (m == packed) {
                if (flat) {
                    packed_->emplace_back(element(target.item, child));
                } else if (!child.empty) {
                    content(child.name, [&](const Tag& item) {
                        packed_->emplace_back(element(target.item, item));
                    });
                }
                if (at == std::string::npos) {
                    filled_.push_back({m, Json::array()});
                }
            } else if (!flat) {
                Json value = element(member.shape, child);
                filled_.push_back({m, std::move(value)});
            } else if (target.type == ShapeTable::Type::List) {
                Json value = element(target.item, child);
                if (at == std::string::npos) {
                    filled_.push_back({m, Json::array()});
                    filled_.back().value.push_back(std::move(value));
                } else {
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
        if (!after) {
            skip(child);
        }
    }

    // The request id of the root's "requestId" (the first) or of its
    // "ResponseMetadata" (the last one's first "RequestId"), read again from
    // the text once the child was read.
    void root_member(const Tag& child) {
        const std::string_view name = local(child.name);
        const bool id = name == "requestId" && !request_id_seen_;
        if (!id && name != "ResponseMetadata") {
            return;
        }
        const char* after = p_;
        const int depth = depth_guard_;
        p_ = child.content;
        depth_guard_ += child.empty ? 0 : 1;
        if (id) {
            request_id_seen_ = true;
            request_id_ = text(child);
        } else {
            metadata_ = true;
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
    const char* p_;
    const char* end_;
    int depth_guard_ = 0;
    // A member found in an element being read, by its position in the model.
    struct Filled {
        int member;
        Json value;
    };
    std::vector<Filled> filled_;
    int packed_member_ = -1;
    std::vector<PackedJson>* packed_ = nullptr;
    bool request_id_seen_ = false;
    std::string request_id_;
    bool metadata_ = false;
    std::string metadata_id_;
};

}  // namespace

namespace protocol_detail {

Json read_one_pass(const ShapeTable& table, std::string_view body, int output,
                   const std::string* wrapper, std::string& request_id) {
    return OnePassReader(table, body).read(output, wrapper, request_id);
}

Json read_one_pass_packed(const ShapeTable& table, std::string_view body, int output,
                          const std::string& member, std::vector<PackedJson>& items, bool& packing,
                          std::string& request_id) {
    OnePassReader reader(table, body);
    packing = reader.pack_items(output, member, items);
    return reader.read(output, nullptr, request_id);
}

}  // namespace protocol_detail

}  // namespace gatewarden::aws
