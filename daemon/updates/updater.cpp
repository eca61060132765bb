/*
 * Carries out one update run: finishes a swap that was cut short, clears side files, then takes
 * the request and installs the pending package or rolls back, leaving a history record. Program
 * files are replaced between begin_swap() and end_swap(), and the journal on disk in between marks
 * the folder as possibly mixed. An install must keep the order of backup, stop, journal,
 * replacements, journal removal and start, because recovery restores from the backup the journal
 * names. Expected failures come back as a History with an error text.
 */
#include "daemon/updates/updater.hpp"

#include <fmt/format.h>

#include "daemon/service/control.hpp"
#include <set>

#include <nlohmann/json.hpp>

#include "daemon/updates/file_ops.hpp"
#include "daemon/updates/semver.hpp"
#include "daemon/updates/staging.hpp"
#include "daemon/updates/strict_json.hpp"
#include "platform/new_file.hpp"
#include "runtime/log.hpp"

namespace velkd::update {

namespace {

namespace fs = std::filesystem;
namespace log = velk_runtime::log;

// The version this updater was built as: the `from` of the records made here and the name of an
// install's backup folder.
const std::string kFrom(kRunningVersion);

// For removals whose failure must not change the outcome; the error is dropped, and a file that
// isn't there is fine.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string io_text(const std::error_code& ec) { return files::error_text(ec); }

// Text of a path relative to a root, with '/' between folders; unrepresentable characters
// become U+FFFD.
std::string relative_text(const fs::path& p, const fs::path& root) {
  std::string s;
  try {
    // The conversion to UTF-8 can throw, which is why it sits in a try block in code that
    // otherwise uses error codes.
    const auto u8 = p.lexically_relative(root).generic_u8string();
    s.assign(reinterpret_cast<const char*>(u8.data()), u8.size());
  } catch (const std::exception&) {
    s = "\xEF\xBF\xBD";
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Copies the files the package will overwrite into `backup` and lists the ones it adds. Every
// copy and folder is on the disk before the swap that may need them begins.
std::expected<void, std::string> make_backup(const fs::path& program, const fs::path& backup,
                                             const package::VerifiedPackage& pkg) {
  std::error_code ec;
  if (fs::exists(backup, ec)) {
    // An earlier attempt from the same version may have left files here; mixed with the new
    // copies, they would be restored too.
    fs::remove_all(backup, ec);
    if (ec) return std::unexpected(io_text(ec));
  }
  fs::create_directories(backup, ec);
  if (ec) return std::unexpected(io_text(ec));
  // Folders to flush at the end, without duplicates. The parent is included because it holds the
  // entry of the backup folder itself.
  std::set<fs::path> folders = {backup, backup.parent_path()};
  std::vector<std::string> added;
  for (const auto& f : pkg.files) {
    const fs::path source = program / f.name;
    // Links are not followed: a regular file is copied, and whatever else is found, a missing path
    // included, is listed as added.
    const fs::file_status st = fs::symlink_status(source, ec);
    if (!ec && fs::is_regular_file(st)) {
      const fs::path target = backup / f.name;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(io_text(ec));
      auto bytes = files::read_file(source);
      if (!bytes) return std::unexpected(io_text(bytes.error()));
      if (auto wec = velk_platform::write_file_synced(target, *bytes)) {
        return std::unexpected(io_text(wec));
      }
      // Walks up to the backup folder itself: for lib/a/x it adds lib/a, then lib, then the
      // backup.
      for (fs::path p = target.parent_path(); p != backup.parent_path(); p = p.parent_path()) {
        folders.insert(p);
      }
    } else {
      added.push_back(f.name);
    }
  }
  // Written even when nothing was added.
  if (auto wec = velk_platform::write_file_synced(backup / "added.json", added_to_json(added))) {
    return std::unexpected(io_text(wec));
  }
  for (const fs::path& folder : folders) {
    if (auto sec = velk_platform::sync_folder(folder)) return std::unexpected(io_text(sec));
  }
  return {};
}

// Ends a swap once the folder holds one whole version again.
void end_swap(const fs::path& program) {
  // The folder is flushed after the removal; otherwise a power loss could bring the journal back,
  // and the next run would undo a finished update.
  remove_quietly(journal_path(program));
  (void)velk_platform::sync_folder(journal_path(program).parent_path());
}

// Puts the backup back under the journal, so a crash during the restore is finished by the next
// run; the journal goes once the restore is complete.
std::expected<void, std::string> restore_under_journal(const fs::path& program,
                                                       const SwapJournal& journal) {
  const fs::path backup = program / "previous" / journal.backup;
  // A backup that cannot even be listed changes nothing: no swap begins.
  if (auto names = list_files(backup, backup); !names) return std::unexpected(names.error());
  if (auto begun = begin_swap(program, journal); !begun) return begun;
  auto restored = restore_previous(program, backup);
  // After a failed restore the journal stays, which is how the next run knows there is work left.
  if (restored) end_swap(program);
  return restored;
}

// Goes from the checks to the backup, the stop and the swap, so a failure before the stop leaves
// the service running on untouched program files. From the swap on, a failure leads to a restore
// of the backup, and the result tells whether that worked.
History install(const fs::path& data, const fs::path& program, ServiceControl& control,
                std::string_view key_hex) {
  const fs::path pending = data / "update" / kPendingFile;
  // The cap is part of the read, so a file that is too large gives an error here instead of being
  // loaded.
  auto bytes = files::read_file(pending, kMaxPackage);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    remove_quietly(pending);
    return History::failure("install", kFrom, "?",
                            "the file is too large to be an RiduZUD update package");
  }
  if (!bytes) {
    return History::failure("install", kFrom, "?",
                            fmt::format("no package to install: {}", io_text(bytes.error())));
  }
  // Removed before it is checked: the bytes are in memory now, and a bad package is not tried
  // again by a later run.
  remove_quietly(pending);
  // Checked again here rather than relying on the checks at staging, as the file has been on disk
  // since. This call gives the manifest, and the next one the files to install.
  auto manifest = validate_package(*bytes, key_hex);
  if (!manifest) return History::failure("install", kFrom, "?", manifest.error());
  auto pkg = package::verify_package(*bytes, key_hex);
  if (!pkg) return History::failure("install", kFrom, manifest->version, pkg.error().text());
  const std::string to = pkg->manifest.version;

  // Named after the version it holds, such as previous/0.1.0; a later roll-back finds it through
  // the record's `from`.
  const fs::path backup = program / "previous" / kFrom;
  // Done while the service still runs, so a failed copy causes no interruption.
  if (auto b = make_backup(program, backup, *pkg); !b) {
    return History::failure("install", kFrom, to,
                            fmt::format("couldn't keep a copy of the current version: {}", b.error()));
  }
  if (auto s = control.stop(); !s) {
    return History::failure("install", kFrom, to,
                            fmt::format("couldn't stop the RiduZUD service: {}", s.error().message()));
  }
  // The fields are action, from, to and backup. For an install the backup is the version being
  // left.
  const SwapJournal journal{"install", kFrom, to, kFrom};
  auto swapped = begin_swap(program, journal);
  // Tells a journal that couldn't be written, where no file has changed, from a replacement that
  // failed part-way and needs a restore.
  const bool begun = swapped.has_value();
  // Stops at the first failure and keeps its error in `swapped`.
  for (std::size_t i = 0; swapped && i < pkg->files.size(); ++i) {
    swapped = replace_file(program, pkg->files[i].name, pkg->files[i].data);
  }
  if (!swapped) {
    auto restored = begun ? restore_previous(program, backup) : std::expected<void, std::string>();
    if (!restored) {
      // Part new, part old: no version to start. The journal stays, so the next run tries the
      // restore again.
      return History::failure(
          "install", kFrom, to,
          fmt::format("couldn't replace the program files ({}), and putting {} back failed: {}. "
                      "The program files are now mixed, so the service was not started: run the "
                      "setup to repair",
                      swapped.error(), kFrom, restored.error()));
    }
    // The old version is whole again, so the journal goes before the service is started.
    end_swap(program);
    (void)control.start();
    return History::failure(
        "install", kFrom, to,
        fmt::format("couldn't replace the program files ({}); the previous version was kept",
                    swapped.error()));
  }
  // The folder holds the complete new version from here on. A crash while waiting for health
  // therefore leaves the new version in place, as no journal asks for a restore.
  end_swap(program);
  // When the start fails the health check is skipped; both outcomes lead to the restore below.
  if (control.start() && control.wait_healthy()) {
    VELK_INFO(kUpdateTarget, "update installed", log::display("from", kFrom),
              log::display("to", to));
    History h;
    h.action = "install";
    h.from = kFrom;
    h.to = to;
    h.ok = true;
    return h;
  }
  VELK_ERROR(kUpdateTarget, fmt::format("the new version did not start; restoring {}", kFrom),
             log::display("to", to));
  (void)control.stop();
  // The journal was removed above, so the restore writes it again to be covered against a crash of
  // its own.
  auto restored = restore_under_journal(program, journal);
  (void)control.start();
  if (restored) {
    return History::failure(
        "install", kFrom, to,
        fmt::format("version {} didn't start, so version {} was put back", to, kFrom));
  }
  return History::failure(
      "install", kFrom, to,
      fmt::format("version {} didn't start, and putting {} back failed: {}. Run the setup to repair",
                  to, kFrom, restored.error()));
}

History rollback(const fs::path& program, ServiceControl& control) {
  const auto last = read_history(program);
  if (!last || !last->ok || last->rolled_back || last->to != kFrom) {
    return History::failure("rollback", kFrom, "?", "there's no update to roll back");
  }
  const std::string to = last->from;
  // The text comes from a file and becomes a folder name below "previous", so anything but a plain
  // version is refused before the service is stopped.
  if (!parse_semver(to)) {
    return History::failure("rollback", kFrom, to, "the update record is damaged");
  }
  if (auto s = control.stop(); !s) {
    return History::failure("rollback", kFrom, to,
                            fmt::format("couldn't stop the RiduZUD service: {}", s.error().message()));
  }
  // The backup is also the target, so if this is cut short the next run completes the roll-back.
  auto restored = restore_under_journal(program, SwapJournal{"rollback", kFrom, to, to});
  // The start is tried whatever the restore gave, and a restore error is reported ahead of a
  // failed start.
  const bool up = control.start() && control.wait_healthy();
  if (!restored) {
    return History::failure(
        "rollback", kFrom, to,
        fmt::format("couldn't restore the previous version: {}", restored.error()));
  }
  if (!up) {
    return History::failure("rollback", kFrom, to,
                            "the previous version was restored but didn't start");
  }
  VELK_INFO(kUpdateTarget, "rolled back", log::display("from", kFrom), log::display("to", to));
  History h;
  h.action = "rollback";
  h.from = kFrom;
  h.to = to;
  h.ok = true;
  h.rolled_back = true;
  return h;
}

}  // namespace

// Runs with the built-in vendor key; the overload taking a key does the work.
std::optional<History> run(const fs::path& data, const fs::path& program, ServiceControl& control) {
  return run(data, program, control, package::kVendorKeyHex);
}

// Finishes a swap that a crash interrupted (see SwapJournal): puts the backed-up version back,
// then starts the service on it. None when no swap was interrupted; a failed restore leaves the
// journal and every file, the moved-aside ones included, for the next run or the setup.
std::optional<History> recover_swap(const fs::path& program, ServiceControl& control) {
  auto journal = read_journal(program);
  if (!journal) return std::nullopt;
  VELK_WARN(kUpdateTarget, "an earlier update run was interrupted; putting a whole version back",
            log::display("action", journal->action), log::display("to", journal->to));
  History h;
  // One restore serves both actions: the journal names the backup, which is the old version for an
  // install and the wanted one for a roll-back.
  auto restored = restore_previous(program, program / "previous" / journal->backup);
  const bool finishing = journal->action == "rollback";
  if (!restored) {
    h = History::failure(
        journal->action, journal->from, journal->to,
        fmt::format("the {} was interrupted, and putting {} back failed: {}. Run the setup to "
                    "repair",
                    finishing ? "roll-back" : "update", journal->backup, restored.error()));
  } else {
    end_swap(program);
    (void)control.start();
    if (finishing) {
      // `when` is 0 only until it is set below.
      h = History{"rollback", journal->from, journal->to, 0, true, true, std::nullopt};
    } else {
      h = History::failure(journal->action, journal->from, journal->to,
                           fmt::format("the update to {} was interrupted, so version {} was put back",
                                       journal->to, journal->backup));
    }
  }
  h.when = package::unix_now();
  // Recorded here because the run may end without a request. If one follows, its own record
  // replaces this one.
  if (auto w = write_atomic(history_path(program), h.file_text()); !w) {
    VELK_ERROR(kUpdateTarget, "couldn't record the update result",
               log::text("error", io_text(w.error())));
  }
  return h;
}

std::optional<History> run(const fs::path& data, const fs::path& program, ServiceControl& control,
                           std::string_view key_hex) {
  auto recovered = recover_swap(program, control);
  // Moved-aside files are the only copies of their content until a version is whole again.
  if (recovered && !recovered->ok && read_journal(program)) return recovered;
  clean_leftovers(program);
  const fs::path request = data / "update" / kRequestFile;
  auto text = files::read_file(request);
  // Without a request the run's result is that of the recovery, or none.
  if (!text) return recovered;
  auto action = read_request(*text);
  if (!action) return recovered;
  // Removed before the work starts, so a crash doesn't make the next run repeat the request; the
  // journal covers a swap that was under way.
  remove_quietly(request);

  History h = *action == UpdateAction::Install ? install(data, program, control, key_hex)
                                               : rollback(program, control);

  // A roll-back drops the pending package as well, so a staged update doesn't outlive the request.
  remove_quietly(data / "update" / kPendingFile);
  h.when = package::unix_now();
  if (auto w = write_atomic(history_path(program), h.file_text()); !w) {
    VELK_ERROR(kUpdateTarget, "couldn't record the update result",
               log::text("error", io_text(w.error())));
  }
  return h;
}

void clean_leftovers(const fs::path& program) {
  auto names = list_files(program, program);
  // If the listing fails nothing is removed, and the next run tries again.
  if (!names) return;
  for (const std::string& name : *names) {
    // Backups and the journal live here, and a backup must stay complete to be restored.
    if (name.starts_with("previous/")) continue;
    if (is_aside_name(name)) remove_quietly(program / name);
  }
}

// Puts one file in place by writing it beside the target, moving the old file aside and moving the
// new one in. The old file is left under its side name for clean_leftovers(). A failure may leave
// the ".new" file, or no target at all, which the caller's journal and backup make good.
std::expected<void, std::string> replace_file(const fs::path& program, std::string_view name,
                                              std::string_view bytes) {
  if (!package::is_safe_name(name)) return std::unexpected(fmt::format("unsafe file name {}", name));
  const fs::path target = program / fs::path(std::string(name));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(io_text(ec));
  fs::path fresh = target;
  // Added to the whole name, so lib/app.dll becomes lib/app.dll.new, in the same folder as its
  // target.
  fresh += ".new";
  // The new content is on the disk before any rename, and each rename before the next.
  if (auto wec = velk_platform::write_file_synced(fresh, bytes)) return std::unexpected(io_text(wec));
  const fs::file_status st = fs::symlink_status(target, ec);
  // With nothing at the target there is nothing to move aside, and one rename completes the job.
  if (ec || !fs::exists(st)) {
    if (auto rec = velk_platform::rename_synced(fresh, target)) return std::unexpected(io_text(rec));
    return {};
  }
  std::optional<fs::path> aside;
  // Tries .old, then .old1 to .old50, and takes the first name that is free or can be freed. A
  // side file that can't be deleted just costs one number.
  for (int i = 0; i <= 50 && !aside; ++i) {
    fs::path candidate = target;
    candidate += i == 0 ? std::string(".old") : fmt::format(".old{}", i);
    std::error_code sec;
    const fs::file_status cst = fs::symlink_status(candidate, sec);
    if (sec || !fs::exists(cst)) {
      aside = candidate;
    } else if (std::error_code rec; fs::remove(candidate, rec) && !rec) {
      aside = candidate;
    }
  }
  if (!aside) {
    return std::unexpected(fmt::format("can't move {} aside", velk_runtime::path_text(target)));
  }
  if (auto rec = velk_platform::rename_synced(target, *aside)) return std::unexpected(io_text(rec));
  // Between these two renames the target doesn't exist; a crash here is repaired from the journal.
  if (auto rec = velk_platform::rename_synced(fresh, target)) return std::unexpected(io_text(rec));
  return {};
}

// Lies beside the backup folders, where the clean-up doesn't look. Its name isn't a version, so it
// can't clash with a backup.
fs::path journal_path(const fs::path& program) { return program / "previous" / "swap.json"; }

// Call it after the backup is complete and before the first replacement. If it fails, no program
// file may be changed.
std::expected<void, std::string> begin_swap(const fs::path& program, const SwapJournal& journal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["action"] = journal.action;
  j["from"] = journal.from;
  j["to"] = journal.to;
  j["backup"] = journal.backup;
  if (auto w = write_atomic(journal_path(program), j.dump()); !w) {
    return std::unexpected(fmt::format("couldn't record the file swap: {}", io_text(w.error())));
  }
  return {};
}

// Gives a journal only if the file can be read within 64 KiB, is a JSON object and has all four
// fields as strings; otherwise the result is none.
std::optional<SwapJournal> read_journal(const fs::path& program) {
  auto text = files::read_file(journal_path(program), 65536);
  if (!text) return std::nullopt;
  auto value = strict_json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  SwapJournal j;
  // Pairs each field name with the member it fills, so the one check below serves all four.
  for (auto [field, out] : {std::pair{"action", &j.action}, {"from", &j.from}, {"to", &j.to},
                            {"backup", &j.backup}}) {
    auto it = value->find(field);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // The backup names a folder directly below "previous": only a plain version can.
  if (!parse_semver(j.backup)) return std::nullopt;
  return j;
}

// Deletes the files the update added, then puts each backed-up file back through replace_file().
// It reads the backup without changing it, so after a crash it can be run again from the start.
std::expected<void, std::string> restore_previous(const fs::path& program, const fs::path& backup) {
  std::vector<std::string> added;
  // A list that is missing or can't be parsed counts as empty; the copies are restored all the
  // same.
  if (auto text = files::read_file(backup / "added.json")) {
    if (auto list = added_from_json(*text)) added = std::move(*list);
  }
  for (const std::string& name : added) {
    // The names come from a file, so each is checked before it is joined to the program folder.
    if (package::is_safe_name(name)) remove_quietly(program / name);
  }
  auto names = list_files(backup, backup);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // This is the backup's own list and not a program file.
    if (name == "added.json") continue;
    auto bytes = files::read_file(backup / name);
    if (!bytes) return std::unexpected(io_text(bytes.error()));
    // Stops at the first failure, which may leave some files restored and others not; callers keep
    // the journal in that case.
    if (auto r = replace_file(program, name, *bytes); !r) return r;
  }
  return {};
}

// Lists files in subfolders too, with names relative to `root` even when `folder` lies deeper.
// Empty folders add nothing, and the order is whatever the system gives.
std::expected<std::vector<std::string>, std::string> list_files(const fs::path& root,
                                                                const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_text(ec));
    std::error_code sec;
    // An entry whose type can't be read is listed as a file.
    if (it->is_directory(sec)) {
      auto inner = list_files(root, it->path());
      if (!inner) return inner;
      out.insert(out.end(), inner->begin(), inner->end());
    } else {
      out.push_back(relative_text(it->path(), root));
    }
  }
  // An increment that fails turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a partial list would pass as complete.
  if (ec) return std::unexpected(io_text(ec));
  return out;
}

}  // namespace velkd::update
