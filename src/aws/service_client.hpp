// The model-driven client of an EC2- or query-protocol service: requests are
// validated and serialized by the service model, signed with SigV4, sent with
// standard retries, and the replies parsed into the SDKs' member names.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "aws/endpoints.hpp"
#include "aws/model.hpp"
#include "aws/paging.hpp"
#include "aws/retry.hpp"

namespace gatewarden::aws {

// Where a client sends its requests and how it signs them.
struct Endpoint {
    std::string url;  // scheme://host[:port][/path]
    std::string signing_region;
    bool configured = false;  // from an endpoint setting rather than AWS's own
};

// The endpoint of `service_id` ("EC2", "STS", "CloudWatch", "S3") with
// `endpoint_prefix` in `region`: a configured one, else AWS's public
// endpoint of the region's partition, in the settings' FIPS and dual-stack
// variant. NoRegionError when a regional service has no region;
// InvalidRegionError for a region that is no host label.
Endpoint resolve_endpoint(const Settings& settings, const std::string& service_id,
                          const std::string& endpoint_prefix, const std::string& region);

class Client : public ServiceClient, public std::enable_shared_from_this<Client> {
  public:
    // `region` empty: the settings' region.
    Client(const std::string& service, const Settings& settings,
           std::shared_ptr<CredentialsProvider> credentials, const std::string& region = "");

    Json call(const std::string& operation, const Json& params = Json::object()) override;
    PackedListing call_packed(const std::string& operation, const Json& params,
                              const std::string& member) override;
    // The waiter keeps the client alive while it is used.
    std::unique_ptr<Waiter> get_waiter(const std::string& name) override;
    std::string region() const override { return region_; }

    const Endpoint& endpoint() const { return endpoint_; }
    const ServiceModel& model() const { return model_; }

  private:
    // Sends the operation `op` (API name `name`) and returns the successful
    // answer; ClientError for an error answer.
    RetryingSender::Result exchange(const Json& op, const std::string& name, const Json& params);
    // The body of the page after `token` of the paged operation `op` asked
    // with `params`; PaginationError for a token `tokens` has seen.
    std::string page_after(const Json& op, const Json& params, PageTokens& tokens,
                           const std::string& token);

    const ServiceModel& model_;
    std::string region_;
    Endpoint endpoint_;
    std::optional<std::string> ca_bundle_;
    std::shared_ptr<CredentialsProvider> credentials_;
    RetryingSender sender_;
    std::string url_;  // where each request is posted
    SigningOptions signing_;
};

// "User-Agent" value of the tool's requests.
const std::string& user_agent();

}  // namespace gatewarden::aws
