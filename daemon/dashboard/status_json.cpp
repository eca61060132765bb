// Compact JSON text with shortest round-trip floats.

#include "daemon/dashboard/status_json.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/text.hpp"
#include "daemon/dashboard/http.hpp"
#include "runtime/text.hpp"
#include "platform/time.hpp"

namespace velkd::dashboard {
namespace {

// Objects and arrays are walked here by recursion rather than handed to dump(), so that a float at
// any depth goes through json_float_text. Members come out in the container's own order: sorted by
// key for nlohmann::json, in insertion order for ordered_json.
template <class Json>
void write(const Json& value, std::string& out) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // Wrapping the key in a Json string gives it quotes and escapes. The replace handler puts
        // U+FFFD in place of invalid UTF-8, where the default handler would throw.
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        write(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write(element, out);
      }
      out.push_back(']');
      return;
    }
    case Type::number_float:
      out += json_float_text(value.template get<double>());
      return;
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` (sign removed) is a decimal float: digits with an optional point (a digit on at
// least one side) and an optional exponent, or inf, infinity, nan in any letter case.
bool float_grammar(std::string_view s) {
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return true;
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // fails.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs a digit of its own: for "1e" or "1e+" the index is still at start after
    // the loop, and the text is refused.
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// A float as typed in a query: an optional sign, then the grammar above. Values beyond the
// range of a double become infinite, values below it zero.
std::expected<double, std::string> parse_query_float(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = text;
  bool negative = false;
  // The sign comes off first because std::from_chars does not accept a leading '+'. Just one is
  // removed, so "+-5" leaves "-5", which the grammar refuses.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (!float_grammar(body)) return std::unexpected(std::string("invalid float literal"));
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v unchanged in this case, so the value must be computed again. strtod needs
  // a terminated string, which a view does not promise, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod gives the infinity or the (sub)normal value.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return negative ? -v : v;
}

using velk_runtime::hex_value;

// Form decoding: '+' is a blank, "%XY" the byte XY; a '%' not followed by two hex digits stays.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal '+'. It goes straight to the output, so it is not
      // turned into a blank afterwards.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t index) {
  return std::find(list.begin(), list.end(), index) != list.end();
}

double seconds_between(velk_platform::MonoTime later, velk_platform::MonoTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

// Keeps a float recognisable as one: 5.0 formats as "5" and becomes "5.0", while "0.1" and "1e+20"
// stay as they are. JSON has no NaN or infinity, so those become null.
std::string json_float_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string json_text(const nlohmann::json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out);
  return out;
}

nlohmann::ordered_json json_float(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json json_float(const std::optional<double>& v) {
  return v ? json_float(*v) : nlohmann::ordered_json(nullptr);
}

// ---- pieces of the status answer -------------------------------------------------------------

nlohmann::ordered_json SourceJson::serialize() const {
  // Absent values are written as null rather than left out, so each row has the same keys, in the
  // order assigned here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["address"] = address;
  j["nts"] = nts;
  j["state"] = state;
  j["stratum"] = stratum ? nlohmann::ordered_json(*stratum) : nlohmann::ordered_json(nullptr);
  j["offset"] = json_float(offset);
  j["delay"] = json_float(delay);
  j["jitter"] = json_float(jitter);
  j["reach"] = reach;
  j["poll_s"] = poll_s;
  j["last_sample_age_s"] = json_float(last_sample_age_s);
  return j;
}

std::vector<SourceJson> source_rows(const std::vector<SharedSource>& sources,
                                    std::optional<std::uint64_t> system_peer,
                                    const std::vector<std::uint64_t>& survivors,
                                    const std::vector<std::uint64_t>& falsetickers) {
  std::vector<SourceJson> rows;
  rows.reserve(sources.size());
  const auto now = velk_platform::mono_now();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SourceState& source = *sources[i];
    const std::uint64_t index = i;
    SourceJson row;
    row.name = source.name;
    row.address = source.address.to_string();
    row.nts = source.nts.has_value();
    source.with_status([&](const SourceStatus& st) {
      const auto chosen = st.chosen(now);
      const std::optional<velk_core::Sample> best =
          chosen ? std::optional(st.filter.samples()[*chosen]) : std::nullopt;
      if (st.denied) {
        row.state = "denied";
      } else if (!best) {
        row.state = st.reach == 0 ? "unreachable" : "no data";
      } else if (st.reach == 0) {
        row.state = "unreachable";
      } else if (system_peer && *system_peer == index) {
        row.state = "system peer";
      } else if (contains(survivors, index)) {
        row.state = "survivor";
      } else if (contains(falsetickers, index)) {
        row.state = "falseticker";
      } else {
        row.state = "outlier";
      }
      if (best) {
        row.stratum = best->stratum;
        row.offset = st.offset_now(*chosen, now);
        row.delay = best->delay;
        row.jitter = st.filter.jitter_around(*chosen, st.rate);
      }
      row.reach = st.reach;
      row.poll_s = st.poll;
      if (st.last_sample_at) {
        row.last_sample_age_s = seconds_between(now, *st.last_sample_at);
      }
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

// Bytes 71, 80, 83, 0 give "GPS": zeros count as text here and trailing ones are dropped. One byte
// outside 0-9, A-Z and zero, such as 192, switches the whole identifier to dotted decimal. Four
// zeros give an empty string.
std::string reference_text(const velk_core::ReferenceId& id) {
  const bool text = std::all_of(id.begin(), id.end(), [](std::uint8_t b) {
    return b == 0 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
  });
  if (!text) return fmt::format("{}.{}.{}.{}", id[0], id[1], id[2], id[3]);
  std::string out(id.begin(), id.end());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string_view leap_text(std::uint8_t leap) {
  switch (leap) {
    case 0:
      return "none";
    case 1:
      return "+1 s pending";
    case 2:
      return "-1 s pending";
    default:
      return "unsynchronized";
  }
}

// An NTP delta counts units of 2^-32 s, so the factor turns it back into seconds: a delta of
// 0x80000000 is 0.5. The result is thereby rounded to that step.
double remaining_offset(const SystemState& state, velk_core::NtpTimestamp now) {
  return static_cast<double>(velk_core::seconds_to_ntp_delta(state.correction_at(now))) * 0x1p-32;
}

std::string rate_limit_text(double per_second, std::uint32_t burst) {
  std::string rate = velk_config::float_text(per_second);
  if (rate.ends_with(".0")) rate.resize(rate.size() - 2);
  return fmt::format("{} / s, burst {}", rate, burst);
}

// Gives nothing when the query has no range, leaving the default to history_span. Other keys are
// ignored, but a second range is an error even with the same value.
std::expected<std::optional<double>, std::string> history_range(std::string_view query) {
  std::optional<double> range;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // The key is decoded before it is compared, so "r%61nge" also counts as range. Without '=' the
    // piece is all key and the value is empty, which parse_query_float refuses.
    const std::string key = form_decode(piece.substr(0, eq));
    if (key != "range") continue;
    if (range) return std::unexpected(std::string("duplicate field `range`"));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    auto v = parse_query_float(value);
    if (!v) return std::unexpected(v.error());
    range = *v;
  }
  return range;
}

double history_span(std::optional<double> range) {
  const double r = range.value_or(3600.0);
  // NaN has to leave before the clamp: std::max(60.0, NaN) returns 60, which would hide it from
  // the caller. Infinities need no such test and end at 86400 or 60.
  if (std::isnan(r)) return r;
  return std::min(86400.0, std::max(60.0, r));
}

}  // namespace velkd::dashboard
