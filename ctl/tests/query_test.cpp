#include <gtest/gtest.h>

// GCC 12 with the sanitizers reports a false "maybe uninitialized" inside std::regex.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ctl/query.hpp"
#include "ctl/tests/harness.hpp"

namespace velkctl::testing {
namespace {

using std::chrono::milliseconds;

// Exactly six decimals are wanted, and an offset must carry a sign: "+5.500000" matches kSigned,
// "5.500000" does not.
const std::string kNumber = R"([0-9]+\.[0-9]{6})";
const std::string kSigned = R"([+-][0-9]+\.[0-9]{6})";

// Returns a regular expression, not the literal text, so the stratum goes in unescaped. The fields
// are two spaces apart here, while the summary separates them with commas.
std::string sample_line(int i, const std::string& stratum, bool nts = false) {
  return "sample " + std::to_string(i) + ": offset " + kSigned + " s  delay " + kNumber +
         " s  stratum " + stratum + (nts ? R"(  \[NTS authenticated\])" : "");
}

std::string summary_line(std::uint16_t port, const std::string& stratum, bool nts = false) {
  return R"(127\.0\.0\.1:)" + std::to_string(port) + ": offset " + kSigned + " s, delay " +
         kNumber + " s, jitter " + kNumber + " s, stratum " + stratum + (nts ? ", NTS" : "");
}

void expect_lines(const std::string& out, const std::vector<std::string>& patterns) {
  const auto lines = lines_of(out);
  // A fatal check leaves only this helper, not the calling test, and keeps patterns[i] within
  // bounds below. An empty pattern matches only an empty line, which is how the blank line before
  // the summary is checked.
  ASSERT_EQ(lines.size(), patterns.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i + 1 << ": " << lines[i] << "\nwanted: " << patterns[i];
  }
}

// Gaps between consecutive requests as the server saw them.
std::vector<milliseconds> gaps(const FakeUdpServer& server) {
  const auto at = server.arrivals();
  std::vector<milliseconds> out;
  // Starting at 1 pairs each arrival with the one before: n arrivals give n - 1 gaps, and none or
  // one gives an empty result, over which a caller's loop checks nothing.
  for (std::size_t i = 1; i < at.size(); ++i) {
    out.push_back(std::chrono::duration_cast<milliseconds>(at[i] - at[i - 1]));
  }
  return out;
}

TEST(CtlQuery, ThreeSamplesFromAServer) {
  FakeUdpServer server([](auto request, std::size_t) { return reply_to(request); });
  const Outcome r = run_velkctl({"query", "-n", "3", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, {sample_line(1, "2"), sample_line(2, "2"), sample_line(3, "2"), "",
                       summary_line(server.port(), "2")});
  // Half a second between requests, none after the last.
  for (auto gap : gaps(server)) EXPECT_GE(gap, milliseconds(490));
  EXPECT_EQ(server.arrivals().size(), 3u);
}

// Twelve samples: offsets k + 0.5 s for k = 1..5 with a clamped delay of 0, offsets k for
// k = 6..12 with their real (positive) delay; stratum k. The window keeps samples 5..12, so the
// best is sample 5 (least delay, the older of equal ones) and the jitter is taken around it;
// the stratum shown is the last accepted one, not the best one's.
TEST(CtlQuery, SummaryFromTheLastEightAcceptedSamples) {
  FakeUdpServer server([](auto request, std::size_t i) {
    const double k = static_cast<double>(i);
    ReplyShape shape{static_cast<std::uint8_t>(i), k, 0.0};
    // A claimed hold of one second exceeds the real loopback round trip, so the computed delay
    // falls below zero and is clamped, while half the hold shifts the offset: request 5 comes out
    // as 5 + 0.5 = 5.5 s.
    if (i <= 5) shape.hold = 1.0;
    return reply_to(request, shape);
  });
  const Outcome r = run_velkctl({"query", "-n", "12", "127.0.0.1:" + std::to_string(server.port())});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[12], "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[13], m,
                               std::regex(R"(127\.0\.0\.1:\d+: offset \+([0-9.]+) s, delay ([0-9.]+) s, jitter ([0-9.]+) s, stratum 12)")))
      << lines[13];
  // Over all twelve samples the best would be sample 1 with offset 1.5, so 5.5 shows the window at
  // work. The tolerance takes up the real network time, while the clamped delay can be compared as
  // exact text.
  EXPECT_NEAR(std::stod(m[1]), 5.5, 0.01);
  EXPECT_EQ(m[2], "0.000000");
  // sqrt(sum_{k=6..12} (k - 5.5)^2 / 7) = sqrt(16.25)
  EXPECT_NEAR(std::stod(m[3]), 4.0311, 0.01);
}

TEST(CtlQuery, KissesOnEveryOtherRequestAreRejected) {
  FakeUdpServer server([](auto request, std::size_t i) {
    // The index counts from 1, so requests 2 and 4 are refused and 1, 3 and 5 are answered with
    // strata 3, 5 and 7. A refusal still uses up one of the five samples.
    if (i % 2 == 0) return rate_kiss(request);
    return reply_to(request, ReplyShape{static_cast<std::uint8_t>(i + 2), 0.0, 0.0});
  });
  const Outcome r = run_velkctl({"query", "-n", "5", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string kiss = R"(rejected \(KissOfDeath\(\[82, 65, 84, 69\]\)\))";
  expect_lines(r.out, {sample_line(1, "3"), "sample 2: " + kiss, sample_line(3, "5"),
                       "sample 4: " + kiss, sample_line(5, "7"), "",
                       summary_line(server.port(), "7")});
  // A refused reply is followed by the pause like an accepted one.
  for (auto gap : gaps(server)) EXPECT_GE(gap, milliseconds(490));
}

TEST(CtlQuery, ShortReplyEndsTheQuery) {
  // Unlike a kiss, a reply below 48 bytes is fatal: no sample line is printed and no second
  // request is sent.
  FakeUdpServer server([](auto, std::size_t) { return Bytes(20, 0x24); });
  const Outcome r = run_velkctl({"query", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: packet too short: 20 bytes (need 48)\n");
  EXPECT_EQ(server.arrivals().size(), 1u);
}

TEST(CtlQuery, ClosedPortGivesNoReplyLinesThenNoValidSamples) {
  std::uint16_t port;
  {
    // Binding to port 0 lets the system pick a free port, and leaving the block closes the socket
    // again. The test relies on nothing else taking that port before the query runs.
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = s.local_endpoint().port();
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const Outcome r = run_velkctl({"query", "-n", "3", target});
  EXPECT_EQ(r.status, 1);
  expect_lines(r.out, {R"(sample 1: no reply \(.+\))", R"(sample 2: no reply \(.+\))",
                       R"(sample 3: no reply \(.+\))"});
  EXPECT_EQ(r.err, "Error: no valid samples from " + target + "\n");
}

TEST(CtlQuery, SilentServerTimesOutEachRequest) {
  // Returning nullopt sends no reply, yet the request is still recorded as an arrival, which the
  // gap check below needs.
  FakeUdpServer server([](auto, std::size_t) { return std::nullopt; });
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const Outcome r = run_velkctl({"query", "-n", "2", target});
  EXPECT_EQ(r.status, 1);
  expect_lines(r.out, {R"(sample 1: no reply \(.+\))", R"(sample 2: no reply \(.+\))"});
  EXPECT_EQ(r.err, "Error: no valid samples from " + target + "\n");
  const auto g = gaps(server);
  // Two requests make one gap, and the fatal check protects g[0]. Only a lower bound is tested, so
  // a pause added after the timeout would pass too.
  ASSERT_EQ(g.size(), 1u);
  EXPECT_GE(g[0], milliseconds(1990));  // the 2-second read timeout
}

TEST(CtlQuery, ZeroSamplesSendsNothing) {
  FakeUdpServer server([](auto request, std::size_t) { return reply_to(request); });
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const Outcome r = run_velkctl({"query", "-n", "0", target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no valid samples from " + target + "\n");
  EXPECT_TRUE(server.arrivals().empty());
}

// An IPv4-mapped target is asked at the IPv4 address it maps (the client's IPv6 socket is
// IPv6-only and could not reach it); the summary names the target as written.
TEST(CtlQuery, Ipv4MappedTargetIsAskedAtItsIpv4Address) {
  FakeUdpServer server([](auto request, std::size_t) { return reply_to(request); });
  const std::string port = std::to_string(server.port());
  const Outcome r = run_velkctl({"query", "-n", "1", "[::ffff:127.0.0.1]:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, {sample_line(1, "2"), "",
                       R"(\[::ffff:127\.0\.0\.1\]:)" + port + ": offset " + kSigned + " s, delay " +
                           kNumber + " s, jitter " + kNumber + " s, stratum 2"});
  EXPECT_EQ(server.arrivals().size(), 1u);
}

// The look-up goes through the seam, so the test asks no name server.
TEST(CtlQuery, DefaultPortAndResolverError) {
  const std::error_code host_not_found(velk_runtime::error_code(asio::error::host_not_found));
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  const Resolve not_found = [&](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<velk_config::SocketAddr>, std::error_code> {
    asked.emplace_back(host, port);
    return std::unexpected(host_not_found);
  };
  const auto r = run_query("no-such-host.invalid", 1, std::nullopt, not_found);
  ASSERT_FALSE(r);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"no-such-host.invalid", 123}}));
  const std::string report = r.error().report();
  EXPECT_EQ(report.rfind("Error: resolving no-such-host.invalid:123\n\nCaused by:\n    ", 0), 0u)
      << report;
  EXPECT_NE(report.find(host_not_found.message()), std::string::npos)
      << report;
}

// ---- NTS ------------------------------------------------------------------------------------

// A certificate for 127.0.0.1 and ::1 made by velkctl itself, which the NTS-KE server loads.
struct CtlNts : ::testing::Test {
  TempDir dir;
  // Both paths are built from dir, so dir has to be declared before them.
  std::filesystem::path cert = dir / "nts-cert.pem";
  std::filesystem::path key = dir / "nts-key.pem";
  void SetUp() override {
    const Outcome r = run_velkctl({"gen-cert", "127.0.0.1", "::1", "localhost", "-o", dir.path().string()});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no server starts without
    // its certificate files.
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(CtlNts, AuthenticatedSamples) {
  FakeNtsServer server(cert, key, FakeNtsServer::Answer::Authenticated);
  // The self-made certificate has to be named as a trust anchor, hence --ca. The target is the
  // key-exchange port, while the summary must show the NTP port that the exchange returned.
  const Outcome r = run_velkctl({"query", "--nts", "-n", "3", "--ca", cert.string(),
                                 "127.0.0.1:" + std::to_string(server.ke_port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, {"NTS-KE 127\\.0\\.0\\.1:" + std::to_string(server.ke_port()) +
                           ": OK, 8 cookies, NTP server 127\\.0\\.0\\.1:" +
                           std::to_string(server.ntp_port()),
                       sample_line(1, "2", true), sample_line(2, "2", true),
                       sample_line(3, "2", true), "", summary_line(server.ntp_port(), "2", true)});
}

// Replies refill the jar, so many more samples than the eight first cookies work.
TEST_F(CtlNts, CookiesAreRefilledFromReplies) {
  FakeNtsServer server(cert, key, FakeNtsServer::Answer::Authenticated);
  const Outcome r = run_velkctl({"query", "--nts", "-n", "10", "--ca", cert.string(),
                                 "127.0.0.1:" + std::to_string(server.ke_port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 13u) << r.out;
}

// A NAK uses up a cookie and gives none back; no pause follows it; once the eight cookies are
// gone the next request cannot be built.
TEST_F(CtlNts, NaksUseUpTheCookies) {
  FakeNtsServer server(cert, key, FakeNtsServer::Answer::Nak);
  const Outcome r = run_velkctl({"query", "--nts", "-n", "10", "--ca", cert.string(),
                                 "127.0.0.1:" + std::to_string(server.ke_port())});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> want{"NTS-KE .*: OK, 8 cookies, NTP server .*"};
  // Ten samples are asked for, but the ninth request fails for want of a cookie, so the output
  // stops after eight rejections with no summary.
  for (int i = 1; i <= 8; ++i) want.push_back("sample " + std::to_string(i) + R"(: rejected NTS response \(Nak\))");
  expect_lines(r.out, want);
  EXPECT_EQ(r.err, "Error: out of NTS cookies\n");
  EXPECT_EQ(server.ntp().arrivals().size(), 8u);
  // The bound lies below the half-second pause, so a pause after any NAK would fail here.
  for (auto gap : gaps(server.ntp())) EXPECT_LT(gap, milliseconds(450));
}

// The key-exchange server reached over IPv6 names its address, which the NTP target needs in
// brackets.
TEST_F(CtlNts, Ipv6ServerIsBracketed) {
  FakeNtsServer server(cert, key, FakeNtsServer::Answer::Authenticated, asio::ip::make_address("::1"));
  const Outcome r = run_velkctl({"query", "--nts", "-n", "1", "--ca", cert.string(),
                                 "[::1]:" + std::to_string(server.ke_port())});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ntp = std::to_string(server.ntp_port());
  // The key-exchange line prints IPv6 addresses bare, unlike the summary, where brackets keep the
  // address apart from the port.
  expect_lines(r.out, {"NTS-KE ::1:" + std::to_string(server.ke_port()) + ": OK, 8 cookies, NTP server ::1:" + ntp,
                       sample_line(1, "2", true), "",
                       R"(\[::1\]:)" + ntp + ": offset " + kSigned + " s, delay " + kNumber +
                           " s, jitter " + kNumber + " s, stratum 2, NTS"});
}

TEST_F(CtlNts, UntrustedServerFailsTheKeyExchange) {
  FakeNtsServer server(cert, key, FakeNtsServer::Answer::Authenticated);
  const std::string ke = "127.0.0.1:" + std::to_string(server.ke_port());
  // Without --ca the self-made certificate is not accepted. The key-exchange line appears only
  // after success, so the output stays empty, and no NTP request follows.
  const Outcome r = run_velkctl({"query", "--nts", ke});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: NTS-KE with " + ke + "\n\nCaused by:\n", 0), 0u) << r.err;
  EXPECT_TRUE(server.ntp().arrivals().empty());
}

TEST(CtlQueryNts, UnreadableCaFile) {
  const Outcome r = run_velkctl({"query", "--nts", "--ca", "/nonexistent/ca.pem", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(r.err.find("NTS-KE with"), std::string::npos) << r.err;  // no context
}

}  // namespace
}  // namespace velkctl::testing
