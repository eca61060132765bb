// The ping test: a few NTP or NTS queries of any time server, each reported as a sample.

#include "daemon/dashboard/routes.hpp"

namespace velkd::dashboard {

RouteResult probe(Request, SharedDashboardState) { co_return text_response(500, "not built"); }

}  // namespace velkd::dashboard
