// The request guard, the sign-in check and the session cookie.

#include "daemon/dashboard/guard.hpp"

#include <fmt/format.h>

#include "daemon/dashboard/auth.hpp"

namespace velkd::dashboard {
namespace {

// Visible ASCII (0x20-0x7E) and TAB only.
bool visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `add_security_headers` walks this table, so a row added here reaches every answer that `guard`
// lets through.
constexpr std::string_view kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

}  // namespace

// Cuts the port off before comparing: "[::1]:8080" gives "::1" and "localhost:8080" gives
// "localhost". The brackets are handled first because an IPv6 address has colons of its own, and
// the last one would be taken for the port's.
bool host_allowed(std::string_view host, const std::vector<std::string>& hosts) {
  std::string_view name;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    name = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  } else {
    name = host;
  }
  if (velk_config::IpAddr::parse(name)) return true;
  if (iequals_ascii(name, "localhost")) return true;
  for (const auto& entry : hosts) {
    if (iequals_ascii(name, entry)) return true;
  }
  return false;
}

std::optional<Response> guard_refusal(const DashboardState& state, const Request& request) {
  velk_config::IpAddr ip = request.peer.ip();
  // Folds an IPv4-mapped IPv6 peer to plain IPv4, so that the access lists judge it as the IPv4
  // address it stands for.
  if (auto v4 = ip.to_ipv4_mapped()) ip = *v4;
  // With no server in the state there are no lists to ask, so the peer is refused.
  if (!state.server || !state.server->server.is_allowed(ip)) {
    Response refused;
    refused.status = 403;
    return refused;
  }
  auto host = request.header("Host");
  if (!host || !visible_ascii(*host) || !host_allowed(*host, state.hosts)) {
    return text_response(421, std::string(kUnknownHost));
  }
  // Only the header's presence counts, not its value: a browser will not send a custom header to
  // another origin without a CORS preflight. Other methods skip this check, so a route that
  // changes something has to be a POST.
  if (request.method == "POST" && !request.header(kCsrfHeader)) {
    return text_response(403, std::string(kMissingCsrf));
  }
  return std::nullopt;
}

void add_security_headers(Response& response) {
  for (const auto& [name, value] : kSecurityHeaders) {
    // Erasing before appending leaves one header of each name, and the table's value wins over one
    // a handler set, such as its own Cache-Control.
    std::erase_if(response.headers, [&](const Header& h) { return iequals_ascii(h.name, name); });
    response.headers.push_back({std::string(name), std::string(value)});
  }
}

velk_runtime::awaitable<Response> guard(SharedDashboardState state, velk_config::SocketAddr peer,
                                        Request request, Next next) {
  // Has to come before `guard_refusal`, which reads the address from the request.
  request.peer = peer;
  if (auto refusal = guard_refusal(*state, request)) co_return std::move(*refusal);
  Response response = co_await next(std::move(request));
  add_security_headers(response);
  co_return response;
}

std::optional<std::string> cookie_value(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (!iequals_ascii(h.name, "Cookie") || !visible_ascii(h.value)) continue;
    std::string_view rest = h.value;
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view piece = trim(rest.substr(0, semi));
      const auto eq = piece.find('=');
      // The first "=" ends the name, so a value may contain more of them: "riduzud_session=ab=c"
      // yields "ab=c". The name is compared with letter case, unlike the header's.
      if (eq != std::string_view::npos && piece.substr(0, eq) == kSessionCookie) {
        return std::string(piece.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> session_token(const std::vector<Header>& headers) {
  auto value = cookie_value(headers);
  // Checks the form only, which turns malformed cookies away before `check_session` is asked;
  // whether the session is live is decided there.
  if (!value || value->size() != 64) return std::nullopt;
  for (char c : *value) {
    if (!is_hex(c)) return std::nullopt;
  }
  return value;
}

std::optional<CurrentUser> signed_in_user(const DashboardState& state, const Request& request) {
  auto token = session_token(request.headers);
  if (!token || !state.auth) return std::nullopt;
  // This call also renews the session's expiry, so it is more than a query.
  auto name = state.auth->check_session(*token);
  if (!name) return std::nullopt;
  return CurrentUser{std::move(*name), std::move(*token)};
}

Response sign_in_first() { return error_status(401, kSignInFirst); }

velk_runtime::awaitable<Response> require_login(SharedDashboardState state, Request request,
                                                Next next) {
  auto user = signed_in_user(*state, request);
  if (!user) co_return sign_in_first();
  // `current_user` reads this field later, so it must be set before the request is moved into
  // `next`.
  request.user = std::move(*user);
  co_return co_await next(std::move(request));
}

std::expected<CurrentUser, Response> current_user(const Request& request) {
  // Empty when the route was not wrapped in `require_login`; that is a wiring fault, hence 500 and
  // not 401.
  if (!request.user) {
    return std::unexpected(text_response(
        500, "Missing request extension: Extension of type `velkd::dashboard::CurrentUser` was "
             "not found. Perhaps you forgot to add it?"));
  }
  return *request.user;
}

std::string session_cookie(std::string_view token) {
  // Max-Age comes from the same constant as the server's session lifetime, so the two stay equal
  // when it changes. HttpOnly hides the token from page scripts.
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/; Max-Age={}", kSessionCookie, token,
                     std::chrono::seconds(auth::kSessionLifetime).count());
}

std::string cleared_session_cookie() {
  // Name and Path must match those of `session_cookie`, or the browser would keep the old cookie;
  // Max-Age=0 makes it expire at once.
  return fmt::format("{}=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0", kSessionCookie);
}

}  // namespace velkd::dashboard
