#pragma once
// The outcome of the updater's last install or roll-back (previous/history.json in the program
// folder), the request word the daemon hands the updater, and the list of files an install added
// (previous/<version>/added.json).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkd::update {

inline constexpr std::string_view kUpdateTarget = "velkd::update";

// The operation asked for in request.json.
enum class UpdateAction { Install, Rollback };
// "install" or "rollback", as in JSON and in a History's action.
std::string_view action_word(UpdateAction action) noexcept;
// "Install" or "Rollback", as logged.
std::string_view debug_name(UpdateAction action) noexcept;
// The JSON string "install" or "rollback", or an object whose single member is one of them with
// the value null.
std::expected<UpdateAction, std::string> deserialize_action(const nlohmann::json& value);

struct History {
  std::string action;  // "install" or "rollback" (any text when read from disk)
  std::string from;
  std::string to;      // "?" when the failure came before that version was known
  std::int64_t when = 0;  // Unix seconds of the recording
  bool ok = false;
  bool rolled_back = false;
  std::optional<std::string> error;

  // A failure record: not ok, not rolled back, `when` 0, with the error.
  static History failure(std::string action, std::string from, std::string to, std::string error);

  // An object (or the seven values as an array) with only white space after it; a member given
  // twice, a missing or mistyped member is an error.
  static std::expected<History, std::string> from_json(std::string_view bytes);
  // The value the dashboard shows: members sorted by key, `error` only when there is one.
  nlohmann::json to_value() const;
  // The text of history.json: one member per line in field order, two-space indent, no final
  // line end.
  std::string file_text() const;

  friend bool operator==(const History&, const History&) = default;
};

// program/previous/history.json, read and parsed; none when missing, unreadable, not a regular
// file, larger than a small file may be (platform/small_file.hpp) or invalid.
std::optional<History> read_history(const std::filesystem::path& program);
std::filesystem::path history_path(const std::filesystem::path& program);

// added.json: a compact JSON array of strings.
std::expected<std::vector<std::string>, std::string> added_from_json(std::string_view bytes);
std::string added_to_json(const std::vector<std::string>& names);

}  // namespace velkd::update
