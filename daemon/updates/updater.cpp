#include "daemon/updates/updater.hpp"

#include <fmt/format.h>

#include "daemon/service/control.hpp"
#include "daemon/updates/file_ops.hpp"
#include "daemon/updates/semver.hpp"
#include "daemon/updates/staging.hpp"
#include "runtime/log.hpp"

namespace velkd::update {

namespace {

namespace fs = std::filesystem;
namespace log = velk_runtime::log;

const std::string kFrom(kRunningVersion);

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

bool ends_with_old_digits(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  return name.substr(0, i).ends_with(".old");
}

// Copies the files the package will overwrite into `backup` and lists the ones it adds.
std::expected<void, std::string> make_backup(const fs::path& program, const fs::path& backup,
                                             const package::VerifiedPackage& pkg) {
  std::error_code ec;
  if (fs::exists(backup, ec)) {
    fs::remove_all(backup, ec);
    if (ec) return std::unexpected(io_text(ec));
  }
  fs::create_directories(backup, ec);
  if (ec) return std::unexpected(io_text(ec));
  std::vector<std::string> added;
  for (const auto& f : pkg.files) {
    const fs::path source = program / f.name;
    const fs::file_status st = fs::symlink_status(source, ec);
    if (!ec && fs::is_regular_file(st)) {
      const fs::path target = backup / f.name;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(io_text(ec));
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_text(ec));
    } else {
      added.push_back(f.name);
    }
  }
  if (auto wec = files::write_file(backup / "added.json", added_to_json(added))) {
    return std::unexpected(io_text(wec));
  }
  return {};
}

History install(const fs::path& data, const fs::path& program, ServiceControl& control,
                std::string_view key_hex) {
  const fs::path pending = data / "update" / kPendingFile;
  auto bytes = files::read_file(pending);
  if (!bytes) {
    return History::failure("install", kFrom, "?",
                            fmt::format("no package to install: {}", io_text(bytes.error())));
  }
  remove_quietly(pending);
  auto manifest = validate_package(*bytes, key_hex);
  if (!manifest) return History::failure("install", kFrom, "?", manifest.error());
  auto pkg = package::verify_package(*bytes, key_hex);
  if (!pkg) return History::failure("install", kFrom, manifest->version, pkg.error().text());
  const std::string to = pkg->manifest.version;

  const fs::path backup = program / "previous" / kFrom;
  if (auto b = make_backup(program, backup, *pkg); !b) {
    return History::failure("install", kFrom, to,
                            fmt::format("couldn't keep a copy of the current version: {}", b.error()));
  }
  if (auto s = control.stop(); !s) {
    return History::failure("install", kFrom, to,
                            fmt::format("couldn't stop the RiduZUD service: {}", s.error().message()));
  }
  for (const auto& f : pkg->files) {
    if (auto r = replace_file(program, f.name, f.data); !r) {
      (void)restore_previous(program, backup);
      (void)control.start();
      return History::failure(
          "install", kFrom, to,
          fmt::format("couldn't replace the program files ({}); the previous version was kept",
                      r.error()));
    }
  }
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
  auto restored = restore_previous(program, backup);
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
  if (!parse_semver(to)) {
    return History::failure("rollback", kFrom, to, "the update record is damaged");
  }
  const fs::path backup = program / "previous" / to;
  if (auto s = control.stop(); !s) {
    return History::failure("rollback", kFrom, to,
                            fmt::format("couldn't stop the RiduZUD service: {}", s.error().message()));
  }
  auto restored = restore_previous(program, backup);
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

std::optional<History> run(const fs::path& data, const fs::path& program, ServiceControl& control) {
  return run(data, program, control, package::kVendorKeyHex);
}

std::optional<History> run(const fs::path& data, const fs::path& program, ServiceControl& control,
                           std::string_view key_hex) {
  clean_leftovers(program);
  const fs::path request = data / "update" / kRequestFile;
  auto text = files::read_file(request);
  if (!text) return std::nullopt;
  auto action = read_request(*text);
  if (!action) return std::nullopt;
  remove_quietly(request);

  History h = *action == UpdateAction::Install ? install(data, program, control, key_hex)
                                               : rollback(program, control);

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
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with("previous/")) continue;
    if (name.ends_with(".new") || ends_with_old_digits(name)) remove_quietly(program / name);
  }
}

std::expected<void, std::string> replace_file(const fs::path& program, std::string_view name,
                                              std::string_view bytes) {
  if (!package::is_safe_name(name)) return std::unexpected(fmt::format("unsafe file name {}", name));
  const fs::path target = program / fs::path(std::string(name));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(io_text(ec));
  fs::path fresh = target;
  fresh += ".new";
  if (auto wec = files::write_file(fresh, bytes)) return std::unexpected(io_text(wec));
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) {
    if (auto rec = files::rename_replace(fresh, target)) return std::unexpected(io_text(rec));
    return {};
  }
  std::optional<fs::path> aside;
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
  if (auto rec = files::rename_replace(target, *aside)) return std::unexpected(io_text(rec));
  if (auto rec = files::rename_replace(fresh, target)) return std::unexpected(io_text(rec));
  return {};
}

std::expected<void, std::string> restore_previous(const fs::path& program, const fs::path& backup) {
  std::vector<std::string> added;
  if (auto text = files::read_file(backup / "added.json")) {
    if (auto list = added_from_json(*text)) added = std::move(*list);
  }
  for (const std::string& name : added) {
    if (package::is_safe_name(name)) remove_quietly(program / name);
  }
  auto names = list_files(backup, backup);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name == "added.json") continue;
    auto bytes = files::read_file(backup / name);
    if (!bytes) return std::unexpected(io_text(bytes.error()));
    if (auto r = replace_file(program, name, *bytes); !r) return r;
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> list_files(const fs::path& root,
                                                                const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_text(ec));
    std::error_code sec;
    if (it->is_directory(sec)) {
      auto inner = list_files(root, it->path());
      if (!inner) return inner;
      out.insert(out.end(), inner->begin(), inner->end());
    } else {
      out.push_back(relative_text(it->path(), root));
    }
  }
  if (ec) return std::unexpected(io_text(ec));
  return out;
}

}  // namespace velkd::update
