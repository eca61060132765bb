#pragma once
// The state the NTP server answers from, written whole by the synchronization loop and read
// whole by every server task.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/packet.hpp"

namespace velkd {

struct SystemState {
  double root_delay = 0;       // seconds
  double root_dispersion = 0;  // seconds
  double slew_offset = 0;      // seconds still to slew out at `base_time`
  double slew_rate = 0;        // seconds per second
  velk_core::NtpTimestamp base_time = 0;
  velk_core::NtpTimestamp reference_time = 0;
  velk_core::ReferenceId reference_id{};
  std::uint8_t stratum = 16;
  std::uint8_t leap = 3;
  bool synchronized = false;

  // The correction in seconds of a clock reading `t`:
  // slew_offset − max(0, (t − base_time) × 2^-32) × slew_rate.
  double correction_at(velk_core::NtpTimestamp t) const noexcept;
  // `t` corrected for the slew still in progress.
  velk_core::NtpTimestamp corrected(velk_core::NtpTimestamp t) const noexcept;

  // The value before any synchronization: the local clock at `stratum` ("LOCL") when
  // `local_clock` is set, else unsynchronized ("INIT", stratum 16, leap 3).
  static SystemState initial(bool local_clock, std::uint8_t local_stratum);

  friend bool operator==(const SystemState&, const SystemState&) = default;
};

// The shared lock around the state. Each access copies the whole value in or out.
class SystemStateLock {
public:
  explicit SystemStateLock(SystemState initial) : value_(initial) {}
  void publish(const SystemState& value) {
    std::unique_lock lock(mutex_);
    value_ = value;
  }
  SystemState snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

private:
  mutable std::shared_mutex mutex_;
  SystemState value_;
};

}  // namespace velkd
