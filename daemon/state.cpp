/*
 * Works out how much of a clock correction is still to be slewed at a given time, applies it to
 * timestamps, and builds the state held before any synchronization.
 */
#include "daemon/state.hpp"

#include <algorithm>

namespace velkd {

double SystemState::correction_at(velk_core::NtpTimestamp t) const noexcept {
  // With slew_offset 0.010 and slew_rate 0.0005, a time 4 s after base_time gives 0.008; earlier
  // times get the full 0.010.
  return slew_offset - std::max(0.0, velk_core::ntp_diff(t, base_time)) * slew_rate;
}

velk_core::NtpTimestamp SystemState::corrected(velk_core::NtpTimestamp t) const noexcept {
  return velk_core::ntp_add_seconds(t, correction_at(t));
}

SystemState SystemState::initial(bool local_clock, std::uint8_t local_stratum) {
  SystemState s;
  s.base_time = velk_core::ntp_now();
  if (local_clock) {
    s.root_dispersion = 0.001;
    s.reference_time = velk_core::ntp_now();
    s.reference_id = {'L', 'O', 'C', 'L'};
    s.stratum = local_stratum;
    s.leap = 0;
    s.synchronized = true;
  } else {
    s.root_dispersion = 16.0;
    s.reference_time = 0;
    s.reference_id = {'I', 'N', 'I', 'T'};
    s.stratum = 16;
    s.leap = 3;
    s.synchronized = false;
  }
  return s;
}

}  // namespace velkd
