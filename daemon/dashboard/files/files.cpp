// The built-in files of the dashboard: the embedded bytes with their content types.

#include "daemon/dashboard/files/files.hpp"

#include "daemon/dashboard/files/embedded.hpp"

namespace velkd::dashboard {

BuiltInFile page_file() { return {"text/html; charset=utf-8", embedded::page()}; }
BuiltInFile app_js_file() { return {"text/javascript; charset=utf-8", embedded::app_js()}; }
BuiltInFile app_css_file() { return {"text/css; charset=utf-8", embedded::app_css()}; }
BuiltInFile logo_svg_file() { return {"image/svg+xml", embedded::logo_svg()}; }
BuiltInFile manual_file() { return {"text/html; charset=utf-8", embedded::manual()}; }

}  // namespace velkd::dashboard
