// The update package reader with a fixture publisher key: any bytes give exactly one refusal or a
// package whose every file lies inside the package, back to back from the end of the signature
// to the last byte, with the checksum and the safe name its manifest gives. Each input is judged
// as it is and once more re-signed with the fixture key, so the manifest and the files are read
// too; a re-signed package is never refused for its signature, and one manifest byte changed
// after signing always is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/updates/package.hpp"
#include "fuzz/fixtures.hpp"
#include "fuzz/package_key.hpp"

namespace {

namespace package = velkd::package;
using Kind = package::PackageError::Kind;
using Outcome = std::expected<package::VerifiedPackage, package::PackageError>;

std::uint32_t manifest_length(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[8 + static_cast<std::size_t>(i)]);
  return v;
}

void check_outcome(std::string_view bytes, const Outcome& outcome) {
  const bool framed = bytes.size() >= 12 && bytes.starts_with(package::kMagic);
  if (!outcome) {
    const package::PackageError& e = outcome.error();
    VELK_FUZZ_CHECK(e.kind() != Kind::InvalidVendorKey);
    VELK_FUZZ_CHECK((e.kind() == Kind::NotPackage) == !framed);
    if (e.kind() == Kind::UnsafeName) VELK_FUZZ_CHECK(!package::is_safe_name(e.name()));
    if (e.kind() == Kind::ChecksumMismatch) VELK_FUZZ_CHECK(package::is_safe_name(e.name()));
    VELK_FUZZ_CHECK(!e.text().empty());
    return;
  }
  VELK_FUZZ_CHECK(framed);
  const std::uint32_t length = manifest_length(bytes);
  VELK_FUZZ_CHECK(length <= package::kMaxManifest);
  const package::Manifest& m = outcome->manifest;
  VELK_FUZZ_CHECK(m.app == "RiduZUD" && !m.version.empty());
  VELK_FUZZ_CHECK(package::parse_manifest(bytes.substr(12, length)) == m);
  VELK_FUZZ_CHECK(outcome->files.size() == m.files.size());
  std::size_t at = 76 + std::size_t{length};
  for (std::size_t i = 0; i < outcome->files.size(); ++i) {
    const package::VerifiedFile& f = outcome->files[i];
    VELK_FUZZ_CHECK(f.name == m.files[i].name && f.size == m.files[i].size &&
                    f.sha256 == m.files[i].sha256);
    VELK_FUZZ_CHECK(package::is_safe_name(f.name));
    VELK_FUZZ_CHECK(f.data.data() == bytes.data() + at && f.data.size() == f.size);
    VELK_FUZZ_CHECK(at + f.data.size() <= bytes.size());
    VELK_FUZZ_CHECK(package::sha256_hex(f.data) == f.sha256);
    at += f.data.size();
  }
  VELK_FUZZ_CHECK(at == bytes.size());
}

// The input with its signature replaced by the fixture key's, when its lengths leave room for one.
std::optional<std::string> resigned(std::string_view bytes) {
  if (bytes.size() < 12 || !bytes.starts_with(package::kMagic)) return std::nullopt;
  const std::size_t length = manifest_length(bytes);
  if (length > package::kMaxManifest || bytes.size() < length + 76) return std::nullopt;
  const std::string_view manifest = bytes.substr(12, length);
  const std::string head = velkd::update::testing::package_from(std::string(manifest), "",
                                                                velk_fuzz::package_keys());
  std::string out(head);
  out.append(bytes.substr(76 + length));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& key = velk_fuzz::package_keys();
  static const package::PublicKey public_key(key.pk, key.pk + sizeof key.pk);

  check_outcome(input, package::verify_contents(input, public_key));

  const auto signed_copy = resigned(input);
  if (!signed_copy) return 0;
  const Outcome outcome = package::verify_contents(*signed_copy, public_key);
  check_outcome(*signed_copy, outcome);
  VELK_FUZZ_CHECK(outcome || outcome.error().kind() != Kind::BadSignature);
  // The key given as text reads the same.
  const Outcome by_text = package::verify_package(*signed_copy, key.public_hex());
  VELK_FUZZ_CHECK(by_text.has_value() == outcome.has_value());
  if (!outcome) VELK_FUZZ_CHECK(by_text.error() == outcome.error());

  const std::size_t length = manifest_length(*signed_copy);
  if (length > 0) {
    std::string changed = *signed_copy;
    changed[12 + (size % length)] ^= 0x01;
    const Outcome refused = package::verify_contents(changed, public_key);
    VELK_FUZZ_CHECK(!refused && refused.error().kind() == Kind::BadSignature);
  }
  return 0;
}
