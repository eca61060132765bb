/*
 * Performs HTTP GET requests over plain TCP or TLS 1.3 and returns the body of the final 200
 * answer. `http_get` loops: it splits the address, sends one request on a fresh connection,
 * collects bytes until the peer closes, then parses them as a whole and either follows a redirect
 * or ends. Errors travel as text in `std::expected`, and the first one ends the download. The
 * parsing functions share no state and do no I/O; only the connection part suspends.
 */
#include "daemon/updates/download.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include <charconv>

#include "nts/client.hpp"
#include "nts/tls_context.hpp"
#include "platform/trust.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace velkd::updates {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;
using velk_runtime::error_code;
using Result = std::expected<std::string, std::string>;
using TrustPtr = std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>;

// ---- text helpers ----------------------------------------------------------------------------

// A decimal or hexadecimal number with at most one leading '+', nothing else.
template <class T>
std::optional<T> read_number(std::string_view s, int base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // After one '+' is removed, a second sign or an empty rest is refused: "+80" gives 80, while
  // "++80" and "+" give none.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed and fit the type. As a 16-bit number "80x" fails on the
  // leftover 'x' and "65536" on the range.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- one request -------------------------------------------------------------------------------

std::string io_text(const error_code& ec) { return velk_nts::detail::io_error_text(ec); }

// Works for a bare socket and a TLS stream alike. The end of the answer is the peer's close, which
// the `Connection: close` header of the request asks for.
template <class Stream>
awaitable<Result> send_and_read(Stream& stream, const std::string& request, std::size_t limit) {
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected(io_text(wec));
  std::string raw;
  std::array<char, kReadPiece> piece;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // The bytes are stored before the error code is looked at, since a read can deliver data
    // together with an error. The size check on each piece stops an endless answer early.
    if (!append_piece(raw, std::string_view(piece.data(), n), limit)) {
      co_return std::unexpected("the download is too large");
    }
    if (!rec) {
      if (n == 0) break;
      continue;
    }
    if (rec == asio::error::eof) break;
    // A TLS peer that closes without close_notify: the answer stands when something came.
    if (velk_nts::detail::closed_abruptly(rec) && !raw.empty()) break;
    co_return std::unexpected(io_text(rec));
  }
  co_return raw;
}

std::expected<std::shared_ptr<ssl::context>, std::string> client_context(const TrustPtr& trust) {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code().message());
  }
  SSL_CTX* ctx = context->native_handle();
  ERR_clear_error();
  // Minimum and maximum are both 1.3, so the handshake fails with a server that offers only older
  // versions.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(velk_nts::detail::openssl_error_text("cannot restrict TLS to 1.3"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const auto add = [&](const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    // `d2i_X509` returns null for bytes that are no certificate, and such an entry is skipped. The
    // store takes its own reference, so ours is freed right after adding.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  };
  if (trust) {
    for (const auto& der : *trust) add(der);
  } else {
    // The built-in trust set the NTS-KE client uses: the system's roots.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    for (const auto& der : velk_platform::system_root_certificates()) add(der);
  }
  // Skipped or refused certificates leave entries in OpenSSL's per-thread error queue. They are
  // dropped here so that a later failure is not reported with their text.
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The ALPN list is length-prefixed: 8 is the byte count of "http/1.1". A changed name needs a
  // changed count.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {  // 0 is success
    return std::unexpected(velk_nts::detail::openssl_error_text("cannot set ALPN"));
  }
  return context;
}

// Resolves, connects, adds TLS when the target asks for it, and returns the raw answer with its
// head. The socket lives in this coroutine, so it closes on each way out and no connection is
// reused.
awaitable<Result> one_request(const Target& target, std::size_t limit, TrustPtr trust) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                        asio::as_tuple(asio::use_awaitable));
  const auto connect_error = [&](const std::string& text) {
    return std::unexpected(fmt::format("connecting to {}: {}", target.host, text));
  };
  if (rec) co_return connect_error(io_text(rec));
  if (results.empty()) co_return connect_error("could not resolve to any address");
  tcp::socket socket(executor);
  auto [cec, reached] =
      co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  (void)reached;
  if (cec) co_return connect_error(io_text(cec));

  const std::string request = request_text(target);
  if (!target.tls) {
    Result raw = co_await send_and_read(socket, request, limit);
    co_return raw;
  }
  auto context = client_context(trust);
  if (!context) co_return std::unexpected(context.error());
  error_code aec;
  (void)asio::ip::make_address(target.host, aec);
  // A host that parses as an IP literal is checked against the addresses in the certificate. Other
  // hosts are sent as the server name and checked against its DNS names.
  const bool is_ip = !aec;
  if (!is_ip && !velk_nts::client::valid_dns_name(target.host)) {
    co_return std::unexpected("bad host name");
  }
  ssl::stream<tcp::socket> stream(std::move(socket), **context);
  // The expected peer identity must be set before the handshake. `SSL_VERIFY_PEER` alone checks
  // the chain, not whether the certificate belongs to this host.
  SSL* s = stream.native_handle();
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), target.host.c_str()) != 1) {
      co_return std::unexpected("bad host name");
    }
  } else if (SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(target.host.c_str())) != 1 ||
             SSL_set1_host(s, target.host.c_str()) != 1) {
    co_return std::unexpected("bad host name");
  }
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(fmt::format("TLS with {}: {}", target.host, io_text(hec)));
  Result raw = co_await send_and_read(stream, request, limit);
  co_return raw;
}

}  // namespace

std::expected<Target, std::string> parse_target(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::unexpected("unsupported URL scheme");
  }
  const std::size_t slash = rest.find('/');
  t.authority = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::uint16_t default_port = t.tls ? 443 : 80;
  const std::string_view authority = t.authority;
  std::string_view host = authority;
  t.port = default_port;
  const std::size_t colon = authority.rfind(':');
  // In a bare `[::1]` the last colon belongs to the address, so no port is read and the default
  // stays.
  const bool bracketed = authority.starts_with('[') && authority.ends_with(']');
  if (colon != std::string_view::npos && !bracketed) {
    const std::string_view before = authority.substr(0, colon);
    // For `[::1]:8080` the text before the last colon is `[::1]`, which ends in a bracket, so 8080
    // is the port. A ']' elsewhere in that text means the colon does not start a port.
    if (!(before.find(']') != std::string_view::npos && !before.ends_with(']'))) {
      const auto port = read_number<std::uint16_t>(authority.substr(colon + 1), 10);
      if (!port) return std::unexpected("bad port in URL");
      t.port = *port;
      host = before;
    }
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // The brackets are gone here, so the resolver and the address parser get `::1` and not `[::1]`.
  t.host = std::string(host);
  return t;
}

std::string request_text(const Target& target) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      target.path, target.authority, kUserAgent);
}

namespace {

// A URI reference split as RFC 3986 appendix B does; absent parts are nullopt.
struct UriParts {
  // The views point into the string given to `split_uri`, which must outlive them. An empty query
  // differs from an absent one: `/p?` keeps its question mark when the address is put together
  // again.
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

UriParts split_uri(std::string_view s) {
  UriParts u;
  // A colon ends a scheme only when it comes before any '/', '?' or '#' and is not the first
  // character, so `a/b:c` is a plain path.
  if (const auto colon = s.find_first_of(":/?#");
      colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    u.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto end = s.find_first_of("/?#");
    u.authority = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const auto path_end = s.find_first_of("?#");
  u.path = s.substr(0, path_end);
  s.remove_prefix(path_end == std::string_view::npos ? s.size() : path_end);
  if (s.starts_with('?')) {
    const auto end = s.find('#');
    // The count is `end - 1` because the leading '?' is left out: in `?x=1#f` the '#' is at 4,
    // which gives the three characters `x=1`.
    u.query = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  if (s.starts_with('#')) u.fragment = s.substr(1);
  return u;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // Output grows segment by segment, each with its leading slash. For `/a/b/../c` it reaches
  // `/a/b`, then `/..` cuts it back to `/a`, and `/c` makes it `/a/c`.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto last = out.rfind('/');
      // With no slash left in the output everything is erased, so surplus `..` segments stop at
      // the root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash. This takes at least
      // one character, so the loop makes progress.
      const auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string redirect_url(std::string_view current, std::string_view location) {
  // RFC 3986 section 5.2.2, with the current URL as the base.
  const UriParts base = split_uri(current);
  const UriParts ref = split_uri(location);
  std::optional<std::string_view> scheme = base.scheme, authority = base.authority, query;
  std::string path;
  if (ref.scheme) {
    scheme = ref.scheme;
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else if (ref.authority) {
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else if (ref.path.empty()) {
    path = std::string(base.path);
    // Only a reference without a path may inherit the base query; in the other branches the old
    // query is dropped with the old path.
    query = ref.query ? ref.query : base.query;
  } else if (ref.path.starts_with('/')) {
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else {
    // Merge (section 5.2.3): the base path up to its last '/', or "/" below a bare authority.
    std::string merged;
    if (base.authority && base.path.empty()) {
      merged = "/";
    } else if (const auto slash = base.path.rfind('/'); slash != std::string_view::npos) {
      merged = std::string(base.path.substr(0, slash + 1));
    }
    merged.append(ref.path);
    path = remove_dot_segments(merged);
    query = ref.query;
  }
  // Section 5.3.
  std::string out;
  if (scheme) out.append(*scheme).append(":");
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (ref.fragment) out.append("#").append(*ref.fragment);
  return out;
}

awaitable<std::expected<std::string, std::string>> http_get(std::string url, std::size_t limit,
                                                           TrustPtr trust) {
  std::string current = std::move(url);
  for (int count = 0;; ++count) {
    // Checked before each request, so `kMaxRequests` counts the first request as well as the
    // redirected ones.
    if (count == kMaxRequests) co_return std::unexpected("too many redirects");
    auto target = parse_target(current);
    if (!target) co_return std::unexpected(target.error());
    Result raw = co_await one_request(*target, limit, trust);
    if (!raw) co_return std::unexpected(raw.error());
    auto response = parse_response(*raw);
    if (!response) co_return std::unexpected(response.error());
    // The range covers all 3xx codes, and each of them needs a Location header. The body of a
    // redirect is not used.
    if (response->status >= 300 && response->status <= 399) {
      const auto location = find_header(response->headers, "location");
      if (!location) co_return std::unexpected("redirect without a location");
      // The new address is built as a separate string before the assignment, because the parts it
      // is made from are views into `current`.
      current = redirect_url(current, *location);
      continue;
    }
    if (response->status == 200) co_return std::move(response->body);
    co_return std::unexpected(fmt::format("update server answered HTTP {}", response->status));
  }
}

bool append_piece(std::string& raw, std::string_view piece, std::size_t limit) {
  // The cap covers the raw answer, so `kHeadRoom` is added for status line and headers. A limit
  // near `SIZE_MAX` is clamped instead of wrapping round to a tiny cap.
  const std::size_t cap = limit > SIZE_MAX - kHeadRoom ? SIZE_MAX : limit + kHeadRoom;
  raw.append(piece);
  return raw.size() <= cap;
}

std::expected<HttpResponse, std::string> parse_response(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected("malformed HTTP response");
  const std::string_view head = raw.substr(0, end);
  // The head is checked as a whole before the word splitting below decodes it character by
  // character. The body may hold any bytes.
  if (!velk_runtime::valid_utf8(head)) return std::unexpected("malformed HTTP headers");
  HttpResponse out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t crlf = head.find("\r\n", start);
    const std::string_view line = head.substr(start, crlf == std::string_view::npos ? head.npos : crlf - start);
    if (first) {
      first = false;
      // The words of the status line: the version (not checked), the status, the reason.
      std::vector<std::string_view> words;
      std::string_view rest = line;
      for (;;) {
        rest = velk_runtime::trim_unicode(rest);
        // Two words are enough: "HTTP/1.1 200 OK" yields "HTTP/1.1" and "200", and the reason text
        // is left unread.
        if (rest.empty() || words.size() == 2) break;
        std::size_t len = 0;
        while (len < rest.size()) {
          const velk_runtime::Utf8Unit u = velk_runtime::decode_utf8_at(rest, len);
          if (u.ok && velk_runtime::unicode_white_space(u.cp)) break;
          len += u.len;
        }
        words.push_back(rest.substr(0, len));
        rest.remove_prefix(len);
      }
      const auto status = words.size() >= 2 ? read_number<std::uint16_t>(words[1], 10) : std::nullopt;
      if (!status) return std::unexpected("malformed HTTP status line");
      out.status = *status;
    } else if (auto h = split_header_line(line)) {
      out.headers.push_back(HttpHeader{std::move(h->first), std::move(h->second)});
    }
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  // The body is everything behind the blank line, as the connection was read to its end; `+ 4`
  // skips the two line breaks.
  const std::string_view body = raw.substr(end + 4);
  const auto coding = find_header(out.headers, "transfer-encoding");
  std::string lowered = coding.value_or("");
  for (char& c : lowered) c = velk_runtime::ascii_lower(c);
  if (coding && lowered.find("chunked") != std::string::npos) {
    auto decoded = decode_chunked(body);
    if (!decoded) return std::unexpected(decoded.error());
    out.body = std::move(*decoded);
  } else {
    out.body = std::string(body);
  }
  return out;
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name) {
  // The first header of that name wins when there are several, and names compare without regard to
  // ASCII case.
  for (const auto& h : headers) {
    if (velk_runtime::iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Joins the chunks of a body. In "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, "hello" is
// copied, 5 + 2 bytes are dropped, and the size 0 ends the loop with "hello".
std::expected<std::string, std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const std::size_t crlf = rest.size() < 2 ? std::string_view::npos : rest.find("\r\n");
    if (crlf == std::string_view::npos) return std::unexpected("bad chunked encoding");
    std::string_view size_line = rest.substr(0, crlf);
    if (!velk_runtime::valid_utf8(size_line)) return std::unexpected("bad chunk size");
    // Cuts a chunk extension at ';', so "1a;x=y" is read as hexadecimal 1a, which is 26.
    size_line = velk_runtime::trim_unicode(size_line.substr(0, size_line.find(';')));
    const auto size = read_number<std::uint64_t>(size_line, 16);
    if (!size) return std::unexpected("bad chunk size");
    rest.remove_prefix(crlf + 2);
    // The zero chunk is the only successful end; trailer lines after it are not read. A body that
    // stops earlier is an error.
    if (*size == 0) return out;
    // The subtraction is on the side already known to hold two bytes. Writing `*size + 2` instead
    // could wrap for a huge size and let it pass.
    if (rest.size() < 2 || *size > rest.size() - 2) return std::unexpected("truncated chunk");
    out.append(rest.substr(0, static_cast<std::size_t>(*size)));
    rest.remove_prefix(static_cast<std::size_t>(*size) + 2);
  }
}

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(
      std::string(velk_runtime::trim_unicode(line.substr(0, colon))),
      std::string(velk_runtime::trim_unicode(line.substr(colon + 1))));
}

}  // namespace velkd::updates
