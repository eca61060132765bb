#pragma once
// velkctl gen-cert: a self-signed certificate and its private key for an NTS-KE server.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace velkctl {

// The subject (and issuer) common name of every certificate made here, whatever the names.
inline constexpr std::string_view kCommonName = "NTS server";

struct CertificatePem {
  std::string cert;  // one CERTIFICATE block
  std::string key;   // one PRIVATE KEY block (PKCS#8)
};

// A new ECDSA P-256 key and a self-signed X.509 v3 certificate (ECDSA with SHA-256) valid from
// 1975-01-01 to 4096-01-01 UTC, with one subject-alternative-name entry per name in order: an IP
// address entry for an IPv4 or IPv6 literal, else a DNS name entry holding the text unchanged.
// A DNS name must be ASCII; the error is the generator's text.
std::expected<CertificatePem, std::string> make_certificate(const std::vector<std::string>& names);

// The PEM block of `der`: begin line, Base64 in lines of 64 characters, end line, each line
// ending in CR LF.
std::string pem_block(std::string_view label, std::span<const std::uint8_t> der);

// Generates the certificate, creates `out` with its parents, and writes nts-cert.pem and
// nts-key.pem there as new files (the key readable by its owner only); refuses with "{} or {}
// already exists; not overwriting" when either exists or appears meanwhile. Prints the
// configuration lines that use the files.
std::expected<void, velk_runtime::Error> gen_cert_command(const std::vector<std::string>& names,
                                                          const std::filesystem::path& out);

}  // namespace velkctl
