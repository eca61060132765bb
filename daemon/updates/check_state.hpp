#pragma once
// The online update check's shared record: its fixed configuration (manifest address, running
// version) and the outcome of the last check, which the dashboard shows. Checks write the
// outcome in one step under the record's lock, so a reader always sees one whole check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/asio.hpp"

namespace velkd::updates {

// The online manifest: the newest release's version, the address of its package and its notes.
struct Manifest {
  std::string version;
  std::string url;
  std::optional<std::string> notes;

  // One JSON value (an object, or an array in the order version, url, notes) with only white
  // space after it; the error is the reader's message with the line and column of the fault.
  static std::expected<Manifest, std::string> from_json(std::string_view bytes);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace velkd::updates

namespace velkd::update {

// A copy of the record as the dashboard shows it (every field but the address).
struct UpdateCheckInfo {
  std::string current;
  bool configured = false;
  std::optional<double> checked_at;  // Unix seconds with fraction
  std::optional<std::string> latest;
  bool available = false;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
  std::optional<std::string> error;

  // A JSON object value; its members come out sorted by key.
  nlohmann::json to_value() const;
  // The object in field order ("current" first), as written straight into a JSON text.
  nlohmann::ordered_json serialize() const;
  void serialize(nlohmann::ordered_json& out) const;

  friend bool operator==(const UpdateCheckInfo&, const UpdateCheckInfo&) = default;
};

// The time limits of a check and of the check-now route's download, and the certificates the
// download client trusts. The service uses the defaults; tests shorten the limits and trust a
// throwaway certificate of their own.
struct CheckSettings {
  std::chrono::steady_clock::duration manifest_limit = std::chrono::seconds(15);
  std::chrono::steady_clock::duration download_limit = std::chrono::seconds(600);
  std::chrono::steady_clock::duration period = std::chrono::seconds(86400);
  // DER certificates that replace the platform's root certificates; null for the platform's.
  std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> trust;
};

class UpdateCheck {
public:
  // `url` is the manifest address when checks are on, none otherwise; `configured` follows it.
  explicit UpdateCheck(std::optional<std::string> url, std::string current = "0.1.0",
                       CheckSettings settings = {});

  const std::optional<std::string>& url() const noexcept { return url_; }
  const std::string& current() const noexcept { return current_; }
  bool configured() const noexcept { return url_.has_value(); }
  const CheckSettings& settings() const noexcept { return settings_; }

  // A copy of the record taken under its lock.
  UpdateCheckInfo snapshot() const;

  // Runs one check (fetches and reads the manifest under its time limit, records the outcome)
  // and returns the record right after it. Without an address: the record, unchanged. The
  // caller keeps the record alive until the check ends.
  velk_runtime::awaitable<UpdateCheckInfo> check_now();

  // Records the outcome of one manifest fetch in one step and returns the snapshot taken with
  // it: none means the time limit passed, an error text a failed fetch.
  UpdateCheckInfo record(const std::optional<std::expected<updates::Manifest, std::string>>& outcome);

private:
  struct Result {
    std::optional<double> checked_at;
    std::optional<std::string> latest;
    bool available = false;
    std::optional<std::string> download_url;
    std::optional<std::string> notes;
    std::optional<std::string> error;
  };
  UpdateCheckInfo snapshot_locked() const;

  const std::optional<std::string> url_;
  const std::string current_;
  const CheckSettings settings_;
  mutable std::mutex mutex_;
  Result result_;
};

}  // namespace velkd::update
