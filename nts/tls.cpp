/*
 * Builds the TLS 1.3 configurations for NTS key exchange, derives the session keys from a finished
 * handshake, and closes TLS streams properly. Certificates and keys travel from file to PEM
 * sections to DER, and are then decoded in the OpenSSL library context of the TLS context that
 * will use them. Errors in files become Pem errors carrying the path, and OpenSSL failures become
 * Tls errors. OpenSSL's error queue belongs to the thread and keeps old entries, so it is cleared
 * before steps whose failure is reported from it.
 */
#include "nts/tls.hpp"
#include "platform/trust.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "nts/tls_context.hpp"
#include "platform/os.hpp"
#include "platform/small_file.hpp"
#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace velk_nts {

namespace ssl = boost::asio::ssl;
using velk_runtime::error_code;

namespace {

// Bounds the joined base64 text of one section, not the decoded bytes. It is tested before the
// text is appended, so the body does not grow past it.
constexpr std::size_t kMaxPemSection = 256u * 1024 * 1024;

std::string quote_text(std::string_view text) {
  fmt::memory_buffer out;
  velk_runtime::log::append_quoted(out, text);
  return fmt::to_string(out);
}

// Returns 0 to 63, or -1 for anything else. '=' also gives -1, so the decoder has to deal with
// padding before it asks.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional padding; the error is the decoder's text.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  // acc collects 6 bits per symbol and gives up a byte as soon as 8 are waiting, so at most 12
  // bits are pending. Older bits stay above them and fall off the top; the cast to 8 bits hides
  // them. For "Aw==", A is 0 and w is 48: 12 bits are pending, 48 >> 4 yields the byte 3, and 4
  // zero bits remain.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64_value(c);
    // Once padding has begun, a further symbol is an error even if it is valid base64: "AA=A"
    // reports symbol 65 at offset 3. The offset counts within the joined body, not within the
    // file.
    if (v < 0 || padding > 0) {
      // Going through unsigned char reports bytes above 127 as 128 to 255 and not as negative
      // numbers.
      return std::unexpected(fmt::format("invalid symbol {}, offset {}", static_cast<int>(
                                                                             static_cast<unsigned char>(c)),
                                         i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  const std::size_t symbols = text.size() - padding;
  // One left-over symbol holds 6 bits and cannot make a byte. Padding may be left out, but if
  // present it must complete a group of four: "Aw" and "Aw==" pass, "Aw=" does not.
  if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) {
    return std::unexpected(std::string("invalid length"));
  }
  // The unused low bits of the last symbol must be zero, so that a byte string has a single
  // accepted spelling: "Aw==" passes, while "Ax==" leaves a 1 behind and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(std::string("invalid last symbol"));
  }
  return out;
}

// Dropping '\r' is what lets files with CRLF line ends match the markers. The result is a view
// into the caller's text.
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}
std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A DER certificate decoded in `library` (the default library context when null).
X509Ptr decode_cert(const Bytes& der, OSSL_LIB_CTX* library = nullptr) {
  // Creating the object first ties the certificate to `library`: d2i_X509 takes no context and
  // uses the one of the object it fills.
  X509Ptr x(X509_new_ex(library, nullptr));
  if (!x) return x;
  const unsigned char* p = der.data();
  X509* into = x.get();
  // d2i_X509 moves p past what it read and may change the pointer it is given, hence the separate
  // variable `into`.
  if (d2i_X509(&into, &p, static_cast<long>(der.size())) == nullptr) {
    (void)x.release();  // d2i_X509 freed it
    return x;
  }
  // Bytes left behind the certificate make the whole input invalid. This path queues no OpenSSL
  // error, so callers report their fallback text.
  if (p != der.data() + der.size()) x.reset();
  return x;
}

std::string pem_error(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("{}: {}", velk_runtime::path_text(path), reason);
}

// TLS 1.3 and nothing else; refusals are the library's errors.
std::expected<void, KeError> tls13_only(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(
        KeError::tls(detail::openssl_error_text("cannot restrict the protocol to TLS 1.3")));
  }
  return {};
}

// The server's ALPN choice: "ntske/1" when the client offers it, else the fatal
// no_application_protocol alert (120). A client that offers no ALPN never reaches this.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // `in` is a run of names, each behind a one byte length. With 7 and "ntske/1" at the start, the
  // next name begins at offset 8. An empty name still moves i by one, so the loop ends.
  std::size_t i = 0;
  while (i < inlen) {
    const std::size_t n = in[i];
    // A length that points past the end of the list stops the search, so the name is not read
    // beyond the buffer.
    if (i + 1 + n > inlen) break;
    const std::string_view offered(reinterpret_cast<const char*>(in + i + 1), n);
    // On a match, `out` points into the client's own list, which OpenSSL permits, so nothing is
    // copied or allocated.
    if (offered == kAlpnNtske) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

// ---- PEM ------------------------------------------------------------------------------------

std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text) {
  // A small state machine over lines: outside a section it skips everything but a BEGIN line,
  // inside it gathers text until the matching END line. The first error discards the whole result,
  // even if it lies in a section the caller would not have used.
  std::vector<PemSection> sections;
  bool inside = false;
  std::string label;
  std::string end_marker;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    // The last line may end without a newline. pos then becomes text.size() + 1, which ends the
    // loop.
    if (eol == std::string_view::npos) eol = text.size();
    // Only the right side is trimmed here, so a marker must start in the first column; an indented
    // one is skipped outside a section and taken as body text inside.
    const std::string_view line = trim_right(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (!inside) {
      if (!line.starts_with("-----BEGIN ")) continue;
      std::string_view rest = line.substr(11);
      // 11 is the length of "-----BEGIN ". A rest of five characters or fewer would leave an empty
      // label, so "-----BEGIN -----" is refused as well.
      if (!rest.ends_with("-----") || rest.size() <= 5) {
        return std::unexpected("illegal section start: " + quote_text(line));
      }
      rest.remove_suffix(5);
      label = std::string(rest);
      end_marker = "-----END " + label + "-----";
      body.clear();
      inside = true;
      continue;
    }
    if (line.starts_with("-----END ")) {
      // The END line must match the opening label in full; the message names the marker that was
      // expected, not the one found.
      if (line != end_marker) return std::unexpected("missing section end marker: " + quote_text(end_marker));
      auto der = base64_decode(body);
      if (!der) return std::unexpected("base64 decode error: " + der.error());
      // label is moved from and body keeps its text. Both are set afresh at the next BEGIN line,
      // before they are used again.
      sections.push_back(PemSection{std::move(label), std::move(*der)});
      inside = false;
      continue;
    }
    if (line.starts_with("-----BEGIN ")) {
      return std::unexpected("missing section end marker: " + quote_text(end_marker));
    }
    // Everything between the markers counts as base64. Header lines such as "Proc-Type:", found in
    // encrypted keys of the older form, therefore fail to decode at their '-'.
    const std::string_view content = trim(line);
    if (body.size() + content.size() > kMaxPemSection) {
      return std::unexpected(std::string("PEM section exceeds maximum allowed size of 256 MB"));
    }
    body.append(content);
  }
  // The text ended inside a section: a file cut short is an error, not a shorter list.
  if (inside) return std::unexpected("missing section end marker: " + quote_text(end_marker));
  return sections;
}

// The error text has no path in it. Callers add it with pem_error, so that the message starts with
// the file concerned.
std::expected<std::vector<PemSection>, std::string> read_pem_file(
    const std::filesystem::path& path) {
  auto text = velk_platform::read_small_file(path);
  if (!text) return std::unexpected("I/O error: " + velk_platform::os_error_text(text.error()));
  return parse_pem(*text);
}

// Keeps the file's order, which matters later: configure_server takes the first certificate as the
// server's own and the others as its chain. The DER is not decoded here, so a damaged certificate
// shows up later, as a Tls error.
std::expected<CertChain, KeError> load_cert_chain(const std::filesystem::path& path) {
  auto sections = read_pem_file(path);
  if (!sections) return std::unexpected(KeError::pem(pem_error(path, sections.error())));
  CertChain chain;
  for (PemSection& s : *sections) {
    if (s.label == "CERTIFICATE") chain.push_back(std::move(s.der));
  }
  if (chain.empty()) return std::unexpected(KeError::pem(pem_error(path, "no certificates found")));
  return chain;
}

// Slot 0 is OpenSSL's default context, expressed as null. Any other slot gives the same pointer
// for the life of the process, so configurations that name the same slot share a context.
OSSL_LIB_CTX* library_context(std::size_t slot) {
  if (slot == 0) return nullptr;
  static std::mutex mutex;
  // made[i] is slot i + 1. Neither the list nor the contexts are ever freed, so they stay
  // reachable (and no leak checker reports them) until the process ends.
  static auto* const made = new std::vector<OSSL_LIB_CTX*>();
  // Held while the list grows and while it is read, because a growing vector moves its elements.
  // The returned pointer stays valid without the lock.
  const std::lock_guard lock(mutex);
  // Fills up all slots to the one asked for: a first call with 3 creates three contexts and
  // returns the third.
  while (made->size() < slot) {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // The functions that build configurations catch this and turn it into a Tls error.
    if (c == nullptr) throw std::bad_alloc();
    made->push_back(c);
  }
  return (*made)[slot - 1];
}

// ---- configurations -------------------------------------------------------------------------

// One server TLS context: everything decoded in the context's own library context, so that a
// handshake never reaches into another one.
std::expected<void, KeError> configure_server(SSL_CTX* ctx, OSSL_LIB_CTX* library,
                                              const CertChain& chain, const Bytes& key_der) {
  if (auto r = tls13_only(ctx); !r) return r;
  // The server asks its clients for no certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // openssl_error_text reports the oldest queued entry, so one left over from earlier work would
  // hide the real cause.
  ERR_clear_error();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    X509Ptr x = decode_cert(chain[i], library);
    if (!x) {
      return std::unexpected(KeError::tls(detail::openssl_error_text("invalid certificate")));
    }
    // The first certificate becomes the server's own, the rest are sent along as its chain. Both
    // calls take their own reference, so x may be freed at the end of the pass.
    const bool ok = i == 0 ? SSL_CTX_use_certificate(ctx, x.get()) == 1
                           : SSL_CTX_add1_chain_cert(ctx, x.get()) == 1;
    if (!ok) return std::unexpected(KeError::tls(detail::openssl_error_text("bad certificate")));
  }
  // Decoded from DER ourselves: no pass-phrase callback exists that could prompt.
  const unsigned char* p = key_der.data();
  // The key type is worked out from the DER itself, so PKCS#8, RSA and SEC1 keys all pass through
  // here and the PEM label need not be handed on.
  PkeyPtr pkey(
      d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(key_der.size()), library, nullptr));
  if (!pkey) {
    return std::unexpected(KeError::tls(detail::openssl_error_text("invalid private key")));
  }
  // Has to come after the certificate is installed, since the key is compared with that
  // certificate's public key.
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(KeError::tls(
        detail::openssl_error_text("the private key does not match the certificate")));
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  // No session tickets: a key exchange is one connection that is never resumed, and the two
  // tickets TLS 1.3 sends by default cost a third of the server's handshake work.
  SSL_CTX_set_num_tickets(ctx, 0);
  return {};
}

// Reads both files once and then decodes the same DER separately for each copy, so that the copies
// share no OpenSSL objects. The certificate is read first, and its errors win when both files are
// bad.
std::expected<TlsServerConfigPtr, KeError> ke_tls_config(const std::filesystem::path& cert,
                                                         const std::filesystem::path& key,
                                                         std::size_t copies) {
  auto chain = load_cert_chain(cert);
  if (!chain) return std::unexpected(chain.error());

  auto sections = read_pem_file(key);
  if (!sections) return std::unexpected(KeError::pem(pem_error(key, sections.error())));
  const PemSection* key_section = nullptr;
  for (const PemSection& s : *sections) {
    // The first section with one of these labels is used and later keys are ignored. An "ENCRYPTED
    // PRIVATE KEY" does not match, so a file holding only that gives "no items found".
    if (s.label == "PRIVATE KEY" || s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY") {
      key_section = &s;
      break;
    }
  }
  if (key_section == nullptr) return std::unexpected(KeError::pem(pem_error(key, "no items found")));

  std::shared_ptr<TlsServerConfig> config;
  try {
    config = std::make_shared<TlsServerConfig>();
    // Copy i uses library slot i. With copies = 3 this adds slots 1 and 2; with 0 or 1 it adds
    // nothing to what the constructor made.
    for (std::size_t i = 1; i < copies; ++i) {
      config->copies.push_back(std::make_unique<TlsServerConfig::Copy>(i));
    }
  } catch (const boost::system::system_error& e) {
    return std::unexpected(KeError::tls(e.code().message()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        KeError::tls(detail::openssl_error_text("cannot create a library context")));
  }
  // All copies have to succeed: one failure drops the whole configuration, so a caller does not
  // receive a partly configured one.
  for (const auto& copy : config->copies) {
    if (auto r = configure_server(copy->context.native_handle(), copy->library, *chain,
                                  key_section->der);
        !r) {
      return std::unexpected(r.error());
    }
  }
  return config;
}

std::expected<TlsClientConfigPtr, KeError> nts_tls_client_config(
    const std::optional<std::filesystem::path>& ca, std::size_t library_slot) {
  // The CA file is loaded before any TLS object exists, so a bad path or bad PEM text is reported
  // as a Pem error first.
  std::optional<CertChain> extra;
  if (ca) {
    auto chain = load_cert_chain(*ca);
    if (!chain) return std::unexpected(chain.error());
    extra = std::move(*chain);
  }
  std::shared_ptr<TlsClientConfig> config;
  try {
    config = std::make_shared<TlsClientConfig>(library_slot);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(KeError::tls(e.code().message()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        KeError::tls(detail::openssl_error_text("cannot create a library context")));
  }
  SSL_CTX* ctx = config->context.native_handle();
  if (auto r = tls13_only(ctx); !r) return std::unexpected(r.error());

  ERR_clear_error();
  // The platform's trust anchors: OpenSSL's default paths where the system keeps its roots as
  // files, and the system's root store where it has one (Windows).
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // The store belongs to the context and takes its own reference to a certificate it accepts, so
    // x can be freed on each pass.
    for (const auto& der : velk_platform::system_root_certificates()) {
      // A root the store already holds, or one OpenSSL cannot read, is skipped.
      if (X509Ptr x = decode_cert(der, config->library)) X509_STORE_add_cert(store, x.get());
    }
    // Roots that were skipped leave entries in the queue. Without this, a later failure would be
    // reported with their text.
    ERR_clear_error();
  }
  // The given CA certificates add to the platform's roots and do not replace them. Unlike a system
  // root, one that cannot be decoded or added fails the configuration, because the caller asked
  // for it by name.
  if (extra) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const Bytes& der : *extra) {
      X509Ptr x = decode_cert(der, config->library);
      if (!x || X509_STORE_add_cert(store, x.get()) != 1) {
        return std::unexpected(KeError::tls(detail::openssl_error_text("invalid CA certificate")));
      }
    }
  }
  // With this, the handshake fails when the server's chain does not lead to one of the
  // certificates added above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Wire form: a one byte length, 7, followed by the name. This is the format that select_alpn
  // walks on the server side.
  static constexpr unsigned char kAlpnList[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpnList, sizeof kAlpnList) != 0) {  // 0 is success
    return std::unexpected(KeError::tls(detail::openssl_error_text("cannot set ALPN")));
  }
  return config;
}

// ---- key export -----------------------------------------------------------------------------

std::expected<NtsKeys, std::string> export_nts_keys(ssl_st* session) {
  // The exporter context: next protocol 0 and AEAD 15 as 16-bit big-endian numbers, then 0 for
  // client to server or 1 for server to client. Both ends must use identical bytes, or they derive
  // different keys and no packet authenticates.
  static constexpr std::array<unsigned char, 5> kC2s = {0, 0, 0, 15, 0};
  static constexpr std::array<unsigned char, 5> kS2c = {0, 0, 0, 15, 1};
  NtsKeys keys;
  ERR_clear_error();
  // The tests run from left to right, so a null or unfinished session is turned away before the
  // export is tried. The final 1 tells OpenSSL to mix the context in.
  auto one = [&](Key& out, const std::array<unsigned char, 5>& context) {
    return session != nullptr && SSL_is_init_finished(session) == 1 &&
           SSL_export_keying_material(session, out.data(), out.size(), kExporterLabel.data(),
                                      kExporterLabel.size(), context.data(), context.size(),
                                      1) == 1;
  };
  // Keys are returned only when both directions were exported. A null or unfinished session may
  // queue no error, and then the fallback text is used.
  if (!one(keys.c2s, kC2s) || !one(keys.s2c, kS2c)) {
    return std::unexpected(detail::openssl_error_text("the TLS session is not established"));
  }
  return keys;
}

// ---- helpers for the streams ----------------------------------------------------------------

namespace detail {

// Reports the oldest entry of this thread's queue and empties the rest, so a second call for the
// same failure would get only the fallback.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// Operating system errors get the same wording as file errors elsewhere. A truncated stream gets
// its own sentence, and everything else keeps its category's message.
std::string io_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return velk_platform::os_error_text(std::error_code(ec.value(), std::system_category()));
  }
  if (ec == ssl::error::stream_truncated) {
    return "peer closed connection without sending TLS close_notify";
  }
  return ec.message();
}

// Asio reports eof on a TLS stream when the peer sent close_notify, and stream_truncated when the
// connection ended without it. The difference tells a finished message from one that may have been
// cut off.
bool closed_cleanly(const error_code& ec) { return ec == boost::asio::error::eof; }
bool closed_abruptly(const error_code& ec) { return ec == ssl::error::stream_truncated; }

// Ends the sending side of TLS and then of TCP, but does not close the socket; that stays with the
// owner of the stream. The stream is held by reference and must outlive the coroutine.
velk_runtime::awaitable<error_code> shutdown_tls(
    ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  // Marking the peer's close_notify as received makes the shutdown send ours and finish
  // without waiting for an answer.
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  auto [ec] = co_await stream.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
  // If close_notify could not be sent, the TCP side is left as it is and the caller gets the
  // error.
  if (ec) co_return ec;
  // Once close_notify has left, ending the TCP write side fails only when the peer has already
  // gone (reset the connection after reading what it came for): nothing to report.
  error_code ignored;
  stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  co_return error_code{};
}

// Sends the final bytes and then shuts down; the stream cannot send afterwards. `data` is only a
// view and may be read after a suspension, so its owner must keep it alive until the coroutine has
// finished.
velk_runtime::awaitable<error_code> send_last(ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                              std::span<const std::uint8_t> data) {
  // The data goes into the TLS layer's buffer first, so that the shutdown below writes it
  // together with close_notify: one segment, one wake-up of the peer. Only a buffer that is
  // already full takes a write of its own (a key exchange message never fills it).
  SSL* session = stream.native_handle();
  ERR_clear_error();
  // Asio joins OpenSSL to the socket through a memory buffer, so this call encrypts without
  // sending anything yet. Empty data skips it, because SSL_write is not defined for zero bytes,
  // and the size must fit an int.
  const int direct = data.empty() ? 0 : SSL_write(session, data.data(), static_cast<int>(data.size()));
  // A failed write counts as nothing buffered, and the whole of `data` then goes through
  // async_write. With 886 bytes and a result of 886, nothing is left and only the shutdown writes
  // to the socket; a smaller result sends just the remainder.
  const std::size_t buffered = direct > 0 ? static_cast<std::size_t>(direct) : 0;
  if (buffered < data.size()) {
    // The failed or partial write may have left entries in the queue, which must not be taken for
    // an error of the next operation.
    ERR_clear_error();
    auto [wec, n] = co_await boost::asio::async_write(
        stream, boost::asio::buffer(data.data() + buffered, data.size() - buffered),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (wec) co_return wec;
  }
  co_return co_await shutdown_tls(stream);
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  // IPv6 addresses contain colons themselves, so the brackets keep the port apart from the
  // address.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace detail
}  // namespace velk_nts
