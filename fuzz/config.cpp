// The configuration decoder: any text either loads or fails with a displayable error. A loaded
// configuration has passed every check and equals what decoding alone gives; a text refused by
// a check decodes to a configuration whose check gives that message; a decoding error points
// inside the text and renders; a leading byte-order mark changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz/fixtures.hpp"

using velk_config::Config;
using velk_config::ConfigError;

namespace {

void check_error(const ConfigError& e, std::string_view text) {
  VELK_FUZZ_CHECK(!e.display().empty() && !e.debug().empty());
  VELK_FUZZ_CHECK(e.kind() != ConfigError::Kind::Io);
  if (const auto* invalid = e.invalid_error()) {
    const auto decoded = Config::deserialize(text);
    VELK_FUZZ_CHECK(decoded.has_value());
    const auto message = velk_config::check(*decoded);
    VELK_FUZZ_CHECK(message && *message == invalid->message);
    return;
  }
  const velk_config::TomlError* parse = e.parse_error();
  VELK_FUZZ_CHECK(parse != nullptr && !parse->message().empty() && !parse->render().empty());
  const auto decoded = Config::deserialize(text);
  VELK_FUZZ_CHECK(!decoded && decoded.error() == *parse);
  if (const auto& span = parse->span()) {
    VELK_FUZZ_CHECK(span->begin <= span->end && span->end <= text.size());
    const auto lc = parse->line_column();
    VELK_FUZZ_CHECK(lc.has_value());
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    VELK_FUZZ_CHECK(lc->first >= 1 && lc->first <= lines && lc->second >= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto loaded = Config::from_str(text);
  if (loaded) {
    VELK_FUZZ_CHECK(!velk_config::check(*loaded));
    const auto decoded = Config::deserialize(text);
    VELK_FUZZ_CHECK(decoded && *decoded == *loaded);
  } else {
    check_error(loaded.error(), text);
  }

  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (!text.starts_with(kBom)) {
    const auto with_bom = Config::from_str(std::string(kBom) + std::string(text));
    VELK_FUZZ_CHECK(with_bom.has_value() == loaded.has_value());
    if (loaded) VELK_FUZZ_CHECK(*with_bom == *loaded);
  }
  return 0;
}
