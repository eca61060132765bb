#pragma once
// The IEEE 754 total order of 64-bit floats (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN),
// used wherever the filter and the selection compare delays, distances and jitters, so that
// signed zeros and not-a-number values have a fixed place instead of breaking comparisons.

#include <bit>
#include <cstdint>

namespace velk_core {

// A signed key whose integer order is the total order of the doubles.
constexpr std::int64_t total_order_key(double x) noexcept {
  auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values: flip the magnitude bits so that larger magnitudes sort lower.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

constexpr bool total_order_less(double a, double b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace velk_core
