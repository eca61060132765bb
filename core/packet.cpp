/*
 * Converts between wall time, seconds and NTP fixed-point values, and moves NTP headers and
 * extension fields to and from bytes. Timestamps are unsigned 64-bit numbers with whole seconds in
 * the upper half and the fraction in the lower half; their arithmetic wraps on purpose, so sums
 * and differences work across a rollover of the seconds. Multi-byte fields pass through the
 * big-endian load and store helpers. Parsing reports bad input through its return value, while an
 * oversized extension body throws.
 */
#include "core/packet.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velk_core {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;

// The load and store helpers check no bounds: the caller must have made sure that every byte from
// at onward which they touch exists.
std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((static_cast<unsigned>(b[at]) << 8) | b[at + 1]);
}
std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}
std::uint64_t load64(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (static_cast<std::uint64_t>(load32(b, at)) << 32) | load32(b, at + 4);
}
void store32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) noexcept {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
void store64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) noexcept {
  store32(b, at, static_cast<std::uint32_t>(v >> 32));
  store32(b, at + 4, static_cast<std::uint32_t>(v));
}

}  // namespace

// --- timestamps ------------------------------------------------------------------------------

NtpTimestamp ntp_from_wall(velk_platform::WallTime wall) noexcept {
  const std::int64_t ns = wall.time_since_epoch().count();
  // Times before 1970 are pinned to the epoch, because the unsigned division below cannot
  // represent them.
  if (ns < 0) {
    return kUnixEpochTimestamp;
  }
  const auto total = static_cast<std::uint64_t>(ns);
  const std::uint64_t seconds = total / kNanosPerSecond;
  const std::uint64_t nanos = total % kNanosPerSecond;
  // nanos < 10^9 < 2^30, so nanos << 32 fits in 64 bits.
  const std::uint64_t fraction = (nanos << 32) / kNanosPerSecond;
  // The OR works as an addition only while the low 32 bits of kUnixEpochTimestamp are zero. Half a
  // second gives a fraction of 0x80000000. Seconds beyond 32 bits wrap.
  return ((seconds << 32) + kUnixEpochTimestamp) | fraction;
}

NtpTimestamp ntp_now() noexcept { return ntp_from_wall(velk_platform::wall_now()); }

// Whole seconds and the remainder are scaled separately, since shifting the full nanosecond count
// left by 32 could overflow. An age of 1.5 s subtracts 0x180000000. A zero or negative age leaves
// t as it is, so the result is never moved forward.
NtpTimestamp ntp_earlier(NtpTimestamp t, std::int64_t age_ns) noexcept {
  if (age_ns <= 0) return t;
  const auto whole = static_cast<std::uint64_t>(age_ns / 1'000'000'000);
  const auto part = static_cast<std::uint64_t>(age_ns % 1'000'000'000);
  return t - ((whole << 32) + (part << 32) / 1'000'000'000);
}

double ntp_diff(NtpTimestamp a, NtpTimestamp b) noexcept {
  // Wrapping subtraction read as signed gives the shorter way round, correct while the two times
  // lie within about 68 years of each other. With seconds 1 for a and 0xFFFFFFFF for b, the result
  // is 2 s, not a huge negative number.
  const auto signed_diff = static_cast<std::int64_t>(a - b);
  return static_cast<double>(signed_diff) * 0x1p-32;
}

// Saturates at the ends of the signed range and maps not-a-number to 0, because converting a
// double that does not fit to an integer is undefined.
std::int64_t seconds_to_ntp_delta(double seconds) noexcept {
  const double units = seconds * 0x1p32;
  if (std::isnan(units)) {
    return 0;
  }
  if (units >= 0x1p63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // The comparison is strict, unlike the one above, because -2^63 itself fits in the type while
  // 2^63 does not.
  if (units < -0x1p63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(units);  // truncates toward zero
}

NtpTimestamp ntp_add_seconds(NtpTimestamp t, double seconds) noexcept {
  // A negative delta becomes its two's complement, so the wrapping addition subtracts: -0.5 s
  // moves t back by 2^31 units.
  return t + static_cast<std::uint64_t>(seconds_to_ntp_delta(seconds));
}

// The short format has 16 bits of whole seconds and 16 of fraction, so 1.5 s becomes 98304.
// Negative and not-a-number input gives 0, and values too large give the maximum instead of
// wrapping to a small one.
std::uint32_t seconds_to_ntp_short(double seconds) noexcept {
  const double units = seconds * 65536.0;
  if (std::isnan(units) || units <= 0.0) {
    return 0;
  }
  if (units >= 4294967295.0) {
    return 0xFFFFFFFFU;
  }
  return static_cast<std::uint32_t>(units);
}

// Exact for every input, since a double holds any 32-bit integer and the scale is a power of two.
double ntp_short_to_seconds(std::uint32_t raw) noexcept {
  return static_cast<double>(raw) * 0x1p-16;
}

// --- header ----------------------------------------------------------------------------------

std::string display_text(const PacketError& e) {
  switch (e.kind) {
    case PacketError::TooShort:
      return fmt::format("packet too short: {} bytes (need {})", e.length, kHeaderSize);
    case PacketError::UnsupportedVersion:
      return fmt::format("unsupported NTP version {}", e.version);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "invalid packet error";
}

std::string debug_text(const PacketError& e) {
  switch (e.kind) {
    case PacketError::TooShort:
      return fmt::format("TooShort({})", e.length);
    case PacketError::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", e.version);
  }
  return "PacketError";
}

velk_runtime::Error to_error(const PacketError& e) { return velk_runtime::Error(display_text(e)); }

// Stratum 0 marks the reply as a kiss, with the code carried in the reference ID. Version and poll
// are echoed from the request, and its transmit time becomes the origin, which is how a client
// matches a reply to what it sent.
NtpHeader NtpHeader::kiss(const NtpHeader& request, ReferenceId code) noexcept {
  NtpHeader k;
  k.leap = 3;
  k.version = request.version;
  k.mode = 4;
  k.stratum = 0;
  k.poll = request.poll;
  k.precision = 0;
  k.reference_id = code;
  k.origin = request.transmit;
  return k;
}

// The leap value 3 and stratum 0 claim no synchronized clock. Poll and precision are exponents of
// two in seconds: 6 is 64 s, and -20 is about a microsecond. The server returns transmit as its
// origin, so the caller needs to keep it for matching.
NtpHeader NtpHeader::client_request(NtpTimestamp transmit) noexcept {
  NtpHeader h;
  h.leap = 3;
  h.version = 4;
  h.mode = 3;
  h.stratum = 0;
  h.poll = 6;
  h.precision = -20;
  h.transmit = transmit;
  return h;
}

std::expected<NtpHeader, PacketError> NtpHeader::parse(
    std::span<const std::uint8_t> bytes) noexcept {
  // The length is checked before any byte is read, which covers all the fixed offsets below. Bytes
  // after the header are ignored here.
  if (bytes.size() < kHeaderSize) {
    return std::unexpected(PacketError::too_short(bytes.size()));
  }
  const std::uint8_t first = bytes[0];
  // The first byte packs leap in two bits, then version and mode in three each: 0x23 is leap 0,
  // version 4, mode 3. The mode is not checked, so callers must do that themselves.
  const auto version = static_cast<std::uint8_t>((first >> 3) & 7);
  if (version < 1 || version > 4) {
    return std::unexpected(PacketError::unsupported_version(version));
  }
  NtpHeader h;
  h.leap = static_cast<std::uint8_t>(first >> 6);
  h.version = version;
  h.mode = static_cast<std::uint8_t>(first & 7);
  h.stratum = bytes[1];
  h.poll = static_cast<std::int8_t>(bytes[2]);
  h.precision = static_cast<std::int8_t>(bytes[3]);
  h.root_delay = load32(bytes, 4);
  h.root_dispersion = load32(bytes, 8);
  h.reference_id = {bytes[12], bytes[13], bytes[14], bytes[15]};
  h.reference = load64(bytes, 16);
  h.origin = load64(bytes, 24);
  h.receive = load64(bytes, 32);
  h.transmit = load64(bytes, 40);
  return h;
}

void NtpHeader::serialize_into(std::span<std::uint8_t, kHeaderSize> out) const noexcept {
  // The masks keep an oversized version or mode from spilling into the neighbouring bits; the cast
  // drops excess leap bits. The offsets must stay in step with parse.
  out[0] = static_cast<std::uint8_t>((leap << 6) | ((version & 7) << 3) | (mode & 7));
  out[1] = stratum;
  out[2] = static_cast<std::uint8_t>(poll);
  out[3] = static_cast<std::uint8_t>(precision);
  store32(out, 4, root_delay);
  store32(out, 8, root_dispersion);
  for (std::size_t i = 0; i < 4; ++i) {
    out[12 + i] = reference_id[i];
  }
  store64(out, 16, reference);
  store64(out, 24, origin);
  store64(out, 32, receive);
  store64(out, 40, transmit);
}

std::array<std::uint8_t, kHeaderSize> NtpHeader::serialize() const noexcept {
  std::array<std::uint8_t, kHeaderSize> out{};
  serialize_into(out);
  return out;
}

// --- extension fields ------------------------------------------------------------------------

void push_extension_field(std::vector<std::uint8_t>& buffer, std::uint16_t field_type,
                          std::span<const std::uint8_t> body) {
  // Checked before the first write, so the buffer is unchanged when this throws.
  if (body.size() > kMaxExtensionBody) {
    throw std::length_error("NTP extension field body too long");
  }
  // The length counts the 4-byte field header and is rounded up to a multiple of 4, then raised to
  // the minimum. A 30-byte body gives 36, with two zero bytes of padding, if the minimum is not
  // larger.
  const std::size_t padded = 4 + (body.size() + 3) / 4 * 4;
  const std::size_t length = padded < kMinExtensionFieldLength ? kMinExtensionFieldLength : padded;
  buffer.push_back(static_cast<std::uint8_t>(field_type >> 8));
  buffer.push_back(static_cast<std::uint8_t>(field_type));
  buffer.push_back(static_cast<std::uint8_t>(length >> 8));
  buffer.push_back(static_cast<std::uint8_t>(length));
  buffer.insert(buffer.end(), body.begin(), body.end());
  buffer.resize(buffer.size() + (length - 4 - body.size()), 0);
}

// Each body is a view into bytes, which must outlive the result, and includes any padding, as the
// true body length is not on the wire. Empty input gives an empty list; one malformed field, or
// one to three leftover bytes, discards the whole result.
std::optional<std::vector<ExtensionField>> parse_extension_fields(
    std::span<const std::uint8_t> bytes) {
  std::vector<ExtensionField> fields;
  fields.reserve(8);  // an NTS request or reply has a handful; one allocation covers them
  std::size_t offset = 0;
  const std::size_t end = bytes.size();
  while (offset < end) {
    if (end - offset < 4) {
      return std::nullopt;
    }
    const std::size_t length = load16(bytes, offset + 2);
    // A length below 4 would make length - 4 underflow, and 0 would never advance the loop.
    // Comparing with end - offset keeps the body inside the input.
    if (length < 4 || length % 4 != 0 || length > end - offset) {
      return std::nullopt;
    }
    fields.push_back(ExtensionField{
        .body = bytes.subspan(offset + 4, length - 4),
        .offset = offset,
        .field_type = load16(bytes, offset),
    });
    offset += length;
  }
  return fields;
}

}  // namespace velk_core
