/*
 * Finds a region's partition by prefix in a constant table and joins the partition's DNS suffix to
 * a service prefix and the region. The builders insert the region text unchanged, so
 * validate_region has to pass before its result is used in a request. service_endpoint returns a
 * URL with its scheme, while s3_host returns a bare host name.
 */
#include "aws/endpoints.hpp"

#include <array>
#include <cctype>

namespace gatewarden::aws {

namespace {

// Prefix of the partition's regions → partition. "aws" is the fallback.
struct PartitionRule {
    const char* prefix;
    Partition partition;
};
constexpr Partition kAws{"aws", "amazonaws.com", "api.aws", true};
// Each prefix ends in a hyphen, so "us-iso-" cannot match "us-isob-east-1" and the order of the
// rows does not matter. The array size must grow with a new row.
constexpr std::array<PartitionRule, 7> kPartitions{{
    {"cn-", {"aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn", false}},
    {"us-gov-", {"aws-us-gov", "amazonaws.com", "api.aws", true}},
    {"us-iso-", {"aws-iso", "c2s.ic.gov", "api.aws", true}},
    {"us-isob-", {"aws-iso-b", "sc2s.sgov.gov", "api.aws", true}},
    {"eu-isoe-", {"aws-iso-e", "cloud.adc-e.uk", "", true}},
    {"us-isof-", {"aws-iso-f", "csp.hci.ic.gov", "", true}},
    {"eusc-", {"aws-eusc", "amazonaws.eu", "api.amazonwebservices.eu", true}},
}};

const char* dualstack_suffix(const std::string& region) {
    const Partition& partition = partition_of(region);
    if (*partition.dualstack_dns_suffix == '\0') {
        throw EndpointVariantError(
            "Unable to construct a modeled endpoint with the following variant(s) "
            "['dualstack']: the partition " +
            std::string(partition.name) + " of region " + region + " has no dual-stack endpoints");
    }
    return partition.dualstack_dns_suffix;
}

}  // namespace

void validate_region(const std::string& region) {
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // The empty test comes first because front() and back() need at least one character.
    bool valid =
        !region.empty() && region.size() <= 63 && alnum(region.front()) && alnum(region.back());
    for (const char c : region) {
        valid = valid && (alnum(c) || c == '-');
    }
    if (!valid) {
        throw InvalidRegionError("Provided region_name '" + region +
                                 "' doesn't match a supported format.");
    }
}

// Returns a reference to a constant with static storage, so callers may keep it. "cn-north-1"
// gives aws-cn, and "eu-west-1" matches no prefix and gives kAws.
const Partition& partition_of(const std::string& region) {
    for (const auto& rule : kPartitions) {
        if (region.starts_with(rule.prefix)) {
            return rule.partition;
        }
    }
    return kAws;
}

std::string dns_suffix(const std::string& region) {
    return partition_of(region).dns_suffix;
}

std::string service_endpoint(const std::string& endpoint_prefix, const std::string& region,
                             EndpointVariant variant) {
    const Partition& partition = partition_of(region);
    if (variant.fips && variant.dualstack) {
        return "https://" + endpoint_prefix + "-fips." + region + "." + dualstack_suffix(region);
    }
    if (variant.fips) {
        // GovCloud's regular endpoints are its FIPS endpoints.
        if (std::string(partition.name) == "aws-us-gov") {
            return "https://" + endpoint_prefix + "." + region + ".amazonaws.com";
        }
        return "https://" + endpoint_prefix + "-fips." + region + "." + partition.dns_suffix;
    }
    if (variant.dualstack) {
        return "https://" + endpoint_prefix + "." + region + "." + dualstack_suffix(region);
    }
    return "https://" + endpoint_prefix + "." + region + "." + partition.dns_suffix;
}

std::string s3_host(const std::string& region, EndpointVariant variant) {
    const Partition& partition = partition_of(region);
    if (variant.fips && !partition.s3_fips) {
        throw EndpointVariantError("Partition does not support FIPS: S3 of region " + region);
    }
    if (variant.dualstack) {
        // Called for every partition, since it also throws where dual-stack is not offered. Only
        // aws-eusc puts this suffix in the name; others keep the regular one, as in
        // "s3.dualstack.us-east-1.amazonaws.com".
        const std::string suffix = dualstack_suffix(region);
        if (std::string(partition.name) == "aws-eusc") {
            return std::string(variant.fips ? "s3-fips." : "s3.") + region + "." + suffix;
        }
    }
    return std::string(variant.fips ? "s3-fips" : "s3") +
           (variant.dualstack ? ".dualstack." : ".") + region + "." + partition.dns_suffix;
}

}  // namespace gatewarden::aws
