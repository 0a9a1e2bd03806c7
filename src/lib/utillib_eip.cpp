// Common::checkEipUsage, beside the other AWS checks of the library.
#include <cctype>
#include <cmath>
#include <limits>

#include "base/logging.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::utillib {

namespace {

// Python's int() of an integer literal text: blanks around, a sign, digits
// with single "_" between them. Nothing for any other text.
std::optional<std::int64_t> int_literal(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    // After this check the first and last characters are not "_", so the loop may read text[i - 1]
    // at any "_" it meets. Text that is empty, blank or just a sign ends here too.
    if (begin == end || text[begin] == '_' || text[end - 1] == '_') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        // A lone "_" is skipped, as in "1_000", which gives 1000. In "1__0" the second "_" falls
        // through to the digit check and the whole text is refused.
        if (c == '_' && text[i - 1] != '_') {
            continue;
        }
        // The bound is tested before multiplying, so value * 10 + digit never overflows. With
        // value 922337203685477580 a final 7 still fits, while a final 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (!std::isdigit(static_cast<unsigned char>(c)) ||
            value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The account's Elastic IP limit from a DescribeAccountAttributes reply; 0
// when it cannot be read.
std::int64_t eip_limit(const Json& reply) {
    try {
        const Json& value = at(at(at(at(at(reply, "AccountAttributes"), 0), "AttributeValues"), 0),
                               "AttributeValue");
        if (value.is_number_integer() || value.is_boolean()) {
            return value.get<std::int64_t>();
        }
        // NaN and infinity must not reach the cast, which is undefined for them; they fall through
        // to 0. A finite 5.9 becomes 5.
        if (value.is_number_float() && std::isfinite(value.get<double>())) {
            return static_cast<std::int64_t>(std::trunc(value.get<double>()));
        }
        if (value.is_string()) {
            return int_literal(value.get<std::string>()).value_or(0);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace

void Common::checkEipUsage(aws::ServiceClient& ec2_client, std::int64_t num_of_spoke) {
    auto& log = logger(kLoggerName);
    log.info("- Check EIP usage");
    const Json attributes = ec2_client.call(
        "describe_account_attributes", {{"AttributeNames", Json::array({"vpc-max-elastic-ips"})}});
    const std::int64_t limit = eip_limit(attributes);
    const Json addresses = ec2_client.call("describe_addresses");
    const auto in_use = static_cast<std::int64_t>(at(addresses, "Addresses").size());
    // This can go negative: an unreadable limit counts as 0, so with 3 addresses in use -3 are
    // left and even a need of 0 fails.
    const std::int64_t left = limit - in_use;
    log.info("  EIP limit:    " + std::to_string(limit));
    log.info("  EIP in use:   " + std::to_string(in_use));
    log.info("  EIP required: " + std::to_string(num_of_spoke));
    // An exact fit passes: limit 5 with 3 in use leaves 2, enough for 2 gateways but not for 3.
    if (left < num_of_spoke) {
        log.error("  **Error** only " + std::to_string(left) + " EIP(s) left, require " +
                  std::to_string(num_of_spoke) + " EIP(s)");
        throw SystemExit{1};
    }
}

}  // namespace gatewarden::lib::utillib
