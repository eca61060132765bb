/*
 * Builds one self-signed EC certificate and its key in memory and writes them to a temporary
 * folder for tests that need files. The certificate, the folder and the path set are
 * function-local statics, so each is created on first use and shared for the rest of the process.
 * test_pki() asks for the folder and then writes both PEM texts into it; an exit handler removes
 * the folder. OpenSSL or write failures that are detected become a std::runtime_error.
 */
#include "nts/tests/cert.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk_nts::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// Copies the bytes out, since the memory BIO keeps ownership of its buffer and the callers free
// the BIO right after.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Made {
  std::string cert_pem;
  std::string key_pem;
};

Made make_cert() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) fail("keygen");
  X509* x = X509_new();
  // X.509 numbers versions from zero, so 2 means version 3, which the extension below requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting one hour in the past tolerates small clock differences; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velk test"), -1, -1, 0);
  // Issuer equals subject, so a client can load this same certificate as its trust anchor.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (san == nullptr || X509_add_ext(x, san, -1) != 1) fail("san");
  X509_EXTENSION_free(san);
  if (X509_sign(x, pkey, EVP_sha256()) == 0) fail("sign");

  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
  Made m{bio_text(cb), bio_text(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return m;
}

const Made& made() {
  static const Made m = make_cert();
  return m;
}

std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto d = std::filesystem::temp_directory_path() /
             ("velk_nts_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
  }();
  // Registered after `dir` is made, so it runs before `dir` is destroyed.
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing inside an exit handler, which
      // would terminate the process.
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

}  // namespace

std::string other_key_sec1_pem() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) fail("keygen");
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = bio_text(kb);
  BIO_free(kb);
  EVP_PKEY_free(pkey);
  return text;
}

std::string test_cert_pem() { return made().cert_pem; }
std::string test_key_pem() { return made().key_pem; }

std::filesystem::path write_test_file(const std::string& name, const std::string& text) {
  const auto p = folder() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("write");
  return p;
}

const TestPki& test_pki() {
  static const TestPki pki = [] {
    TestPki p;
    p.dir = folder();
    p.cert = write_test_file("cert.pem", made().cert_pem);
    p.key = write_test_file("key.pem", made().key_pem);
    return p;
  }();
  return pki;
}

}  // namespace velk_nts::testing
