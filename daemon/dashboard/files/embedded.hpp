#pragma once
// The bytes of the dashboard's asset files, generated into the build folder by embed.cmake.

#include <string_view>

namespace velkd::dashboard::embedded {

std::string_view page();
std::string_view app_js();
std::string_view app_css();
std::string_view logo_svg();
std::string_view manual();

}  // namespace velkd::dashboard::embedded
