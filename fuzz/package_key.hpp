#pragma once
// The fixed publisher key pair of the package fuzz target and its seeds, so that the committed
// seed packages stay validly signed from run to run.

#include "daemon/updates/tests/package_builder.hpp"

namespace velk_fuzz {

inline const velkd::update::testing::KeyPair& package_keys() {
  static const velkd::update::testing::KeyPair keys = [] {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x30 + i);
    return velkd::update::testing::KeyPair(seed);
  }();
  return keys;
}

}  // namespace velk_fuzz
