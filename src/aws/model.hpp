// The AWS service models compiled into the program (trimmed from the SDKs'
// own definitions by scripts/gen-aws-models): operations, shapes, waiters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/value.hpp"

namespace gatewarden::aws {

// The model's shapes resolved once into a table that a reply is parsed by:
// shapes refer to each other by index and structures find a member by its
// XML name through a small hash table, so parsing looks nothing up by name.
struct ShapeTable {
    enum class Type : std::uint8_t {
        Structure,
        List,
        Map,
        Boolean,
        Integer,
        Double,
        Timestamp,
        Text
    };
    struct Member {
        std::string name;      // the SDK's member name
        std::string xml_name;  // the element it is read from
        int shape = -1;
        int same_xml_name = -1;  // the next member read from the same element, or -1
    };
    struct Shape {
        Type type = Type::Text;
        bool flattened = false;
        int item = -1;  // list members, map values
        int key = -1;   // map keys
        std::string key_name, value_name;
        std::vector<Member> members;
        std::vector<std::int32_t> slots;  // hash of xml_name → member index + 1
    };

    std::vector<Shape> shapes;
    std::map<std::string, int, std::less<>> index;  // shape name → index

    int shape_index(std::string_view name) const;
    // The first member read from element `name` of structure `shape`, or -1.
    int find_member(const Shape& shape, std::string_view name) const;
    static std::uint32_t hash(std::string_view name);
};

// The input shapes resolved once for writing requests: each member's field
// name for the model's protocol and each shape's type and naming, so that a
// request looks nothing up by name in the model.
struct RequestTable {
    enum class Type : std::uint8_t { Structure, List, Map, Boolean, Timestamp, Other };
    // What a value must be to pass validation; Defer leaves the shape to the
    // validator that reads the model itself.
    enum class Check : std::uint8_t {
        None,
        Structure,
        List,
        Map,
        String,
        Blob,
        Integer,
        Boolean,
        Number,
        Timestamp,
        Defer
    };
    struct Member {
        std::string name;        // the SDK's member name
        std::string field_name;  // the name it is sent under
        int shape = -1;
        bool idempotency_token = false;
    };
    struct Shape {
        Type type = Type::Other;
        bool flattened = false;
        bool unix_time = false;  // a timestamp sent as epoch seconds
        int item = -1;           // list members, map values
        int key = -1;            // map keys
        // The list members' own element name (query protocol), if any.
        std::optional<std::string> item_name;
        std::string key_name, value_name;  // map entries' field names
        std::vector<Member> members;
        Check check = Check::None;
        std::optional<std::int64_t> min;
        std::vector<std::string> required;  // member names
    };

    bool ec2 = false;  // the EC2 protocol rather than query
    std::string api_version;
    std::vector<Shape> shapes;
    std::map<std::string, int, std::less<>> index;  // shape name → index

    int shape_index(std::string_view name) const;
    // The member of structure `shape` named `name`, or nullptr.
    static const Member* find_member(const Shape& shape, std::string_view name);
};

class ServiceModel {
  public:
    // The model of "ec2", "sts" or "cloudwatch"; ValueError for another name.
    static const ServiceModel& get(std::string_view service);

    explicit ServiceModel(Json model);

    const Json& metadata() const { return at(model_, "metadata"); }
    std::string protocol() const;         // "ec2" or "query"
    std::string service_id() const;       // "EC2", "STS", "CloudWatch"
    std::string endpoint_prefix() const;  // "ec2", "sts", "monitoring"
    std::string signing_name() const;
    std::string api_version() const;

    // The operation by API name ("DescribeNatGateways") or snake case
    // ("describe_nat_gateways"); AttributeError naming it when unknown.
    const Json& operation(const std::string& name) const;
    bool has_operation(const std::string& name) const;
    const Json& shape(const std::string& name) const;
    // The waiter by API name ("NatGatewayAvailable") or snake case
    // ("nat_gateway_available"); ValueError when unknown.
    const Json& waiter(const std::string& name) const;
    // The shapes resolved for parsing, built on first use.
    const ShapeTable& shape_table() const;
    // The shapes resolved for writing requests, built on first use.
    const RequestTable& request_table() const;

  private:
    std::string api_name(const std::string& name) const;
    Json model_;
    std::map<std::string, std::string> snake_to_api_;
    // Every request looks its operation and shapes up: by hash rather than
    // through the model's ordered mappings. The keys view the model's own names.
    std::unordered_map<std::string_view, const Json*> operations_;  // API and snake names
    std::unordered_map<std::string_view, const Json*> shapes_;
    mutable std::once_flag table_once_;
    mutable std::unique_ptr<ShapeTable> table_;
    mutable std::once_flag request_once_;
    mutable std::unique_ptr<RequestTable> request_table_;
};

// "DescribeNatGateways" → "describe_nat_gateways".
std::string snake_case(std::string_view api_name);

namespace models {
// The JSON text of an embedded model by file stem; empty when there is none.
std::string_view embedded(std::string_view name);
}  // namespace models

}  // namespace gatewarden::aws
