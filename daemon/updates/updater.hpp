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

// The record that a swap of program files is under way: while the files change, the folder may
// hold a mix of two versions, and a file moved aside may be the only copy of its old content.
// It names the backup folder (below "previous") that puts a whole version back: the running
// version for an install, which the next run then undoes; the version rolled back to for a
// roll-back, which the next run then finishes. Written before the first file changes, removed
// once the folder holds one whole version again.
struct SwapJournal {
  std::string action;  // "install" or "rollback"
  std::string from;
  std::string to;
  std::string backup;  // a version: the folder previous/<backup>
  friend bool operator==(const SwapJournal&, const SwapJournal&) = default;
};
std::filesystem::path journal_path(const std::filesystem::path& program);
// Writes the journal (flushed to the disk) before a swap begins.
std::expected<void, std::string> begin_swap(const std::filesystem::path& program,
                                            const SwapJournal& journal);
// Reads the journal of an interrupted swap, if there is one.
std::optional<SwapJournal> read_journal(const std::filesystem::path& program);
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
