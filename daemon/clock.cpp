/*
 * Opens, reads, steps and slews the clock the time service steers, either the operating system's
 * or one simulated inside the process. Both clocks turn ppm into whole adjustment units and
 * seconds into 100 ns units with the same helpers, so the simulation rounds as the real clock
 * does. Platform failures pass through lift and come out as ClockError. The simulated clock
 * computes its time from an anchor and a rate, both guarded by mutex_, and moves the anchor before
 * each change of rate. The last functions report other services that may also set the clock.
 */
#include "daemon/clock.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/clock.hpp"
#include "platform/os.hpp"

namespace velkd {

namespace {

ClockError from_os(const velk_platform::ClockOsError& e) {
  // Tested first because code 0 means there is no system error number; only the message says what
  // failed.
  if (e.code == 0) return ClockError::os(e.message);
  if (e.permission_denied()) return ClockError::permission_denied();
  return ClockError::os(e.code);
}

std::expected<void, ClockError> lift(const std::expected<void, velk_platform::ClockOsError>& r) {
  if (!r) return std::unexpected(from_os(r.error()));
  return {};
}

// Parses the whole string or gives 0: trailing text such as "5ppm", a leading plus sign or a
// leading space all yield 0. from_chars accepts "inf" and "nan", hence the finite check.
double env_double(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  double out = 0;
  const char* end = v + std::char_traits<char>::length(v);
  const auto res = std::from_chars(v, end, out);
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(out)) return 0;
  return out;
}

std::int64_t to_ns(velk_platform::WallTime t) { return t.time_since_epoch().count(); }

}  // namespace

std::string display_text(const ClockError& e) {
  switch (e.kind) {
    case ClockError::Kind::Unsupported:
      return "clock adjustment is not supported on this platform yet";
    case ClockError::Kind::PermissionDenied:
      return "insufficient privileges to adjust the system clock (run as Administrator/root, or "
             "use mode = \"serve-only\")";
    case ClockError::Kind::Os:
      return "OS error: " + (e.code != 0 ? velk_platform::os_error_text(
                                               std::error_code(e.code, std::system_category()))
                                         : e.message);
  }
  return {};
}

velk_runtime::Error to_error(const ClockError& e) { return velk_runtime::Error(display_text(e)); }

// With an increment of 156250 and 100 ppm the product is 156265.625, which gives 156266.
std::uint64_t adjustment_for(std::uint64_t increment, double ppm) noexcept {
  const double a = std::round(static_cast<double>(increment) * (1.0 + ppm * 1e-6));
  // Written as a negated comparison because every comparison with not-a-number is false; a plain a
  // < 1.0 would let it through to the cast.
  if (!(a >= 1.0)) return 1;  // also not-a-number
  // As a double this literal is 2^64, the first value that no longer fits; casting it or anything
  // larger would be undefined.
  if (a >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(a);
}

// Takes the smaller value from the larger, since an unsigned difference would wrap for a slowing
// adjustment. For 156266 against 156250 the difference of 16 gives 102.4 ppm. The increment must
// not be zero.
double ppm_of_adjustment(std::uint64_t increment, std::uint64_t adjustment) noexcept {
  // The difference first, in integers, so small corrections keep their digits.
  const double diff = adjustment >= increment ? static_cast<double>(adjustment - increment)
                                              : -static_cast<double>(increment - adjustment);
  return diff * 1e6 / static_cast<double>(increment);
}

std::int64_t step_units(double offset) noexcept {
  const double u = std::round(offset * 1e7);
  // Not-a-number fails both range tests below and would reach the cast, so it is caught first. An
  // ordinary offset of 0.25 s gives 2500000 units.
  if (std::isnan(u)) return 0;
  if (u >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (u <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(u);
}

// ---- WindowsClock ---------------------------------------------------------------------------

std::expected<std::shared_ptr<SystemClock>, ClockError> WindowsClock::create() {
  const char* backend = std::getenv("VELKD_CLOCK");
  const std::string_view choice = backend != nullptr ? backend : "";
  // Decided before any platform call, so a simulated run neither asks for the clock privilege nor
  // reads the real increment.
  if (choice == "simulated") {
    return std::make_shared<SimulatedClock>(SimulatedClock::settings_from_environment());
  }
#ifndef _WIN32
  if (choice != "system") return std::unexpected(ClockError::unsupported());
#endif
  if (auto r = lift(velk_platform::enable_clock_privilege()); !r) {
    return std::unexpected(r.error());
  }
  const auto increment = velk_platform::clock_increment();
  if (!increment) return std::unexpected(from_os(increment.error()));
  return std::make_shared<WindowsClock>(*increment);
}

velk_core::NtpTimestamp WindowsClock::now() { return velk_core::ntp_now(); }

std::expected<void, ClockError> WindowsClock::step(double offset) {
  return lift(velk_platform::step_clock(step_units(offset)));
}

std::expected<void, ClockError> WindowsClock::set_frequency(double ppm) {
  return lift(velk_platform::set_clock_adjustment(adjustment_for(increment_, ppm), false));
}

std::expected<void, ClockError> WindowsClock::release() {
  return lift(velk_platform::set_clock_adjustment(increment_, true));
}

// For an increment of 156250 one unit is 6.4 ppm.
double WindowsClock::resolution() const { return 1e6 / static_cast<double>(increment_); }

// ---- SimulatedClock -------------------------------------------------------------------------

SimulatedClock::Settings SimulatedClock::settings_from_environment() {
  Settings s;
  s.drift_ppm = env_double("VELKD_SIM_DRIFT_PPM");
  s.initial_offset = env_double("VELKD_SIM_OFFSET");
  return s;
}

// The anchor is filled in before the object becomes the process-wide time source, because from
// then on other code may call wall_now. The truth source is held by reference and must outlive
// this clock.
SimulatedClock::SimulatedClock(Settings settings, velk_platform::TimeSource& truth)
    : settings_(settings), truth_(truth) {
  anchor_true_mono_ = truth_.mono_now();
  anchor_true_ns_ = to_ns(truth_.wall_now());
  anchor_sim_ns_ = anchor_true_ns_ + static_cast<std::int64_t>(std::llround(settings.initial_offset * 1e9));
  velk_platform::set_time_source(this);
}

SimulatedClock::~SimulatedClock() {
  // Unregisters only if this clock is still the registered source, so one installed later stays in
  // place.
  if (velk_platform::detail::g_time_source.load() == this) velk_platform::set_time_source(nullptr);
}

// Must run before the drift or the correction changes: it books the time since the last anchor at
// the old rate, which the new rate would otherwise cover too. After 10 s at 100 ppm the simulated
// anchor gains 10001000000 ns and the true one 10000000000 ns. True time advances by the monotonic
// clock, so a jump of the real wall clock does not enter.
void SimulatedClock::reanchor_locked() noexcept {
  const auto mono = truth_.mono_now();
  const double elapsed = static_cast<double>((mono - anchor_true_mono_).count());
  anchor_sim_ns_ += static_cast<std::int64_t>(std::llround(elapsed * rate_locked()));
  anchor_true_ns_ += (mono - anchor_true_mono_).count();
  anchor_true_mono_ = mono;
}

// Extrapolates from the anchor without moving it, so reading the time changes no state.
velk_platform::WallTime SimulatedClock::wall_now() noexcept {
  std::lock_guard lock(mutex_);
  const double elapsed = static_cast<double>((truth_.mono_now() - anchor_true_mono_).count());
  return velk_platform::WallTime{std::chrono::nanoseconds{
      anchor_sim_ns_ + static_cast<std::int64_t>(std::llround(elapsed * rate_locked()))}};
}

velk_platform::MonoTime SimulatedClock::mono_now() noexcept { return truth_.mono_now(); }

velk_core::NtpTimestamp SimulatedClock::now() { return velk_core::ntp_from_wall(wall_now()); }

std::expected<void, ClockError> SimulatedClock::step(double offset) {
  std::lock_guard lock(mutex_);
  reanchor_locked();
  // Units of 100 ns become nanoseconds. Only the simulated anchor moves, so error_seconds shows
  // the step in full.
  anchor_sim_ns_ += step_units(offset) * 100;
  return {};
}

std::expected<void, ClockError> SimulatedClock::set_frequency(double ppm) {
  std::lock_guard lock(mutex_);
  reanchor_locked();
  // Converting to whole units and back keeps the rate the adjustment can really express. With the
  // default increment, 100 ppm becomes 102.4, and 3 ppm rounds to no correction at all.
  freq_ppm_ = ppm_of_adjustment(settings_.increment, adjustment_for(settings_.increment, ppm));
  return {};
}

std::expected<void, ClockError> SimulatedClock::release() {
  std::lock_guard lock(mutex_);
  reanchor_locked();
  // The clock's own drift stays in force; only the correction ends.
  freq_ppm_ = 0;
  return {};
}

double SimulatedClock::resolution() const {
  return 1e6 / static_cast<double>(settings_.increment);
}

double SimulatedClock::applied_ppm() const {
  std::lock_guard lock(mutex_);
  return freq_ppm_;
}

void SimulatedClock::set_drift(double ppm) {
  std::lock_guard lock(mutex_);
  reanchor_locked();
  settings_.drift_ppm = ppm;
}

double SimulatedClock::error_seconds() noexcept {
  // wall_now locks mutex_ itself and the mutex is not recursive, so this call has to come before
  // the lock below.
  const std::int64_t sim = to_ns(wall_now());
  std::int64_t truth;
  {
    std::lock_guard lock(mutex_);
    truth = anchor_true_ns_ + (truth_.mono_now() - anchor_true_mono_).count();
  }
  return static_cast<double>(sim - truth) * 1e-9;
}

// ---- competing time services --------------------------------------------------------------

bool service_running(std::string_view name) { return velk_platform::service_running(name); }

std::vector<std::string> w32time_running() {
  if (service_running("W32Time")) return {"W32Time (Windows Time)"};
  return {};
}

std::vector<std::string> running_time_services() {
  // Pairs the service name to query with the text to show; the array order is the order of the
  // result.
  static constexpr std::pair<std::string_view, std::string_view> kServices[] = {
      {"vmictimesync", "Hyper-V Time Synchronization (vmictimesync)"},
      {"VBoxService", "VirtualBox Guest Additions (VBoxService)"},
      {"VMTools", "VMware Tools (VMTools)"},
  };
  std::vector<std::string> out;
  for (const auto& [service, display] : kServices) {
    if (service_running(service)) out.emplace_back(display);
  }
  return out;
}

bool is_domain_controller() { return velk_platform::is_domain_controller(); }

}  // namespace velkd
