#include "core/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/float_order.hpp"

namespace velk_core {

namespace {

// Endpoint kinds in their sort order at equal values: lower ends first, so intervals that only
// touch count as overlapping.
enum class EndKind : std::uint8_t { Lower = 0, Upper = 1 };

struct Endpoint {
  double value;
  EndKind kind;
};

struct Interval {
  double low;
  double high;
};

// Finds the smallest number f of falsetickers (f <= (n-1)/2) for which n - f intervals share a
// point. Intervals that meet agree: a near server's narrow interval inside a far server's wide one
// is agreement, wherever in the wide one it lies, so no count of midpoints outside the shared
// interval is asked for (with two candidates that count would refuse every pair whose intervals
// leave out each other's midpoints, though they meet).
std::optional<Interval> intersect(const std::vector<Endpoint>& ends, std::size_t n) {
  const std::size_t max_f = (n - 1) / 2;
  for (std::size_t f = 0; f <= max_f; ++f) {
    const auto need = static_cast<long>(n - f);
    long c = 0;
    std::optional<double> low;
    for (const Endpoint& e : ends) {
      if (e.kind == EndKind::Lower && ++c >= need) {
        low = e.value;
        break;
      }
      if (e.kind == EndKind::Upper) --c;
    }
    c = 0;
    std::optional<double> high;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      if (it->kind == EndKind::Upper && ++c >= need) {
        high = it->value;
        break;
      }
      if (it->kind == EndKind::Lower) --c;
    }
    if (low && high && *low <= *high) {
      return Interval{*low, *high};
    }
  }
  return std::nullopt;
}

// The selection jitter of survivor i among all of `s`.
double selection_jitter(const std::vector<Candidate>& s, std::size_t i) {
  double sum = 0.0;
  for (const Candidate& other : s) {
    const double d = s[i].offset - other.offset;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(s.size() - 1));
}

// Removes one survivor per round and recomputes, because a removal changes the jitter of those
// left. With offsets 0, 0, 0 and 0.3 s the last has selection jitter 0.3 and the others about
// 0.17, so the last goes unless the smallest peer jitter is at least 0.3.
void cluster(std::vector<Candidate>& survivors) {
  while (survivors.size() > kMinSurvivors) {
    std::size_t k = 0;
    double phi_max = selection_jitter(survivors, 0);
    for (std::size_t i = 1; i < survivors.size(); ++i) {
      const double phi = selection_jitter(survivors, i);
      if (!total_order_less(phi, phi_max)) {  // ties go to the later survivor
        k = i;
        phi_max = phi;
      }
    }
    double psi_min = std::numeric_limits<double>::infinity();
    for (const Candidate& c : survivors) {
      if (!std::isnan(c.jitter) && c.jitter < psi_min) {
        psi_min = c.jitter;
      }
    }
    // If every jitter is not-a-number, `psi_min` is still infinite and trimming ends here.
    if (phi_max <= psi_min) {
      return;
    }
    survivors.erase(survivors.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

std::size_t choose_peer(const std::vector<Candidate>& survivors,
                        std::optional<std::uint64_t> previous_peer) {
  const auto metric = [](const Candidate& c) {
    return c.root_distance + kStratumWeight * static_cast<double>(c.stratum);
  };
  // A source that has stopped answering gives way to one that answers, whatever its stratum:
  // its held sample still counts in the combination, but what is served in its name (stratum,
  // leap, root values) would no longer be news from it.
  const bool any_answering = std::any_of(survivors.begin(), survivors.end(),
                                         [](const Candidate& c) { return c.answering; });
  const auto eligible = [&](const Candidate& c) { return c.answering || !any_answering; };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    if (eligible(survivors[i]) &&
        (!best || total_order_less(metric(survivors[i]), metric(survivors[*best])))) {
      best = i;
    }
  }
  if (previous_peer) {
    for (std::size_t i = 0; i < survivors.size(); ++i) {
      if (survivors[i].id == *previous_peer) {
        if (eligible(survivors[i]) && survivors[i].stratum <= survivors[*best].stratum) {
          best = i;
        }
        break;
      }
    }
  }
  return *best;
}

}  // namespace

std::pair<std::vector<Candidate>, std::vector<Candidate>> split_truechimers(
    std::span<const Candidate> candidates, double low, double high) {
  std::pair<std::vector<Candidate>, std::vector<Candidate>> out;
  for (const Candidate& c : candidates) {
    if (c.offset - c.root_distance <= high && c.offset + c.root_distance >= low) {
      out.first.push_back(c);
    } else {
      out.second.push_back(c);
    }
  }
  return out;
}

std::optional<SelectionResult> select_sources(std::span<const Candidate> candidates,
                                              std::optional<std::uint64_t> previous_peer) {
  std::vector<Candidate> usable;
  for (const Candidate& c : candidates) {
    if (std::isfinite(c.offset) && std::isfinite(c.root_distance) &&
        c.root_distance < kMaxRootDistance) {
      usable.push_back(c);
    }
  }
  if (usable.empty()) {
    return std::nullopt;
  }

  std::vector<Endpoint> ends;
  ends.reserve(usable.size() * 2);
  for (const Candidate& c : usable) {
    ends.push_back({c.offset - c.root_distance, EndKind::Lower});
    ends.push_back({c.offset + c.root_distance, EndKind::Upper});
  }
  std::stable_sort(ends.begin(), ends.end(), [](const Endpoint& a, const Endpoint& b) {
    const auto ka = total_order_key(a.value);
    const auto kb = total_order_key(b.value);
    return ka != kb ? ka < kb : a.kind < b.kind;
  });

  const auto interval = intersect(ends, usable.size());
  if (!interval) {
    return std::nullopt;
  }

  auto [survivors, falsetickers] = split_truechimers(usable, interval->low, interval->high);
  if (survivors.empty()) {
    return std::nullopt;  // cannot happen after an accepted intersection; stay safe anyway
  }
  cluster(survivors);
  const Candidate peer = survivors[choose_peer(survivors, previous_peer)];

  double sum_w = 0.0;
  double sum_wo = 0.0;
  double sum_wd = 0.0;
  for (const Candidate& c : survivors) {
    const double w = 1.0 / std::max(c.root_distance, kMinCombineDistance);
    const double d = c.offset - peer.offset;
    sum_w += w;
    sum_wo += w * c.offset;
    sum_wd += w * d * d;
  }
  const double phi_sel = std::sqrt(sum_wd / sum_w);

  SelectionResult result;
  for (const Candidate& c : survivors) {
    result.survivors.push_back(c.id);
  }
  for (const Candidate& c : falsetickers) {
    result.falsetickers.push_back(c.id);
  }
  result.system_peer = peer.id;
  result.offset = sum_wo / sum_w;
  result.jitter = std::sqrt(peer.jitter * peer.jitter + phi_sel * phi_sel);
  return result;
}

}  // namespace velk_core
