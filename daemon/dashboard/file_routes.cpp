// The five built-in files: each answers 200 with its content type and its bytes.

#include "daemon/dashboard/files/files.hpp"
#include "daemon/dashboard/routes.hpp"

namespace velkd::dashboard {
namespace {

// Turns each built-in file into a fresh response, ignoring the request and the dashboard state: a
// route handler fetches its file's two views, and this helper copies both into strings the
// response owns, leaving the status at the default of `Response`.
Response file_response(BuiltInFile file) {
  Response r;
  r.headers.push_back({"Content-Type", std::string(file.content_type)});
  r.body = std::string(file.body);
  return r;
}

}  // namespace

RouteResult page(Request, SharedDashboardState) { co_return file_response(page_file()); }
RouteResult app_css(Request, SharedDashboardState) { co_return file_response(app_css_file()); }
RouteResult app_js(Request, SharedDashboardState) { co_return file_response(app_js_file()); }
RouteResult logo_svg(Request, SharedDashboardState) { co_return file_response(logo_svg_file()); }
RouteResult manual(Request, SharedDashboardState) { co_return file_response(manual_file()); }

}  // namespace velkd::dashboard
