/*
 * Draws the low bit of a per-thread generator, so concurrent callers need no lock.
 */
#include "runtime/race.hpp"

#include <random>

namespace velk_runtime::detail {

bool coin_flip() noexcept {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

}  // namespace velk_runtime::detail
