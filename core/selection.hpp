#pragma once
// Source selection after RFC 5905: from one candidate per usable upstream server, find the
// servers that agree (intersection), drop the outliers among them (clustering), pick the system
// peer and combine the survivors into one offset and one system jitter. A pure function; the
// synchronization loop builds the candidates and remembers the previous system peer.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velk_core {

// Candidates with a root distance at or above this are not usable (seconds).
inline constexpr double kMaxRootDistance = 1.5;
// Clustering never trims the survivors below this count.
inline constexpr std::size_t kMinSurvivors = 3;
// Weight of one stratum in the system-peer metric (seconds).
inline constexpr double kStratumWeight = 1.5;
// Floor of the root distance in the combine weights (seconds).
inline constexpr double kMinCombineDistance = 1e-6;

// The selection's view of one source.
struct Candidate {
  std::uint64_t id = 0;        // chosen by the caller, unique (the service uses the source index)
  double offset = 0.0;         // s, of the source's best sample
  double root_distance = 0.0;  // s
  double jitter = 0.0;         // s, the source's peer jitter
  std::uint8_t stratum = 0;    // of the source's best sample
  // The source answered lately. One that has not is the system peer only when no survivor has.
  bool answering = true;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct SelectionResult {
  std::vector<std::uint64_t> survivors;     // left after clustering, in input order
  std::vector<std::uint64_t> falsetickers;  // intervals that miss the intersection, input order
  std::uint64_t system_peer = 0;            // always one of the survivors
  double offset = 0.0;                      // combined offset, s
  double jitter = 0.0;                      // system jitter, s
  friend bool operator==(const SelectionResult&, const SelectionResult&) = default;
};

// Runs filter, intersection, clustering, system-peer choice and combining over `candidates`
// (in the caller's source order). `previous_peer` is kept as the system peer while it survives,
// answers, and has a stratum not above the best-metric survivor's. The intersection accepts the
// fewest falsetickers for which the other intervals share a point: intervals that meet agree. nullopt when no majority of the usable
// candidates agrees, including when none is usable (offset and root distance finite, root
// distance below 1.5 s).
std::optional<SelectionResult> select_sources(std::span<const Candidate> candidates,
                                              std::optional<std::uint64_t> previous_peer);

// Splits `candidates` into those whose interval [offset - root_distance, offset + root_distance]
// touches or overlaps [low, high] (the truechimers, first) and the others (the falsetickers),
// each in input order.
std::pair<std::vector<Candidate>, std::vector<Candidate>> split_truechimers(
    std::span<const Candidate> candidates, double low, double high);

}  // namespace velk_core
