// Values kept packed read back as the very values packed, whole or in part.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/packed_json.hpp"

using gatewarden::Json;
using gatewarden::PackedJson;

namespace {

// The value's kinds, all the way down: 1, 1u and 1.0 are equal Json values
// but written differently in a backup file.
std::string kinds(const Json& value) {
    std::string out = std::to_string(static_cast<int>(value.type()));
    if (value.is_structured()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += value.is_object() ? "{" + it.key() + ":" : "[";
            out += kinds(it.value());
        }
    }
    return out;
}

std::vector<Json> samples() {
    Json many = Json::object();
    Json items = Json::array();
    for (int i = 0; i < 300; ++i) {
        many[std::string("k").append(std::to_string(299 - i))] = i;
        items.push_back(std::string(static_cast<std::size_t>(i), 'x'));
    }
    return {
        Json(),
        Json(true),
        Json(false),
        Json(std::int64_t{-9223372036854775807 - 1}),
        Json(std::uint64_t{18446744073709551615u}),
        Json(std::uint64_t{1}),
        Json(1.0),
        Json(-0.0),
        Json(1e300),
        Json(""),
        Json(std::string("a\0b", 3)),
        Json("caf\xc3\xa9 \xf0\x9f\x98\x80"),
        Json::array(),
        Json::object(),
        Json::parse(R"({"b": 1, "a": [null, {}, [], "x"], "": {"z": {"y": false}}})"),
        many,
        items,
        Json::parse(R"({"RouteTableId": "rtb-1", "Routes": [
            {"DestinationCidrBlock": "10.0.0.0/16", "GatewayId": "local", "State": "active"},
            {"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": "nat-1", "State": "active"}],
            "Tags": []})"),
    };
}

std::vector<std::string> item_dumps(const Json& value) {
    std::vector<std::string> out;
    for (const Json& item : value) {
        out.push_back(item.dump());
    }
    return out;
}

std::vector<std::string> item_dumps(const PackedJson::View& value) {
    std::vector<std::string> out;
    for (const PackedJson::View item : value) {
        out.push_back(item.unpack().dump());
    }
    return out;
}

// The text of the error a read gives, or "" when it gives none.
std::string error_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const gatewarden::Error& error) {
        return std::string(error.type_name()) + ": " + error.what();
    }
    return "";
}

}  // namespace

TEST(PackedJson, ReadsBackTheValuePackedWithItsKinds) {
    for (const Json& value : samples()) {
        const PackedJson packed(value);
        const Json back = packed.unpack();
        EXPECT_EQ(back.dump(), value.dump());
        EXPECT_EQ(kinds(back), kinds(value)) << value.dump();
        EXPECT_EQ(packed.view().unpack().dump(), value.dump());
    }
    EXPECT_TRUE(PackedJson().unpack().is_null());
    EXPECT_THROW(PackedJson(Json::binary({1, 2})), gatewarden::TypeError);
}

// A view reads what the unpacked value would give: members, items in the
// order Json iterates them, kinds, texts.
TEST(PackedJson, ViewsReadInPlaceAsTheValueReads) {
    for (const Json& value : samples()) {
        const PackedJson packed(value);
        const PackedJson::View view = packed.view();
        EXPECT_EQ(item_dumps(view), item_dumps(value)) << value.dump();
        EXPECT_EQ(view.is_null(), value.is_null());
        EXPECT_EQ(view.is_string(), value.is_string());
        EXPECT_EQ(view.is_array(), value.is_array());
        EXPECT_EQ(view.is_object(), value.is_object());
        if (value.is_string()) {
            EXPECT_EQ(view.text(), value.get<std::string>());
        }
        if (!value.is_object()) {
            EXPECT_FALSE(view.find("a"));
        }
        for (const char* key : {"a", "b", "", "k0", "k299", "Routes", "Tags", "missing"}) {
            const std::string expected = error_of([&] { gatewarden::at(value, key); });
            EXPECT_EQ(error_of([&] { packed.at(key); }), expected) << value.dump() << " " << key;
            EXPECT_EQ(error_of([&] { view.at(key); }), expected) << value.dump() << " " << key;
            if (expected.empty()) {
                EXPECT_EQ(packed.at(key).dump(), value.at(key).dump());
                EXPECT_EQ(view.find(key)->unpack().dump(), value.at(key).dump());
            } else {
                EXPECT_FALSE(view.find(key));
            }
        }
    }
    // Members of members, read without unpacking the rest.
    const PackedJson table(samples().back());
    std::vector<std::string> targets;
    for (const PackedJson::View route : table.view().at("Routes")) {
        const auto target = route.find("NatGatewayId");
        targets.push_back(target ? std::string(target->text()) : "-");
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"-", "nat-1"}));
}

// Records read one after another into the same value come out as each one
// read alone, whatever changes between them: members added, dropped,
// reordered or of another kind, lists longer or shorter.
TEST(PackedJson, UnpackingOverAValueGivesEachRecordAsItIs) {
    std::vector<Json> sequence = samples();
    for (const char* text : {
             R"({"a": 1, "b": "x", "c": [1, 2, 3]})",
             R"({"a": 2, "b": "a longer text than before", "c": [4]})",
             R"({"b": "x", "a": 1, "c": []})",
             R"({"a": {"n": 1}, "b": ["x"], "c": "now a text", "d": null})",
             R"({"a": 1})",
             R"({"a": 1, "b": "x", "c": [1, 2, 3, 4, 5]})",
             R"([{"a": 1}, {"a": 2, "b": 3}, "x"])",
             R"([{"b": 3}, {"a": 2}])",
         }) {
        sequence.push_back(Json::parse(text));
    }
    sequence.push_back(samples().back());
    Json reused;
    for (const Json& value : sequence) {
        PackedJson(value).unpack_into(reused);
        EXPECT_EQ(reused.dump(), value.dump());
        EXPECT_EQ(kinds(reused), kinds(value)) << value.dump();
    }
}
