#include "ctl/gen_cert.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/new_file.hpp"

namespace velkctl {

using velk_platform::already_exists;
using velk_platform::NewFile;

using velk_runtime::Error;

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using GenNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The crypto library's latest error, or `what` when it recorded none.
std::string library_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

template <class F>
std::vector<std::uint8_t> der_of(F&& encode) {
  unsigned char* data = nullptr;
  const int n = encode(&data);
  if (n <= 0 || data == nullptr) return {};
  std::vector<std::uint8_t> out(data, data + n);
  OPENSSL_free(data);
  return out;
}

// One SAN entry: an IP address when the text is an IPv4 or IPv6 literal, else a DNS name.
std::expected<GenNamePtr, std::string> san_entry(const std::string& name) {
  GenNamePtr entry(GENERAL_NAME_new());
  if (!entry) return std::unexpected(library_error("out of memory"));
  // a2i_IPADDRESS reads dotted IPv4 and textual IPv6 and refuses everything else.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
      ip != nullptr && name.find_first_of(" \t") == std::string::npos) {
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    return entry;
  } else if (ip != nullptr) {
    ASN1_OCTET_STRING_free(ip);
  }
  ERR_clear_error();
  for (const char c : name) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      return std::unexpected(fmt::format(
          "invalid DNS name \"{}\": a DNS name entry holds ASCII characters only", name));
    }
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    return std::unexpected(library_error("out of memory"));
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
  return entry;
}

// Writes `data` to an open new file and closes it.
std::error_code write_and_close(NewFile& file, std::string_view data) {
  if (auto ec = file.write_all(data)) return ec;
  return file.close();
}

}  // namespace

std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64, i, 64);
    out += "\r\n";
  }
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

std::expected<CertificatePem, std::string> make_certificate(const std::vector<std::string>& names) {
  // The names first: a refused name stops before any key is made.
  NamesPtr san(GENERAL_NAMES_new());
  if (!san) return std::unexpected(library_error("out of memory"));
  for (const std::string& name : names) {
    auto entry = san_entry(name);
    if (!entry) return std::unexpected(entry.error());
    if (sk_GENERAL_NAME_push(san.get(), entry->get()) == 0) {
      return std::unexpected(library_error("out of memory"));
    }
    (void)entry->release();
  }

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(library_error("generating the P-256 key"));

  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(library_error("out of memory"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(library_error("setting the version"));
  }

  // A random positive serial number of at most 127 bits (RFC 5280 allows 20 octets).
  std::uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return std::unexpected(library_error("drawing the serial number"));
  }
  serial_bytes[0] &= 0x7F;
  serial_bytes[0] |= 0x40;  // never zero, never shortened
  BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(library_error("setting the serial number"));
  }

  // UTCTime for 1975, GeneralizedTime for 4096, as RFC 5280 asks.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return std::unexpected(library_error("setting the validity"));
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(library_error("setting the subject"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(library_error("setting the public key"));
  }
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(library_error("adding the subject alternative names"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(library_error("signing the certificate"));
  }

  const auto cert_der = der_of([&](unsigned char** p) { return i2d_X509(cert.get(), p); });
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (cert_der.empty() || !pkcs8) return std::unexpected(library_error("encoding"));
  auto key_der = der_of([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), p); });
  if (key_der.empty()) return std::unexpected(library_error("encoding the key"));

  CertificatePem pem{pem_block("CERTIFICATE", cert_der), pem_block("PRIVATE KEY", key_der)};
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return pem;
}

std::expected<void, Error> gen_cert_command(const std::vector<std::string>& names,
                                            const std::filesystem::path& out) {
  // 1. Everything in memory first.
  auto pem = make_certificate(names);
  if (!pem) return std::unexpected(Error("generating certificate", {pem.error()}));

  // 2. The folder (an empty path is the current folder, which exists).
  std::error_code ec;
  if (!out.empty()) std::filesystem::create_directories(out, ec);
  if (ec) return std::unexpected(velk_runtime::to_error(ec));

  // 3, 4. The paths; anything at either one refuses the whole command.
  const std::filesystem::path cert_path = out / "nts-cert.pem";
  const std::filesystem::path key_path = out / "nts-key.pem";
  const auto refusal = [&] {
    return std::unexpected(Error(fmt::format("{} or {} already exists; not overwriting",
                                             velk_runtime::path_text(cert_path),
                                             velk_runtime::path_text(key_path))));
  };
  const auto present = [](const std::filesystem::path& p) {
    std::error_code sec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, sec));
  };
  if (present(cert_path) || present(key_path)) return refusal();

  // Both files are created as new files before either is written, so a file that appears after
  // the check above is refused the same way and never truncated; the certificate file made here
  // is removed again when the key file cannot be created as new.
  auto cert_file = NewFile::create(cert_path, NewFile::Access::Default);
  if (!cert_file) {
    if (already_exists(cert_file.error())) return refusal();
    return std::unexpected(velk_runtime::to_error(cert_file.error()));
  }
  auto key_file = NewFile::create(key_path, NewFile::Access::OwnerOnly);
  if (!key_file) {
    (void)cert_file->close();
    std::filesystem::remove(cert_path, ec);
    if (already_exists(key_file.error())) return refusal();
    return std::unexpected(velk_runtime::to_error(key_file.error()));
  }

  // 5, 6. The certificate, then the key; a failure on the key leaves the certificate written.
  if (auto wec = write_and_close(*cert_file, pem->cert)) {
    return std::unexpected(velk_runtime::to_error(wec));
  }
  if (auto wec = write_and_close(*key_file, pem->key)) {
    return std::unexpected(velk_runtime::to_error(wec));
  }

  // 7. What to put in the configurations.
  const std::string cert_text = velk_runtime::path_text(cert_path);
  const std::string key_text = velk_runtime::path_text(key_path);
  fmt::print("wrote {} and {}\n", cert_text, key_text);
  fmt::print("valid for: {}\n", fmt::join(names, ", "));
  fmt::print("server: [nts] cert = \"{}\", key = \"{}\"\n", cert_text, key_text);
  fmt::print("clients: ca = \"{}\" on the [[source]] (or --ca for velkctl)\n", cert_text);
  fmt::print("keep the key private.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace velkctl
