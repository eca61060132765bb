/*
 * Turns manifest bytes into a checked `Manifest`, and keeps the result of the latest check for
 * readers on other threads. `record()` merges an outcome into the stored result under the mutex,
 * and `snapshot()` copies that result out under the same mutex. The copy is then written as JSON,
 * either with sorted keys or in field order, by one shared template.
 */
#include "daemon/updates/check_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "daemon/updates/check.hpp"
#include "daemon/updates/strict_json.hpp"
#include "platform/time.hpp"
#include "runtime/log.hpp"

namespace velkd::updates {

namespace {

using json = nlohmann::json;

std::expected<std::string, std::string> string_member(const json& v, std::string_view name,
                                                      std::string_view at) {
  if (!v.is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}` at {}",
                                       update::strict_json::type_name(v), name, at));
  }
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> notes_member(const json& v,
                                                                    std::string_view at) {
  // An explicit null and a missing member both end as no notes; any other type but a string is an
  // error.
  if (v.is_null()) return std::optional<std::string>{};
  auto s = string_member(v, "notes", at);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

std::expected<Manifest, std::string> Manifest::from_json(std::string_view bytes) {
  auto parsed = update::strict_json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  // Semantic faults are reported at the end of the value, where the reader found them.
  const std::size_t end = bytes.find_last_not_of(" \t\r\n");
  // For `{}` followed by a newline, the last byte that is not white space is at index 1, so faults
  // are placed at offset 2, just behind the brace.
  const std::string at = update::strict_json::position(bytes, end == bytes.npos ? 0 : end + 1);
  Manifest m;
  if (v.is_object()) {
    // Presence is checked for both fields before any type, so `{"version": 1}` reports the missing
    // `url` and not the wrong type of `version`.
    for (const char* required : {"version", "url"}) {
      if (!v.contains(required)) {
        return std::unexpected(fmt::format("missing field `{}` at {}", required, at));
      }
    }
    auto version = string_member(v.at("version"), "version", at);
    if (!version) return std::unexpected(version.error());
    auto url = string_member(v.at("url"), "url", at);
    if (!url) return std::unexpected(url.error());
    m.version = std::move(*version);
    m.url = std::move(*url);
    if (auto it = v.find("notes"); it != v.end()) {
      auto notes = notes_member(*it, at);
      if (!notes) return std::unexpected(notes.error());
      m.notes = std::move(*notes);
    }
    return m;
  }
  if (v.is_array()) {
    // Two elements leave `notes` unset and three fill it. One element gives "invalid length 1",
    // four give the trailing characters text.
    if (v.size() < 2) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct Manifest with 3 elements at {}", v.size(), at));
    }
    if (v.size() > 3) {
      return std::unexpected(fmt::format("trailing characters at {}", at));
    }
    auto version = string_member(v[0], "version", at);
    if (!version) return std::unexpected(version.error());
    auto url = string_member(v[1], "url", at);
    if (!url) return std::unexpected(url.error());
    m.version = std::move(*version);
    m.url = std::move(*url);
    if (v.size() == 3) {
      auto notes = notes_member(v[2], at);
      if (!notes) return std::unexpected(notes.error());
      m.notes = std::move(*notes);
    }
    return m;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct Manifest at {}",
                                     update::strict_json::type_name(v), at));
}

}  // namespace velkd::updates

namespace velkd::update {

namespace {

template <class J>
J optional_value(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
void fill(const UpdateCheckInfo& info, J& out) {
  // `ordered_json` keeps insertion order, so the order of these statements is the member order of
  // the serialized text. Absent values are written as null, so the set of keys stays the same in
  // every state.
  out["current"] = info.current;
  out["configured"] = info.configured;
  out["checked_at"] = info.checked_at ? J(*info.checked_at) : J(nullptr);
  out["latest"] = optional_value<J>(info.latest);
  out["available"] = info.available;
  out["download_url"] = optional_value<J>(info.download_url);
  out["notes"] = optional_value<J>(info.notes);
  out["error"] = optional_value<J>(info.error);
}

double unix_seconds_now() {
  const auto ns = velk_platform::wall_now().time_since_epoch().count();
  // A clock set before 1970 gives 0 instead of a negative time. A count of 1500000000 ns gives
  // 1.5.
  if (ns < 0) return 0.0;
  return static_cast<double>(ns) / 1e9;
}

bool http_address(const std::string& url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

nlohmann::json UpdateCheckInfo::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  fill(*this, out);
  return out;
}

nlohmann::ordered_json UpdateCheckInfo::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  fill(*this, out);
  return out;
}

void UpdateCheckInfo::serialize(nlohmann::ordered_json& out) const { out = serialize(); }

// These three members are const, so the plain getters read them without taking the lock.
UpdateCheck::UpdateCheck(std::optional<std::string> url, std::string current,
                         CheckSettings settings)
    : url_(std::move(url)), current_(std::move(current)), settings_(std::move(settings)) {}

UpdateCheckInfo UpdateCheck::snapshot_locked() const {
  // The initializers are positional and must follow the field order of `UpdateCheckInfo`. The
  // caller holds `mutex_`, which is not recursive and so cannot be locked again here.
  return UpdateCheckInfo{current_,           configured(),         result_.checked_at,
                         result_.latest,     result_.available,    result_.download_url,
                         result_.notes,      result_.error};
}

UpdateCheckInfo UpdateCheck::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

UpdateCheckInfo UpdateCheck::record(
    const std::optional<std::expected<updates::Manifest, std::string>>& outcome) {
  std::lock_guard lock(mutex_);
  // The time is stamped on every outcome. A failure or timeout otherwise changes only `error`, so
  // the version, notes and address of the last good check stay visible next to the error text.
  result_.checked_at = unix_seconds_now();
  if (!outcome) {
    result_.error = "update check timed out";
  } else if (!*outcome) {
    result_.error = outcome->error();
  } else {
    const updates::Manifest& m = **outcome;
    result_.available = updates::is_newer(m.version, current_);
    result_.error.reset();
    result_.latest = m.version;
    result_.download_url = http_address(m.url) ? std::optional<std::string>(m.url) : std::nullopt;
    result_.notes = m.notes;
    if (result_.available) {
      VELK_INFO(updates::kUpdatesTarget, "an RiduZUD update is available",
                velk_runtime::log::text("latest", m.version));
    }
  }
  // Copied before the lock is released, so the caller gets this check's outcome even if another
  // check records right after.
  return snapshot_locked();
}

}  // namespace velkd::update
