/*
 * Reads and prints IPv4 and IPv6 addresses, address and port pairs and prefix networks, and
 * matches a peer against a network. The public parsers choose the family from a colon or an
 * opening bracket and hand string views to parse_v4 or parse_v6, which fill byte arrays with the
 * most significant byte first. Malformed text gives an empty optional or, for a network, an error
 * message. A mapped IPv6 network is reduced to IPv4 when it is read and contains refuses a peer of
 * the other family, so callers must reduce a mapped peer before matching.
 */
#include "config/address.hpp"

#include <algorithm>
#include <vector>

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace velk_config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using velk_runtime::hex_value;

// Four decimal parts 0..255 separated by "."; a part has 1 to 3 digits and no leading zero
// (a leading zero would read as octal on some systems, so it is refused rather than guessed).
std::optional<IpAddr::V4Bytes> parse_v4(std::string_view s) {
  IpAddr::V4Bytes out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part != 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // The loop stops after three digits, so `value` stays at or below 999 and cannot overflow. In
    // "1234.1.1.1" the fourth digit is left over and fails the check for "." before the next part.
    while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // A zero length catches an empty part, as in "1..2.3"; a lone "0" passes while "01" is
    // refused.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// One side of an IPv6 text (before or after "::"): groups of 1 to 4 hex digits separated by
// ":", the last of which may be a dotted IPv4 address when `allow_v4_tail`. Appends 16-bit
// groups to `out`; returns false on a malformed side.
bool parse_v6_groups(std::string_view s, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  // An empty side is valid because "::1" has nothing before the gap and "::" nothing on either
  // side; parse_v6 refuses an altogether empty text itself.
  if (s.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = s.find(':', start);
    const std::string_view group =
        s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const bool last = colon == std::string_view::npos;
    if (last && allow_v4_tail && group.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(group);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // A trailing ":" leaves `start` at the end of the text and so an empty last group, refused
    // here. The limit of four digits keeps `value` within 16 bits.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (last) return true;
    start = colon + 1;
  }
}

std::optional<IpAddr::V6Bytes> parse_v6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_v6_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view before = s.substr(0, gap);
    const std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_v6_groups(before, false, head)) return std::nullopt;
    if (!parse_v6_groups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  // The head is copied to the front and the tail flush with the end, so the zero-initialised
  // middle becomes the gap: "2001:db8::1" fills groups 0, 1 and 7.
  std::array<std::uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  IpAddr::V6Bytes out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::string v4_text(const IpAddr::V4Bytes& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run (the first of equal runs) of
// two or more zero groups written as "::".
std::string v6_text(const IpAddr::V6Bytes& b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  std::size_t best_start = 8;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 prints as
    // 1::2:0:0:3:4.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment steps over the last zero group, so one less than the run length
      // is added here.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parse_v6(text)) return IpAddr::v6(*v6);
    return std::nullopt;
  }
  if (auto v4 = parse_v4(text)) return IpAddr::v4(*v4);
  return std::nullopt;
}

bool IpAddr::is_loopback() const noexcept {
  if (!v6_) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IpAddr::is_unspecified() const noexcept {
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size()),
                     [](std::uint8_t x) { return x == 0; });
}

std::optional<IpAddr> IpAddr::to_ipv4_mapped() const noexcept {
  if (!v6_) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return std::nullopt;
  }
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return IpAddr::v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IpAddr IpAddr::to_ipv6_mapped() const noexcept {
  if (v6_) return *this;
  V6Bytes b{};
  b[10] = 0xff;
  b[11] = 0xff;
  for (std::size_t i = 0; i < 4; ++i) b[12 + i] = bytes_[i];
  return IpAddr::v6(b);
}

std::string IpAddr::to_string() const {
  if (!v6_) return v4_text(v4_bytes());
  // v6_text would print the last four bytes as hex groups, such as ::ffff:c000:201, so the mapped
  // form gets its dotted tail here.
  if (auto v4 = to_ipv4_mapped()) return "::ffff:" + v4_text(v4->v4_bytes());
  return v6_text(bytes_);
}

namespace {

// Decimal digits only (leading zeros allowed), value at most 65535.
std::optional<std::uint16_t> parse_socket_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps `value` from overflowing however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The "]" has to be followed directly by ":", so "[::1]" without a port and "[::1]80" both
    // fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const auto v6 = parse_v6(text.substr(1, close - 1));
    const auto port = parse_socket_port(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    return SocketAddr(IpAddr::v6(*v6), *port);
  }
  // The last colon splits off the port. An unbracketed IPv6 text leaves colons in the part before
  // it, which parse_v4 refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto v4 = parse_v4(text.substr(0, colon));
  const auto port = parse_socket_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return SocketAddr(IpAddr::v4(*v4), *port);
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return fmt::format("{}:{}", ip_.to_string(), port_);
  return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

std::expected<IpNet, std::string> IpNet::from_str(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addr_text = velk_runtime::trim_unicode(text.substr(0, slash));
  const auto addr = IpAddr::parse(addr_text);
  if (!addr) return std::unexpected(fmt::format("invalid network \"{}\"", text));
  const unsigned max = addr->is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view p = velk_runtime::trim_unicode(text.substr(slash + 1));
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    bool ok = !p.empty();
    unsigned value = 0;
    for (char c : p) {
      if (!is_digit(c)) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Stopping above 255 prevents overflow on long digit strings; the family's own limit of 32
      // or 128 is applied after the loop.
      if (value > 255) {
        ok = false;
        break;
      }
    }
    if (!ok || value > max) {
      return std::unexpected(fmt::format("invalid prefix length in \"{}\"", text));
    }
    prefix = value;
  }
  if (auto v4 = addr->to_ipv4_mapped()) {
    // The prefix was read as an IPv6 prefix: its first 96 bits cover the fixed ::ffff: part.
    const unsigned v4_prefix =
        slash == std::string_view::npos ? 32u : (prefix > 96 ? prefix - 96 : 0u);
    return IpNet{*v4, static_cast<std::uint8_t>(v4_prefix)};
  }
  return IpNet{*addr, static_cast<std::uint8_t>(prefix)};
}

bool IpNet::contains(const IpAddr& peer) const noexcept {
  if (peer.is_v4() != addr.is_v4()) return false;
  // `prefix` is a public field and may exceed the family's width; the clamp keeps the comparison
  // inside the 4 or 16 address bytes.
  const std::size_t bits = std::min<std::size_t>(prefix, addr.size() * 8);
  const std::uint8_t* a = addr.data();
  const std::uint8_t* b = peer.data();
  const std::size_t whole = bits / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const std::size_t rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string IpNet::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_socket_port(text);
}

std::string with_default_port(std::string_view text, std::uint16_t default_port) {
  if (SocketAddr::parse(text)) return std::string(text);
  std::string_view bare = text;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  // SocketAddr::to_string puts the brackets back for IPv6: with default port 123, "::1" and
  // "[::1]" both become "[::1]:123".
  if (const auto ip = IpAddr::parse(bare)) return SocketAddr(*ip, default_port).to_string();
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      parse_port(text.substr(colon + 1))) {
    return std::string(text);
  }
  return fmt::format("{}:{}", text, default_port);
}

}  // namespace velk_config
