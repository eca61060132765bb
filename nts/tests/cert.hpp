#pragma once
// A throwaway P-256 self-signed certificate for 127.0.0.1 and localhost, written as PEM files
// (the certificate and a PKCS#8 key) into a fresh temporary folder.

#include <filesystem>
#include <string>

namespace velk_nts::testing {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path cert;  // the certificate alone
  std::filesystem::path key;   // PKCS#8 "PRIVATE KEY"
};

// Made once per process; the files stay until the process ends.
const TestPki& test_pki();

// Writes `text` to a new file in the test folder and returns its path.
std::filesystem::path write_test_file(const std::string& name, const std::string& text);

// PEM texts of the test certificate and key.
std::string test_cert_pem();
std::string test_key_pem();
// A fresh P-256 key that belongs to no certificate, in SEC1 ("EC PRIVATE KEY") form.
std::string other_key_sec1_pem();

}  // namespace velk_nts::testing
