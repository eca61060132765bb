/*
 * Checks the NTP wire code from the bottom up: conversions between wall time, seconds and
 * fixed-point timestamps, then the 48-byte header, then the extension fields that are framed by
 * type and length. Expected values are mostly literal bits or bytes, so a mistake made alike in
 * writing and reading still shows, and round trips then check that the two directions agree.
 * Several tests walk a table of cases and stream the case's name or input into the failure
 * message. The test of the current time puts a manual time source in place, so its result does not
 * depend on the machine's clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/packet.hpp"
#include "platform/time.hpp"

namespace velk_core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// --- timestamps ------------------------------------------------------------------------------

TEST(NtpTimestamp, FromWallTable) {
  struct Case {
    velk_platform::WallTime wall;
    NtpTimestamp expected;
  };
  // The upper 32 bits hold seconds since 1900 and the lower 32 a binary fraction. The Unix epoch
  // is 2208988800 = 0x83AA7E80 on that scale, so 2085978496 s later the sum is exactly 2^32 and
  // the seconds field is 0 again. Half a second is 2^31 fraction units, 0x80000000.
  const Case cases[] = {
      // Before 1970: the Unix epoch's timestamp.
      {velk_platform::WallTime{-1s}, 0x83AA7E8000000000ULL},
      {velk_platform::WallTime{std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()}},
       0x83AA7E8000000000ULL},
      {velk_platform::WallTime{0s}, 0x83AA7E8000000000ULL},
      {velk_platform::WallTime{500ms}, 0x83AA7E8080000000ULL},
      // One nanosecond: floor(2^32 / 10^9) = 4.
      {velk_platform::WallTime{1ns}, 0x83AA7E8000000004ULL},
      // The largest fraction: floor(999999999 * 2^32 / 10^9) = 0xFFFFFFFB.
      {velk_platform::WallTime{999'999'999ns}, 0x83AA7E80FFFFFFFBULL},
      // 2036-02-07T06:28:16Z: the seconds wrap to 0 (next era).
      {velk_platform::WallTime{2085978496s}, 0x0000000000000000ULL},
      {velk_platform::WallTime{2085978497s + 250ms}, 0x0000000140000000ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntp_from_wall(c.wall), c.expected) << c.wall.time_since_epoch().count();
  }
}

TEST(NtpTimestamp, NowReadsTheTimeSeam) {
  // Declared before the scope that refers to it, so it is destroyed after that scope ends.
  velk_platform::ManualTimeSource manual(velk_platform::WallTime{1'700'000'000s + 500ms});
  velk_platform::ScopedTimeSource scope(manual);
  // The sum 3908988800 still fits in 32 bits, but the shift needs the 64-bit ULL operands to keep
  // it.
  EXPECT_EQ(ntp_now(), ((1'700'000'000ULL + 2208988800ULL) << 32) | 0x80000000ULL);
  // Changing the source while it is installed must show in the next reading; a time before 1970
  // gives the epoch's timestamp here too.
  manual.set_wall(velk_platform::WallTime{-1s});  // 1969-12-31T23:59:59Z
  EXPECT_EQ(ntp_now(), kUnixEpochTimestamp);
}

TEST(NtpTimestamp, DiffWrapsAcrossEras) {
  EXPECT_EQ(ntp_diff(0x0000000100000000ULL, 0), 1.0);
  EXPECT_EQ(ntp_diff(0, 0x0000000100000000ULL), -1.0);
  // 0.25 s before the end of era 0 to 0.25 s into era 1.
  EXPECT_EQ(ntp_diff(0x0000000040000000ULL, 0xFFFFFFFFC0000000ULL), 0.5);
  // The difference modulo 2^64 is 0xFFFFFFFF80000000. It must be read as signed, -2^31 units or
  // -0.5 s; read as unsigned it would be almost 2^32 seconds.
  EXPECT_EQ(ntp_diff(0xFFFFFFFFC0000000ULL, 0x0000000040000000ULL), -0.5);
}

TEST(NtpTimestamp, EarlierByAnAgeInNanoseconds) {
  const NtpTimestamp t = 0x0000123400000000ULL;
  // Ages become units of 2^-32 s before they are subtracted: 2.25 s is 2 * 2^32 + 2^30 =
  // 0x240000000. A negative age leaves the timestamp as it is instead of moving it forward.
  const std::pair<std::int64_t, NtpTimestamp> cases[] = {
      {-1, t},                                   // unknown age
      {0, t},
      {500'000'000, t - 0x80000000ULL},          // half a second
      {2'250'000'000, t - 0x240000000ULL},       // 2.25 s
      {1, t - 4},                                // 1 ns = floor(4.29...) units
  };
  for (const auto& [age, expected] : cases) EXPECT_EQ(ntp_earlier(t, age), expected) << age;
  // Into the previous era: 0.25 s after the wrap, 0.5 s earlier.
  EXPECT_EQ(ntp_earlier(0x0000000040000000ULL, 500'000'000), 0xFFFFFFFFC0000000ULL);
}

TEST(NtpTimestamp, SecondsToDeltaSaturatesAndTruncates) {
  EXPECT_EQ(seconds_to_ntp_delta(1.5), 0x180000000LL);
  EXPECT_EQ(seconds_to_ntp_delta(-1.5), -0x180000000LL);
  EXPECT_EQ(seconds_to_ntp_delta(0x1p-33), 0);   // half a unit truncates toward zero
  EXPECT_EQ(seconds_to_ntp_delta(-0x1p-33), 0);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
  // need results of their own: 0 for NaN, the nearest limit for the rest.
  EXPECT_EQ(seconds_to_ntp_delta(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(seconds_to_ntp_delta(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(seconds_to_ntp_delta(-1e300), std::numeric_limits<std::int64_t>::min());
  // 2^31 s times 2^32 is 2^63, one more than the largest int64, so it saturates. The negative
  // counterpart below is exactly the smallest int64 and fits.
  EXPECT_EQ(seconds_to_ntp_delta(0x1p31), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(seconds_to_ntp_delta(-0x1p31), std::numeric_limits<std::int64_t>::min());
  // Adding wraps into the next era.
  EXPECT_EQ(ntp_add_seconds(0xFFFFFFFFC0000000ULL, 0.5), 0x0000000040000000ULL);
  EXPECT_EQ(ntp_add_seconds(0x0000000040000000ULL, -0.5), 0xFFFFFFFFC0000000ULL);
}

TEST(NtpTimestamp, ShortFormat) {
  // The short format is unsigned 16.16 fixed point: 1 s is 2^16 units, negative values become 0,
  // and anything from 65536 s up does not fit and gives the largest value.
  EXPECT_EQ(seconds_to_ntp_short(1.0), 65536U);
  EXPECT_EQ(seconds_to_ntp_short(-1.0), 0U);
  EXPECT_EQ(seconds_to_ntp_short(std::numeric_limits<double>::quiet_NaN()), 0U);
  EXPECT_EQ(seconds_to_ntp_short(1e9), 0xFFFFFFFFU);
  EXPECT_EQ(seconds_to_ntp_short(0x1p-17), 0U);  // truncates
  EXPECT_EQ(ntp_short_to_seconds(65536), 1.0);
  // The value is 65536 - 2^-16, which a double holds exactly, so exact comparison is right here.
  EXPECT_EQ(ntp_short_to_seconds(0xFFFFFFFFU), 65535.9999847412109375);
}

// --- header ----------------------------------------------------------------------------------

TEST(NtpHeader, ClientRequestBytes) {
  const auto bytes = NtpHeader::client_request(0x0123456789ABCDEFULL).serialize();
  std::array<std::uint8_t, 48> expected{};
  // 0xE3 is 11 100 011 in binary: leap 3, version 4, mode 3. The bytes after it are stratum 0,
  // poll 6 and precision -20 (0xEC as a signed byte). Bytes 4 to 39 stay zero, and the transmit
  // timestamp fills the last eight.
  expected[0] = 0xE3;
  expected[1] = 0x00;
  expected[2] = 0x06;
  expected[3] = 0xEC;
  const std::uint8_t transmit[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(std::begin(transmit), std::end(transmit), expected.begin() + 40);
  EXPECT_EQ(bytes, expected);
}

TEST(NtpHeader, ParseReadsEveryFieldBigEndian) {
  // The timestamp bytes all differ, so two swapped fields or a wrong byte order would change the
  // values read.
  Bytes wire = {
      0xDC, 0x02, 0x0A, 0xE9,                          // leap 3, version 3, mode 4; 2; 10; -23
      0x00, 0x01, 0x80, 0x00,                          // root delay
      0xFF, 0xFF, 0xFF, 0xFE,                          // root dispersion
      'R',  'A',  'T',  'E',                           // reference id, wire order
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // reference
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,  // origin
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,  // receive
      0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,  // transmit
  };
  const auto h = NtpHeader::parse(wire);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->leap, 3);
  EXPECT_EQ(h->version, 3);
  EXPECT_EQ(h->mode, 4);
  EXPECT_EQ(h->stratum, 2);
  EXPECT_EQ(h->poll, 10);
  // The byte 0xE9 is 233 unsigned; precision must be read as a signed byte, 233 - 256 = -23.
  EXPECT_EQ(h->precision, -23);
  EXPECT_EQ(h->root_delay, 0x00018000U);
  EXPECT_EQ(h->root_dispersion, 0xFFFFFFFEU);
  EXPECT_EQ(h->reference_id, (ReferenceId{82, 65, 84, 69}));
  EXPECT_EQ(h->reference, 0x1112131415161718ULL);
  EXPECT_EQ(h->origin, 0x2122232425262728ULL);
  EXPECT_EQ(h->receive, 0x3132333435363738ULL);
  EXPECT_EQ(h->transmit, 0x4142434445464748ULL);
  // Writing it back gives the same bytes.
  const auto back = h->serialize();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), wire.begin()));
}

TEST(NtpHeader, RoundTripKeepsFirst48BytesForEveryVersionAndMode) {
  // The multiplier 37 is odd, so all 60 bytes differ and a misplaced one is noticed.
  Bytes wire(60);
  for (std::size_t i = 0; i < wire.size(); ++i) {
    wire[i] = static_cast<std::uint8_t>(i * 37 + 5);
  }
  for (unsigned version = 1; version <= 4; ++version) {
    for (unsigned leap_mode = 0; leap_mode < 32; ++leap_mode) {
      // The five bits of leap_mode are two of leap above three of mode, with the version placed
      // between them. For example, leap_mode 28 and version 4 give 0xC0 | 0x20 | 0x04 = 0xE4.
      wire[0] = static_cast<std::uint8_t>(((leap_mode >> 3) << 6) | (version << 3) | (leap_mode & 7));
      const auto h = NtpHeader::parse(wire);  // 60 bytes: the last 12 are ignored
      ASSERT_TRUE(h.has_value()) << version << " " << leap_mode;
      const auto back = h->serialize();
      EXPECT_TRUE(std::equal(back.begin(), back.end(), wire.begin()));
      EXPECT_EQ(NtpHeader::parse(back), h);
    }
  }
}

TEST(NtpHeader, ParseErrors) {
  struct Case {
    Bytes bytes;
    PacketError error;
    const char* text;
    const char* debug;
  };
  Bytes v5(48, 0);
  v5[0] = 0x2B;  // version 5, mode 3
  Bytes v0(48, 0);
  v0[0] = 0xC3;  // leap 3, version 0, mode 3
  // The 47 zero bytes would also read as version 0, yet the expected error is the length: size is
  // checked before the version.
  const Case cases[] = {
      {Bytes(47, 0), PacketError::too_short(47), "packet too short: 47 bytes (need 48)",
       "TooShort(47)"},
      {Bytes{}, PacketError::too_short(0), "packet too short: 0 bytes (need 48)", "TooShort(0)"},
      {v5, PacketError::unsupported_version(5), "unsupported NTP version 5",
       "UnsupportedVersion(5)"},
      {v0, PacketError::unsupported_version(0), "unsupported NTP version 0",
       "UnsupportedVersion(0)"},
  };
  for (const Case& c : cases) {
    const auto r = NtpHeader::parse(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fmt::format("{}", r.error()), c.text);
    EXPECT_EQ(debug_text(r.error()), c.debug);
    EXPECT_EQ(to_error(r.error()).one_line(), c.text);
  }
}

// --- extension fields ------------------------------------------------------------------------

TEST(ExtensionFields, PushPadsToAtLeast16Bytes) {
  struct Case {
    std::size_t body;
    std::size_t length;
  };
  // The length counts the 4-byte header and the padding: 4 + body rounded up to a multiple of 4,
  // and at least 16. A body of 13 gives 17, rounded to 20. The last case, 65532, is the largest
  // multiple of 4 that the 16-bit length can hold.
  const Case cases[] = {{0, 16}, {5, 16}, {12, 16}, {13, 20}, {32, 36}, {kMaxExtensionBody, 65532}};
  for (const Case& c : cases) {
    Bytes buffer = {0xAA};  // appended after existing content
    const Bytes body(c.body, 0x5A);
    push_extension_field(buffer, 0x0104, body);
    // An assertion that stops the test, because the checks below index into the buffer by the
    // expected length. The field starts at index 1: type at 1 and 2, length at 3 and 4, body from
    // 5.
    ASSERT_EQ(buffer.size(), 1 + c.length) << c.body;
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1], 0x01);
    EXPECT_EQ(buffer[2], 0x04);
    EXPECT_EQ(buffer[3], static_cast<std::uint8_t>(c.length >> 8));
    EXPECT_EQ(buffer[4], static_cast<std::uint8_t>(c.length));
    EXPECT_TRUE(std::all_of(buffer.begin() + 5, buffer.begin() + 5 + c.body,
                            [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 5 + c.body, buffer.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(ExtensionFields, PushRefusesBodyThatCannotBeFramed) {
  Bytes buffer = {1, 2, 3};
  const Bytes body(kMaxExtensionBody + 1, 0);
  EXPECT_THROW(push_extension_field(buffer, 1, body), std::length_error);
  // The refusal must come before anything is appended; a header left behind would corrupt the
  // packet being built.
  EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
}

TEST(ExtensionFields, PushThenParseRoundTrip) {
  Bytes buffer;
  const Bytes a(32, 0x11);
  const Bytes b = {1, 2, 3, 4, 5};
  push_extension_field(buffer, 0x0104, a);
  push_extension_field(buffer, 0x0204, b);
  push_extension_field(buffer, 0x0304, {});
  // Parsing comes after the last push because the bodies are views: appending could reallocate the
  // buffer and leave them dangling.
  const auto fields = parse_extension_fields(buffer);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 3U);
  EXPECT_EQ((*fields)[0].field_type, 0x0104);
  EXPECT_EQ((*fields)[0].offset, 0U);
  EXPECT_EQ(Bytes((*fields)[0].body.begin(), (*fields)[0].body.end()), a);
  EXPECT_EQ((*fields)[1].field_type, 0x0204);
  // Offsets count from the start of the buffer to a field's header. The first field takes 4 + 32 =
  // 36 bytes and the second, padded, 16, so the third starts at 52.
  EXPECT_EQ((*fields)[1].offset, 36U);
  // The body view includes the padding.
  EXPECT_EQ(Bytes((*fields)[1].body.begin(), (*fields)[1].body.end()),
            (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*fields)[2].offset, 52U);
  EXPECT_EQ((*fields)[2].body.size(), 12U);
  // Bodies are views into the scanned buffer, not copies.
  EXPECT_EQ((*fields)[0].body.data(), buffer.data() + 4);
}

TEST(ExtensionFields, ParseIsAllOrNothing) {
  Bytes valid;
  push_extension_field(valid, 0x0104, Bytes(4, 9));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> count;  // nullopt: malformed
  };
  auto with = [&](Bytes tail) {
    Bytes b = valid;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Parsing accepts fields of 4 and 8 bytes, shorter than the 16 that pushing writes. Lengths must
  // be multiples of 4 and cover their own header; a length of 0 would not move the scan forward.
  // In the case that runs past the end, the field claims 0x14 = 20 bytes while 8 remain.
  const Case cases[] = {
      {"empty", {}, 0},
      {"bare 4-byte field", {0x00, 0x04, 0x00, 0x04}, 1},
      {"8-byte field", {0x00, 0x04, 0x00, 0x08, 1, 2, 3, 4}, 1},
      {"valid", valid, 1},
      {"length 6", {0x00, 0x04, 0x00, 0x06, 0, 0, 0, 0}, std::nullopt},
      {"length 0", {0x00, 0x04, 0x00, 0x00}, std::nullopt},
      {"3 trailing bytes", with({0, 0, 0}), std::nullopt},
      {"runs past the end", with({0x00, 0x04, 0x00, 0x14, 0, 0, 0, 0}), std::nullopt},
      {"second field valid", with({0x00, 0x04, 0x00, 0x04}), 2},
  };
  for (const Case& c : cases) {
    const auto fields = parse_extension_fields(c.bytes);
    // Tests whether a count is present, not its value: the empty input expects 0 fields and is a
    // success.
    if (c.count) {
      ASSERT_TRUE(fields.has_value()) << c.name;
      EXPECT_EQ(fields->size(), *c.count) << c.name;
    } else {
      // The valid field in front does not rescue a bad tail; no partial list is returned.
      EXPECT_FALSE(fields.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velk_core
