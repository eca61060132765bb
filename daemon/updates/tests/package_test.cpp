/*
 * Tests the reading of signed update packages, mostly by building one, damaging a single thing and
 * checking which kind of error comes back. The kinds also show the order of the checks: magic,
 * manifest length, signature, manifest, then the files one by one. Packages are signed with the
 * key pair of the test run, so a test can sign a bad manifest and get past the signature check.
 * The small helpers for names, hex, hashes and time are tested at the end.
 */
#include "daemon/updates/package.hpp"

#include <gtest/gtest.h>

#include "daemon/updates/tests/package_builder.hpp"
#include "platform/time.hpp"

namespace velkd::package {
namespace {

using update::testing::build_package;
using update::testing::manifest_json;
using update::testing::package_from;
using update::testing::test_keys;
using Kind = PackageError::Kind;

std::expected<VerifiedPackage, PackageError> verify(std::string_view bytes) {
  return verify_package(bytes, test_keys().public_hex());
}

// Expects a refusal and returns its kind. An accepted package is recorded as a failure first, so
// the `Damaged` returned in that case can't make a test pass by accident.
Kind kind_of(std::string_view bytes) {
  auto r = verify(bytes);
  EXPECT_FALSE(r) << "accepted";
  return r ? Kind::Damaged : r.error().kind();
}

TEST(Package, AcceptsAndViewsFiles) {
  const std::string pkg = build_package({{"velkd.exe", "program"}, {"sub/app.dll", "library"}});
  auto r = verify(pkg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.version, "0.2.0");
  EXPECT_EQ(r->manifest.notes, "release notes");
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[1].name, "sub/app.dll");
  EXPECT_EQ(r->files[1].data, "library");
  // File data comes last in a package and "library" has 7 bytes, so the view must start 7 bytes
  // before the end. `pkg` therefore has to outlive the result.
  EXPECT_EQ(r->files[1].data.data(), pkg.data() + pkg.size() - 7);  // a view, not a copy
}

TEST(Package, RefusesInOrder) {
  const std::string good = build_package({{"velkd.exe", "program"}});
  // Magic and length field together take 12 bytes. One byte less isn't recognised as a package at
  // all, while a full 12 with a length of zero is a damaged one.
  EXPECT_EQ(kind_of(std::string(kMagic).substr(0, 8) + "abc"), Kind::NotPackage);  // 11 bytes
  EXPECT_EQ(kind_of("VELKPKH1" + std::string(80, '\0')), Kind::NotPackage);
  EXPECT_EQ(kind_of(std::string(kMagic) + std::string(4, '\0')), Kind::Damaged);  // L=0, 12 bytes
  // L = 65537 is too long; L = 65536 goes on to the signature.
  std::string big(kMagic);
  // 65537 is 0x00010001, stored low byte first as 01 00 01 00. The explicit length of 4 keeps the
  // zero bytes in the string, and 64 is the size of the signature.
  big += std::string("\x01\x00\x01\x00", 4) + std::string(65537 + 64, ' ');
  EXPECT_EQ(kind_of(big), Kind::Damaged);
  // The length field starts right after the 8 bytes of magic. The smaller length leaves one spare
  // byte at the end, yet the signature is what fails, so it is checked before the total size.
  big[8] = 0;
  big[9] = 0;
  big[10] = 1;  // 65536
  EXPECT_EQ(kind_of(big), Kind::BadSignature);

  std::string changed = good;
  // The manifest starts at offset 12, so this flips a bit in its third byte.
  changed[14] ^= 1;  // a manifest byte
  EXPECT_EQ(kind_of(changed), Kind::BadSignature);
  // The signature covers only the manifest, so it still holds here. The surplus or missing data
  // byte is found later, by comparing sizes.
  EXPECT_EQ(kind_of(good + "x"), Kind::Damaged);
  EXPECT_EQ(kind_of(good.substr(0, good.size() - 1)), Kind::Damaged);
  // Another key.
  update::testing::KeyPair other;
  EXPECT_EQ(verify_package(good, other.public_hex()).error().kind(), Kind::BadSignature);
  // "00" is too short for a key; 64 times "x" has the right length but isn't hex.
  EXPECT_EQ(verify_package(good, "00").error().kind(), Kind::InvalidVendorKey);
  EXPECT_EQ(verify_package(good, std::string(64, 'x')).error().kind(), Kind::InvalidVendorKey);
  // The identity element is of small order: not a valid key.
  EXPECT_EQ(verify_package(good, "01" + std::string(62, '0')).error().kind(), Kind::InvalidVendorKey);
  EXPECT_TRUE(vendor_key());  // the built-in key decodes
}

TEST(Package, SignedButUnreadableManifests) {
  auto m = manifest_json({});
  // Signs whatever text it is given, so each refusal below comes from reading the manifest and not
  // from its signature.
  const auto signed_kind = [](const std::string& manifest, const std::string& data = "") {
    return kind_of(package_from(manifest, data));
  };
  EXPECT_EQ(signed_kind("not json"), Kind::Damaged);
  // A byte order mark in front of the JSON isn't tolerated, unlike the white space accepted
  // further down.
  EXPECT_EQ(signed_kind("\xEF\xBB\xBF" + m.dump()), Kind::Damaged);
  auto other = m;
  other["app"] = "Other";
  EXPECT_EQ(signed_kind(other.dump()), Kind::Damaged);
  other = m;
  other["version"] = "";
  EXPECT_EQ(signed_kind(other.dump()), Kind::Damaged);
  for (const char* key : {"created", "files", "app", "platform"}) {
    other = m;
    other.erase(key);
    EXPECT_EQ(signed_kind(other.dump()), Kind::Damaged) << key;
  }
  // `created` must be written as an integer that fits in signed 64 bits. "1e3" is refused although
  // its value is whole, and 9223372036854775808 is one too large.
  for (const char* created : {"1.0", "1e3", "9223372036854775808", "\"1\""}) {
    other = m;
    std::string text = other.dump();
    text.replace(text.find("1700000000"), 10, created);
    EXPECT_EQ(signed_kind(text), Kind::Damaged) << created;
  }
  std::string dup = m.dump();
  // Position 1 is just behind the opening brace, so the manifest now names `app` twice, with the
  // same value.
  dup.insert(1, "\"app\":\"RiduZUD\",");
  EXPECT_EQ(signed_kind(dup), Kind::Damaged);
  EXPECT_EQ(signed_kind(std::string(130, '[') + std::string(130, ']')), Kind::Damaged);
  // Accepted: no notes, unknown keys at both levels, white space around, the array form.
  other = m;
  other.erase("notes");
  other["extra"] = {1, 2};
  auto r = verify(package_from(" \n" + other.dump() + "\t\r\n", ""));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.notes, "");
  // The array form lists app, version, platform, created, notes and files, and each file as name,
  // size and digest. A negative `created` is accepted.
  r = verify(package_from(
      R"(["RiduZUD","0.2.0","windows-x86_64",-5,"n",[["a",1,")" + sha256_hex("x") +
          R"("]]])", "x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.created, -5);
  r = verify(package_from(R"({"app":"RiduZUD","version":"1","platform":"p","created":0,"files":[{"name":"a","size":1,"sha256":")" +
                              sha256_hex("x") + R"(","mode":7}]})", "x"));
  EXPECT_TRUE(r);
  // Negative sizes are unreadable.
  EXPECT_EQ(signed_kind(R"({"app":"RiduZUD","version":"1","platform":"p","created":0,"files":[{"name":"a","size":-1,"sha256":""}]})"),
            Kind::Damaged);
}

TEST(Package, FileChecks) {
  const std::string x = "xdata";
  auto m = manifest_json({{"a.txt", x}, {"../evil", "y"}});
  // An earlier checksum failure is reported before a later unsafe name.
  std::string text = m.dump();
  // The data is "xdata" followed by "y". "Xdatay" breaks the first file's digest; "xdatay"
  // satisfies it, so the check moves on and stops at the second file's name.
  EXPECT_EQ(verify(package_from(text, "Xdatay")).error(), PackageError(Kind::ChecksumMismatch, "a.txt"));
  EXPECT_EQ(verify(package_from(text, "xdatay")).error(), PackageError(Kind::UnsafeName, "../evil"));
  // Upper-case digits are a mismatch even for the right digest.
  auto upper = manifest_json({{"a.txt", x}});
  std::string sha = upper["files"][0]["sha256"];
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["files"][0]["sha256"] = sha;
  EXPECT_EQ(verify(package_from(upper.dump(), x)).error().kind(), Kind::ChecksumMismatch);
  // A size past the end is Damaged; the name is checked first.
  auto past = manifest_json({{"a.txt", x}});
  // The package holds only 5 bytes of data. The largest 64-bit size is tried as well, because
  // adding it to an offset would wrap round and could seem to fit.
  past["files"][0]["size"] = 1000;
  EXPECT_EQ(kind_of(package_from(past.dump(), x)), Kind::Damaged);
  past["files"][0]["size"] = UINT64_MAX;
  EXPECT_EQ(kind_of(package_from(past.dump(), x)), Kind::Damaged);
  past["files"][0]["name"] = "a\\b";
  EXPECT_EQ(kind_of(package_from(past.dump(), x)), Kind::UnsafeName);
  EXPECT_EQ(PackageError(Kind::UnsafeName, "C:x").text(),
            "the package contains a file with an unsafe name: C:x");
}

TEST(Package, SafeNames) {
  // A part made of three dots is an ordinary name, a leading dot is fine, and 200 characters is
  // the longest name allowed.
  for (const std::string& n : std::vector<std::string>{"velkd.exe", "a/b/c.dll", "a/.../b", ".hidden", "x-y_z.0",
                              std::string(200, 'a')}) {
    EXPECT_TRUE(is_safe_name(n)) << n;
  }
  // Refused are empty names and empty parts, "." and ".." as whole parts, backslashes, colons,
  // spaces and bytes outside ASCII.
  for (const std::string& n : std::vector<std::string>{"", std::string(201, 'a'), "/abs", "a/", "a//b", ".", "..", "a/../b",
                              "a/./b", "a\\b", "C:x", "c:/x", "a b", "\xC3\xA9", "..\\x"}) {
    EXPECT_FALSE(is_safe_name(n)) << n;
  }
}

TEST(Package, SmallFunctions) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is given because the text starts with a zero byte, which would otherwise end it.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x1a", 3)), "00ff1a");
  // Decoding takes digits of either case, while encoding writes lower case. An odd number of
  // digits is refused.
  EXPECT_EQ(hex_decode("00FFa1"), (std::vector<std::uint8_t>{0, 255, 0xa1}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_EQ(platform_string(), "windows-x86_64");
  velk_platform::ManualTimeSource before(velk_platform::WallTime{} - std::chrono::seconds(5));
  {
    velk_platform::ScopedTimeSource scope(before);
    // A clock five seconds before 1970 gives 0, not a negative time.
    EXPECT_EQ(unix_now(), 0);
  }
  velk_platform::ManualTimeSource after(velk_platform::WallTime{} + std::chrono::milliseconds(12999));
  velk_platform::ScopedTimeSource scope(after);
  // 12999 milliseconds are cut down to 12 whole seconds, not rounded to 13.
  EXPECT_EQ(unix_now(), 12);
}

}  // namespace
}  // namespace velkd::package
