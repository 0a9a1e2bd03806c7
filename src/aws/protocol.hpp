// The EC2 and query protocols: requests serialized from the model's input
// shapes into form fields, XML replies parsed by the output shapes into the
// SDKs' member names and types, and error replies read into code and message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aws/client.hpp"
#include "aws/model.hpp"
#include "base/http.hpp"
#include "base/value.hpp"

namespace gatewarden::aws {

// A UTC instant with microseconds, as AWS timestamps carry them.
struct Timestamp {
    std::int64_t seconds = 0;  // since the epoch
    int micros = 0;
};

// Reads "2024-03-05T14:07:09.000Z", "2024-03-05 14:07:09+00:00", other
// ISO 8601 offsets, a date alone, or epoch seconds (text or number);
// nothing when the value is none of these.
std::optional<Timestamp> parse_timestamp(const Json& value);
// "2024-03-05 14:07:09+00:00" ("...09.123000+00:00" with a fraction).
std::string timestamp_text(const Timestamp& t);
// "2024-03-05T14:07:09Z" ("...09.123000Z" with a fraction).
std::string timestamp_iso8601(const Timestamp& t);
// A random version-4 UUID: the form of the idempotency tokens a request
// gets when its caller gives none.
std::string uuid4();

// Checks `params` against the operation's input shape: unknown and missing
// members, types and minimum sizes. ParamValidationError listing every fault.
void validate_params(const ServiceModel& model, const Json& operation, const Json& params);

// The form fields of a request (Action, Version, then the members), with
// idempotency tokens filled in when the caller gave none.
http::Fields serialize_request(const ServiceModel& model, const Json& operation,
                               const Json& params);

// The members of a successful XML reply, plus "ResponseMetadata.RequestId"
// when the reply has one.
Json parse_reply(const ServiceModel& model, const Json& operation, std::string_view body);
// The same, taking the reply's text, which is released once parsed.
Json parse_reply(const ServiceModel& model, const Json& operation, std::string&& body);

// The same, with the items of the reply's list `member` packed one by one as
// they are read, and left out of the reply.
PackedListing parse_reply_packed(const ServiceModel& model, const Json& operation,
                                 std::string&& body, const std::string& member);

namespace detail {
// The two readers parse_reply uses, apart, for tests that hold one against the
// other. The one-pass reader reads plain XML straight into the result and
// gives nothing for what it leaves to the document reader.
std::optional<Json> read_reply_one_pass(const ServiceModel& model, const Json& operation,
                                        std::string_view body);
Json read_reply_document(const ServiceModel& model, const Json& operation, std::string body);
}  // namespace detail

// Sets `key` of the mapping `object` to `value`, appending it when new, with
// no copy of the members already there (ordered_json would copy them all when
// it grows).
void put_member(Json& object, const std::string& key, Json value);

struct ErrorReply {
    std::string code;
    std::string message;
    std::string request_id;
};
// The code and message of an error reply of any of the XML protocols (EC2,
// query, S3). A body that holds no error (an HTML page, nothing) gives the
// status as code and its reason phrase as message, as the SDKs do.
ErrorReply parse_error(long status, std::string_view body);

// The reason phrase of an HTTP status ("Not Found").
std::string reason_phrase(long status);

}  // namespace gatewarden::aws
