// The interface every AWS service client of the tool offers. The real
// clients (model-driven, signed HTTPS) implement it; tests put in-process
// fakes behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sigv4.hpp"
#include "base/errors.hpp"
#include "base/packed_json.hpp"
#include "base/value.hpp"

namespace gatewarden::aws {

// An error answer of an AWS service. Its text is the one operators know:
// "An error occurred (Code) when calling the Operation operation: Message".
class ClientError : public Error {
  public:
    ClientError(std::string code, std::string message, std::string operation, long http_status,
                std::source_location where = std::source_location::current());
    const char* type_name() const noexcept override { return "ClientError"; }
    const std::string& code() const noexcept { return code_; }
    const std::string& error_message() const noexcept { return message_; }
    const std::string& operation() const noexcept { return operation_; }
    long http_status() const noexcept { return http_status_; }
    // The reply as the SDKs expose it: {"Error": {"Code", "Message"},
    // "ResponseMetadata": {"HTTPStatusCode"}}.
    Json response() const;

  private:
    std::string code_;
    std::string message_;
    std::string operation_;
    long http_status_;
};

// A waiter that gave up: the resource reached a failure state, the attempts
// ran out, or the service answered with an error. Text as the SDKs give it:
// "Waiter NatGatewayAvailable failed: <reason>".
GATEWARDEN_ERROR_KIND(WaiterError, Error);

// No credentials could be found, or a credential source failed.
GATEWARDEN_ERROR_KIND(CredentialsError, Error);

// A request that the service model refuses before anything is sent (an
// unknown or missing member, a wrong type); its text lists every fault.
GATEWARDEN_ERROR_KIND(ParamValidationError, Error);

// A regional service asked for with no region configured anywhere.
GATEWARDEN_ERROR_KIND(NoRegionError, Error);

class Waiter {
  public:
    virtual ~Waiter() = default;
    // Polls the waiter's operation with `params` until a success state
    // (returns), a failure state or the last attempt (WaiterError).
    virtual void wait(const Json& params) = 0;
};

// A reply with the items of one of its lists packed, apart from the rest.
struct PackedListing {
    Json reply;  // the other members and "ResponseMetadata"
    std::string member;
    std::vector<PackedJson> items;
    bool listed = false;  // whether the reply had the list at all

    // The items; KeyError naming the member when the reply had no such list,
    // as a read of the member from the whole reply gives.
    const std::vector<PackedJson>& listed_items() const {
        if (!listed) {
            throw KeyError(member);
        }
        return items;
    }
};

// The reply with the items of its list `member` moved out of it, packed.
PackedListing packed_listing(Json reply, const std::string& member);

class ServiceClient {
  public:
    // Drops the replies kept for reuse from this client.
    virtual ~ServiceClient();
    // Calls `operation` (its API name, "DescribeNatGateways", or the snake
    // case the tool's modules use, "describe_nat_gateways") with the request
    // members in `params`; returns the reply with the SDKs' member names and
    // "ResponseMetadata". Throws ClientError for an error answer.
    virtual Json call(const std::string& operation, const Json& params = Json::object()) = 0;
    // The same call, with the items of the reply's list `member` packed:
    // a client that reads replies itself packs each item as it reads it, so
    // that a large listing is never held whole.
    virtual PackedListing call_packed(const std::string& operation, const Json& params,
                                      const std::string& member);
    // The named waiter ("nat_gateway_available", "nat_gateway_deleted").
    virtual std::unique_ptr<Waiter> get_waiter(const std::string& name) = 0;
    virtual std::string region() const = 0;
};

// Puts on an EC2 creation request (`request`, a mapping) the tags the new
// resource of type `resource_type` ("natgateway", "route-table") gets with
// it, in the member EC2 reads them from.
void tag_on_creation(Json& request, std::string_view resource_type, Json tags);
// That member, as the EC2 model names it: the one of CreateRouteTable's
// request that lists a ResourceType and Tags per resource (CreateNatGateway's
// has the same name).
const std::string& creation_tagging_member();

struct S3Object {
    std::string key;
    std::uint64_t size = 0;
};

// The S3 operations the backup mirror needs.
// A file changed between the reading of its digest and its upload: the bytes
// sent would not be the ones signed and recorded.
GATEWARDEN_ERROR_KIND(FileChangedError, Error);
std::string file_changed_text(const std::string& path);

class S3Client {
  public:
    virtual ~S3Client() = default;
    // Every object under `prefix` (all pages).
    virtual std::vector<S3Object> list_objects(const std::string& bucket,
                                               const std::string& prefix) = 0;
    virtual std::string get_object(const std::string& bucket, const std::string& key) = 0;
    virtual void put_object(const std::string& bucket, const std::string& key,
                            const std::string& body) = 0;
    // Stores `body`, whose hex SHA-256 the caller computed from these very
    // bytes already (a mirror that recorded it), so that it is not computed
    // again for the signature; S3 still checks it against what it receives.
    virtual void put_object_hashed(const std::string& bucket, const std::string& key,
                                   std::string_view body, const std::string& sha256);
    // Stores the file at `path`, whose content `digest` describes, without
    // holding it in memory where the client can send it from the file.
    // FileChangedError when the file no longer holds what `digest` says.
    virtual void put_file(const std::string& bucket, const std::string& key,
                          const std::string& path, const FileDigest& digest);
    virtual void delete_object(const std::string& bucket, const std::string& key) = 0;
    // Deletes many objects (batches of at most 1,000 per request).
    virtual void delete_objects(const std::string& bucket,
                                const std::vector<std::string>& keys) = 0;
    virtual std::string region() const = 0;
};

}  // namespace gatewarden::aws
