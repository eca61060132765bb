#pragma once
// The reply check: turns the parsed header of an NTP server reply into one clock measurement
// (`Sample`) or says why the reply cannot be used (`ReplyError`). The polling task, the
// dashboard's ping test and the control tool's query all go through `Sample::from_reply`, so they
// judge replies identically. Pure: no clock reads, no state, no allocation.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "core/packet.hpp"
#include "runtime/error.hpp"

namespace velk_core {

// Why a reply was refused. The checks run in the order mode, origin, kiss, synchronization,
// transmit (see `Sample::from_reply`), which is not the order of the kinds below.
struct ReplyError {
  enum Kind : std::uint8_t {
    NotAServerReply,  // mode is not 4
    Unsynchronized,   // leap indicator 3, or stratum 16 or above
    KissOfDeath,      // stratum 0; `code` holds the reference identifier (the kiss code)
    OriginMismatch,   // origin timestamp is not our request's transmit timestamp
    ZeroTransmit,     // transmit timestamp is 0
  };
  Kind kind = NotAServerReply;
  ReferenceId code{};  // KissOfDeath only; zero otherwise

  static ReplyError kiss_of_death(ReferenceId kiss_code) noexcept { return {KissOfDeath, kiss_code}; }
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

// The text callers print: the kind's name, and for a kiss its code bytes in decimal, e.g.
// "OriginMismatch" or "KissOfDeath([82, 65, 84, 69])". A reply error has no other text, so its
// fmt display and its `to_error` message are this text too.
std::string debug_text(const ReplyError& e);
velk_runtime::Error to_error(const ReplyError& e);

// One measurement of an upstream server.
struct Sample {
  double offset = 0.0;           // s; positive when the server is ahead of the local clock
  double delay = 0.0;            // s; round-trip delay, never negative
  double root_delay = 0.0;       // s; the server's root delay
  double root_dispersion = 0.0;  // s; the server's root dispersion
  ReferenceId reference_id{};    // as received
  std::uint8_t stratum = 0;      // 1..15 in any sample made by from_reply
  std::uint8_t leap = 0;         // 0..2 in any sample made by from_reply

  // How far the truth may lie from `offset` by what the exchange and the server say: half the
  // delay and half the server's root delay, and its root dispersion.
  double reach() const noexcept { return 0.5 * root_delay + root_dispersion + 0.5 * delay; }

  // Checks `reply` and measures it. `t1` is the transmit timestamp we put in the request, `t4`
  // the arrival time of the reply (both from `ntp_now`). The first failing check decides:
  //   1. mode != 4                       -> NotAServerReply
  //   2. origin != t1                    -> OriginMismatch
  //   3. stratum == 0                    -> KissOfDeath (reference_id as the code)
  //   4. leap == 3 or stratum >= 16      -> Unsynchronized
  //   5. transmit == 0                   -> ZeroTransmit
  // Otherwise, with t2 = receive and t3 = transmit and d = `ntp_diff`:
  //   offset = (d(t2, t1) + d(t3, t4)) / 2, delay = max(0, d(t4, t1) - d(t3, t2)),
  //   root delay / dispersion = raw 16.16 * 2^-16.
  static std::expected<Sample, ReplyError> from_reply(const NtpHeader& reply, NtpTimestamp t1,
                                                      NtpTimestamp t4) noexcept {
    return from_reply(reply, t1, t1, t4);
  }
  // The same for a request that carried `origin` but left at `t1`: the transmit timestamp is
  // written before the request is built (and, with NTS, sealed), the send time read just
  // before it goes out. The origin check compares with `origin`, the measurement uses `t1`.
  static std::expected<Sample, ReplyError> from_reply(const NtpHeader& reply, NtpTimestamp origin,
                                                      NtpTimestamp t1, NtpTimestamp t4) noexcept;

  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace velk_core

template <>
struct fmt::formatter<velk_core::ReplyError> : fmt::formatter<std::string_view> {
  auto format(const velk_core::ReplyError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk_core::debug_text(e), ctx);
  }
};
