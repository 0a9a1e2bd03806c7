// AWS's own endpoints: the partition a region belongs to, its host names and
// their FIPS and dual-stack variants, as the SDKs' endpoint rules build them
// for the services the tool calls. The region goes into the host name, so it
// is checked first.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace gatewarden::aws {

// A region that is no DNS host label ("@127.0.0.1:8080/" would send signed
// requests to a host of its choice). Text as the SDKs give it.
GATEWARDEN_ERROR_KIND(InvalidRegionError, ValueError);

// An endpoint variant that the region's partition does not offer.
GATEWARDEN_ERROR_KIND(EndpointVariantError, ValueError);

// InvalidRegionError unless `region` is a host label: letters, digits and
// inner hyphens, 1 to 63 characters.
void validate_region(const std::string& region);

struct Partition {
    const char* name;
    const char* dns_suffix;
    // Empty where the partition has no dual-stack endpoints.
    const char* dualstack_dns_suffix;
    bool s3_fips;
};
// The partition of a region ("aws" for a region of no known partition).
const Partition& partition_of(const std::string& region);
// "amazonaws.com", "amazonaws.com.cn", ... for a region.
std::string dns_suffix(const std::string& region);

struct EndpointVariant {
    bool fips = false;
    bool dualstack = false;
};

// "https://host" of a regional service (EC2, STS, CloudWatch) whose host
// names begin with `endpoint_prefix`, in `region`.
std::string service_endpoint(const std::string& endpoint_prefix, const std::string& region,
                             EndpointVariant variant);
// The S3 host of `region` ("s3.REGION.SUFFIX" and its variants).
std::string s3_host(const std::string& region, EndpointVariant variant);

}  // namespace gatewarden::aws
