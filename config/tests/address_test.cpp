/*
 * Checks, mostly through tables of input and expected result, how addresses, socket addresses and
 * networks are parsed and printed, how peers are admitted, and how a default port is added to a
 * host text. Later tests build on earlier ones: addresses are made by a parsing helper, and the
 * admission cases get their lists from the network parser. A break in address parsing therefore
 * shows up in nearly all of them.
 */
#include <gtest/gtest.h>

#include "config/address.hpp"
#include "config/asio_address.hpp"
#include "config/config.hpp"

namespace velk_config {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A text that fails
// to parse is reported and replaced by a default address, so the calling test goes on.
IpAddr ip(std::string_view s) {
  auto a = IpAddr::parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IpAddr{});
}

TEST(IpAddr, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of equal runs
      {"fe80::1:2", "fe80::1:2"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"::192.0.2.7", "::c000:207"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip(c.in).to_string(), c.out) << c.in;
    // Parsing the printed form must give the same value as the input, so printing loses nothing.
    EXPECT_EQ(ip(c.out), ip(c.in)) << c.in;
  }
}

TEST(IpAddr, RefusesMalformedTexts) {
  // The near misses matter most: "::" is refused once eight groups are written, though seven
  // groups followed by "::" parse above. Leading zeros in an octet, surrounding blanks, brackets,
  // zone suffixes and a dotted part before the end are refused too.
  for (std::string_view s :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 ",
        "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7::8", ":1::",
        "1::2:", "12345::", "[::1]", "fe80::1%1", "::1.2.3", "1.2.3.4::", "::g", "1.2.3.4:80",
        "localhost"}) {
    EXPECT_FALSE(IpAddr::parse(s).has_value()) << s;
  }
}

TEST(SocketAddr, Grammar) {
  EXPECT_EQ(SocketAddr::parse("0.0.0.0:123"), SocketAddr(IpAddr::v4(0, 0, 0, 0), 123));
  EXPECT_EQ(SocketAddr::parse("[::]:123"), SocketAddr(ip("::"), 123));
  EXPECT_EQ(SocketAddr::parse("[2001:DB8::1]:65535"), SocketAddr(ip("2001:db8::1"), 65535));
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:0080"), SocketAddr(ip("1.2.3.4"), 80));
  for (std::string_view s : {"1.2.3.4:65536", "1.2.3.4", "1.2.3.4:", "host:123", "[::1]",
                             "::1:123", "[::1]123", " 1.2.3.4:1", "1.2.3.4:1 ", "1.2.3.4:+1",
                             "[1.2.3.4]:1", "[::1]:1]", "[fe80::1%2]:1"}) {
    EXPECT_FALSE(SocketAddr::parse(s).has_value()) << s;
  }
}

TEST(SocketAddr, PrintsWithBracketsForIpv6) {
  EXPECT_EQ(fmt::format("{}", SocketAddr(ip("2001:db8::1"), 4460)), "[2001:db8::1]:4460");
  EXPECT_EQ(fmt::format("{}", SocketAddr(ip("127.0.0.1"), 8123)), "127.0.0.1:8123");
  // A mapped address is not folded to IPv4 here; it keeps its IPv6 form and its brackets. Folding
  // happens in the network parser and in the admission check.
  EXPECT_EQ(fmt::format("{}", SocketAddr(ip("::ffff:10.0.0.1"), 1)), "[::ffff:10.0.0.1]:1");
}

// The trip out and back must give an equal value for both families, with the one from_endpoint
// name serving TCP and UDP endpoints.
TEST(SocketAddr, ConvertsToAndFromAsioEndpoints) {
  const SocketAddr v6(ip("2001:db8::7"), 4460);
  const auto tcp = to_tcp_endpoint(v6);
  EXPECT_TRUE(tcp.address().is_v6());
  EXPECT_EQ(tcp.address().to_string(), "2001:db8::7");
  EXPECT_EQ(tcp.port(), 4460);
  EXPECT_EQ(from_endpoint(tcp), v6);
  const SocketAddr v4(ip("192.0.2.1"), 123);
  const auto udp = to_udp_endpoint(v4);
  EXPECT_EQ(udp.address().to_string(), "192.0.2.1");
  EXPECT_EQ(from_endpoint(udp), v4);
}

TEST(IpNet, FromStr) {
  struct Case {
    std::string_view in;
    std::string_view addr;
    int prefix;
  };
  const Case ok[] = {
      {"10.1.2.3/8", "10.1.2.3", 8},  // bits beyond the prefix stay as written
      {" 10.0.0.0 / 8 ", "10.0.0.0", 8},
      {"192.0.2.7", "192.0.2.7", 32},
      {"2001:db8::/32", "2001:db8::", 32},
      {"::1", "::1", 128},
      {"10.0.0.0/+8", "10.0.0.0", 8},
      {"10.0.0.0/008", "10.0.0.0", 8},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"::ffff:192.0.2.7", "192.0.2.7", 32},
      {"::ffff:192.0.2.0/120", "192.0.2.0", 24},
      {"::ffff:0.0.0.0/96", "0.0.0.0", 0},
      {"::ffff:0.0.0.0/8", "0.0.0.0", 0},  // a prefix inside the fixed part covers all IPv4
      {"\u00a010.0.0.1\u3000/\t8", "10.0.0.1", 8},
  };
  for (const auto& c : ok) {
    const auto net = IpNet::from_str(c.in);
    // ASSERT ends the test here, because the next lines read the parsed value.
    ASSERT_TRUE(net.has_value()) << c.in << ": " << net.error();
    EXPECT_EQ(net->addr, ip(c.addr)) << c.in;
    EXPECT_EQ(net->prefix, c.prefix) << c.in;
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"10.0.0.0/", "invalid prefix length in \"10.0.0.0/\""},
      {"10.0.0.0/33", "invalid prefix length in \"10.0.0.0/33\""},
      {"::/129", "invalid prefix length in \"::/129\""},
      {"10.0.0.0/+", "invalid prefix length in \"10.0.0.0/+\""},
      {"10.0.0.0/-1", "invalid prefix length in \"10.0.0.0/-1\""},
      {"10.0.0.0/256", "invalid prefix length in \"10.0.0.0/256\""},
      {"10.0.0.0/8/9", "invalid prefix length in \"10.0.0.0/8/9\""},
      {"::ffff:1.2.3.4/129", "invalid prefix length in \"::ffff:1.2.3.4/129\""},
      {"256.0.0.0/8", "invalid network \"256.0.0.0/8\""},
      {"[::1]", "invalid network \"[::1]\""},
      {" nope /8", "invalid network \" nope /8\""},
      {"", "invalid network \"\""},
  };
  for (const auto& [in, message] : bad) {
    const auto net = IpNet::from_str(in);
    ASSERT_FALSE(net.has_value()) << in;
    EXPECT_EQ(net.error(), message);
  }
}

// Each parse result is dereferenced unchecked, so every network text passed in must be valid.
ServerConfig lists(std::vector<std::string_view> allow, std::vector<std::string_view> deny) {
  ServerConfig s;
  for (auto a : allow) s.allow.push_back(*IpNet::from_str(a));
  for (auto d : deny) s.deny.push_back(*IpNet::from_str(d));
  return s;
}

TEST(ServerConfig, IsAllowed) {
  struct Case {
    std::vector<std::string_view> allow;
    std::vector<std::string_view> deny;
    std::string_view peer;
    bool allowed;
  };
  const Case cases[] = {
      {{}, {}, "203.0.113.9", true},
      {{}, {}, "2001:db8::9", true},
      {{"10.0.0.0/8"}, {}, "10.200.1.1", true},
      {{"10.1.2.3/8"}, {}, "10.9.9.9", true},
      {{"10.0.0.0/8"}, {}, "11.0.0.1", false},
      {{"10.0.0.0/8"}, {}, "::ffff:10.1.1.1", true},  // mapped peer counts as IPv4
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.1.2.3", false},
      {{"0.0.0.0/0"}, {}, "198.51.100.1", true},
      {{"0.0.0.0/0"}, {}, "2001:db8::1", false},
      {{"::/0"}, {}, "2001:db8::1", true},
      {{"::/0"}, {}, "198.51.100.1", false},
      {{"::/0"}, {}, "::ffff:198.51.100.1", false},
      {{"::/0"}, {}, "::198.51.100.1", true},  // the compatible form stays IPv6
      {{"2001:db8::/32"}, {}, "127.0.0.1", true},  // loopback is always admitted
      {{"2001:db8::/32"}, {}, "127.8.9.10", true},
      {{"2001:db8::/32"}, {}, "::1", true},
      {{"2001:db8::/32"}, {}, "::ffff:127.0.0.1", true},
      {{"2001:db8::/32"}, {}, "::2", false},
      {{"2001:db8::/32"}, {}, "192.0.2.1", false},
      {{}, {"127.0.0.0/8"}, "127.0.0.1", false},  // deny wins over loopback
      {{}, {"127.0.0.0/8"}, "::ffff:127.0.0.1", false},
      {{}, {"::1"}, "::1", false},
      {{}, {"::ffff:192.0.2.7"}, "192.0.2.7", false},
      {{}, {"::ffff:192.0.2.7"}, "::ffff:192.0.2.7", false},
      {{}, {"::ffff:192.0.2.7"}, "192.0.2.8", true},
      {{}, {"0.0.0.0/0"}, "2001:db8::1", true},
      {{"192.168.1.0/23"}, {}, "192.168.0.255", true},
      {{"192.168.1.0/23"}, {}, "192.168.2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lists(c.allow, c.deny).is_allowed(ip(c.peer)), c.allowed) << c.peer;
  }
}

TEST(WithDefaultPort, Completes) {
  // A text that already ends in a usable port comes back unchanged, even with a plus sign. 65536,
  // "ab" or an empty port don't count as one, so the default is appended after them. Bare IPv6 is
  // read as an address first: the 2 in fe80::1:2 is a group, not a port, and the result is
  // bracketed in canonical form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.7", "192.0.2.7:123"},
      {"[::1]", "[::1]:123"},
      {"::1", "[::1]:123"},
      {"[::1]:4460", "[::1]:4460"},
      {"192.0.2.7:4460", "192.0.2.7:4460"},
      {"time.example", "time.example:123"},
      {"time.example:8123", "time.example:8123"},
      {"time.example:+80", "time.example:+80"},
      {"time.example:", "time.example::123"},
      {"time.example:65536", "time.example:65536:123"},
      {"time.example:ab", "time.example:ab:123"},
      {"fe80::1:2", "[fe80::1:2]:123"},
      {"FE80:0::1", "[fe80::1]:123"},
      {"[[::1]]", "[::1]:123"},
      {"[2001:db8::1]:99999", "[2001:db8::1]:99999:123"},
      {"", ":123"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_default_port(in, 123), out) << in;
  // A second default shows that the appended port comes from the argument.
  EXPECT_EQ(with_default_port("nts.example", 4460), "nts.example:4460");
}

}  // namespace
}  // namespace velk_config
