#pragma once
// The two request filters of the dashboard and the session cookie.
//
// The guard wraps every request: it refuses peers that the NTP server's access lists refuse,
// Host headers the dashboard does not answer to and POST requests without the header
// "X-RiduZUD" (the page's defence against cross-site requests), and puts four security headers
// on every answer that passes it. The sign-in check wraps the private routes: it takes the
// session token from the cookie, asks `Auth` whether it is live and hands the user on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/dashboard/http.hpp"
#include "daemon/dashboard/state.hpp"
#include "runtime/asio.hpp"

namespace velkd::dashboard {

inline constexpr std::string_view kSessionCookie = "riduzud_session";
inline constexpr std::string_view kCsrfHeader = "X-RiduZUD";
inline constexpr std::string_view kUnknownHost = "unknown host name; add it to [dashboard] hosts";
inline constexpr std::string_view kMissingCsrf = "missing X-RiduZUD header";
inline constexpr std::string_view kSignInFirst = "Sign in first.";

// The rest of a request's chain: routing, the sign-in check and the handler.
using Next = std::function<velk_runtime::awaitable<Response>(Request)>;

// The guard's own refusal of a request, or nothing when it passes.
std::optional<Response> guard_refusal(const DashboardState& state, const Request& request);
// Sets the four security headers, replacing headers of the same names.
void add_security_headers(Response& response);
// Refusal, or the answer of `next` with the security headers. `peer` is the connection's
// remote address (also carried in the request).
velk_runtime::awaitable<Response> guard(SharedDashboardState state, velk_config::SocketAddr peer,
                                        Request request, Next next);

// True when the Host header's text names an IP address, "localhost" or an entry of `hosts`
// (letter case ignored); the port is not compared.
bool host_allowed(std::string_view host, const std::vector<std::string>& hosts);

// The raw value of the first cookie named "riduzud_session", if any.
std::optional<std::string> cookie_value(const std::vector<Header>& headers);
// The session token: the cookie's value when it is exactly 64 hexadecimal digits.
std::optional<std::string> session_token(const std::vector<Header>& headers);

// The user of a live session, with the session renewed, or nothing.
std::optional<CurrentUser> signed_in_user(const DashboardState& state, const Request& request);
// 401 {"error":"Sign in first."}.
Response sign_in_first();
// Refuses a request without a live session; otherwise hands it on with `user` set.
velk_runtime::awaitable<Response> require_login(SharedDashboardState state, Request request,
                                                Next next);

// The signed-in user of a private route's request, or the 500 answer naming the missing type.
std::expected<CurrentUser, Response> current_user(const Request& request);

// The Set-Cookie values of a sign-in (the token, Max-Age 43200) and of a sign-out.
std::string session_cookie(std::string_view token);
std::string cleared_session_cookie();

}  // namespace velkd::dashboard
