#include "core/sample.hpp"

namespace velk_core {

std::string debug_text(const ReplyError& e) {
  switch (e.kind) {
    case ReplyError::NotAServerReply:
      return "NotAServerReply";
    case ReplyError::Unsynchronized:
      return "Unsynchronized";
    case ReplyError::KissOfDeath:
      return fmt::format("KissOfDeath([{}, {}, {}, {}])", e.code[0], e.code[1], e.code[2],
                         e.code[3]);
    case ReplyError::OriginMismatch:
      return "OriginMismatch";
    case ReplyError::ZeroTransmit:
      return "ZeroTransmit";
  }
  // Reached only when `kind` holds a value outside the enumerators, since each of the five returns
  // above.
  return "ReplyError";
}

velk_runtime::Error to_error(const ReplyError& e) { return velk_runtime::Error(debug_text(e)); }

std::expected<Sample, ReplyError> Sample::from_reply(const NtpHeader& reply, NtpTimestamp origin,
                                                     NtpTimestamp t1, NtpTimestamp t4) noexcept {
  if (reply.mode != 4) {
    return std::unexpected(ReplyError{ReplyError::NotAServerReply});
  }
  if (reply.origin != origin) {
    return std::unexpected(ReplyError{ReplyError::OriginMismatch});
  }
  if (reply.stratum == 0) {
    return std::unexpected(ReplyError::kiss_of_death(reply.reference_id));
  }
  if (reply.leap == 3 || reply.stratum >= 16) {
    return std::unexpected(ReplyError{ReplyError::Unsynchronized});
  }
  if (reply.transmit == 0) {
    return std::unexpected(ReplyError{ReplyError::ZeroTransmit});
  }
  const NtpTimestamp t2 = reply.receive;
  const NtpTimestamp t3 = reply.transmit;
  Sample s;
  s.offset = (ntp_diff(t2, t1) + ntp_diff(t3, t4)) * 0.5;
  const double delay = ntp_diff(t4, t1) - ntp_diff(t3, t2);
  s.delay = delay > 0.0 ? delay : 0.0;  // also maps a not-a-number delay to 0
  s.root_delay = ntp_short_to_seconds(reply.root_delay);
  s.root_dispersion = ntp_short_to_seconds(reply.root_dispersion);
  s.reference_id = reply.reference_id;
  s.stratum = reply.stratum;
  s.leap = reply.leap;
  return s;
}

}  // namespace velk_core
