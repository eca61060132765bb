/*
 * Shares the synchronization loop's latest decision, a history of its passes and the server's
 * request counts with readers such as the dashboard. The loop writes through update, and readers
 * take copies. Status and history have separate mutexes, so copying out a long history need not
 * hold up a status read, and the two may come from different passes. The counters are atomics
 * outside both locks.
 */
#pragma once
// What the synchronization loop last decided, the NTP server's counters and the recent history,
// kept for the dashboard.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/selection.hpp"
#include "platform/time.hpp"

namespace velkd {

struct DisciplineStatus {
  std::string phase;  // "starting", "measuring drift" or "locked"
  double drift_ppm = 0;
  // The commanded rate when the clock last accepted a setting, so a running slew is included; 0
  // until the first one is accepted.
  double frequency_ppm = 0;
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const DisciplineStatus&, const DisciplineStatus&) = default;
};

struct HistoryPoint {
  double t = 0;  // Unix seconds
  double offset = 0;
  double jitter = 0;
  std::optional<double> frequency_ppm;
  bool synced = false;
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const HistoryPoint&, const HistoryPoint&) = default;
};

struct SyncStatus {
  std::optional<std::uint64_t> system_peer;
  std::vector<std::uint64_t> survivors;
  std::vector<std::uint64_t> falsetickers;
  double jitter = 0;
  std::optional<DisciplineStatus> discipline;
  std::optional<velk_platform::WallTime> updated_at;
};

struct ServerCounters {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> answered_nts{0};
  std::atomic<std::uint64_t> access_denied{0};
  std::atomic<std::uint64_t> rate_kod{0};
  std::atomic<std::uint64_t> rate_dropped{0};
  std::atomic<std::uint64_t> nts_nak{0};
  std::atomic<std::uint64_t> invalid{0};

  // Relaxed order is enough for independent tallies: no increment is lost, but a reader may see
  // one counter updated before another.
  static void bump(std::atomic<std::uint64_t>& c) noexcept {
    c.fetch_add(1, std::memory_order_relaxed);
  }
};

// Wall-clock seconds since 1970 with fraction; 0 before 1970.
double unix_seconds(velk_platform::WallTime t) noexcept;

class StatusStore {
public:
  // At the 10 s spacing, 8640 points cover 86400 s, one day.
  static constexpr std::size_t kMaxHistory = 8640;
  static constexpr double kHistorySpacing = 10.0;  // seconds

  explicit StatusStore(std::string mode);

  // Without a selection, synced can still be true: the loop passes that combination when an
  // enabled local clock takes over.
  void update(const std::optional<velk_core::SelectionResult>& selection, double offset,
              const std::optional<DisciplineStatus>& discipline, bool synced);
  // The points at or after `since`, oldest first, thinned to at most max(max_points, 1).
  std::vector<HistoryPoint> history(double since, std::size_t max_points) const;

  static std::vector<HistoryPoint> points_since(const std::deque<HistoryPoint>& points,
                                                double since);
  static std::vector<HistoryPoint> thin_points(std::vector<HistoryPoint> points,
                                               std::size_t max_points);

  // Returns a copy, because a reference would be read after the lock is released.
  SyncStatus status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  ServerCounters& counters() noexcept { return counters_; }
  const ServerCounters& counters() const noexcept { return counters_; }
  const std::string& mode() const noexcept { return mode_; }
  velk_platform::MonoTime started() const noexcept { return started_; }

private:
  mutable std::mutex status_mutex_;
  SyncStatus status_;
  ServerCounters counters_;
  std::string mode_;
  mutable std::mutex history_mutex_;
  std::deque<HistoryPoint> history_;
  velk_platform::MonoTime started_;
};

}  // namespace velkd
