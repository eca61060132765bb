// Route matching, method handling and the order of the filters.

#include "daemon/dashboard/router.hpp"

#include <string>
#include <utility>

#include "daemon/dashboard/guard.hpp"

namespace velkd::dashboard {
namespace {

using velk_runtime::awaitable;

// Takes a request through the guard, finds the routes of its path, applies the sign-in check to
// private paths, then picks the route by method and calls its handler. Each stage passes the
// request on by moving it, and the body is read only at the last stage. HEAD is served by GET
// routes, and the outermost stage strips the body from the finished answer. The route pointers
// handed between the stages point into the router's own table, so the router must outlive the
// requests it is handling.
bool method_matches(const Route& route, std::string_view method) {
  return route.method == method || (route.method == "GET" && method == "HEAD");
}

// Lists the methods in table order, with HEAD added after GET because GET routes accept it too. A
// path with GET and POST routes gives "GET,HEAD,POST".
Response method_not_allowed(const std::vector<const Route*>& routes) {
  std::string allow;
  for (const Route* r : routes) {
    if (!allow.empty()) allow += ',';
    allow += r->method;
    if (r->method == "GET") allow += ",HEAD";
  }
  Response response;
  response.status = 405;
  response.headers.push_back({"Allow", std::move(allow)});
  return response;
}

// The handler, its body read first when the route takes one; an unreadable body's answer takes
// the handler's place.
awaitable<Response> call_handler(const Route* route, Request request, BodyReader read_body,
                                 SharedDashboardState state) {
  // By now the path, the sign-in and the method have been accepted, so a request refused earlier
  // never has its body read here.
  if (route->reads_body) {
    BodyResult body = co_await read_body(route->body_limit);
    if (!body) co_return std::move(body).error();
    request.body = std::move(*body);
  }
  co_return co_await route->handler(std::move(request), std::move(state));
}

// Method handling on a matched path: the route of the method, else 405 with Allow.
awaitable<Response> dispatch(std::vector<const Route*> routes, Request request,
                             BodyReader read_body, SharedDashboardState state) {
  // The first matching route in table order wins.
  for (const Route* route : routes) {
    if (method_matches(*route, request.method)) {
      co_return co_await call_handler(route, std::move(request), std::move(read_body),
                                      std::move(state));
    }
  }
  co_return method_not_allowed(routes);
}

// Routing below the guard: 404 for an unknown path; the sign-in check around every route of a
// private path, its 405 answer included.
awaitable<Response> route_request(const Router* router, std::vector<const Route*> routes,
                                  Request request, BodyReader read_body) {
  // This must precede the call to front() below, which needs a non-empty list.
  if (routes.empty()) {
    Response not_found;
    not_found.status = 404;
    co_return not_found;
  }
  const SharedDashboardState& state = router->state();
  // Only the first route's access is consulted, so the routes that share a path must agree on it.
  if (routes.front()->access == Access::Private) {
    // The lambda holds copies, including one of the shared state behind the reference, so it does
    // not depend on this function's local variables.
    Next inner = [routes, read_body, state](Request r) {
      return dispatch(routes, std::move(r), read_body, state);
    };
    co_return co_await require_login(state, std::move(request), std::move(inner));
  }
  co_return co_await dispatch(std::move(routes), std::move(request), std::move(read_body), state);
}

// The body a test or fuzz input put into the request, or the answer given in its place.
awaitable<BodyResult> given_body(std::string body, std::optional<Response> body_error) {
  if (body_error) co_return std::unexpected(std::move(*body_error));
  co_return body;
}

}  // namespace

std::vector<Route> standard_routes() {
  const std::size_t none = 0;
  return {
      {"GET", "/", Access::Public, false, none, &page},
      {"GET", "/app.css", Access::Public, false, none, &app_css},
      {"GET", "/app.js", Access::Public, false, none, &app_js},
      {"GET", "/logo.svg", Access::Public, false, none, &logo_svg},
      {"GET", "/manual", Access::Public, false, none, &manual},
      {"GET", "/api/session", Access::Public, false, none, &session},
      {"POST", "/api/login", Access::Public, true, kLoginBodyLimit, &login},
      {"GET", "/api/status", Access::Private, false, none, &status},
      {"GET", "/api/history", Access::Private, false, none, &history},
      {"GET", "/api/clients", Access::Private, false, none, &clients},
      {"POST", "/api/probe", Access::Private, true, kDefaultBodyLimit, &probe},
      {"GET", "/api/about", Access::Private, false, none, &about},
      {"POST", "/api/updates/check", Access::Private, false, none, &updates_check},
      {"GET", "/api/update", Access::Private, false, none, &update_info},
      {"POST", "/api/update/upload", Access::Private, true, kUploadBodyLimit, &update_upload},
      {"POST", "/api/update/install", Access::Private, false, none, &update_install},
      {"POST", "/api/update/discard", Access::Private, false, none, &update_discard},
      {"POST", "/api/update/rollback", Access::Private, false, none, &update_rollback},
      {"POST", "/api/password", Access::Private, true, kDefaultBodyLimit, &password},
      {"POST", "/api/logout", Access::Private, false, none, &logout},
  };
}

Router::Router(SharedDashboardState state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)) {}

// The comparison is exact, so "/api/status/" does not match "/api/status". The pointers stay valid
// only while routes_ is unchanged.
std::vector<const Route*> Router::routes_for(std::string_view path) const {
  std::vector<const Route*> found;
  for (const Route& r : routes_) {
    if (r.path == path) found.push_back(&r);
  }
  return found;
}

// Empty for an unknown path, for a method without a route and for a route that takes no body. POST
// on /api/login gives its limit, GET on the same path gives nothing.
std::optional<std::size_t> Router::body_limit(std::string_view method,
                                              std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.path == path && method_matches(r, method) && r.reads_body) return r.body_limit;
  }
  return std::nullopt;
}

awaitable<Response> Router::handle(Request request, std::optional<Response> body_error) const {
  // The body is copied before the request is moved away below. The limit argument is ignored
  // because the body is already in memory.
  BodyReader read_body = [body = request.body, body_error](std::size_t) {
    return given_body(body, body_error);
  };
  co_return co_await handle(std::move(request), std::move(read_body));
}

awaitable<Response> Router::handle(Request request, BodyReader read_body) const {
  // The method and the peer are saved first, since the request is moved into the guard.
  const bool head = request.method == "HEAD";
  const velk_config::SocketAddr peer = request.peer;
  Next inner = [this, read_body](Request r) {
    // Looked up in a statement of its own: within the call below, the request could be moved from
    // before its path was read.
    auto routes = routes_for(r.path);
    return route_request(this, std::move(routes), std::move(r), read_body);
  };
  Response response = co_await guard(state_, peer, std::move(request), std::move(inner));
  // HEAD runs the same handler as GET, and the length is taken before the body is cleared. A
  // 1234-byte page answers with Content-Length 1234 and no body.
  if (head) {
    response.headers.push_back({"Content-Length", std::to_string(response.body.size())});
    response.body.clear();
  }
  co_return response;
}

}  // namespace velkd::dashboard
