// The status routes: synchronization state, history, clients and the about box. Each copies
// what it needs of the engine's shared records, one lock at a time, and answers 200 with JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/asio_address.hpp"
#include "core/packet.hpp"
#include "daemon/dashboard/routes.hpp"
#include "daemon/dashboard/status_json.hpp"
#include "daemon/updates/check_state.hpp"
#include "platform/time.hpp"

namespace velkd::dashboard {
namespace {

// Builds the JSON bodies behind four coroutine handlers. `status` joins the system record, the
// synchronization status, one row per source, the server's counters and the update record in an
// ordered object; `history` turns a query into a start time and lists the points since then;
// `clients` and `about` use plain `json`, whose keys come out sorted. Each handler takes the
// shared state by value, so the coroutine frame keeps it alive until the answer is built. The
// records are copied one after another, so figures from different ones can stem from slightly
// different moments.
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kProduct = "RiduZUD";
constexpr std::size_t kHistoryPoints = 720;
constexpr std::size_t kClientRows = 500;
constexpr double kActiveSeconds = 3600;

// What the update check shows before it has a record to read (the record is always there in a
// running service; this keeps a partial state from crashing the route).
update::UpdateCheckInfo update_snapshot(const DashboardState& state) {
  if (state.update_check) return state.update_check->snapshot();
  update::UpdateCheckInfo info;
  info.current = std::string(kVersion);
  return info;
}

// Null says that the part is not there, 0 that it is there and has counted nothing. Both arguments
// are evaluated before the call, so a caller has to guard its own pointer in `value` as well as in
// `present`.
nlohmann::ordered_json optional_count(bool present, std::uint64_t value) {
  return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json address_list(const std::vector<velk_config::SocketAddr>& addresses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : addresses) list.push_back(a.to_string());
  return list;
}

nlohmann::ordered_json server_json(const DashboardState& state) {
  const NtpServerContext* server = state.server.get();
  // A limiter is reached only through a server, so a limiter that is not null also proves `server`
  // is not null. The rate limit text below relies on that when it reads `server->server`.
  const RateLimiter* limiter = server != nullptr ? server->limiter.get() : nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["listen"] = address_list(state.listen);
  j["nts_listen"] = address_list(state.nts_listen);
  j["rate_limit"] = limiter != nullptr
                        ? nlohmann::ordered_json(rate_limit_text(server->server.rate_limit.per_second,
                                                                 server->server.rate_limit.burst))
                        : nlohmann::ordered_json(nullptr);
  // True as soon as one of the two lists has an entry; false without a server or with both lists
  // empty.
  j["access_lists"] =
      server != nullptr && (!server->server.allow.empty() || !server->server.deny.empty());
  // Plain atomic loads: the counters need not agree with each other.
  const ServerCounters& c = state.status->counters();
  j["answered"] = c.answered.load(std::memory_order_relaxed);
  j["answered_nts"] = c.answered_nts.load(std::memory_order_relaxed);
  j["access_denied"] = c.access_denied.load(std::memory_order_relaxed);
  j["rate_kod"] = c.rate_kod.load(std::memory_order_relaxed);
  j["rate_dropped"] = c.rate_dropped.load(std::memory_order_relaxed);
  j["nts_nak"] = c.nts_nak.load(std::memory_order_relaxed);
  j["invalid"] = c.invalid.load(std::memory_order_relaxed);
  j["clients_tracked"] = optional_count(limiter != nullptr, limiter ? limiter->tracked() : 0);
  const velk_nts::KeServer* ke = state.ke.get();
  j["nts_ke_completed"] = optional_count(ke != nullptr, ke ? ke->completed.load() : 0);
  j["nts_ke_failed"] = optional_count(ke != nullptr, ke ? ke->failed.load() : 0);
  return j;
}

// Seconds from `earlier` to `later` on the wall clock; nothing when `later` is before it.
std::optional<double> wall_age(velk_platform::WallTime later, velk_platform::WallTime earlier) {
  // Equal times give 0, and a `later` half a second after `earlier` gives 0.5. After the wall
  // clock has been set back the difference would be negative, so the caller gets nothing and shows
  // null.
  if (later < earlier) return std::nullopt;
  return std::chrono::duration<double>(later - earlier).count();
}

std::string status_body(const DashboardState& state) {
  const SystemState ss = state.system->snapshot();
  const SyncStatus st = state.status->status();
  const velk_core::NtpTimestamp t = velk_core::ntp_now();

  nlohmann::ordered_json system = nlohmann::ordered_json::object();
  system["synchronized"] = ss.synchronized;
  system["stratum"] = ss.stratum;
  std::string reference;
  // The peer's address is shown only when the clock is synchronized at stratum 2 or more through a
  // source that is still in the list. `ss` and `st` are copied separately, so the index is checked
  // against the list before it is used: with three sources, 2 is accepted and 3 falls through to
  // the reference id's own text. LOCL also takes that path, as no source stands behind it.
  if (ss.synchronized && st.system_peer && ss.stratum >= 2 &&
      ss.reference_id != velk_core::ReferenceId{'L', 'O', 'C', 'L'} &&
      *st.system_peer < state.sources.size()) {
    reference = state.sources[static_cast<std::size_t>(*st.system_peer)]->address.ip().to_string();
  } else {
    reference = reference_text(ss.reference_id);
  }
  system["reference"] = reference;
  system["leap"] = leap_text(ss.leap);
  system["offset"] = json_float(remaining_offset(ss, t));
  system["jitter"] = json_float(st.jitter);
  system["root_delay"] = json_float(ss.root_delay);
  system["root_dispersion"] = json_float(ss.root_dispersion);

  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const auto& row : source_rows(state.sources, st.system_peer, st.survivors, st.falsetickers)) {
    sources.push_back(row.serialize());
  }

  const update::UpdateCheckInfo update = update_snapshot(state);
  // One reading of the wall clock serves both `now` and the age of the last update, so a client
  // can subtract one from the other. The uptime comes from the monotonic clock and does not jump
  // when the system time is stepped.
  const velk_platform::WallTime wall = velk_platform::wall_now();
  const double now = unix_seconds(wall);
  const double uptime =
      std::chrono::duration<double>(velk_platform::mono_now() - state.status->started()).count();
  // Added after the other members, so it comes last in `system`. It has to be set before `system`
  // is moved into the answer below.
  system["last_update_age_s"] =
      json_float(st.updated_at ? wall_age(wall, *st.updated_at) : std::nullopt);

  // `ordered_json` keeps the order of insertion, so the order of these assignments is the order of
  // the members in the text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["update"] = update.serialize();
  j["version"] = kVersion;
  j["mode"] = state.status->mode();
  j["now"] = json_float(now);
  j["uptime_s"] = json_float(uptime);
  j["system"] = std::move(system);
  j["discipline"] = st.discipline ? st.discipline->serialize() : nlohmann::ordered_json(nullptr);
  j["sources"] = std::move(sources);
  j["server"] = server_json(state);
  return json_text(j);
}

}  // namespace

RouteResult status(Request, SharedDashboardState state) {
  co_return json_text_response(status_body(*state));
}

RouteResult history(Request request, SharedDashboardState state) {
  // The result holds a number or an error text of its own and no view into the query, so it stays
  // valid after the temporary from `value_or` is gone. A request without a query is read like one
  // with no `range`.
  auto range = history_range(request.query.value_or(""));
  if (!range) {
    co_return text_response(400, "Failed to deserialize query string: " + range.error());
  }
  // The span is already limited here: a range of 10 becomes 60 seconds, and a missing one 3600. A
  // NaN range makes `since` NaN too, which no point's time compares with.
  const double since = unix_seconds(velk_platform::wall_now()) - history_span(*range);
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (const auto& p : state->status->history(since, kHistoryPoints)) points.push_back(p.serialize());
  co_return json_text_response(json_text(points));
}

RouteResult clients(Request, SharedDashboardState state) {
  auto [total, entries] = state->clients->snapshot(kClientRows);
  const double now = unix_seconds(velk_platform::wall_now());
  std::size_t active = 0;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& e : entries) {
    // The bound is strict: a client last seen 3599 seconds ago counts as active, one seen exactly
    // 3600 seconds ago does not.
    if (now - e.last_seen < kActiveSeconds) ++active;
    nlohmann::json row = nlohmann::json::object();
    row["address"] = velk_config::from_asio(ClientTable::canonical(e.address)).to_string();
    row["first_seen"] = e.first_seen;
    row["last_seen"] = e.last_seen;
    row["limited"] = e.limited;
    row["nts_requests"] = e.nts_requests;
    row["requests"] = e.requests;
    row["version"] = e.version;
    rows.push_back(std::move(row));
  }
  nlohmann::json j = nlohmann::json::object();
  j["active_last_hour"] = active;
  // Has to be read before the next line moves `rows` away.
  j["shown"] = rows.size();
  j["clients"] = std::move(rows);
  j["total"] = total;
  co_return json_text_response(json_text(j));
}

RouteResult about(Request, SharedDashboardState state) {
  nlohmann::json j = nlohmann::json::object();
  j["product"] = kProduct;
  j["update"] = update_snapshot(*state).to_value();
  j["version"] = kVersion;
  co_return json_text_response(json_text(j));
}

}  // namespace velkd::dashboard
