/*
 * Checks update packages, saves the accepted one and hands the work to the updater service. load
 * rechecks what an earlier run left behind, stage validates before it writes, and status builds
 * its answer from memory, the history and the files on the disk. request asks status whether the
 * action is possible, then writes the request file before it starts the service. staged_ follows
 * the pending file and is used under mutex_, except in load, where the object isn't shared yet.
 */
#include "daemon/updates/staging.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "daemon/service/control.hpp"
#include "daemon/service/folders.hpp"
#include "daemon/updates/file_ops.hpp"
#include "daemon/updates/strict_json.hpp"
#include "platform/new_file.hpp"
#include "runtime/log.hpp"

namespace velkd::update {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace log = velk_runtime::log;

// A failed query counts as absent instead of throwing. status uses this for both the pending
// package and the request.
bool file_info_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// A missing file is no error here. A real failure is ignored, so the file can still exist
// afterwards.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

StagedUpdate staged_from(const package::Manifest& m, std::uint64_t size) {
  return StagedUpdate{m.version, m.notes, m.created, size};
}

}  // namespace

json StagedUpdate::serialize() const {
  json out = json::object();
  out["created"] = created;
  out["notes"] = notes;
  out["size"] = size;
  out["version"] = version;
  return out;
}

json UpdateStatus::to_value() const {
  json out = json::object();
  out["can_roll_back"] = can_roll_back;
  out["current"] = current;
  out["in_progress"] = in_progress;
  out["last"] = last ? last->to_value() : json(nullptr);
  out["staged"] = staged ? staged->serialize() : json(nullptr);
  out["supported"] = supported;
  out["unsupported_reason"] = unsupported_reason ? json(*unsupported_reason) : json(nullptr);
  return out;
}

// UpdateState reaches the service only through these two functions, so StagingOptions can supply
// others. The error becomes text here because request puts it into its own message.
UpdaterHost service_updater_host() {
  return UpdaterHost{
      [] { return velkd::is_installed_copy(); },
      []() -> std::expected<void, std::string> {
        auto r = velkd::start_updater();
        if (!r) return std::unexpected(r.error().message());
        return {};
      }};
}

std::expected<package::Manifest, std::string> validate_package(std::string_view bytes,
                                                               std::string_view key_hex) {
  // The limit is 128 MiB, and a package of exactly that size passes. This check comes first, so
  // larger input never reaches verify_package.
  if (bytes.size() > kMaxPackage) {
    return std::unexpected("the file is too large to be an RiduZUD update package");
  }
  auto verified = package::verify_package(bytes, key_hex);
  if (!verified) return std::unexpected(verified.error().text());
  package::Manifest& m = verified->manifest;
  // The manifest's fields are used only from here on, after verify_package has accepted the bytes.
  if (m.platform != package::platform_string()) {
    return std::unexpected(fmt::format("this package is for {}, but this computer is {}",
                                       m.platform, package::platform_string()));
  }
  const auto version = parse_semver(m.version);
  if (!version) return std::unexpected("the package's version number is invalid");
  // kRunningVersion is dereferenced without a check, so it must stay a version that parse_semver
  // accepts.
  if (compare(*version, *parse_semver(kRunningVersion)) <= 0) {
    // Ranks are equal only for identical texts, so this comparison just picks the message. For an
    // installed 0.1.0, the package "0.1.0" is already installed, while "0.1.0-rc.1" ranks below it
    // and is called older.
    if (m.version == kRunningVersion) {
      return std::unexpected(fmt::format("version {} is already installed", kRunningVersion));
    }
    return std::unexpected(fmt::format("this package is version {}, older than the installed {}",
                                       m.version, kRunningVersion));
  }
  if (!is_service_program(m.files)) {
    return std::unexpected("the package doesn't contain the RiduZUD service program");
  }
  for (const auto& f : m.files) {
    if (is_aside_name(f.name)) {
      return std::unexpected(fmt::format(
          "the package contains a file named like the updater's temporary files: {}", f.name));
    }
  }
  // m is a reference into verified, so without the move the manifest would be copied.
  return std::move(m);
}

bool is_aside_name(std::string_view name) noexcept {
  if (name.ends_with(".new")) return true;
  // Trailing digits are skipped before the test: "velkd.old12" is cut to "velkd.old" and matches,
  // and so does "velkd.old" with no digits. A number after ".new" doesn't match.
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  return name.substr(0, i).ends_with(".old");
}

bool same_version(std::string_view staged, std::string_view announced) {
  // Only the announced version may carry white space or a leading "v". Two unreadable versions
  // don't match, and build metadata counts: "0.2.0+1" isn't "0.2.0+2".
  const auto a = parse_semver(staged);
  const auto b = parse_manifest_version(announced);
  return a && b && compare(*a, *b) == 0;
}

bool is_service_program(const std::vector<package::PackageFile>& files) noexcept {
  for (const auto& f : files) {
    if (f.name == "velkd" || f.name == "velkd.exe") return true;
  }
  return false;
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  // The extension is replaced, not appended: "pending.riduzud" goes through "pending.tmp" and
  // "request.json" through "request.tmp". Two targets in one folder that differ only in extension
  // would share a temporary file.
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  // On the disk before the rename, so a power loss leaves the old file or the new one.
  if (auto wec = velk_platform::write_file_synced(tmp, bytes)) return std::unexpected(wec);
  if (auto rec = velk_platform::rename_synced(tmp, path)) return std::unexpected(rec);
  return {};
}

std::expected<UpdateAction, std::string> read_request(std::string_view bytes) {
  auto parsed = strict_json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  return deserialize_action(*parsed);
}

UpdateState::UpdateState(fs::path update_dir, StagingOptions options)
    : update_dir_(std::move(update_dir)),
      exe_dir_(std::move(options.exe_dir)),
      key_hex_(std::move(options.key_hex)),
      host_(std::move(options.host)) {}

std::shared_ptr<UpdateState> UpdateState::load(const fs::path& folder) {
  // The qualified name is needed: inside the class, a bare exe_dir would find the member function.
  return load(folder, StagingOptions{velkd::update::exe_dir(), std::string(package::kVendorKeyHex),
                                     service_updater_host()});
}

std::shared_ptr<UpdateState> UpdateState::load(const fs::path& folder, StagingOptions options) {
  auto state = std::make_shared<UpdateState>(folder / "update", std::move(options));
  const fs::path pending = state->update_dir_ / kPendingFile;
  bool kept = false;
  // The whole validation runs again because the running version may have changed since staging.
  // Once the pending version is the running one, it no longer ranks above it, and the file is
  // deleted below.
  if (auto bytes = files::read_file(pending, kMaxPackage)) {
    if (auto m = validate_package(*bytes, state->key_hex_)) {
      state->staged_ = staged_from(*m, bytes->size());
      kept = true;
    }
  }
  if (!kept) remove_quietly(pending);
  // A request left from before the start would make status report an update in progress.
  remove_quietly(state->update_dir_ / kRequestFile);
  return state;
}

std::expected<StagedUpdate, std::string> UpdateState::stage(
    std::string_view bytes, std::optional<std::string_view> announced) {
  // Validation and the version check run before either lock is taken and before anything is
  // written, so a refused package leaves the earlier one staged.
  auto m = validate_package(bytes, key_hex_);
  if (!m) return std::unexpected(m.error());
  if (announced && !same_version(m->version, *announced)) {
    return std::unexpected(fmt::format("this package is version {}, but the update server announced {}",
                                       m->version, *announced));
  }
  // One staging at a time: they share the temporary file.
  std::lock_guard stage_lock(stage_mutex_);
  if (auto w = write_atomic(update_dir_ / kPendingFile, bytes); !w) {
    return std::unexpected(fmt::format("couldn't save the package in {}: {}",
                                       velk_runtime::path_text(update_dir_),
                                       files::error_text(w.error())));
  }
  VELK_INFO(kUpdateTarget, "update package verified and ready to install",
            log::text("version", m->version));
  StagedUpdate staged = staged_from(*m, bytes.size());
  // mutex_ is taken after the file is written, so status doesn't wait for the disk. Where both
  // locks are held, stage_mutex_ comes first.
  std::lock_guard lock(mutex_);
  staged_ = staged;
  return staged;
}

UpdateStatus UpdateState::status() {
  UpdateStatus s;
  s.current = std::string(kRunningVersion);
  // An empty function counts as unsupported; calling it would throw.
  s.supported = host_.is_installed_copy && host_.is_installed_copy();
  if (!s.supported) s.unsupported_reason = std::string(kUnsupportedText);
  s.last = read_history(exe_dir_);
  // A roll-back is offered only if the last recorded update succeeded, wasn't undone and led to
  // the version now running.
  if (s.supported && s.last && s.last->ok && !s.last->rolled_back &&
      s.last->to == kRunningVersion) {
    // The recorded `from` names a sub-folder of "previous"; only a plain version can.
    std::error_code ec;
    // parse_semver admits no path separators, so "0.0.9" gives "previous/0.0.9" while "../x" is
    // refused. The && keeps the path from being built for a refused name, and an error from
    // is_directory counts as no backup.
    s.can_roll_back = parse_semver(s.last->from).has_value() &&
                      fs::is_directory(exe_dir_ / "previous" / s.last->from, ec);
  }
  {
    std::lock_guard lock(mutex_);
    // If the file has vanished since staging, the record is dropped too, so request can't start an
    // install without a package.
    if (staged_ && !file_info_readable(update_dir_ / kPendingFile)) staged_.reset();
    s.staged = staged_;
  }
  // The request file itself is the progress mark; no flag in memory has to match it.
  s.in_progress = file_info_readable(update_dir_ / kRequestFile);
  return s;
}

void UpdateState::discard() {
  remove_quietly(update_dir_ / kPendingFile);
  std::lock_guard lock(mutex_);
  staged_.reset();
}

std::expected<void, std::string> UpdateState::request(UpdateAction action) {
  if (!(host_.is_installed_copy && host_.is_installed_copy())) {
    return std::unexpected(std::string(kUnsupportedText));
  }
  // Taken afresh, so the decision rests on the files as they are now and not on what a caller saw
  // earlier.
  const UpdateStatus s = status();
  if (action == UpdateAction::Rollback && !s.can_roll_back) {
    return std::unexpected("There's no update to roll back.");
  }
  if (action == UpdateAction::Install && !s.staged) {
    return std::unexpected("There's no update ready: upload a package first.");
  }
  const fs::path request_file = update_dir_ / kRequestFile;
  // The added quotes make the word a JSON string, the form read_request parses.
  const std::string word = fmt::format("\"{}\"", action_word(action));
  if (auto w = write_atomic(request_file, word); !w) {
    return std::unexpected(
        fmt::format("couldn't write the request: {}", files::error_text(w.error())));
  }
  VELK_INFO(kUpdateTarget, "starting the RiduZUD updater; this service will restart",
            log::raw("action", std::string(debug_name(action))));
  // The request must be on the disk before the updater starts, since that is where it finds its
  // task.
  auto started = host_.start_updater ? host_.start_updater()
                                     : std::expected<void, std::string>(
                                           std::unexpected("no updater service"));
  if (!started) {
    // Without this, status would go on reporting an update in progress that never started.
    remove_quietly(request_file);
    return std::unexpected(
        fmt::format("couldn't start the RiduZUD Updater service: {}", started.error()));
  }
  return {};
}

}  // namespace velkd::update
