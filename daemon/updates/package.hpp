#pragma once
// The reader of update packages: "VELKPKG1", the manifest length, the manifest (JSON), its
// Ed25519 signature, then the files' bytes back to back. Nothing in a package is trusted before
// its signature has verified; the reader never writes anything.
//
// Every verifying function takes the publisher's public key as 64 hexadecimal digits; the
// default is the key built into the program.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkd::package {

#ifndef VELKD_UPDATE_PUBLIC_KEY
#error "VELKD_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
// The publisher's Ed25519 public key, hexadecimal (a build setting).
inline constexpr std::string_view kVendorKeyHex = VELKD_UPDATE_PUBLIC_KEY;
// The text signed in front of the manifest bytes (26 bytes).
inline constexpr std::string_view kSignedPrefix = "RiduZUD update manifest v1";
static_assert(kSignedPrefix.size() == 26);
inline constexpr std::string_view kMagic = "VELKPKG1";
inline constexpr std::uint32_t kMaxManifest = 65536;

struct PackageFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

struct Manifest {
  std::string app;
  std::string version;
  std::string platform;
  std::int64_t created = 0;
  std::string notes;
  std::vector<PackageFile> files;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

class PackageError {
public:
  enum class Kind { NotPackage, Damaged, BadSignature, ChecksumMismatch, UnsafeName, InvalidVendorKey };
  explicit PackageError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }  // ChecksumMismatch, UnsafeName
  // The text shown to the user.
  std::string text() const;
  friend bool operator==(const PackageError&, const PackageError&) = default;

private:
  Kind kind_;
  std::string name_;
};

struct VerifiedFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string_view data;  // points into the caller's package bytes
};

struct VerifiedPackage {
  Manifest manifest;
  std::vector<VerifiedFile> files;
};

struct Header {
  Manifest manifest;
  std::size_t data_offset = 0;  // 76 + manifest length
};

using PublicKey = std::vector<std::uint8_t>;  // 32 bytes

// The whole check with the key given as hexadecimal text.
std::expected<VerifiedPackage, PackageError> verify_package(std::string_view bytes,
                                                            std::string_view key_hex = kVendorKeyHex);
// Header, then each file in manifest order.
std::expected<VerifiedPackage, PackageError> verify_contents(std::string_view bytes,
                                                             const PublicKey& key);
// Magic, lengths, signature, manifest.
std::expected<Header, PackageError> verify_header(std::string_view bytes, const PublicKey& key);
// One manifest from exactly these bytes (white space around the value allowed).
std::expected<Manifest, std::string> parse_manifest(std::string_view bytes);
// Decodes a key text; InvalidVendorKey unless it gives a valid Ed25519 point.
std::expected<PublicKey, PackageError> vendor_key(std::string_view key_hex = kVendorKeyHex);

// 1 to 200 bytes of [A-Za-z0-9._/-], split at '/' into non-empty parts none of which is "." or
// "..": a name that stays inside the folder it is joined to.
bool is_safe_name(std::string_view name) noexcept;
std::string sha256_hex(std::string_view bytes);
std::string hex_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);
// The platform packages must be built for: "windows-x86_64".
std::string_view platform_string() noexcept;
// Whole seconds since 1970 of the system clock; 0 before 1970.
std::int64_t unix_now() noexcept;

}  // namespace velkd::package
