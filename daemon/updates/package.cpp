/*
 * Checks an update package held in memory and hands back its manifest and views of its files.
 * verify_package decodes the key and calls verify_contents, which first has verify_header check
 * the magic, the length and the signature and parse the manifest, then walks the file data in
 * manifest order. Sizes and checksums come from the signed manifest, so the one signature covers
 * the file contents as well. The first failed check ends the work, and no partial result is
 * returned.
 */
#include "daemon/updates/package.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/updates/strict_json.hpp"
#include "platform/time.hpp"
#include "runtime/text.hpp"

namespace velkd::package {

namespace {

using json = nlohmann::json;

// Least significant byte first: the loop starts at the highest byte and shifts down, so 10 01 00
// 00 (hexadecimal) gives 0x110, or 272. The caller must make sure that four bytes exist at `at`.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

bool sodium_ready() {
  // The static runs sodium_init() once, even with several threads, and keeps the result, so a
  // failure is not retried. The function returns 1 when the library was already set up, hence the
  // test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The members of an object, or the values of an array in declaration order.
std::expected<std::vector<const json*>, std::string> fields(const json& v,
                                                          std::initializer_list<const char*> names,
                                                          std::size_t optional_from) {
  std::vector<const json*> out;
  if (v.is_object()) {
    for (const char* name : names) {
      auto it = v.find(name);
      if (it == v.end()) {
        // Each name adds exactly one entry, so out.size() is the index of the current name. Names
        // below optional_from are required; later ones leave a nullptr that the caller must test.
        // The pointers refer into `v`, which must outlive them.
        if (out.size() < optional_from) return std::unexpected(std::string("missing field ") + name);
        out.push_back(nullptr);
      } else {
        out.push_back(&*it);
      }
    }
    return out;
  }
  if (v.is_array()) {
    // An array has no way to leave out an optional value: the count must match in full.
    if (v.size() != names.size()) return std::unexpected("wrong number of values");
    for (const json& e : v) out.push_back(&e);
    return out;
  }
  return std::unexpected("not an object");
}

// `v` must not be nullptr, so an optional member is tested before it comes here.
std::expected<std::string, std::string> text(const json* v) {
  if (!v->is_string()) return std::unexpected("expected a string");
  return v->get<std::string>();
}

std::expected<PackageFile, std::string> file_entry(const json& v) {
  // With three names and optional_from 3 none is optional, so the entries below are dereferenced
  // untested.
  auto f = fields(v, {"name", "size", "sha256"}, 3);
  if (!f) return std::unexpected(f.error());
  PackageFile out;
  auto name = text((*f)[0]);
  if (!name) return std::unexpected(name.error());
  if (!(*f)[1]->is_number_unsigned()) {
    // Non-negative integers read as unsigned; negative ones, fractions and exponents do not.
    return std::unexpected("size must be an unsigned integer");
  }
  auto sha = text((*f)[2]);
  if (!sha) return std::unexpected(sha.error());
  out.name = std::move(*name);
  out.size = (*f)[1]->get<std::uint64_t>();
  out.sha256 = std::move(*sha);
  return out;
}

}  // namespace

std::string PackageError::text() const {
  switch (kind_) {
    case Kind::NotPackage:
      return "this is not an RiduZUD update package (.riduzud file)";
    case Kind::Damaged:
      return "the package is damaged or incomplete";
    case Kind::BadSignature:
      return "the package's signature is not valid: it wasn't made by the RiduZUD publisher, or "
             "it was changed after signing. Nothing was installed";
    case Kind::ChecksumMismatch:
      return "the file " + name_ + " inside the package is damaged (checksum mismatch)";
    case Kind::UnsafeName:
      return "the package contains a file with an unsafe name: " + name_;
    case Kind::InvalidVendorKey:
      return "the vendor public key is invalid";
  }
  return "the package is damaged or incomplete";
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  auto parsed = velkd::update::strict_json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto f = fields(*parsed, {"app", "version", "platform", "created", "notes", "files"}, 4);
  if (!f) return std::unexpected(f.error());
  // `notes` (index 4) alone is optional; `files` after it is required.
  if ((*f)[5] == nullptr) return std::unexpected("missing field files");
  Manifest m;
  for (int i : {0, 1, 2}) {
    auto s = text((*f)[static_cast<std::size_t>(i)]);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? m.app : i == 1 ? m.version : m.platform) = std::move(*s);
  }
  const json* created = (*f)[3];
  // Signed and unsigned numbers are kept apart because is_number_integer() is true for both; an
  // unsigned one is compared with the int64 maximum before the cast, so it cannot wrap to a
  // negative time.
  if (created->is_number_integer() && !created->is_number_unsigned()) {
    m.created = created->get<std::int64_t>();
  } else if (created->is_number_unsigned() &&
             created->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    m.created = static_cast<std::int64_t>(created->get<std::uint64_t>());
  } else {
    return std::unexpected("created must be a signed 64-bit integer");
  }
  // Absent notes leave the string empty, but an explicit JSON null is a value, and text() refuses
  // it.
  if ((*f)[4] != nullptr) {
    auto notes = text((*f)[4]);
    if (!notes) return std::unexpected(notes.error());
    m.notes = std::move(*notes);
  }
  const json* files = (*f)[5];
  if (!files->is_array()) return std::unexpected("files must be an array");
  for (const json& e : *files) {
    auto entry = file_entry(e);
    if (!entry) return std::unexpected(entry.error());
    m.files.push_back(std::move(*entry));
  }
  return m;
}

std::expected<PublicKey, PackageError> vendor_key(std::string_view key_hex) {
  const PackageError invalid(PackageError::Kind::InvalidVendorKey);
  auto key = hex_decode(key_hex);
  // The length is tested before the point check below, which reads a full 32 bytes from the
  // pointer.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !sodium_ready()) {
    return std::unexpected(invalid);
  }
  // A key must decode to a curve point of the main subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return std::unexpected(invalid);
  return std::move(*key);
}

std::expected<Header, PackageError> verify_header(std::string_view bytes, const PublicKey& key) {
  using Kind = PackageError::Kind;
  // At least 12 bytes, the magic (8) and the length (4), must be there before read_le32 reads
  // offsets 8 to 11.
  if (bytes.size() < 12 || !bytes.starts_with(kMagic)) {
    return std::unexpected(PackageError(Kind::NotPackage));
  }
  const std::uint32_t length = read_le32(bytes, 8);
  // 76 is 8 + 4 + 64: magic, length field and signature. A manifest of 100 bytes needs a package
  // of at least 176, with the signature at 112 and file data from 176. Passing this test keeps
  // both substr calls below in range.
  if (length > kMaxManifest || bytes.size() < std::size_t{length} + 76) {
    return std::unexpected(PackageError(Kind::Damaged));
  }
  const std::string_view manifest = bytes.substr(12, length);
  const std::string_view signature = bytes.substr(12 + std::size_t{length}, 64);
  // The prefix is not stored in the package but is part of the signed message, so a signature over
  // the manifest bytes alone does not verify.
  std::string message(kSignedPrefix);
  message.append(manifest);
  // libsodium's verification is the strict one: S below the group order, R and the key not of
  // small order, canonical encodings.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || !sodium_ready() ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0) {
    return std::unexpected(PackageError(Kind::BadSignature));
  }
  // Parsing waits until the signature has verified, so unsigned JSON does not reach the parser.
  // The parser's own message is dropped in favour of Damaged.
  auto parsed = parse_manifest(manifest);
  if (!parsed || parsed->app != "RiduZUD" || parsed->version.empty()) {
    return std::unexpected(PackageError(Kind::Damaged));
  }
  return Header{std::move(*parsed), 76 + std::size_t{length}};
}

std::expected<VerifiedPackage, PackageError> verify_contents(std::string_view bytes,
                                                             const PublicKey& key) {
  using Kind = PackageError::Kind;
  auto header = verify_header(bytes, key);
  if (!header) return std::unexpected(header.error());
  VerifiedPackage out;
  std::size_t at = header->data_offset;
  for (const PackageFile& f : header->manifest.files) {
    if (!is_safe_name(f.name)) return std::unexpected(PackageError(Kind::UnsafeName, f.name));
    // `at` stays at or below bytes.size(): verify_header guarantees it for the start, and each
    // file adds at most what is left. Comparing with the remainder, not adding `at` to f.size,
    // avoids overflow for a huge size.
    if (f.size > bytes.size() - at) return std::unexpected(PackageError(Kind::Damaged));
    const std::string_view data = bytes.substr(at, static_cast<std::size_t>(f.size));
    // The comparison is of text, and sha256_hex gives lowercase digits, so a digest in capitals
    // counts as a mismatch.
    if (sha256_hex(data) != f.sha256) {
      return std::unexpected(PackageError(Kind::ChecksumMismatch, f.name));
    }
    out.files.push_back(VerifiedFile{f.name, f.size, f.sha256, data});
    at += data.size();
  }
  // Bytes after the last file are covered by no checksum, so a package with any left over is
  // refused.
  if (at != bytes.size()) return std::unexpected(PackageError(Kind::Damaged));
  // The manifest can be moved out only now, since the loop above walks its file list.
  out.manifest = std::move(header->manifest);
  return out;
}

std::expected<VerifiedPackage, PackageError> verify_package(std::string_view bytes,
                                                            std::string_view key_hex) {
  auto key = vendor_key(key_hex);
  if (!key) return std::unexpected(key.error());
  return verify_contents(bytes, *key);
}

bool is_safe_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // A leading, trailing or doubled slash shows up as an empty part, so "/a", "a/" and "a//b"
    // fail here, as "a/../b" does at its second part. Backslash and colon were already refused by
    // the character test, which rules out Windows separators and drive letters.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xA7 could give a negative index.
    // It becomes "a7".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = velk_runtime::hex_value(text[i]);
    const int lo = velk_runtime::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("not a hexadecimal digit");
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string_view platform_string() noexcept { return "windows-x86_64"; }

std::int64_t unix_now() noexcept {
  const auto ns = velk_platform::wall_now().time_since_epoch().count();
  // The count is taken as nanoseconds and the fraction is cut off: 1'500'000'000 gives 1.
  return ns < 0 ? 0 : ns / 1'000'000'000;
}

}  // namespace velkd::package
