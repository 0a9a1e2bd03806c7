/*
 * Reads IPv4 and IPv6 networks from text, computes their address ranges and prints them in a
 * normal form. Parsing splits the text at the slash, tries a dotted quad before hextets, and reads
 * the prefix by the rules of the version found. Both versions share one address form of a high and
 * a low 64-bit half, with an IPv4 address in the low 32 bits, so masks and range checks need no
 * separate code. The host mask derived from the prefix length serves both the check for stray host
 * bits and the broadcast address, on which the subnet test rests. Helpers answer bad text with an
 * empty optional, which parse turns into a ValueError.
 */
#include "base/ipnet.hpp"

#include <vector>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden {

namespace {

bool allDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Keeps empty parts and returns at least one part, even for empty text: "a::b" at ':' gives "a",
// "" and "b". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Dotted quad: four decimal octets, no leading zeros, each at most 255.
std::optional<std::uint32_t> parseV4(std::string_view text) {
    const auto octets = split(text, '.');
    if (octets.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (auto octet : octets) {
        // The limit of three digits also keeps the sum below from overflowing. A lone "0" passes,
        // "01" does not.
        if (!allDigits(octet) || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) {
            return std::nullopt;
        }
        std::uint32_t number = 0;
        for (char c : octet) {
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (number > 255) {
            return std::nullopt;
        }
        value = (value << 8) | number;
    }
    return value;
}

// Eight hextets, at most one "::" standing for one or more zero hextets, and
// an optional dotted quad in place of the last two.
std::optional<IpAddressBits> parseV6(std::string_view text) {
    std::vector<std::string> parts;
    for (auto part : split(text, ':')) {
        parts.emplace_back(part);
    }
    // The shortest valid text, "::", already splits into three empty parts.
    if (parts.size() < 3) {
        return std::nullopt;
    }
    if (parts.back().find('.') != std::string::npos) {
        const auto v4 = parseV4(parts.back());
        if (!v4) {
            return std::nullopt;
        }
        parts.pop_back();
        static const char* digits = "0123456789abcdef";
        for (std::uint32_t half : {*v4 >> 16, *v4 & 0xffffu}) {
            std::string hex;
            for (int shift = 12; shift >= 0; shift -= 4) {
                hex += digits[(half >> shift) & 0xf];
            }
            parts.push_back(hex);
        }
    }
    // Nine parts are possible when "::" stands at an end: "::2:3:4:5:6:7:8" has two empty parts
    // and seven hextets.
    if (parts.size() > 9) {
        return std::nullopt;
    }
    // Position of the "::": an empty part that is neither first nor last.
    std::optional<std::size_t> skip;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) {
            // A second inner empty part means another "::" or a run such as ":::".
            if (skip) {
                return std::nullopt;
            }
            skip = i;
        }
    }
    std::size_t count_hi = parts.size();
    std::size_t count_lo = 0;
    std::size_t skipped = 0;
    if (skip) {
        count_hi = *skip;
        count_lo = parts.size() - *skip - 1;
        // An empty first part is valid only as half of a leading "::", which leaves no hextets
        // before the gap. In ":1::2" one remains, so it is refused; the end of the text is treated
        // likewise.
        if (parts.front().empty() && --count_hi != 0) {
            return std::nullopt;
        }
        if (parts.back().empty() && --count_lo != 0) {
            return std::nullopt;
        }
        // The gap must stand for at least one hextet. For "1::8" one hextet lies on each side and
        // six zeros are filled in.
        if (count_hi + count_lo >= 8) {
            return std::nullopt;
        }
        skipped = 8 - (count_hi + count_lo);
    } else if (parts.size() != 8 || parts.front().empty() || parts.back().empty()) {
        return std::nullopt;
    }
    IpAddressBits out;
    auto push = [&out](std::uint64_t hextet) {
        // Shifts the 128-bit value left by one hextet, carrying the top 16 bits of low into high.
        // The first hextet reaches the top only after eight pushes, which is why the counts must
        // add up to eight.
        out.high = (out.high << 16) | (out.low >> 48);
        out.low = (out.low << 16) | hextet;
    };
    auto hextet = [](const std::string& part) -> std::optional<std::uint64_t> {
        // Four digits at most keep the value within 16 bits, so push never overwrites earlier
        // hextets.
        if (part.empty() || part.size() > 4) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (char c : part) {
            const int digit = hexValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return value;
    };
    for (std::size_t i = 0; i < count_hi; ++i) {
        const auto value = hextet(parts[i]);
        if (!value) {
            return std::nullopt;
        }
        push(*value);
    }
    for (std::size_t i = 0; i < skipped; ++i) {
        push(0);
    }
    for (std::size_t i = parts.size() - count_lo; i < parts.size(); ++i) {
        const auto value = hextet(parts[i]);
        if (!value) {
            return std::nullopt;
        }
        push(*value);
    }
    return out;
}

// A prefix length in decimal digits (leading zeros allowed), at most `max_prefix`.
std::optional<int> prefixFromDigits(std::string_view text, int max_prefix) {
    if (!allDigits(text)) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // Checking after each digit keeps the value from overflowing however long the text is.
        // "0024" gives 24.
        if (value > max_prefix) {
            return std::nullopt;
        }
    }
    return value;
}

// Length of a contiguous mask of leading ones; nothing when not contiguous.
std::optional<int> prefixFromMask(std::uint32_t mask) {
    int trailing_zeros = 0;
    while (trailing_zeros < 32 && ((mask >> trailing_zeros) & 1u) == 0) {
        ++trailing_zeros;
    }
    const int prefix = 32 - trailing_zeros;
    const std::uint64_t leading = trailing_zeros == 32 ? 0 : (mask >> trailing_zeros);
    const std::uint64_t ones = (std::uint64_t{1} << prefix) - 1;
    if (leading != ones) {
        return std::nullopt;
    }
    return prefix;
}

// IPv4 prefix as digits, or as a netmask, or as a host mask.
std::optional<int> prefixV4(std::string_view text) {
    if (auto digits = prefixFromDigits(text, 32)) {
        return digits;
    }
    if (allDigits(text)) {
        return std::nullopt;
    }
    const auto mask = parseV4(text);
    if (!mask) {
        return std::nullopt;
    }
    if (auto prefix = prefixFromMask(*mask)) {
        return prefix;
    }
    return prefixFromMask(~*mask);
}

}  // namespace

IpNetwork::Address IpNetwork::hostMask() const {
    const int host_bits = (version_ == 4 ? 32 : 128) - prefixlen_;
    Address host;
    // A shift by 64 is undefined, so the halves are built apart and the full 128 bits are a case
    // of their own. An IPv6 /48 has 80 host bits: all of low and the lowest 16 of high.
    if (host_bits >= 64) {
        host.low = ~std::uint64_t{0};
        host.high =
            host_bits == 128 ? ~std::uint64_t{0} : (std::uint64_t{1} << (host_bits - 64)) - 1;
    } else {
        host.low = host_bits == 0 ? 0 : (std::uint64_t{1} << host_bits) - 1;
    }
    return host;
}

IpNetwork::Address IpNetwork::broadcast() const {
    const Address host = hostMask();
    return {network_.high | host.high, network_.low | host.low};
}

std::string IpNetwork::addressText(const Address& address) const {
    if (version_ == 4) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += std::to_string((address.low >> shift) & 0xff);
            if (shift != 0) {
                out += '.';
            }
        }
        return out;
    }
    std::array<std::uint16_t, 8> hextets{};
    for (int i = 0; i < 4; ++i) {
        hextets[i] = static_cast<std::uint16_t>(address.high >> (48 - 16 * i));
        hextets[i + 4] = static_cast<std::uint16_t>(address.low >> (48 - 16 * i));
    }
    // The first longest run of two or more zero hextets becomes "::".
    int best_start = -1;
    // Starting at 1 leaves a lone zero hextet written as "0", and the strict comparison below
    // keeps the first of equally long runs. 2001:db8:0:1:0:0:0:1 prints as 2001:db8:0:1::1.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (hextets[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && hextets[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    auto hex = [](std::uint16_t value) {
        static const char* digits = "0123456789abcdef";
        std::string text;
        // The body runs once even for zero, which so prints as "0".
        do {
            text.insert(text.begin(), digits[value & 0xf]);
            value = static_cast<std::uint16_t>(value >> 4);
        } while (value != 0);
        return text;
    };
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment takes the last step past the run.
            i += best_length - 1;
            continue;
        }
        // No colon is added after "::", which already ends in one.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        out += hex(hextets[i]);
    }
    return out;
}

std::optional<IpNetwork> IpNetwork::tryParse(std::string_view text) {
    // Only ValueError becomes an empty result; other exceptions pass through.
    try {
        return parse(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

IpNetwork IpNetwork::parse(std::string_view text) {
    const auto pieces = split(text, '/');
    std::optional<IpNetwork> network;
    if (pieces.size() <= 2) {
        const bool has_prefix = pieces.size() == 2;
        if (const auto v4 = parseV4(pieces[0])) {
            // Without a slash the text is a single address, /32 here and /128 below. The test asks
            // whether a prefix was read, not its value, so /0 is accepted.
            if (const auto prefix = has_prefix ? prefixV4(pieces[1]) : 32) {
                network = IpNetwork(4, Address{0, *v4}, *prefix);
            }
        } else if (const auto v6 = parseV6(pieces[0])) {
            if (const auto prefix = has_prefix ? prefixFromDigits(pieces[1], 128) : 128) {
                network = IpNetwork(6, *v6, *prefix);
            }
        }
    }
    if (!network) {
        throw ValueError(py_repr_text(text) + " does not appear to be an IPv4 or IPv6 network");
    }
    const Address host = network->hostMask();
    if ((network->network_.high & host.high) != 0 || (network->network_.low & host.low) != 0) {
        throw ValueError(network->str() + " has host bits set");
    }
    return *network;
}

std::string IpNetwork::network_address() const {
    return addressText(network_);
}

std::string IpNetwork::broadcast_address() const {
    return addressText(broadcast());
}

std::string IpNetwork::str() const {
    return addressText(network_) + "/" + std::to_string(prefixlen_);
}

bool IpNetwork::subnet_of(const IpNetwork& other) const {
    // Mixed versions throw instead of giving false, so callers must compare like with like.
    if (version_ != other.version_) {
        throw TypeError(str() + " and " + other.str() + " are not of the same version");
    }
    return other.network_ <= network_ && other.broadcast() >= broadcast();
}

}  // namespace gatewarden
