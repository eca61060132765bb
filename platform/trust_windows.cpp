/*
 * Copies the DER bytes of the X.509 certificates in the Windows "ROOT" store; a store that can't
 * be opened gives an empty list.
 */
#include <windows.h>
#include <wincrypt.h>

#include "platform/trust.hpp"

namespace velk_platform {

std::vector<std::vector<std::uint8_t>> system_root_certificates() {
  std::vector<std::vector<std::uint8_t>> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so the bytes must be copied before the next turn.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType == X509_ASN_ENCODING && cert->cbCertEncoded > 0) {
      out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace velk_platform
