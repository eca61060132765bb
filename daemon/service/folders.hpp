#pragma once
// The folders an installed velkd lives in: the data folder (configuration, service log, logins,
// update files), the program folder (velkd.exe and the update backups) and the folder of the
// program that is actually running. None of them fails, creates anything or checks that the
// folder exists.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkd {
class ServiceSystem;
}

namespace velkd {

// %ProgramData% (or C:\ProgramData) \ RiduZUD
std::filesystem::path data_dir();
// %ProgramFiles% (or C:\Program Files) \ RiduZUD
std::filesystem::path program_dir();

// The same, with the environment of `system`.
std::filesystem::path data_dir(ServiceSystem& system);
std::filesystem::path program_dir(ServiceSystem& system);

namespace update {
// The folder of the running executable as the system reports it, "." if unknown.
std::filesystem::path exe_dir();
std::filesystem::path exe_dir(ServiceSystem& system);
}  // namespace update

// A separator of a Windows path, '\\' or '/', in a path's own characters or in UTF-8 text.
template <class Char>
constexpr bool is_separator(Char c) noexcept {
  return c == Char('\\') || c == Char('/');
}

// `base` and `name` joined with the Windows separator, on every platform: one backslash
// between them unless `base` already ends in a separator or is a bare drive ("D:"); an empty
// `base` gives `name` alone.
std::filesystem::path windows_join(const std::filesystem::path& base, std::string_view name);

// The folder "RiduZUD" inside the value of an environment variable, or inside `fallback` when
// the variable is not set or is empty (an empty value would make a relative folder).
std::filesystem::path product_folder(const std::optional<std::filesystem::path>& env_value,
                                     std::string_view fallback);

// The folder part of an executable's path; "." when there is no path or it has no folder part.
std::filesystem::path folder_of_program(const std::optional<std::filesystem::path>& exe);

}  // namespace velkd
