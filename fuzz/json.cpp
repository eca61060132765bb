// The strict JSON readers of the files and bodies the service reads: the common reader (request
// and dashboard bodies, the online manifest, history.json, added.json, the package manifest) and
// the one-pass reader of users.json. A text the common reader accepts holds no byte-order mark, no
// member given twice and fewer than 128 nested arrays or objects, and its value re-serialises to
// a text that reads back equal. Every record reader accepts only texts the common reader accepts,
// and what it read writes back to a text it reads as the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/probe.hpp"
#include "daemon/updates/check_state.hpp"
#include "daemon/updates/history.hpp"
#include "daemon/updates/package.hpp"
#include "daemon/updates/staging.hpp"
#include "daemon/updates/strict_json.hpp"
#include "fuzz/fixtures.hpp"

namespace {

using json = nlohmann::json;
namespace strict_json = velkd::update::strict_json;

std::size_t depth(const json& v) {
  std::size_t inner = 0;
  if (v.is_structured()) {
    for (const auto& e : v) inner = std::max(inner, depth(e));
    return inner + 1;
  }
  return 0;
}

std::size_t members(const json& v) {
  std::size_t n = v.is_object() ? v.size() : 0;
  if (v.is_structured()) {
    for (const auto& e : v) n += members(e);
  }
  return n;
}

// Counts the member names of a text, duplicates included, with the library's own reader.
struct KeyCounter final : nlohmann::json_sax<json> {
  std::size_t keys = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override {
    ++keys;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

json manifest_value(const velkd::package::Manifest& m) {
  json files = json::array();
  for (const auto& f : m.files) files.push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  return {{"app", m.app},         {"version", m.version}, {"platform", m.platform},
          {"created", m.created}, {"notes", m.notes},     {"files", files}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = strict_json::parse_checked(text);
  if (text.starts_with("\xEF\xBB\xBF")) VELK_FUZZ_CHECK(!parsed);
  if (parsed) {
    VELK_FUZZ_CHECK(depth(*parsed) < 128);
    KeyCounter counter;
    VELK_FUZZ_CHECK(json::sax_parse(text.begin(), text.end(), &counter));
    VELK_FUZZ_CHECK(counter.keys == members(*parsed));
    const auto again = strict_json::parse(parsed->dump());
    VELK_FUZZ_CHECK(again && *again == *parsed);
  } else {
    VELK_FUZZ_CHECK(!parsed.error().message.empty());
    VELK_FUZZ_CHECK(parsed.error().message.find(" at line ") != std::string::npos);
  }

  // users.json has a reader of its own; it must not be looser than the common one.
  if (const auto users = velkd::dashboard::auth::parse_users(text)) {
    VELK_FUZZ_CHECK(parsed);
    const auto back = velkd::dashboard::auth::parse_users(velkd::dashboard::auth::users_json(*users));
    VELK_FUZZ_CHECK(back && *back == *users);
  }
  if (const auto action = velkd::update::read_request(text)) {
    VELK_FUZZ_CHECK(parsed);
    const std::string word = "\"" + std::string(velkd::update::action_word(*action)) + "\"";
    VELK_FUZZ_CHECK(velkd::update::read_request(word) == action);
  }
  if (const auto history = velkd::update::History::from_json(text)) {
    VELK_FUZZ_CHECK(parsed);
    VELK_FUZZ_CHECK(velkd::update::History::from_json(history->file_text()) == history);
  }
  if (const auto added = velkd::update::added_from_json(text)) {
    VELK_FUZZ_CHECK(parsed);
    VELK_FUZZ_CHECK(velkd::update::added_from_json(velkd::update::added_to_json(*added)) == added);
  }
  if (const auto manifest = velkd::updates::Manifest::from_json(text)) {
    VELK_FUZZ_CHECK(parsed);
    json v = {{"version", manifest->version}, {"url", manifest->url}};
    if (manifest->notes) v["notes"] = *manifest->notes;
    VELK_FUZZ_CHECK(velkd::updates::Manifest::from_json(v.dump()) == manifest);
  }
  if (const auto manifest = velkd::package::parse_manifest(text)) {
    VELK_FUZZ_CHECK(parsed);
    VELK_FUZZ_CHECK(velkd::package::parse_manifest(manifest_value(*manifest).dump()) == manifest);
  }
  if (parsed) {
    if (const auto probe = velkd::dashboard::probe_json(*parsed)) {
      const json v = {{"target", probe->target}, {"nts", probe->nts}, {"samples", probe->samples}};
      const auto back = velkd::dashboard::probe_json(v);
      VELK_FUZZ_CHECK(back && back->target == probe->target && back->nts == probe->nts &&
                      back->samples == probe->samples);
    }
  }
  return 0;
}
