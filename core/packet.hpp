#pragma once
// The byte-level NTP layer: NTP timestamps and the reading of the system clock as one, the
// 48-byte NTP header with its client-request template, parser and writer, and the framing of
// NTP extension fields (RFC 7822) that NTS builds on.
//
// Everything here is pure and stateless. `ntp_now` is the only function that reads a clock, and
// it reads it through `velk_platform::wall_now()`. Header parsing and writing work on fixed-size
// values and never allocate: the NTP server calls them for every datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "runtime/error.hpp"

namespace velk_core {

// ---------------------------------------------------------------------------------------------
// NTP timestamps
// ---------------------------------------------------------------------------------------------

// An NTP timestamp: whole seconds since 1900-01-01T00:00:00Z modulo 2^32 in the high 32 bits
// (the era number is not kept), the fraction of a second in units of 2^-32 s in the low 32 bits.
using NtpTimestamp = std::uint64_t;

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
inline constexpr std::uint64_t kUnixEpochOffset = 2208988800ULL;
// The NTP timestamp of 1970-01-01T00:00:00Z.
inline constexpr NtpTimestamp kUnixEpochTimestamp = kUnixEpochOffset << 32;

// The NTP timestamp of a wall-clock time. A time before 1970 gives `kUnixEpochTimestamp`; later
// times wrap into the next NTP era (2036 and after) as the format demands. The fraction is
// exact: floor(nanoseconds * 2^32 / 10^9), computed in integers.
NtpTimestamp ntp_from_wall(velk_platform::WallTime wall) noexcept;

// The current system time as an NTP timestamp (reads `velk_platform::wall_now()`).
NtpTimestamp ntp_now() noexcept;

// The time `age_ns` nanoseconds before `t`; an age of 0 or less (-1: unknown) gives `t`.
NtpTimestamp ntp_earlier(NtpTimestamp t, std::int64_t age_ns) noexcept;

// a - b in seconds: the wrapping unsigned 64-bit difference read as a two's-complement signed
// number, times 2^-32. Differences of timestamps from adjacent NTP eras come out small and right.
double ntp_diff(NtpTimestamp a, NtpTimestamp b) noexcept;

// Seconds as a signed count of 2^-32 s units: truncated toward zero, saturating at the limits of
// a signed 64-bit integer; not-a-number gives 0.
std::int64_t seconds_to_ntp_delta(double seconds) noexcept;

// t moved by `seconds` (converted with `seconds_to_ntp_delta`), added with wrap-around.
NtpTimestamp ntp_add_seconds(NtpTimestamp t, double seconds) noexcept;

// Seconds as the unsigned 16.16 fixed-point value of the root delay and root dispersion fields:
// truncate(min(max(seconds * 65536, 0), 4294967295)); not-a-number gives 0.
std::uint32_t seconds_to_ntp_short(double seconds) noexcept;

// An unsigned 16.16 fixed-point value in seconds (raw * 2^-16; never negative).
double ntp_short_to_seconds(std::uint32_t raw) noexcept;

// ---------------------------------------------------------------------------------------------
// NTP header
// ---------------------------------------------------------------------------------------------

// Length of the NTP header on the wire; extension fields follow it directly.
inline constexpr std::size_t kHeaderSize = 48;

// The four bytes of a reference identifier (or kiss code), in wire order.
using ReferenceId = std::array<std::uint8_t, 4>;

// Why `NtpHeader::parse` refused a datagram.
struct PacketError {
  enum Kind : std::uint8_t {
    TooShort,            // fewer than 48 bytes; `length` holds the received length
    UnsupportedVersion,  // version field not 1..4; `version` holds its value
  };
  Kind kind = TooShort;
  std::size_t length = 0;
  std::uint8_t version = 0;

  static PacketError too_short(std::size_t received) noexcept { return {TooShort, received, 0}; }
  static PacketError unsupported_version(std::uint8_t v) noexcept {
    return {UnsupportedVersion, 0, v};
  }
  friend bool operator==(const PacketError&, const PacketError&) = default;
};

// "packet too short: 47 bytes (need 48)" / "unsupported NTP version 5".
std::string display_text(const PacketError& e);
// "TooShort(47)" / "UnsupportedVersion(5)".
std::string debug_text(const PacketError& e);
velk_runtime::Error to_error(const PacketError& e);

// The NTP header as the programs hold it (RFC 5905). Root delay and root dispersion stay in
// their raw 16.16 wire form; the reference identifier stays in wire order, so a kiss code such
// as "RATE" reads left to right.
//
// Wire layout (big-endian): byte 0 = leap (bits 7-6) | version (bits 5-3) | mode (bits 2-0),
// 1 stratum, 2 poll, 3 precision, 4 root_delay, 8 root_dispersion, 12 reference_id,
// 16 reference, 24 origin, 32 receive, 40 transmit.
struct NtpHeader {
  NtpTimestamp reference = 0;
  NtpTimestamp origin = 0;
  NtpTimestamp receive = 0;
  NtpTimestamp transmit = 0;
  std::uint32_t root_delay = 0;
  std::uint32_t root_dispersion = 0;
  ReferenceId reference_id{};
  std::uint8_t version = 0;  // 3 bits on the wire
  std::uint8_t stratum = 0;
  std::int8_t poll = 0;       // log2 seconds
  std::int8_t precision = 0;  // log2 seconds
  std::uint8_t mode = 0;      // 3 bits on the wire: 3 client, 4 server
  std::uint8_t leap = 0;      // 2 bits on the wire: 3 = clock unsynchronized

  // The template of a client request: leap 3, version 4, mode 3, stratum 0, poll 6,
  // precision -20, `transmit` as given, everything else 0. Its first bytes are E3 00 06 EC.
  static NtpHeader client_request(NtpTimestamp transmit) noexcept;

  // A Kiss-o'-Death answer to `request`: leap 3, the request's version and poll, mode 4,
  // stratum 0, precision 0, `code` as the reference identifier, origin = the request's transmit
  // timestamp, every other field 0.
  static NtpHeader kiss(const NtpHeader& request, ReferenceId code) noexcept;

  // Reads the first 48 bytes; longer input is accepted and the rest ignored. Fails only on a
  // short input or a version outside 1..4; leap, mode and stratum are left to the caller.
  static std::expected<NtpHeader, PacketError> parse(std::span<const std::uint8_t> bytes) noexcept;

  // Writes the 48-byte wire form. `mode` must be below 8 and `leap` below 4; serialize after
  // parse gives back the first 48 bytes unchanged.
  std::array<std::uint8_t, kHeaderSize> serialize() const noexcept;
  // The same, into a caller's buffer (for building a packet in place).
  void serialize_into(std::span<std::uint8_t, kHeaderSize> out) const noexcept;

  friend bool operator==(const NtpHeader&, const NtpHeader&) = default;
};

// ---------------------------------------------------------------------------------------------
// Extension fields (RFC 7822 framing)
// ---------------------------------------------------------------------------------------------
// On the wire: type (u16 BE), length (u16 BE, the whole field including these 4 bytes, a
// multiple of 4), body, zero padding up to the length.

// The largest body `push_extension_field` accepts (its padded length must fit 16 bits).
inline constexpr std::size_t kMaxExtensionBody = 65528;
// The shortest field `push_extension_field` writes.
inline constexpr std::size_t kMinExtensionFieldLength = 16;

// One parsed extension field.
struct ExtensionField {
  // The bytes after the 4-byte field header up to the field's length, padding included. A view
  // into the scanned buffer: it lives no longer than that buffer.
  std::span<const std::uint8_t> body;
  // Where the field's type word begins, counted from the start of the scanned bytes (callers
  // scan the bytes after the header, so in the packet the field begins at 48 + offset).
  std::size_t offset = 0;
  std::uint16_t field_type = 0;
};

// Appends one complete field to `buffer`: length = max(16, 4 + body rounded up to a multiple of
// 4), body followed by zero padding. A body longer than `kMaxExtensionBody` cannot be framed and
// throws std::length_error (no caller sends one; the buffer is left unchanged).
void push_extension_field(std::vector<std::uint8_t>& buffer, std::uint16_t field_type,
                          std::span<const std::uint8_t> body);

// Splits `bytes` into fields, all or nothing: a run whose fields do not end exactly at the end
// of `bytes` (fewer than 4 bytes left, a length below 4, not a multiple of 4, or past the end)
// gives nullopt, never the fields found before the fault. Empty input gives an empty list. Field
// types are not judged; fields of 4, 8 or 12 bytes are accepted. No body is copied.
std::optional<std::vector<ExtensionField>> parse_extension_fields(
    std::span<const std::uint8_t> bytes);

}  // namespace velk_core

template <>
struct fmt::formatter<velk_core::PacketError> : fmt::formatter<std::string_view> {
  auto format(const velk_core::PacketError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk_core::display_text(e), ctx);
  }
};
