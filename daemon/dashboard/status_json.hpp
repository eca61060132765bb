#pragma once
// Compact JSON text of a JSON value, with every float in its shortest round-trip digits.
//
// nlohmann's own writer uses Grisu2, which now and then writes one digit more than the shortest
// text that reads back to the same double. This writer walks the value itself and formats each
// float with fmt (Dragonbox, always shortest); everything else is written as nlohmann writes it.
// A value of `json` comes out with its members sorted by key, one of `ordered_json` in the order
// they were added, so a record serialized member by member keeps its declared order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/packet.hpp"
#include "daemon/sources.hpp"
#include "daemon/state.hpp"

namespace velkd::dashboard {

// A float as a JSON number: shortest round-trip digits, a whole value with ".0" ("8.0"),
// exponents as fmt writes them ("1e-05", "1e+21"); NaN and the infinities as null.
std::string json_float_text(double v);

// The compact text of a value (no blanks). Text that is not UTF-8 is written with U+FFFD in
// place of the bad bytes, so writing never fails.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// A float as a JSON value: the number, or null when it is not finite.
nlohmann::ordered_json json_float(double v);
nlohmann::ordered_json json_float(const std::optional<double>& v);

// ---- pieces of the status answer -------------------------------------------------------------

// One upstream source as the status answer shows it.
struct SourceJson {
  std::string name;
  std::string address;
  bool nts = false;
  std::string state;
  std::optional<std::uint8_t> stratum;
  std::optional<double> offset;
  std::optional<double> delay;
  std::optional<double> jitter;
  std::uint8_t reach = 0;
  std::uint64_t poll_s = 0;
  std::optional<double> last_sample_age_s;

  // The members in declared order.
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const SourceJson&, const SourceJson&) = default;
};

// One row per source in list order, each built under its source's lock. A source's index is its
// position in the list, the index the synchronization status uses.
std::vector<SourceJson> source_rows(const std::vector<SharedSource>& sources,
                                    std::optional<std::uint64_t> system_peer,
                                    const std::vector<std::uint64_t>& survivors,
                                    const std::vector<std::uint64_t>& falsetickers);

// A reference id as text: the bytes themselves without trailing NULs when every byte is NUL, a
// digit or an upper-case letter ("GPS", "LOCL", ""), else the dotted-quad form.
std::string reference_text(const velk_core::ReferenceId& id);

// The leap indicator as text: "none", "+1 s pending", "-1 s pending", "unsynchronized".
std::string_view leap_text(std::uint8_t leap);

// The offset the NTP server still adds to its timestamps at `now`, on the 2^-32 s grid.
double remaining_offset(const SystemState& state, velk_core::NtpTimestamp now);

// "{rate} / s, burst {burst}", the rate in plain decimal without a fraction when whole.
std::string rate_limit_text(double per_second, std::uint32_t burst);

// The `range` of the history route's query string (form-encoded; other keys are ignored), or
// nothing when absent; the error is the reader's reason (a value that is no float, or `range`
// given twice).
std::expected<std::optional<double>, std::string> history_range(std::string_view query);

// The span of history the route answers for a requested range: 60 to 86400 seconds, 3600 when
// none is given; a NaN range stays NaN (and selects nothing).
double history_span(std::optional<double> range);

}  // namespace velkd::dashboard
