/*
 * Checks how PEM files become TLS configurations and which error comes out when they cannot. The
 * PEM reader is tested on text, then load_cert_chain, ke_tls_config and nts_tls_client_config on
 * files written for the test. File problems must surface as Pem errors that start with the path,
 * and a key that does not fit its certificate as a Tls error.
 */
#include <gtest/gtest.h>

#include "nts/tests/cert.hpp"
#include "nts/tls.hpp"
#include "platform/tests/unreadable_files.hpp"
#include "runtime/error.hpp"

namespace velk_nts {
namespace {

using testing::test_cert_pem;
using testing::test_key_pem;
using testing::test_pki;
using testing::write_test_file;

std::string path_of(const std::filesystem::path& p) { return velk_runtime::path_text(p); }

// Text outside the markers is ignored, whether its line ends in LF or CRLF. parse_pem returns all
// three sections in file order, while load_cert_chain keeps the two certificates, so section 1
// equals chain entry 0.
TEST(Pem, SectionsInOrderOthersSkipped) {
  const std::string text = "junk before\n" + test_key_pem() + test_cert_pem() + "between\r\n" +
                           test_cert_pem();
  const auto p = write_test_file("key_then_two_certs.pem", text);
  auto chain = load_cert_chain(p);
  ASSERT_TRUE(chain.has_value()) << chain.error().display();
  ASSERT_EQ(chain->size(), 2u);
  auto sections = parse_pem(text);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].label, "PRIVATE KEY");
  EXPECT_EQ((*sections)[1].der, (*chain)[0]);
}

TEST(Pem, ReaderErrorsTable) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A wrong END label is reported as the expected marker being absent. '!' is 33 and stands at
  // offset 2 of the body, and five base64 symbols leave one over, which cannot make a byte.
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", "missing section end marker: \"-----END CERTIFICATE-----\""},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "missing section end marker: \"-----END CERTIFICATE-----\""},
      {"-----BEGIN CERTIFICATE\nAAAA\n", "illegal section start: \"-----BEGIN CERTIFICATE\""},
      {"-----BEGIN CERTIFICATE-----\nAA!A\n-----END CERTIFICATE-----\n",
       "base64 decode error: invalid symbol 33, offset 2"},
      {"-----BEGIN CERTIFICATE-----\nAAAAA\n-----END CERTIFICATE-----\n",
       "base64 decode error: invalid length"},
  };
  for (const Case& c : cases) {
    auto r = parse_pem(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Lines are trimmed and joined before decoding: "AAEC" gives 0, 1, 2 and "Aw==" gives 3.
  auto ok = parse_pem("-----BEGIN X-----\n  AAEC\nAw==\n-----END X-----\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].der, (Bytes{0, 1, 2, 3}));
}

TEST(Pem, FileErrorsCarryThePath) {
  const auto missing = test_pki().dir / "missing.pem";
  auto a = load_cert_chain(missing);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), KeError::Kind::Pem);
  EXPECT_TRUE(a.error().text().starts_with(path_of(missing) + ": I/O error: ")) << a.error().text();
  EXPECT_NE(a.error().text().find("(os error "), std::string::npos) << a.error().text();

  // A folder, a FIFO, a device or a huge file as the certificate, the key or a CA file: a Pem
  // error at once, none of them read.
  const velk_platform::testing::UnreadableFiles unreadable;
  // The same file is tried in all three roles. When it stands in for the key, the certificate is a
  // good one, so the error must name the key's path.
  for (const auto& c : unreadable.cases()) {
    const KeError expected = KeError::pem(path_of(c.path) + ": I/O error: " + c.error);
    EXPECT_EQ(ke_tls_config(c.path, test_pki().key).error(), expected) << c.what;
    EXPECT_EQ(ke_tls_config(test_pki().cert, c.path).error(), expected) << c.what;
    EXPECT_EQ(nts_tls_client_config(c.path).error(), expected) << c.what;
  }

  const auto key_only = write_test_file("key_only.pem", test_key_pem());
  auto b = load_cert_chain(key_only);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), KeError::pem(path_of(key_only) + ": no certificates found"));
  EXPECT_EQ(b.error().display(),
            "certificate/key file: " + path_of(key_only) + ": no certificates found");

  // The certificate file parses without trouble but has no section with a key label, so the error
  // names the key argument's path.
  auto c = ke_tls_config(test_pki().cert, test_pki().cert);  // a key file without a key
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), KeError::pem(path_of(test_pki().cert) + ": no items found"));

  const auto broken = write_test_file("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  auto d = ke_tls_config(broken, test_pki().key);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), KeError::pem(path_of(broken) +
                                    ": missing section end marker: \"-----END CERTIFICATE-----\""));
}

TEST(TlsConfig, ServerAndClientConfigurationsBuild) {
  EXPECT_TRUE(ke_tls_config(test_pki().cert, test_pki().key).has_value());
  EXPECT_TRUE(nts_tls_client_config(std::nullopt).has_value());
  EXPECT_TRUE(nts_tls_client_config(test_pki().cert).has_value());
  // A CA file holding only a key fails while the chain is loaded, so the kind is Pem and not Tls.
  auto bad_ca = nts_tls_client_config(test_pki().key);
  ASSERT_FALSE(bad_ca.has_value());
  EXPECT_EQ(bad_ca.error().kind(), KeError::Kind::Pem);
}

TEST(TlsConfig, KeyThatDoesNotMatchTheCertificateIsATlsError) {
  // Another P-256 key, in SEC1 form, decoded without any pass-phrase prompt.
  const auto other = write_test_file("other_key.pem", testing::other_key_sec1_pem());
  // Makes sure the case covers the SEC1 label, so that the refusal below comes from the mismatch
  // and not from an unrecognised section.
  ASSERT_NE(testing::other_key_sec1_pem().find("BEGIN EC PRIVATE KEY"), std::string::npos);
  auto r = ke_tls_config(test_pki().cert, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KeError::Kind::Tls) << r.error().display();
}

// A null session must give an error without being handed to OpenSSL.
TEST(TlsConfig, ExportNeedsAnEstablishedSession) {
  auto r = export_nts_keys(nullptr);
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace velk_nts
