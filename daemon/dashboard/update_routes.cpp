// The update routes: the staged package, upload, install, discard, roll-back and the online check.

#include "daemon/dashboard/routes.hpp"

namespace velkd::dashboard {

RouteResult updates_check(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult update_info(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult update_upload(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult update_install(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult update_discard(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult update_rollback(Request, SharedDashboardState) { co_return text_response(500, "not built"); }

}  // namespace velkd::dashboard
