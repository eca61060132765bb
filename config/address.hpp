#pragma once
// IP addresses, socket addresses and networks as the configuration writes them. Parsing and
// printing are our own, so every platform reads and shows the same texts: IPv4 in dotted
// decimal, IPv6 in the RFC 4291 forms on input and the RFC 5952 canonical form on output, a
// socket address as "a.b.c.d:port" or "[v6]:port".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velk_config {

// An IPv4 or IPv6 address, with its family.
class IpAddr {
public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  // The IPv4 address 0.0.0.0.
  constexpr IpAddr() = default;
  static constexpr IpAddr v4(V4Bytes b) { return IpAddr(false, widen(b)); }
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(V4Bytes{a, b, c, d});
  }
  static constexpr IpAddr v6(V6Bytes b) { return IpAddr(true, b); }

  // Dotted-decimal IPv4 (four decimal parts 0..255, no leading zeros) or IPv6 in its RFC 4291
  // text forms ("::" compression, optional dotted IPv4 tail); no brackets, port or zone.
  static std::optional<IpAddr> parse(std::string_view text);

  constexpr bool is_v4() const noexcept { return !v6_; }
  constexpr bool is_v6() const noexcept { return v6_; }
  // The four bytes of an IPv4 address (meaningless for IPv6).
  constexpr V4Bytes v4_bytes() const noexcept { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  // The sixteen bytes of an IPv6 address (for IPv4: the first four bytes, then zeros).
  constexpr const V6Bytes& v6_bytes() const noexcept { return bytes_; }
  // The address bytes of its family: 4 for IPv4, 16 for IPv6.
  constexpr std::size_t size() const noexcept { return v6_ ? 16 : 4; }
  constexpr const std::uint8_t* data() const noexcept { return bytes_.data(); }

  // 127.0.0.0/8 for IPv4, exactly ::1 for IPv6.
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;
  // For ::ffff:a.b.c.d, the IPv4 address a.b.c.d.
  std::optional<IpAddr> to_ipv4_mapped() const noexcept;
  // The IPv4-mapped IPv6 address ::ffff:a.b.c.d of an IPv4 address; IPv6 is returned unchanged.
  IpAddr to_ipv6_mapped() const noexcept;

  // Dotted decimal, or RFC 5952 (IPv4-mapped addresses as "::ffff:a.b.c.d").
  std::string to_string() const;

  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;
  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
  constexpr IpAddr(bool v6, V6Bytes b) : v6_(v6), bytes_(b) {}
  static constexpr V6Bytes widen(V4Bytes b) {
    V6Bytes out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = b[i];
    return out;
  }
  bool v6_ = false;
  V6Bytes bytes_{};
};

// An IP address with a 16-bit port.
class SocketAddr {
public:
  constexpr SocketAddr() = default;
  constexpr SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}

  // "a.b.c.d:port" or "[v6]:port", the port decimal 0..65535; nothing before or after.
  static std::optional<SocketAddr> parse(std::string_view text);

  constexpr const IpAddr& ip() const noexcept { return ip_; }
  constexpr std::uint16_t port() const noexcept { return port_; }
  constexpr bool is_v4() const noexcept { return ip_.is_v4(); }
  constexpr bool is_v6() const noexcept { return ip_.is_v6(); }

  // "a.b.c.d:port", or "[v6]:port" with the address in its RFC 5952 form.
  std::string to_string() const;

  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend constexpr auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

// One allow or deny network: an address and the number of leading bits that must match. The
// address keeps the bits beyond the prefix as written. An IPv4-mapped IPv6 entry is stored as the
// IPv4 entry it stands for.
struct IpNet {
  IpAddr addr;
  std::uint8_t prefix = 32;

  // "address" or "address/prefix", white space around either part ignored. Fails with
  // 'invalid network "{}"' or 'invalid prefix length in "{}"', naming the whole input.
  static std::expected<IpNet, std::string> from_str(std::string_view text);

  // Whether `peer` (of the same family) shares the first `prefix` bits; never across families.
  bool contains(const IpAddr& peer) const noexcept;

  // "address/prefix".
  std::string to_string() const;

  friend bool operator==(const IpNet&, const IpNet&) = default;
};

// Completes a host, address or "host:port" text with `default_port` when it carries no port:
// a socket address stays as it is; a bare IP address (brackets stripped) becomes its socket
// address text; a text with exactly one ":" followed by a port stays; anything else gets
// ":" and the port appended.
std::string with_default_port(std::string_view text, std::uint16_t default_port);

// A port as typed: an optional "+", then at least one decimal digit, value at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace velk_config

template <>
struct fmt::formatter<velk_config::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const velk_config::IpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<velk_config::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const velk_config::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<velk_config::IpNet> : fmt::formatter<std::string_view> {
  auto format(const velk_config::IpNet& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
