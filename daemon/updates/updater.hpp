#pragma once
// The updater service's work: carries out the request the daemon left in its update folder
// (install the staged package, or roll back the last install), stopping and starting the time
// service around the file swap, and records the outcome in the history. Blocking, no runtime.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/updates/history.hpp"
#include "daemon/updates/package.hpp"

namespace velkd {
class ServiceControl;
}

namespace velkd::update {

// One run: none when there was no valid request, else the recorded outcome.
std::optional<History> run(const std::filesystem::path& data, const std::filesystem::path& program,
                           ServiceControl& control);
std::optional<History> run(const std::filesystem::path& data, const std::filesystem::path& program,
                           ServiceControl& control, std::string_view key_hex);

// Deletes *.new and *.old[digits] files of earlier updates outside "previous". Never fails.
void clean_leftovers(const std::filesystem::path& program);
// Puts `bytes` in place as program/name through name.new, moving an existing file aside to
// name.old (or name.old1 ... name.old50). The error is its display text.
std::expected<void, std::string> replace_file(const std::filesystem::path& program,
                                              std::string_view name, std::string_view bytes);
// Deletes the files an install added and puts the backed-up files back.
std::expected<void, std::string> restore_previous(const std::filesystem::path& program,
                                                  const std::filesystem::path& backup);
// The files below `folder`, relative to `root`, with '/' between folders, in listing order.
std::expected<std::vector<std::string>, std::string> list_files(const std::filesystem::path& root,
                                                                const std::filesystem::path& folder);

}  // namespace velkd::update
