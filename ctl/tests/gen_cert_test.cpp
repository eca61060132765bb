/*
 * Runs gen-cert in temporary folders and checks the printed text, the two PEM files, the key's
 * permissions and the cases where it must refuse and leave files untouched. The certificate's
 * contents are read back with the openssl program; where that is not installed, those tests skip
 * only after the checks that do not need it. NewFile and pem_block are also tested directly, and
 * expect_pem serves both the written files and pem_block's result.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/process.hpp>

#include "ctl/gen_cert.hpp"
#include "platform/new_file.hpp"
#include "ctl/tests/harness.hpp"

namespace velkctl::testing {

using velk_platform::already_exists;
using velk_platform::NewFile;
namespace {

namespace fs = std::filesystem;

// The output of `openssl ARGS...`, or nothing when the program is not installed.
std::optional<std::string> openssl(const std::vector<std::string>& args) {
  std::string exe;
  const char* path = std::getenv("PATH");
  // Tries the PATH folders in order and stops at the first match. With "/usr/local/bin:/usr/bin"
  // it looks for /usr/local/bin/openssl, then /usr/bin/openssl. An unset PATH counts as empty, so
  // the loop does not run.
  for (std::string_view rest = path ? path : ""; exe.empty() && !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "openssl";
    if (fs::is_regular_file(candidate)) exe = candidate.string();
    // The last entry has no ':' after it. Without the npos test, npos + 1 would wrap to 0, rest
    // would stay the same and the loop would not end.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (exe.empty()) return std::nullopt;
  asio::io_context io;
  std::future<std::string> out;
  boost::process::child c(boost::process::exe = exe, boost::process::args = args, boost::process::std_out > out,
                          boost::process::std_err > boost::process::null, io);
  // Returns once the output has been read to its end. Reading before waiting keeps the child from
  // blocking on a full pipe.
  io.run();
  c.wait();
  // A failed run gives a text and not nullopt, so the caller's check fails instead of being
  // skipped as "not installed".
  if (c.exit_code() != 0) return std::string("openssl failed");
  return out.get();
}

// Builds the paths from dir as it was typed: "." gives "./nts-cert.pem". The names must already be
// joined with ", ".
std::string expected_output(const fs::path& dir, const std::string& names) {
  const std::string cert = (dir / "nts-cert.pem").string();
  const std::string key = (dir / "nts-key.pem").string();
  return "wrote " + cert + " and " + key + "\n" + "valid for: " + names + "\n" +
         "server: [nts] cert = \"" + cert + "\", key = \"" + key + "\"\n" + "clients: ca = \"" +
         cert + "\" on the [[source]] (or --ca for velkctl)\n" + "keep the key private.\n";
}

// Every line ends in CR LF; Base64 lines hold 64 characters, the last one of a block fewer.
void expect_pem(const std::string& text, const std::string& label) {
  // Guards the subtraction in the next check, which would wrap on a shorter text. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    // Also ends the loop: with npos, end + 2 would wrap to 1 and the scan would start again near
    // the beginning.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    // Finds a line feed that has no carriage return before it, which the split at CR LF would
    // leave inside a line.
    EXPECT_EQ(lines.back().find('\n'), std::string::npos);
    start = end + 2;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  // Walks the Base64 lines between the two markers. With five lines in all, indexes 1 and 2 must
  // hold exactly 64 characters, and index 3, the last of the block, 1 to 64.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

TEST(CtlGenCert, WritesCertificateAndKey) {
  TempDir dir;
  // Neither "certs" nor "certs/sub" exists yet, so the command has to create both levels.
  const Outcome r = run_velkctl({"gen-cert", "timeserver", "192.0.2.10", "2001:db8::1", "-o", "certs/sub"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_output("certs/sub", "timeserver, 192.0.2.10, 2001:db8::1"));

  const fs::path cert = dir / "certs/sub/nts-cert.pem";
  const fs::path key = dir / "certs/sub/nts-key.pem";
  expect_pem(read_file(cert), "CERTIFICATE");
  expect_pem(read_file(key), "PRIVATE KEY");
  // The mask drops bits beyond the nine permission bits; what is left must be read and write for
  // the owner alone (0600).
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto text = openssl({"x509", "-in", cert.string(), "-noout", "-text"});
  if (!text) GTEST_SKIP() << "openssl is not installed";
  // The strings follow openssl's own layout, which prints the IPv6 address in capitals and without
  // "::".
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: CN = NTS server\n",
           "Subject: CN = NTS server\n",
           "Not Before: Jan  1 00:00:00 1975 GMT",
           "Not After : Jan  1 00:00:00 4096 GMT",
           "NIST CURVE: P-256",
           "DNS:timeserver, IP Address:192.0.2.10, IP Address:2001:DB8:0:0:0:0:0:1\n",
       }) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  EXPECT_EQ(text->find("CA:TRUE"), std::string::npos);
  // The key is the certificate's (PKCS#8, unencrypted).
  const auto from_cert = openssl({"x509", "-in", cert.string(), "-noout", "-pubkey"});
  const auto from_key = openssl({"pkey", "-in", key.string(), "-pubout"});
  EXPECT_EQ(from_cert, from_key);
  // Two failed openssl runs would also compare equal above, as both give "openssl failed"; this
  // check rules that out.
  EXPECT_NE(from_key->find("BEGIN PUBLIC KEY"), std::string::npos);
}

TEST(CtlGenCert, SubjectIsFixedAndDefaultFolderIsCurrent) {
  TempDir dir;
  const Outcome r = run_velkctl({"gen-cert", "other.example"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_output(".", "other.example"));
  // The name given was other.example, yet the subject must stay the fixed one; names do not go
  // into it.
  const auto subject = openssl({"x509", "-in", (dir / "nts-cert.pem").string(), "-noout", "-subject"});
  if (!subject) GTEST_SKIP() << "openssl is not installed";
  EXPECT_EQ(*subject, "subject=CN = NTS server\n");
}

// Nothing is overwritten, also when only one of the two files is there.
TEST(CtlGenCert, RefusesWhenEitherFileExists) {
  for (const char* existing : {"nts-cert.pem", "nts-key.pem"}) {
    TempDir dir;
    write_file(dir / existing, "keep me");
    const Outcome r = run_velkctl({"gen-cert", "a", "-o", dir.path().string()});
    EXPECT_EQ(r.status, 1) << existing;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + (dir / "nts-cert.pem").string() + " or " +
                         (dir / "nts-key.pem").string() + " already exists; not overwriting\n");
    EXPECT_EQ(read_file(dir / existing), "keep me");
    // One entry is the file put there beforehand, so neither the second file nor a temporary one
    // may remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "the other file was created";
  }
  // A second run into the same folder changes nothing.
  TempDir dir;
  ASSERT_EQ(run_velkctl({"gen-cert", "a"}, dir.path()).status, 0);
  const std::string cert = read_file(dir / "nts-cert.pem");
  const std::string key = read_file(dir / "nts-key.pem");
  const Outcome again = run_velkctl({"gen-cert", "b"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: ./nts-cert.pem or ./nts-key.pem already exists; not overwriting\n");
  EXPECT_EQ(read_file(dir / "nts-cert.pem"), cert);
  EXPECT_EQ(read_file(dir / "nts-key.pem"), key);
}

TEST(CtlGenCert, NonAsciiNameIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  // The bytes \xc3\xa4 are one non-ASCII letter in UTF-8. The valid name in front shows that one
  // bad name refuses the whole list, and the absent "out" folder below that names are checked
  // before the folder is made.
  const Outcome r = run_velkctl({"gen-cert", "ok.example", "zeit\xc3\xa4.example", "-o", "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: generating certificate\n\nCaused by:\n    ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(CtlGenCert, OutputFolderThatIsAFile) {
  TempDir dir;
  write_file(dir / "plain", "x");
  const Outcome r = run_velkctl({"gen-cert", "a", "-o", "plain"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  // The wording of the system's error is left open; only the part that carries its number is
  // required.
  EXPECT_NE(r.err.find("(os error "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

// The file creation under gen-cert: something already at the path, even a dangling link, is
// an "already exists" failure and is left as it was.
TEST(CtlNewFile, NeverOpensWhatExists) {
  TempDir dir;
  write_file(dir / "f", "old");
  auto r = NewFile::create(dir / "f", NewFile::Access::Default);
  ASSERT_FALSE(r);
  EXPECT_TRUE(already_exists(r.error()));
  EXPECT_EQ(read_file(dir / "f"), "old");

  // A plain creating open would follow the link and create its target, so the test also checks
  // that the target is still absent.
  fs::create_symlink(dir / "missing-target", dir / "link");
  auto l = NewFile::create(dir / "link", NewFile::Access::OwnerOnly);
  ASSERT_FALSE(l);
  EXPECT_TRUE(already_exists(l.error()));
  EXPECT_FALSE(fs::exists(dir / "missing-target"));

  auto n = NewFile::create(dir / "new", NewFile::Access::OwnerOnly);
  ASSERT_TRUE(n);
  // write_all and close return a value that tests true on failure, so false means success.
  EXPECT_FALSE(n->write_all("data"));
  EXPECT_FALSE(n->close());
  EXPECT_EQ(read_file(dir / "new"), "data");
}

TEST(CtlPem, LinesOf64EndingInCrLf) {
  // 100 bytes become 34 Base64 groups, or 136 characters: lines of 64, 64 and 8.
  std::vector<std::uint8_t> der(100, 0xAB);
  const std::string pem = pem_block("TEST", der);
  EXPECT_EQ(pem.rfind("-----BEGIN TEST-----\r\n", 0), 0u);
  expect_pem(pem, "TEST");
  // 48 bytes fill exactly one line of 64 characters; no empty line may follow it.
  EXPECT_EQ(pem_block("TEST", std::vector<std::uint8_t>(48, 0)),
            "-----BEGIN TEST-----\r\n" + std::string(64, 'A') + "\r\n-----END TEST-----\r\n");
}

}  // namespace
}  // namespace velkctl::testing
