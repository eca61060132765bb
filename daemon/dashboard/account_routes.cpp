// The account routes: sign-in, the session, sign-out and the password change.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/daemon.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/guard.hpp"
#include "daemon/dashboard/routes.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace velkd::dashboard {
namespace {

namespace log = velk_runtime::log;

// Answers the dashboard's sign-in, session, sign-out and password-change requests, turning what
// Auth reports into JSON responses and cookies. Sign-in and password change read the body into
// plain strings, bound their length, then move an owning job onto the hashing pool and await it,
// so the slow hash does not hold up the coroutine's thread. The session query and sign-out call
// Auth directly, as they need no hash. Sign-out and password change first require a signed-in
// user.
constexpr std::size_t kMaxUsername = 64;
// Counted in bytes, like the name limit, whereas the minimum in Auth counts characters: 100
// three-byte characters are 300 bytes and are refused here.
constexpr std::size_t kMaxPassword = 256;

std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// A record of string members, as an object (other members ignored) or as an array of its values
// in order; the reason for the 422 answer otherwise.
std::expected<std::vector<std::string>, std::string> string_record(
    const nlohmann::json& body, std::string_view name, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> values;
  // Returns nothing on success; a returned string is the refusal.
  auto take = [&](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", type_name(v));
    values.push_back(v.get<std::string>());
    return std::nullopt;
  };
  if (body.is_object()) {
    // Walks the wanted names, not the body, so the values come out in field order whatever order
    // the client sent. The callers rely on this when they index the result.
    for (auto field : fields) {
      auto it = body.find(std::string(field));
      if (it == body.end()) return std::unexpected(fmt::format("missing field `{}`", field));
      if (auto e = take(*it)) return std::unexpected(*e);
    }
    return values;
  }
  if (body.is_array()) {
    // An array carries no names, so its length must match exactly: three values for two fields are
    // refused, not cut.
    if (body.size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         body.size(), name, fields.size()));
    }
    for (const auto& v : body) {
      if (auto e = take(v)) return std::unexpected(*e);
    }
    return values;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected {}", type_name(body), name));
}

// Reads a JSON record body: its member values, or the plain-text refusal.
std::expected<std::vector<std::string>, Response> record_body(
    const Request& request, std::string_view name, std::initializer_list<std::string_view> fields) {
  auto body = json_body(request);
  if (!body) return std::unexpected(std::move(body).error());
  auto values = string_record(*body, name, fields);
  // Valid JSON of the wrong shape. A body that json_body rejects has already left with that
  // function's own response.
  if (!values) return std::unexpected(unprocessable_body(values.error()));
  return std::move(*values);
}

// Refused covers an unknown name and a wrong password alike, so the answer does not tell them
// apart.
enum class LoginOutcome : std::uint8_t { Token, Throttled, Refused };

struct LoginResult {
  LoginOutcome outcome;
  std::string token;
};

// Sign-in on the hashing pool.
struct LoginJob {
  // Held by value, like the strings, so the job does not depend on the request or the coroutine
  // frame while it runs on another thread.
  std::shared_ptr<Auth> auth;
  velk_config::IpAddr client;
  std::string username;
  std::string password;

  LoginResult operator()() const {
    auto token = auth->login(client, username, password);
    if (token) return {LoginOutcome::Token, std::move(*token)};
    if (token.error() == LoginError::Throttled) return {LoginOutcome::Throttled, {}};
    return {LoginOutcome::Refused, {}};
  }
};

// Password change on the hashing pool.
struct PasswordJob {
  std::shared_ptr<Auth> auth;
  std::string username;
  // The session that asked for the change; it stays signed in when the user's others are dropped.
  std::string token;
  std::string current;
  std::string next;

  std::expected<void, std::string> operator()() const {
    return auth->change_password(username, current, next, token);
  }
};

}  // namespace

RouteResult login(Request request, SharedDashboardState state) {
  auto body = record_body(request, "struct LoginJson", {"username", "password"});
  if (!body) co_return std::move(body).error();
  std::string username = std::move((*body)[0]);
  std::string pass = std::move((*body)[1]);
  // Checked before the job is queued, so an oversized input costs no hash and no attempt in the
  // throttle.
  if (username.size() > kMaxUsername || pass.size() > kMaxPassword) {
    co_return error_response("That username or password is too long.");
  }
  velk_config::IpAddr client = request.peer.ip();
  // An IPv4 peer on a dual-stack socket appears in IPv6-mapped form. Unwrapped, it shares one
  // throttle entry with the same client arriving over plain IPv4.
  if (auto v4 = client.to_ipv4_mapped()) client = *v4;

  LoginJob job{state->auth, client, std::move(username), std::move(pass)};
  LoginResult result{LoginOutcome::Refused, {}};
  try {
    auto signing_in = velk_runtime::run_blocking_on(auth::hashing_pool(), std::move(job));
    result = co_await std::move(signing_in);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on so the coroutine ends; other system errors leave the preset
    // refusal in place.
    if (e.code() == velk_runtime::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // The blocking job failed (the random generator, for one): a refused sign-in.
  }
  switch (result.outcome) {
    case LoginOutcome::Token: {
      Response r = ok_response();
      r.headers.push_back({"Set-Cookie", session_cookie(result.token)});
      co_return r;
    }
    case LoginOutcome::Throttled:
      VELK_DEBUG(kDashboardTarget, "dashboard login throttled after repeated failures",
                 log::display("ip", client));
      co_return error_status(429, "Too many failed attempts. Wait five minutes and try again.");
    case LoginOutcome::Refused:
      break;
  }
  VELK_INFO(kDashboardTarget, "failed dashboard login", log::display("ip", client));
  co_return error_status(401, "That username or password isn't right.");
}

RouteResult session(Request request, SharedDashboardState state) {
  std::optional<std::string> user;
  // No cookie, an unknown or expired token and a state without Auth all leave user empty, and the
  // route then reports that nobody is signed in instead of failing. check_session also renews the
  // session, so asking here keeps it alive.
  if (auto token = session_token(request.headers); token && state->auth) {
    user = state->auth->check_session(*token);
  }
  // user is set only when auth was non-null, so the short circuit guards both the optional and the
  // pointer.
  const bool default_password = user && state->auth->uses_default_password(*user);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["authenticated"] = user.has_value();
  body["user"] = user ? nlohmann::ordered_json(*user) : nlohmann::ordered_json(nullptr);
  body["default_password"] = default_password;
  body["version"] = std::string(kVersion);
  // The replace handler turns invalid UTF-8 in a name into U+FFFD, where dump would throw by
  // default.
  co_return json_text_response(
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

RouteResult logout(Request request, SharedDashboardState state) {
  auto user = current_user(request);
  if (!user) co_return std::move(user).error();
  // Forgetting the token on the server is what ends the session; clearing the cookie alone would
  // leave a copied token usable.
  state->auth->logout(user->token);
  Response r = ok_response();
  r.headers.push_back({"Set-Cookie", cleared_session_cookie()});
  co_return r;
}

RouteResult password(Request request, SharedDashboardState state) {
  auto user = current_user(request);
  if (!user) co_return std::move(user).error();
  auto body = record_body(request, "struct PasswordJson", {"current", "new"});
  if (!body) co_return std::move(body).error();
  std::string current = std::move((*body)[0]);
  std::string next = std::move((*body)[1]);
  if (current.size() > kMaxPassword || next.size() > kMaxPassword) {
    co_return error_response("That password is too long.");
  }
  // The name comes from the session, not from the body, so users can change only their own
  // password.
  PasswordJob job{state->auth, user->name, user->token, std::move(current), std::move(next)};
  // Stays in place if the job throws, so the answer is then an error and not a false success.
  std::expected<void, std::string> changed = std::unexpected(std::string("Internal error."));
  try {
    auto changing = velk_runtime::run_blocking_on(auth::hashing_pool(), std::move(job));
    changed = co_await std::move(changing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == velk_runtime::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!changed) co_return error_response(std::move(changed).error());
  co_return ok_response();
}

}  // namespace velkd::dashboard
