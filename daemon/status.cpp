/*
 * Holds the newest selection and discipline results beside a bounded history of offset points, and
 * turns such values into JSON. An update replaces the status first and then may append one history
 * point; a history read filters by time and then thins. Status and history have separate mutexes,
 * which an update takes one after the other.
 */
#include "daemon/status.hpp"

#include <algorithm>
#include <cmath>

namespace velkd {

namespace {
// JSON has no NaN or infinity, so these become null.
nlohmann::ordered_json number(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json DisciplineStatus::serialize() const {
  nlohmann::ordered_json j;
  j["phase"] = phase;
  j["drift_ppm"] = number(drift_ppm);
  j["frequency_ppm"] = number(frequency_ppm);
  return j;
}

nlohmann::ordered_json HistoryPoint::serialize() const {
  nlohmann::ordered_json j;
  j["t"] = number(t);
  j["offset"] = number(offset);
  j["jitter"] = number(jitter);
  j["frequency_ppm"] = frequency_ppm ? number(*frequency_ppm) : nlohmann::ordered_json(nullptr);
  j["synced"] = synced;
  return j;
}

double unix_seconds(velk_platform::WallTime t) noexcept {
  const auto ns = t.time_since_epoch().count();
  if (ns < 0) return 0.0;
  // Whole seconds and the remainder are converted separately: 1'500'000'000 ns gives 1 + 0.5 =
  // 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

StatusStore::StatusStore(std::string mode)
    : mode_(std::move(mode)), started_(velk_platform::mono_now()) {}

void StatusStore::update(const std::optional<velk_core::SelectionResult>& selection,
                         double offset, const std::optional<DisciplineStatus>& discipline,
                         bool synced) {
  double jitter;
  {
    std::lock_guard lock(status_mutex_);
    if (selection) {
      status_.system_peer = selection->system_peer;
      status_.survivors = selection->survivors;
      status_.falsetickers = selection->falsetickers;
      status_.jitter = selection->jitter;
    } else {
      // Jitter is left alone here, so without a selection the last known value stays and also goes
      // into the history point.
      status_.system_peer.reset();
      status_.survivors.clear();
      status_.falsetickers.clear();
    }
    status_.discipline = discipline;
    status_.updated_at = velk_platform::wall_now();
    // Copied out under the lock, so the history step below needs only its own mutex.
    jitter = status_.jitter;
  }
  const double t = unix_seconds(velk_platform::wall_now());
  std::lock_guard lock(history_mutex_);
  // An empty history takes a point at once; after that a gap of exactly kHistorySpacing is enough.
  if (history_.empty() || !(t - history_.back().t < kHistorySpacing)) {
    history_.push_back(HistoryPoint{
        t, offset, jitter,
        discipline ? std::optional<double>(discipline->frequency_ppm) : std::nullopt, synced});
    while (history_.size() > kMaxHistory) history_.pop_front();
  }
}

std::vector<HistoryPoint> StatusStore::points_since(const std::deque<HistoryPoint>& points,
                                                    double since) {
  std::vector<HistoryPoint> out;
  for (const auto& p : points) {
    if (p.t >= since) out.push_back(p);
  }
  return out;
}

std::vector<HistoryPoint> StatusStore::thin_points(std::vector<HistoryPoint> points,
                                                   std::size_t max_points) {
  const std::size_t m = std::max<std::size_t>(max_points, 1);
  const std::size_t n = points.size();
  // Rounding up keeps the result within m: 10 points with a limit of 4 give k = 3, which keeps
  // indexes 0, 3, 6 and 9.
  const std::size_t k = std::max<std::size_t>(1, (n + m - 1) / m);
  if (k == 1) return points;
  std::vector<HistoryPoint> out;
  out.reserve(n / k + 1);
  for (std::size_t i = 0; i < n; i += k) out.push_back(std::move(points[i]));
  return out;
}

std::vector<HistoryPoint> StatusStore::history(double since, std::size_t max_points) const {
  std::lock_guard lock(history_mutex_);
  // Filtering comes first, so max_points is spent only on points at or after since.
  return thin_points(points_since(history_, since), max_points);
}

}  // namespace velkd
