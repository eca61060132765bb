#pragma once
// The dashboard's built-in files: the page, its script and style sheet, the logo and the user
// manual, compiled into the program as constant bytes.

#include <string_view>

namespace velkd::dashboard {

struct BuiltInFile {
  std::string_view content_type;
  std::string_view body;
};

BuiltInFile page_file();      // "/"
BuiltInFile app_js_file();    // "/app.js"
BuiltInFile app_css_file();   // "/app.css"
BuiltInFile logo_svg_file();  // "/logo.svg"
BuiltInFile manual_file();    // "/manual"

}  // namespace velkd::dashboard
