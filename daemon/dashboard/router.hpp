#pragma once
// The dashboard's route table and the layering of a request: the guard (outermost), then route
// matching, then the sign-in check on private routes, then the handler. The router is built once
// and then shared read-only by every connection; it needs no sockets, so it is tested as a plain
// function from request to answer.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/dashboard/routes.hpp"

namespace velkd::dashboard {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;    // 2 MiB
inline constexpr std::size_t kUploadBodyLimit = 128 * 1024 * 1024;   // 128 MiB
// The sign-in route is public and its body is read before the per-address throttle can look at
// it: a name and a password of a few hundred bytes at most, so it takes no more than this, and
// an anonymous client cannot make the server buffer 2 MiB per connection.
inline constexpr std::size_t kLoginBodyLimit = 8 * 1024;

enum class Access : std::uint8_t { Public, Private };

struct Route {
  std::string_view method;  // "GET" (also answers HEAD) or "POST"
  std::string_view path;    // matched exactly
  Access access;
  bool reads_body;
  std::size_t body_limit;   // for a route that reads its body
  RouteHandler handler;
};

// The twenty routes of the dashboard.
std::vector<Route> standard_routes();

// What reading a request's body gave: its bytes, or the answer that takes the handler's place
// (413 over the limit, 400 unreadable).
using BodyResult = std::expected<std::string, Response>;
// Reads the body of the request in progress, up to `limit` bytes. The router calls it only for a
// route that reads a body, and only once the guard, the route match and the sign-in check have
// let the request through; a refused request's body is never read.
using BodyReader = std::function<velk_runtime::awaitable<BodyResult>(std::size_t limit)>;

class Router {
public:
  explicit Router(SharedDashboardState state, std::vector<Route> routes = standard_routes());

  // The body limit of the route a request head names, or nothing when that route (or no route)
  // reads a body. The server reads the body only up to this limit.
  std::optional<std::size_t> body_limit(std::string_view method, std::string_view path) const;

  // Answers one request through all layers, reading its body through `read_body` when the route
  // takes one. A HEAD answer carries its Content-Length and no body.
  velk_runtime::awaitable<Response> handle(Request request, BodyReader read_body) const;
  // The same for a request whose body is already in `request.body` (tests, fuzzing).
  // `body_error`, when given, is the answer of a body that could not be read: it takes the place
  // of the handler of a route that reads a body.
  velk_runtime::awaitable<Response> handle(Request request,
                                           std::optional<Response> body_error = {}) const;

  const SharedDashboardState& state() const noexcept { return state_; }

private:
  // The routes of one path, or nothing.
  std::vector<const Route*> routes_for(std::string_view path) const;

  SharedDashboardState state_;
  std::vector<Route> routes_;
};

using SharedRouter = std::shared_ptr<const Router>;

}  // namespace velkd::dashboard
