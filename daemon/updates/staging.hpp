#pragma once
// The daemon's side of updates: at most one verified package waits in the update folder
// ("pending.riduzud"); an install or roll-back is asked for by writing "request.json" and
// starting the updater service, which does the work and records the outcome in the history.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/updates/history.hpp"
#include "daemon/updates/package.hpp"
#include "daemon/updates/semver.hpp"

namespace velkd::update {

inline constexpr std::string_view kRunningVersion = "0.1.0";
inline constexpr std::string_view kUnsupportedText =
    "Updates install into the RiduZUD service. This copy isn't running as the service (or was "
    "installed without the updater): run the setup instead.";
inline constexpr std::uint64_t kMaxPackage = 134217728;
inline constexpr std::string_view kPendingFile = "pending.riduzud";
inline constexpr std::string_view kRequestFile = "request.json";

struct StagedUpdate {
  std::string version;
  std::string notes;
  std::int64_t created = 0;
  std::uint64_t size = 0;

  // {created, notes, size, version}.
  nlohmann::json serialize() const;
  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

struct UpdateStatus {
  std::string current;
  bool supported = false;
  std::optional<std::string> unsupported_reason;
  std::optional<StagedUpdate> staged;
  std::optional<History> last;
  bool can_roll_back = false;
  bool in_progress = false;

  // All seven members, sorted by key; absent values as null.
  nlohmann::json to_value() const;
};

// What staging asks of the service manager: whether this is the installed copy with the updater
// service, and starting the updater. The service's own implementation is the default.
struct UpdaterHost {
  std::function<bool()> is_installed_copy;
  std::function<std::expected<void, std::string>()> start_updater;
};
UpdaterHost service_updater_host();

struct StagingOptions {
  std::filesystem::path exe_dir;  // the program folder (history and backups)
  std::string key_hex{package::kVendorKeyHex};
  UpdaterHost host;
};

class UpdateState {
public:
  // The staging state of the configuration folder `folder` (its sub-folder "update"): keeps a
  // still valid pending package, deletes an invalid one and any request. Never fails.
  static std::shared_ptr<UpdateState> load(const std::filesystem::path& folder);
  static std::shared_ptr<UpdateState> load(const std::filesystem::path& folder,
                                           StagingOptions options);

  // Validates, stores and records a package (blocking: hashes and writes it). `announced`, for a
  // download, is the version the update manifest named: a package of another version is refused.
  std::expected<StagedUpdate, std::string> stage(
      std::string_view bytes, std::optional<std::string_view> announced = std::nullopt);
  UpdateStatus status();
  // Forgets the staged package and deletes its file. Never fails.
  void discard();
  // Writes the request and starts the updater service.
  std::expected<void, std::string> request(UpdateAction action);

  const std::filesystem::path& update_dir() const noexcept { return update_dir_; }
  const std::filesystem::path& exe_dir() const noexcept { return exe_dir_; }

  UpdateState(std::filesystem::path update_dir, StagingOptions options);

private:
  std::filesystem::path update_dir_;
  std::filesystem::path exe_dir_;
  std::string key_hex_;
  UpdaterHost host_;
  std::mutex stage_mutex_;  // serialises stagings (they share pending.tmp)
  std::mutex mutex_;        // guards staged_
  std::optional<StagedUpdate> staged_;
};

// The checks a package must pass before it is staged or installed; the error is the user's text.
std::expected<package::Manifest, std::string> validate_package(
    std::string_view bytes, std::string_view key_hex = package::kVendorKeyHex);
// Some entry is exactly "velkd" or "velkd.exe".
bool is_service_program(const std::vector<package::PackageFile>& files) noexcept;
// A name the updater gives its own files beside a program file (name.new, name.old,
// name.old1 ...): the leftover clean-up deletes such files, so no package may install one.
bool is_aside_name(std::string_view name) noexcept;
// True when the staged package's version is the one a manifest announces (as parsed versions,
// so "v0.2.0" is "0.2.0").
bool same_version(std::string_view staged, std::string_view announced);
// Writes through "<name>.tmp" in the same folder and a rename, each flushed to the disk before
// the next step; creates missing folders.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes);
// request.json: the JSON string "install" or "rollback" (or {"install": null} ...).
std::expected<UpdateAction, std::string> read_request(std::string_view bytes);

}  // namespace velkd::update
