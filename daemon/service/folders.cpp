/*
 * Derives folder paths by joining text, from the environment and executable path that a
 * ServiceSystem reports; the overloads without one use the real system. The data and program
 * folders share product_folder, which picks the environment value or a fixed fallback and appends
 * the product name through windows_join. The running program's folder goes through
 * folder_of_program instead, where a failed lookup becomes "." and not an error.
 */
#include "daemon/service/folders.hpp"

#include "daemon/service/system.hpp"

namespace velkd {

namespace {

constexpr std::string_view kProduct = "RiduZUD";

}  // namespace

std::filesystem::path windows_join(const std::filesystem::path& base, std::string_view name) {
  using string_type = std::filesystem::path::string_type;
  // Works on the native text instead of operator/, which would insert '/' on other platforms and
  // drop the base for an absolute name.
  const string_type& text = base.native();
  string_type joined = text;
  const bool bare_drive = text.size() == 2 && text[1] == ':';
  if (!text.empty() && !is_separator(text.back()) && !bare_drive) joined += '\\';
  joined += std::filesystem::path(name).native();
  return std::filesystem::path(std::move(joined));
}

std::filesystem::path product_folder(const std::optional<std::filesystem::path>& env_value,
                                     std::string_view fallback) {
  if (env_value && !env_value->empty()) return windows_join(*env_value, kProduct);
  return windows_join(std::filesystem::path(fallback), kProduct);
}

std::filesystem::path folder_of_program(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return ".";
  std::filesystem::path parent = exe->parent_path();
  // A root such as "/" is its own parent, so it has no folder part to give.
  if (parent.empty() || parent == *exe) return ".";
  return parent;
}

std::filesystem::path data_dir(ServiceSystem& system) {
  return product_folder(system.env_path("ProgramData"), "C:\\ProgramData");
}
std::filesystem::path program_dir(ServiceSystem& system) {
  return product_folder(system.env_path("ProgramFiles"), "C:\\Program Files");
}
std::filesystem::path data_dir() { return data_dir(real_service_system()); }
std::filesystem::path program_dir() { return program_dir(real_service_system()); }

namespace update {
std::filesystem::path exe_dir(ServiceSystem& system) {
  auto exe = system.current_exe();
  if (!exe) return ".";
  return folder_of_program(*exe);
}
std::filesystem::path exe_dir() { return exe_dir(real_service_system()); }
}  // namespace update

}  // namespace velkd
