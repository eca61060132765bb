// The status routes: synchronization state, history, clients and the about box.

#include "daemon/dashboard/routes.hpp"

namespace velkd::dashboard {

RouteResult status(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult history(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult clients(Request, SharedDashboardState) { co_return text_response(500, "not built"); }
RouteResult about(Request, SharedDashboardState) { co_return text_response(500, "not built"); }

}  // namespace velkd::dashboard
