// The built-in files of the dashboard.

#include "daemon/dashboard/files/files.hpp"

namespace velkd::dashboard {

BuiltInFile page_file() { return {"text/html; charset=utf-8", ""}; }
BuiltInFile app_js_file() { return {"text/javascript; charset=utf-8", ""}; }
BuiltInFile app_css_file() { return {"text/css; charset=utf-8", ""}; }
BuiltInFile logo_svg_file() { return {"image/svg+xml", ""}; }
BuiltInFile manual_file() { return {"text/html; charset=utf-8", ""}; }

}  // namespace velkd::dashboard
