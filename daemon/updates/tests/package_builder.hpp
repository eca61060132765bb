#pragma once
// Test packages signed with a throwaway key pair made for each test run.

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/updates/package.hpp"

namespace velkd::update::testing {

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // The pair made from a fixed seed (the fuzz targets' publisher, whose seed packages are
  // committed).
  explicit KeyPair(const unsigned char (&seed)[crypto_sign_SEEDBYTES]) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_hex() const {
    return package::hex_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
};

inline const KeyPair& test_keys() {
  static const KeyPair keys;
  return keys;
}

struct TestFile {
  std::string name;
  std::string data;
};

// A package: the manifest text as given, signed, then the data.
inline std::string package_from(const std::string& manifest, const std::string& data,
                                const KeyPair& keys = test_keys()) {
  std::string out(package::kMagic);
  const auto n = static_cast<std::uint32_t>(manifest.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += manifest;
  std::string message(package::kSignedPrefix);
  message += manifest;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), keys.sk);
  out.append(reinterpret_cast<const char*>(sig), sizeof sig);
  out += data;
  return out;
}

inline nlohmann::ordered_json manifest_json(const std::vector<TestFile>& files,
                                            const std::string& version = "0.2.0",
                                            const std::string& platform = "windows-x86_64") {
  nlohmann::ordered_json m;
  m["app"] = "RiduZUD";
  m["version"] = version;
  m["platform"] = platform;
  m["created"] = 1700000000;
  m["notes"] = "release notes";
  m["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    m["files"].push_back({{"name", f.name}, {"size", f.data.size()}, {"sha256", package::sha256_hex(f.data)}});
  }
  return m;
}

inline std::string build_package(const std::vector<TestFile>& files,
                                 const std::string& version = "0.2.0",
                                 const std::string& platform = "windows-x86_64") {
  std::string data;
  for (const auto& f : files) data += f.data;
  return package_from(manifest_json(files, version, platform).dump(), data);
}

// A whole file as bytes (empty when it can't be read).
inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a file whole, creating its folders.
inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace velkd::update::testing
