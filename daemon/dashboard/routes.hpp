#pragma once
// The handlers of the dashboard's twenty routes. Each takes the request (peer address, headers,
// body as the route reads it, the signed-in user on private routes) and the shared state, and
// answers. They run on the daemon's runtime; slow work goes to the blocking pool.

#include "daemon/dashboard/http.hpp"
#include "daemon/dashboard/state.hpp"
#include "runtime/asio.hpp"

namespace velkd::dashboard {

using RouteResult = velk_runtime::awaitable<Response>;
using RouteHandler = RouteResult (*)(Request, SharedDashboardState);

// Built-in files.
RouteResult page(Request, SharedDashboardState);
RouteResult app_css(Request, SharedDashboardState);
RouteResult app_js(Request, SharedDashboardState);
RouteResult logo_svg(Request, SharedDashboardState);
RouteResult manual(Request, SharedDashboardState);
// Account.
RouteResult session(Request, SharedDashboardState);
RouteResult login(Request, SharedDashboardState);
RouteResult password(Request, SharedDashboardState);
RouteResult logout(Request, SharedDashboardState);
// Status.
RouteResult status(Request, SharedDashboardState);
RouteResult history(Request, SharedDashboardState);
RouteResult clients(Request, SharedDashboardState);
RouteResult about(Request, SharedDashboardState);
// Ping test.
RouteResult probe(Request, SharedDashboardState);
// Updates.
RouteResult updates_check(Request, SharedDashboardState);
RouteResult update_info(Request, SharedDashboardState);
RouteResult update_upload(Request, SharedDashboardState);
RouteResult update_install(Request, SharedDashboardState);
RouteResult update_discard(Request, SharedDashboardState);
RouteResult update_rollback(Request, SharedDashboardState);

}  // namespace velkd::dashboard
