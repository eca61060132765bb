#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

#include "core/sample.hpp"

namespace velk_core {
namespace {

constexpr NtpTimestamp kSecond = 1ULL << 32;
constexpr NtpTimestamp kT1 = 0xE000000000000000ULL;

// A valid server reply to a request sent at kT1.
NtpHeader good_reply() {
  NtpHeader h;
  h.leap = 0;
  h.version = 4;
  h.mode = 4;
  h.stratum = 2;
  h.origin = kT1;
  h.receive = kT1 + kSecond;
  h.transmit = kT1 + kSecond;
  h.reference_id = {192, 0, 2, 1};
  return h;
}

TEST(ReplyCheck, ChecksRunInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(NtpHeader&);
    ReplyError expected;
    const char* debug;
  };
  const Case cases[] = {
      // The mode test comes before the origin test.
      {"mode 3, wrong origin",
       [](NtpHeader& h) {
         h.mode = 3;
         h.origin = 1;
       },
       ReplyError{ReplyError::NotAServerReply}, "NotAServerReply"},
      // The origin test comes before the kiss and the synchronization tests.
      {"wrong origin, kiss",
       [](NtpHeader& h) {
         h.origin = kT1 + 1;
         h.stratum = 0;
         h.leap = 3;
       },
       ReplyError{ReplyError::OriginMismatch}, "OriginMismatch"},
      // A kiss with leap 3 is a kiss, not Unsynchronized.
      {"kiss RATE with leap 3",
       [](NtpHeader& h) {
         h.stratum = 0;
         h.leap = 3;
         h.reference_id = {'R', 'A', 'T', 'E'};
       },
       ReplyError::kiss_of_death({82, 65, 84, 69}), "KissOfDeath([82, 65, 84, 69])"},
      {"kiss DENY",
       [](NtpHeader& h) {
         h.stratum = 0;
         h.reference_id = {'D', 'E', 'N', 'Y'};
       },
       ReplyError::kiss_of_death({68, 69, 78, 89}), "KissOfDeath([68, 69, 78, 89])"},
      // Unsynchronized comes before ZeroTransmit.
      {"stratum 16, zero transmit",
       [](NtpHeader& h) {
         h.stratum = 16;
         h.transmit = 0;
       },
       ReplyError{ReplyError::Unsynchronized}, "Unsynchronized"},
      {"leap 3", [](NtpHeader& h) { h.leap = 3; }, ReplyError{ReplyError::Unsynchronized},
       "Unsynchronized"},
      {"stratum 255", [](NtpHeader& h) { h.stratum = 255; },
       ReplyError{ReplyError::Unsynchronized}, "Unsynchronized"},
      {"zero transmit", [](NtpHeader& h) { h.transmit = 0; },
       ReplyError{ReplyError::ZeroTransmit}, "ZeroTransmit"},
  };
  for (const Case& c : cases) {
    NtpHeader h = good_reply();
    c.mutate(h);
    const auto r = Sample::from_reply(h, kT1, kT1 + 2 * kSecond);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(debug_text(r.error()), c.debug) << c.name;
    EXPECT_EQ(fmt::format("{}", r.error()), c.debug) << c.name;
    EXPECT_EQ(to_error(r.error()).one_line(), c.debug) << c.name;
  }
}

TEST(ReplyCheck, Stratum15Leap2IsAccepted) {
  NtpHeader h = good_reply();
  h.stratum = 15;
  h.leap = 2;
  const auto s = Sample::from_reply(h, kT1, kT1 + 2 * kSecond);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->stratum, 15);
  EXPECT_EQ(s->leap, 2);
  EXPECT_EQ(s->reference_id, (ReferenceId{192, 0, 2, 1}));
}

TEST(ReplyCheck, OffsetAndDelay) {
  struct Case {
    const char* name;
    NtpTimestamp t1, t2, t3, t4;
    double offset, delay;
  };
  const Case cases[] = {
      {"all equal", kT1, kT1, kT1, kT1, 0.0, 0.0},
      // Server 10 s ahead, 0.5 s each way, 0.25 s processing.
      {"server ahead", kT1, kT1 + 10 * kSecond + kSecond / 2, kT1 + 10 * kSecond + 3 * kSecond / 4,
       kT1 + kSecond + kSecond / 4, 10.0, 1.0},
      // Server behind: negative offset.
      {"server behind", kT1 + 10 * kSecond, kT1 + kSecond / 2, kT1 + kSecond / 2,
       kT1 + 11 * kSecond, -10.0, 1.0},
      // Processing longer than our round trip: delay clamps to 0, offset unclamped.
      {"delay clamps", kT1, kT1 + kSecond, kT1 + 3 * kSecond, kT1 + kSecond, 1.5, 0.0},
      // Request 0.25 s before the end of an NTP era, reply 0.25 s after it.
      {"era crossing, server ahead", 0xFFFFFFFFC0000000ULL, 0x0000000020000000ULL,
       0x0000000020000000ULL, 0x0000000040000000ULL, 0.125, 0.5},
      {"era crossing, server behind", 0xFFFFFFFFC0000000ULL, 0xFFFFFFFFE0000000ULL,
       0xFFFFFFFFE0000000ULL, 0x0000000040000000ULL, -0.125, 0.5},
      // The server's receive and transmit straddle the era change too.
      {"era crossing inside the server", 0xFFFFFFFFC0000000ULL, 0xFFFFFFFFF0000000ULL,
       0x0000000010000000ULL, 0x0000000040000000ULL, 0.0, 0.375},
  };
  for (const Case& c : cases) {
    NtpHeader h = good_reply();
    h.origin = c.t1;
    h.receive = c.t2;
    h.transmit = c.t3;
    const auto s = Sample::from_reply(h, c.t1, c.t4);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_DOUBLE_EQ(s->offset, c.offset) << c.name;
    EXPECT_DOUBLE_EQ(s->delay, c.delay) << c.name;
  }
}

TEST(ReplyCheck, RootDelayAndDispersionAreUnsigned1616) {
  NtpHeader h = good_reply();
  h.root_delay = 65536;
  h.root_dispersion = 0xFFFFFFFFU;
  const auto s = Sample::from_reply(h, kT1, kT1 + 2 * kSecond);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->root_delay, 1.0);
  EXPECT_EQ(s->root_dispersion, 65535.9999847412109375);
}

TEST(ReplyCheck, WorksOnAParsedReply) {
  // The bytes a server sends, through parse and from_reply.
  NtpHeader reply = good_reply();
  reply.root_delay = 0x00008000;  // 0.5 s
  const auto wire = reply.serialize();
  const auto parsed = NtpHeader::parse(wire);
  ASSERT_TRUE(parsed.has_value());
  const auto s = Sample::from_reply(*parsed, kT1, kT1 + 2 * kSecond);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->offset, 0.0);
  EXPECT_EQ(s->delay, 2.0);
  EXPECT_EQ(s->root_delay, 0.5);
}

}  // namespace
}  // namespace velk_core
