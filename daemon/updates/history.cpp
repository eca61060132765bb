#include "daemon/updates/history.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "daemon/updates/file_ops.hpp"
#include "daemon/updates/strict_json.hpp"

namespace velkd::update {

namespace {

using json = nlohmann::json;

// A JSON string with the usual escapes, other characters as UTF-8.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string_view action_word(UpdateAction action) noexcept {
  return action == UpdateAction::Install ? "install" : "rollback";
}

std::string_view debug_name(UpdateAction action) noexcept {
  return action == UpdateAction::Install ? "Install" : "Rollback";
}

// Both accepted shapes end in from_word, so they share one spelling check: "install" and
// {"install": null} give the same action.
std::expected<UpdateAction, std::string> deserialize_action(const json& value) {
  const auto from_word = [](const std::string& w) -> std::expected<UpdateAction, std::string> {
    if (w == "install") return UpdateAction::Install;
    if (w == "rollback") return UpdateAction::Rollback;
    return std::unexpected("unknown variant `" + w + "`, expected `install` or `rollback`");
  };
  if (value.is_string()) return from_word(value.get<std::string>());
  // The size test comes before begin() is dereferenced, so an empty object falls through to the
  // type error, as does {"rollback": 1}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return from_word(value.begin().key());
  }
  return std::unexpected("invalid type: " + strict_json::type_name(value) +
                         ", expected enum UpdateAction");
}

History History::failure(std::string action, std::string from, std::string to,
                         std::string error) {
  History h;
  h.action = std::move(action);
  h.from = std::move(from);
  h.to = std::move(to);
  h.error = std::move(error);
  return h;
}

std::expected<History, std::string> History::from_json(std::string_view bytes) {
  auto parsed = strict_json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  static constexpr const char* kNames[] = {"action", "from", "to", "when", "ok", "rolled_back", "error"};
  // Pointers into the parsed value, indexed like kNames. After this block just f[6] can still be
  // null, which is why the other six are dereferenced below without a test.
  const json* f[7] = {};
  if (v.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = v.find(kNames[i]);
      if (it != v.end()) f[i] = &*it;
      else if (i < 6) return std::unexpected(std::string("missing field `") + kNames[i] + "`");
    }
  } else if (v.is_array() && v.size() == 7) {
    // In the array form position replaces the name, so all seven values must be there; a record
    // without an error carries null in the last place.
    for (std::size_t i = 0; i < 7; ++i) f[i] = &v[i];
  } else {
    return std::unexpected("expected struct History");
  }
  History h;
  std::string* texts[] = {&h.action, &h.from, &h.to};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!f[i]->is_string()) return std::unexpected(std::string("`") + kNames[i] + "` must be a string");
    *texts[i] = f[i]->get<std::string>();
  }
  // The library's is_number_integer() is also true for unsigned numbers, so they are excluded here
  // and tested against INT64_MAX in the next branch, before the cast: 9223372036854775807 passes,
  // 9223372036854775808 is refused instead of turning negative.
  if (f[3]->is_number_integer() && !f[3]->is_number_unsigned()) {
    h.when = f[3]->get<std::int64_t>();
  } else if (f[3]->is_number_unsigned() &&
             f[3]->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    h.when = static_cast<std::int64_t>(f[3]->get<std::uint64_t>());
  } else {
    return std::unexpected("`when` must be a signed 64-bit integer");
  }
  if (!f[4]->is_boolean() || !f[5]->is_boolean()) return std::unexpected("`ok` and `rolled_back` must be booleans");
  h.ok = f[4]->get<bool>();
  h.rolled_back = f[5]->get<bool>();
  // A missing member (null pointer) and a JSON null both leave `error` empty. The pointer has to
  // be tested first.
  if (f[6] != nullptr && !f[6]->is_null()) {
    if (!f[6]->is_string()) return std::unexpected("`error` must be a string or null");
    h.error = f[6]->get<std::string>();
  }
  return h;
}

json History::to_value() const {
  json out = json::object();
  out["action"] = action;
  if (error) out["error"] = *error;
  out["from"] = from;
  out["ok"] = ok;
  out["rolled_back"] = rolled_back;
  out["to"] = to;
  out["when"] = when;
  return out;
}

std::string History::file_text() const {
  std::string out = "{\n";
  out += "  \"action\": " + quoted(action) + ",\n";
  out += "  \"from\": " + quoted(from) + ",\n";
  out += "  \"to\": " + quoted(to) + ",\n";
  out += "  \"when\": " + std::to_string(when) + ",\n";
  out += std::string("  \"ok\": ") + (ok ? "true" : "false") + ",\n";
  out += std::string("  \"rolled_back\": ") + (rolled_back ? "true" : "false");
  // The comma belongs to this optional line, so the text stays valid JSON when `rolled_back` is
  // the last member.
  if (error) out += ",\n  \"error\": " + quoted(*error);
  out += "\n}";
  return out;
}

std::filesystem::path history_path(const std::filesystem::path& program) {
  return program / "previous" / "history.json";
}

std::optional<History> read_history(const std::filesystem::path& program) {
  // Read on every request for the update state: only a regular file of a small file's size, so
  // a FIFO or a huge file in its place is no history rather than a request that never answers.
  const auto text = files::read_file(history_path(program), velk_platform::kSmallFileLimit);
  if (!text) return std::nullopt;
  auto h = History::from_json(*text);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::expected<std::vector<std::string>, std::string> added_from_json(std::string_view bytes) {
  auto parsed = strict_json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected("expected a sequence");
  std::vector<std::string> out;
  for (const json& e : *parsed) {
    // One element of another type rejects the whole list; the names gathered so far are not
    // returned.
    if (!e.is_string()) return std::unexpected("expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string added_to_json(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comma goes before each name but the first: no names give [], two give ["a","b"].
    if (i) out += ',';
    out += quoted(names[i]);
  }
  out += ']';
  return out;
}

}  // namespace velkd::update
