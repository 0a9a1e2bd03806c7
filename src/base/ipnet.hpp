// IPv4 and IPv6 networks in CIDR notation.
//
// Parsing is strict, the way route destinations must be judged: a text whose
// address has bits set beyond the prefix length is refused, and so is any text
// that is no network at all (a prefix-list id, a word). A bare address is a
// network of that one address. Error texts and text forms are the ones the
// tool's operators know from its messages ("10.0.0.1/8 has host bits set",
// "2001:db8::/32").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gatewarden {

// An address as a 128-bit number held in two halves (IPv4 in the low bits).
struct IpAddressBits {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const IpAddressBits&) const = default;
};

class IpNetwork {
  public:
    // Parses "10.1.0.0/16", "10.1.0.0/255.255.0.0", "10.1.2.3" (one address),
    // "2001:db8::/32", "::/0". ValueError for anything else, and for a
    // network with host bits set.
    static IpNetwork parse(std::string_view text);
    // The same, answering nothing instead of failing.
    static std::optional<IpNetwork> tryParse(std::string_view text);

    int version() const { return version_; }
    int prefixlen() const { return prefixlen_; }
    // Text forms of the first and the last address of the range.
    std::string network_address() const;
    std::string broadcast_address() const;
    // "10.0.0.0/8"; IPv6 in its shortest form ("2001:db8::/32").
    std::string str() const;

    // Whether this network lies within `other` (a network lies within
    // itself). TypeError "<a> and <b> are not of the same version" when the
    // versions differ.
    bool subnet_of(const IpNetwork& other) const;

    bool operator==(const IpNetwork& other) const = default;

  private:
    using Address = IpAddressBits;

    IpNetwork(int version, Address network, int prefixlen)
        : version_(version), network_(network), prefixlen_(prefixlen) {}

    Address hostMask() const;
    Address broadcast() const;
    std::string addressText(const Address& address) const;

    int version_ = 4;
    Address network_;
    int prefixlen_ = 32;
};

}  // namespace gatewarden
