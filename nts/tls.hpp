#pragma once
// TLS for NTS key establishment: the PEM files, the server's and the client's TLS 1.3
// configurations (ALPN "ntske/1" only), and the export of the two NTS keys from an established
// session (RFC 8915 section 5.1).
//
// The configurations are opaque here: only the NTS sources see the TLS streams they drive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nts/crypto.hpp"
#include "nts/ke.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace velk_nts {

// The one application protocol NTS-KE speaks.
inline constexpr std::string_view kAlpnNtske = "ntske/1";
// The exporter label and the two contexts: Next Protocol 0, AEAD 15, then 0 (c2s) or 1 (s2c).
inline constexpr std::string_view kExporterLabel = "EXPORTER-network-time-security";

// One section of a PEM file: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its DER bytes.
struct PemSection {
  std::string label;
  Bytes der;
};

// Splits PEM text into its sections, in order. Text outside sections is ignored. The error is
// the reader's text: "missing section end marker: ...", "illegal section start: ...",
// "base64 decode error: ..." or "PEM section exceeds maximum allowed size of 256 MB".
std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text);
// Reads a file (a regular file of at most 4 MiB) and splits it; a path that cannot be read as
// one gives "I/O error: ..." with the system's text or the refusal's.
std::expected<std::vector<PemSection>, std::string> read_pem_file(const std::filesystem::path& path);

// The DER certificates of a PEM file in file order. Pem errors: "<path>: <reader's text>" or
// "<path>: no certificates found".
using CertChain = std::vector<Bytes>;
std::expected<CertChain, KeError> load_cert_chain(const std::filesystem::path& path);

// The NTS-KE server's TLS configuration, built once and shared by every connection.
class TlsServerConfig;
using TlsServerConfigPtr = std::shared_ptr<TlsServerConfig>;
// TLS 1.3 only, no client authentication, no session tickets, the chain of `cert` with the
// first private key of `key` (PKCS#8, PKCS#1 or SEC1, never prompting for a pass phrase), ALPN
// "ntske/1": a client offering only other protocols gets the no_application_protocol alert.
// `copies` identical copies, one per key-exchange thread: the first in the TLS library's
// default library context, copy i in the process's library context i (see library_context).
std::expected<TlsServerConfigPtr, KeError> ke_tls_config(const std::filesystem::path& cert,
                                                         const std::filesystem::path& key,
                                                         std::size_t copies = 1);

// The NTS-KE client's TLS configuration, shared read-only by every exchange.
class TlsClientConfig;
using TlsClientConfigPtr = std::shared_ptr<TlsClientConfig>;
// TLS 1.3 only, the platform's trusted root certificates plus every certificate of `ca`,
// server certificates verified against them and the server name, ALPN "ntske/1". A
// `library_slot` other than 0 puts it in that TLS library context of the process's own (see
// library_context), for a caller that runs exchanges on many threads at once, one
// configuration and slot per thread.
std::expected<TlsClientConfigPtr, KeError> nts_tls_client_config(
    const std::optional<std::filesystem::path>& ca, std::size_t library_slot = 0);

// The two NTS keys of an established TLS session (either side); the error is the TLS
// library's text (callers report it as KeError::Tls). Keys are never logged.
std::expected<NtsKeys, std::string> export_nts_keys(ssl_st* session);

}  // namespace velk_nts
