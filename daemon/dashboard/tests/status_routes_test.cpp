// The status routes and their pieces: JSON text, reference and leap texts, the remaining offset,
// the history range, the source labels and the four answers on a hand-built state.

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/dashboard/routes.hpp"
#include "daemon/dashboard/status_json.hpp"
#include "daemon/updates/check_state.hpp"
#include "nts/cookie.hpp"
#include "nts/server.hpp"
#include "platform/time.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using velk_config::SocketAddr;

// The member names of an object in the order written.
std::vector<std::string> keys_in_order(const ordered_json& value) {
  // ordered_json iterates in insertion order, so the list shows how a route wrote its members. The
  // plain json type would hand them back sorted and hide a change of order.
  std::vector<std::string> out;
  for (const auto& [k, v] : value.items()) out.push_back(k);
  return out;
}

// ---- JSON text --------------------------------------------------------------------------------

TEST(JsonText, FloatsInShortestRoundTripForm) {
  // The value and the text are given separately, so each row can be checked both ways: value to
  // text, and text back to value.
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {8.0, "8.0"},
      {-0.0, "-0.0"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {123.456, "123.456"},
      // nlohmann's writer gives -8.481620698703041e+18 for this value: one digit too many.
      {-8.48162069870304e+18, "-8.48162069870304e+18"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
    // The expected text is itself parsed back and must name the same double, bit rounding
    // included. This catches a mistyped table row as well as a lossy writer. NaN and the
    // infinities are left out because their text is null, which is no number.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

TEST(JsonText, ValuesKeepTheirMemberOrderAndEscapes) {
  // Members go in as z, a, m and must come out that way; an alphabetical writer would start with
  // a.
  ordered_json o = ordered_json::object();
  o["z"] = 1;
  o["a"] = ordered_json::array({0.5, nullptr, true, -3});
  o["m"] = "q\"\n\xff";  // a bad UTF-8 byte is replaced, never thrown on
  // The lone byte FF becomes EF BF BD, the UTF-8 form of U+FFFD. The literal is split into escapes
  // by hand since a raw string could not hold those bytes readably.
  EXPECT_EQ(json_text(o), "{\"z\":1,\"a\":[0.5,null,true,-3],\"m\":\"q\\\"\\n\xEF\xBF\xBD\"}");
  // The plain json type sorts its members, so here a comes before z and b before y although they
  // were set the other way round. The NaN inside an object must turn into null just as a bare one
  // does.
  json sorted = json::object();
  sorted["z"] = std::numeric_limits<double>::quiet_NaN();
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It has to be written as
  // an integer: going through a double would round it to 2^64.
  sorted["a"] = json::object({{"y", 2.0}, {"b", 18446744073709551615ULL}});
  EXPECT_EQ(json_text(sorted), R"({"a":{"b":18446744073709551615,"y":2.0},"z":null})");
}

// ---- small pieces -----------------------------------------------------------------------------

TEST(StatusPieces, ReferenceText) {
  struct Case {
    velk_core::ReferenceId id;
    std::string text;
  };
  // Trailing NULs are cut, so G P S 0 reads GPS and four zeros give an empty text. Capitals and
  // digits count as letters of a name, but one lower-case s is enough to send the whole id to
  // dotted form, where G P S s becomes 71.80.83.115. An id of four digit characters therefore
  // stays 1234 and is not shown as an address.
  const Case cases[] = {
      {{'G', 'P', 'S', 0}, "GPS"},
      {{'G', 'P', 'S', 's'}, "71.80.83.115"},
      {{0, 0, 0, 0}, ""},
      {{'L', 'O', 'C', 'L'}, "LOCL"},
      {{'I', 'N', 'I', 'T'}, "INIT"},
      {{'X', 0, 'Y', 0}, std::string("X\0Y", 3)},  // a NUL between letters stays
      {{192, 0, 2, 1}, "192.0.2.1"},
      {{'1', '2', '3', '4'}, "1234"},
  };
  // The comparison is between strings of known length, so the NUL kept inside X, NUL, Y takes part
  // in it; a C string comparison would stop after the X.
  for (const auto& c : cases) EXPECT_EQ(reference_text(c.id), c.text);
}

TEST(StatusPieces, LeapText) {
  EXPECT_EQ(leap_text(0), "none");
  EXPECT_EQ(leap_text(1), "+1 s pending");
  EXPECT_EQ(leap_text(2), "-1 s pending");
  EXPECT_EQ(leap_text(3), "unsynchronized");
}

TEST(StatusPieces, RemainingOffsetOnTheTimestampGrid) {
  // An NTP timestamp holds whole seconds in its upper 32 bits and the fraction in its lower 32,
  // which is why seconds are shifted by 32 before they are added or subtracted.
  const velk_core::NtpTimestamp base = 0xE000000000000000ULL;
  SystemState s;
  s.base_time = base;
  s.slew_offset = 0.5;
  s.slew_rate = 0.001;
  // Ten seconds at a rate of 0.001 use up 0.01 of the 0.5 s, leaving 0.49 s. That is 2104533975.04
  // units of 2^-32 s, cut to 2104533975 and scaled back to seconds.
  const auto ten_s = base + (10ULL << 32);
  // 0.5 - 10 * 0.001, truncated to whole 2^-32 s units.
  const double expected =
      static_cast<double>(static_cast<std::int64_t>((0.5 - 10 * 0.001) * 0x1p32)) * 0x1p-32;
  // Exact equality is intended: a result that skipped the truncation would be off by about 0.04
  // units, some 9e-12 s, and a loose comparison would let it pass.
  EXPECT_EQ(remaining_offset(s, ten_s), expected);
  // Before the base time nothing has been slewed yet.
  EXPECT_EQ(remaining_offset(s, base - (5ULL << 32)), 0.5);
  // A NaN offset must end as 0.0, and a huge one must stop at the largest 64-bit count instead of
  // overflowing the conversion. That limit is 2^63 units as a double, or 2147483648 s.
  s.slew_offset = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(remaining_offset(s, ten_s), 0.0);
  s.slew_offset = 1e300;
  EXPECT_EQ(remaining_offset(s, ten_s),
            static_cast<double>(std::numeric_limits<std::int64_t>::max()) * 0x1p-32);
}

TEST(StatusPieces, RateLimitText) {
  // Rates are written in plain decimals at both ends of the scale: 8.0 loses its fraction, 1e-5 is
  // spelled out as 0.00001 and 1e20 as a one with twenty zeros. This differs from json_float_text,
  // which uses exponents for such values.
  EXPECT_EQ(rate_limit_text(8.0, 16), "8 / s, burst 16");
  EXPECT_EQ(rate_limit_text(0.5, 1), "0.5 / s, burst 1");
  EXPECT_EQ(rate_limit_text(1e-5, 2), "0.00001 / s, burst 2");
  EXPECT_EQ(rate_limit_text(1e20, 0), "100000000000000000000 / s, burst 0");
}

TEST(StatusPieces, HistoryRangeFromTheQuery) {
  struct Case {
    std::string query;
    std::optional<double> span;  // none: refused
    std::string reason;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The spans are what is left after both steps: history_range parses the text, then history_span
  // holds the number between 60 and 86400 s. So 10 rises to 60, 1e400 overflows to infinity and
  // falls to 86400, and NaN passes through both. A missing range means 3600, but a range without a
  // value is refused. %2B300 decodes to +300 and is accepted, while a bare + decodes to a blank,
  // which no number may start with.
  const std::vector<Case> cases = {
      {"", 3600, ""},
      {"range=10", 60, ""},
      {"range=600", 600, ""},
      {"range=1e9", 86400, ""},
      {"range=inf", 86400, ""},
      {"range=-inf", 60, ""},
      {"range=86400.5", 86400, ""},
      {"other=x&range=120&more", 120, ""},
      {"range=%2B300", 300, ""},
      {"range=.5e3", 500, ""},
      {"range=1e400", 86400, ""},
      {"range=NaN", nan, ""},
      {"range=abc", std::nullopt, "invalid float literal"},
      {"range=", std::nullopt, "cannot parse float from empty string"},
      {"range", std::nullopt, "cannot parse float from empty string"},
      {"range=+5", std::nullopt, "invalid float literal"},  // '+' is a blank
      {"range=0x10", std::nullopt, "invalid float literal"},
      {"range=nan(1)", std::nullopt, "invalid float literal"},
      {"range=1&range=2", std::nullopt, "duplicate field `range`"},
  };
  for (const auto& c : cases) {
    auto r = history_range(c.query);
    if (!c.span) {
      // The assertion has to stop the test here, because error() may be read only when there is no
      // value.
      ASSERT_FALSE(r.has_value()) << c.query;
      EXPECT_EQ(r.error(), c.reason) << c.query;
      continue;
    }
    // The message after the assertion is evaluated only when it fails, so error() is not touched
    // for a good result; past this line *r is known to hold a value.
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error();
    const double span = history_span(*r);
    // NaN is unequal to itself, so EXPECT_EQ could never succeed for that row.
    if (std::isnan(*c.span)) {
      EXPECT_TRUE(std::isnan(span)) << c.query;
    } else {
      EXPECT_EQ(span, *c.span) << c.query;
    }
  }
}

// ---- source rows ------------------------------------------------------------------------------

velk_core::Sample sample(double offset, double delay, std::uint8_t stratum = 2) {
  // Fields not set here keep the defaults of Sample; the tests vary only what a row shows.
  velk_core::Sample s;
  s.offset = offset;
  s.delay = delay;
  s.stratum = stratum;
  return s;
}

SharedSource make_source(const char* name, const char* address, bool denied, std::uint8_t reach,
                         std::vector<velk_core::Sample> samples) {
  // The parsed address is dereferenced unchecked, so callers must pass a valid address with its
  // port.
  auto source = std::make_shared<SourceState>(name, *SocketAddr::parse(address));
  source->with_status([&](SourceStatus& st) {
    st.denied = denied;
    st.reach = reach;
    for (const auto& s : samples) st.filter.push(s);
    // The age is fixed against the monotonic clock at the moment of building. Tests that check it
    // must install their manual clock first: at 100 s the stamp becomes 97 s and the row shows
    // 3.0. Without samples the stamp stays unset and the age is null.
    if (!samples.empty()) st.last_sample_at = velk_platform::mono_now() - 3s;
    st.poll = 16;
  });
  return source;
}

TEST(SourceRows, StateLabelsInTheirOrder) {
  // With a clock that stands still, the age of the last sample is exactly 3.0 and not slightly
  // more.
  velk_platform::ManualTimeSource clock(velk_platform::WallTime{1'800'000'000s},
                                        velk_platform::MonoTime{100s});
  velk_platform::ScopedTimeSource scope(clock);
  const auto s1 = sample(0.01, 0.02);
  // Several sources qualify for more than one label, which pins the order of the checks. Source 0
  // is also a falseticker with full reach, yet denied wins; source 3 is a survivor, yet its reach
  // of 0 wins; source 4 is both survivor and system peer, and the peer label wins. Source 2 has
  // been reached but holds no sample, hence no data.
  std::vector<SharedSource> sources = {
      make_source("denied.example", "192.0.2.1:123", true, 0xFF, {s1}),   // 0
      make_source("a", "192.0.2.2:123", false, 0, {}),                    // 1
      make_source("b", "192.0.2.3:123", false, 0x01, {}),                 // 2
      make_source("c", "192.0.2.4:123", false, 0, {s1}),                  // 3: peer, but reach 0
      make_source("d", "192.0.2.5:123", false, 0x03, {s1}),               // 4
      make_source("e", "[2001:db8::1]:4123", false, 0x03, {s1}),          // 5
      make_source("f", "192.0.2.7:123", false, 0x03, {s1}),               // 6
      make_source("g", "192.0.2.8:123", false, 0x03, {s1}),               // 7
  };
  // The arguments are indices into sources: the system peer, the survivors, then the falsetickers.
  // Source 7 is in none of them and so ends as the outlier.
  const auto rows = source_rows(sources, 4, {3, 4, 5}, {6, 0});
  const std::vector<std::string> labels = {"denied",      "unreachable", "no data",
                                           "unreachable", "system peer", "survivor",
                                           "falseticker", "outlier"};
  // The sizes must agree before the loop, which uses one index for both vectors.
  ASSERT_EQ(rows.size(), labels.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].state, labels[i]) << i;
  // Without a sample the sample members are null; with one they are the best sample's.
  EXPECT_EQ(rows[1].serialize().dump(),
            R"({"name":"a","address":"192.0.2.2:123","nts":false,"state":"unreachable",)"
            R"("stratum":null,"offset":null,"delay":null,"jitter":null,"reach":0,"poll_s":16,)"
            R"("last_sample_age_s":null})");
  EXPECT_EQ(rows[5].address, "[2001:db8::1]:4123");
  EXPECT_EQ(rows[5].stratum, 2);
  EXPECT_EQ(rows[5].offset, 0.01);
  EXPECT_EQ(rows[5].delay, 0.02);
  // A single sample has no other to differ from, so its jitter is 0.0, not null.
  EXPECT_EQ(rows[5].jitter, 0.0);
  EXPECT_EQ(rows[5].last_sample_age_s, 3.0);
}

TEST(SourceRows, BestSampleAndJitterOfTheFilter) {
  // The second sample has the least delay, 0.010, so stratum, offset and delay must all come from
  // it. The differing strata show that the row does not mix fields of several samples.
  auto source = make_source("x", "192.0.2.9:123", false, 0xFF,
                            {sample(0.010, 0.030, 3), sample(0.020, 0.010, 1), sample(0.050, 0.020)});
  const auto rows = source_rows({source}, std::nullopt, {}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "outlier");
  EXPECT_EQ(rows[0].stratum, 1);
  EXPECT_EQ(rows[0].offset, 0.020);
  EXPECT_EQ(rows[0].delay, 0.010);
  const double d1 = 0.010 - 0.020, d3 = 0.050 - 0.020;
  // The jitter is the root mean square of the other offsets' distances from the best one, divided
  // by the number of others: distances of -0.010 and 0.030 give sqrt(0.001 / 2), about 0.0224.
  EXPECT_DOUBLE_EQ(*rows[0].jitter, std::sqrt((d1 * d1 + d3 * d3) / 2));
}

// The row shows the sample the synchronization loop uses: a slightly slower but much newer
// sample stands for the source rather than an old one of least delay.
TEST(SourceRows, SampleThatStandsForTheSource) {
  velk_platform::ManualTimeSource clock(velk_platform::WallTime{1'800'000'000s},
                                        velk_platform::MonoTime{1000s});
  velk_platform::ScopedTimeSource scope(clock);
  // The source starts without samples because make_source pushes them without a time, and this
  // test depends on their times.
  auto source = make_source("x", "192.0.2.9:123", false, 0xFF, {});
  source->with_status([](SourceStatus& st) {
    // With the clock at 1000 s this sample is 400 s old and the next one is fresh. The older is
    // only 1 ms quicker, which does not make up for its age, so 0.012 is the offset shown.
    st.filter.push(sample(0.010, 0.010), 600.0);
    st.filter.push(sample(0.012, 0.011), 1000.0);
  });
  const auto rows = source_rows({source}, std::nullopt, {}, {});
  EXPECT_EQ(rows[0].offset, 0.012);
  // One other sample remains, so the jitter is simply the distance between 0.010 and 0.012. The
  // tolerance covers the rounding of that subtraction.
  EXPECT_NEAR(*rows[0].jitter, 0.002, 1e-15);
}

// ---- the routes -------------------------------------------------------------------------------

struct StateFixture {
  // The order of these members matters. The clock comes before the scope that refers to it, and
  // both are in place before the constructor builds the state, so its start times come from the
  // manual clock. io comes before state because the semaphore in state uses its executor;
  // destruction runs the other way round.
  velk_platform::ManualTimeSource clock{velk_platform::WallTime{1'800'000'000s},
                                        velk_platform::MonoTime{1000s}};
  velk_platform::ScopedTimeSource scope{clock};
  velk_runtime::asio::io_context io;
  SharedDashboardState state = std::make_shared<DashboardState>();

  explicit StateFixture(double per_second = 8.0) {
    state->status = std::make_shared<StatusStore>("discipline");
    state->system = std::make_shared<SystemStateLock>(SystemState::initial(false, 10));
    state->server = std::make_shared<NtpServerContext>();
    state->server->server.rate_limit.per_second = per_second;
    // A rate of 0 leaves the limiter pointer null, which is how the routes are shown that limiting
    // is off.
    if (per_second > 0) state->server->limiter = std::make_unique<RateLimiter>(per_second, 16);
    state->clients = std::make_shared<ClientTable>();
    state->listen = {*SocketAddr::parse("0.0.0.0:123"), *SocketAddr::parse("[::]:123")};
    state->update_check = std::make_shared<update::UpdateCheck>(std::nullopt);
    state->probe_permits = std::make_shared<velk_runtime::Semaphore>(io.get_executor(), 2);
  }

  // The handler is a coroutine, so it is run to its end on the fixture's io_context. A query of
  // nullopt means that the request has none at all.
  Response call(RouteHandler handler, std::optional<std::string> query = std::nullopt) {
    Request r;
    r.method = "GET";
    r.query = std::move(query);
    return velk_runtime::testing::run(io, handler(std::move(r), state));
  }
  ordered_json call_json(RouteHandler handler, std::optional<std::string> query = std::nullopt) {
    const Response r = call(handler, std::move(query));
    // These are EXPECTs, so a wrong status is recorded and the body is still parsed; a body that
    // is not JSON then throws. Answers meant to be refused go through call instead.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return ordered_json::parse(r.body);
  }
};

TEST(StatusRoute, FreshStartWithAnUnreachableSource) {
  StateFixture f;
  f.state->sources = {make_source("pool.example", "192.0.2.1:123", false, 0, {})};
  // The advance moves wall and monotonic time together: now becomes 1800000005 and the uptime 5.0.
  f.clock.advance(5s);
  const auto j = f.call_json(status);
  EXPECT_EQ(keys_in_order(j), (std::vector<std::string>{"update", "version", "mode", "now",
                                                       "uptime_s", "system", "discipline",
                                                       "sources", "server"}));
  // This answer keeps the update members as written, with current first. The about route sorts the
  // same object, and there available leads.
  EXPECT_EQ(keys_in_order(j["update"]).front(), "current");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["mode"], "discipline");
  EXPECT_EQ(j["now"], 1'800'000'005.0);
  EXPECT_EQ(j["uptime_s"], 5.0);
  EXPECT_EQ(j["system"].dump(),
            R"({"synchronized":false,"stratum":16,"reference":"INIT","leap":"unsynchronized",)"
            R"("offset":0.0,"jitter":0.0,"root_delay":0.0,"root_dispersion":16.0,)"
            R"("last_update_age_s":null})");
  // Nothing has called update on the status store yet, so there is no discipline state to report
  // and no time of a last update either.
  EXPECT_TRUE(j["discipline"].is_null());
  ASSERT_EQ(j["sources"].size(), 1u);
  EXPECT_EQ(j["sources"][0]["state"], "unreachable");
  EXPECT_TRUE(j["sources"][0]["last_sample_age_s"].is_null());
  // The limiter exists but has seen nobody, so clients_tracked is 0 and not null. The two NTS key
  // exchange counts are null because the fixture sets no key exchange server.
  EXPECT_EQ(j["server"].dump(),
            R"({"listen":["0.0.0.0:123","[::]:123"],"nts_listen":[],"rate_limit":"8 / s, burst 16",)"
            R"("access_lists":false,"answered":0,"answered_nts":0,"access_denied":0,"rate_kod":0,)"
            R"("rate_dropped":0,"nts_nak":0,"invalid":0,"clients_tracked":0,)"
            R"("nts_ke_completed":null,"nts_ke_failed":null})");
}

TEST(StatusRoute, SynchronizedToAnUpstreamPeer) {
  StateFixture f;
  f.state->sources = {make_source("a", "192.0.2.1:123", false, 0xFF, {sample(0.001, 0.01)}),
                      make_source("b", "[2001:db8:0:0::5]:123", false, 0xFF, {sample(0.002, 0.01)})};
  SystemState ss = f.state->system->snapshot();
  ss.synchronized = true;
  ss.stratum = 3;
  ss.leap = 0;
  ss.reference_id = {0x12, 0x34, 0x56, 0x78};  // the hashed id of an IPv6 peer
  ss.root_delay = 0.25;
  f.state->system->publish(ss);
  velk_core::SelectionResult sel;
  sel.survivors = {0, 1};
  // The index points into state->sources, so it names source b. That source is a survivor too, but
  // its row must say system peer.
  sel.system_peer = 1;
  sel.jitter = 0.125;
  // The update is stamped with the clock's current time; the advance that follows is what makes
  // last_update_age_s 2.5.
  f.state->status->update(sel, 0.0, DisciplineStatus{"locked", 1.5, -2.25}, true);
  f.clock.advance(2500ms);
  f.state->server->server.deny = {*velk_config::IpNet::from_str("10.0.0.0/8")};
  ServerCounters::bump(f.state->status->counters().answered);
  // The null arguments will do because the status route only reads the two counters; no key
  // exchange is run. Having the object at all turns the counts from null into numbers.
  f.state->ke = std::make_shared<velk_nts::KeServer>(nullptr, nullptr, nullptr, std::nullopt);
  f.state->ke->completed = 7;
  f.state->ke->failed = 2;
  f.state->nts_listen = {*SocketAddr::parse("[::1]:4460")};

  const auto j = f.call_json(status);
  // The address was configured as 2001:db8:0:0::5, and the text shown is its shortest form,
  // without the port.
  EXPECT_EQ(j["system"]["reference"], "2001:db8::5");
  EXPECT_EQ(j["system"]["leap"], "none");
  EXPECT_EQ(j["system"]["jitter"], 0.125);
  EXPECT_EQ(j["system"]["root_delay"], 0.25);
  EXPECT_EQ(j["system"]["last_update_age_s"], 2.5);
  EXPECT_EQ(j["discipline"].dump(), R"({"phase":"locked","drift_ppm":1.5,"frequency_ppm":-2.25})");
  EXPECT_EQ(j["sources"][0]["state"], "survivor");
  EXPECT_EQ(j["sources"][1]["state"], "system peer");
  EXPECT_EQ(j["server"]["nts_listen"], ordered_json::array({"[::1]:4460"}));
  EXPECT_EQ(j["server"]["access_lists"], true);
  EXPECT_EQ(j["server"]["answered"], 1);
  EXPECT_EQ(j["server"]["nts_ke_completed"], 7);
  EXPECT_EQ(j["server"]["nts_ke_failed"], 2);

  // The local clock as reference shows its id; so does a peer index beyond the list.
  ss.reference_id = {'L', 'O', 'C', 'L'};
  // The selection still names source b as system peer, so this shows that an id of LOCL is taken
  // before the peer's address.
  f.state->system->publish(ss);
  EXPECT_EQ(f.call_json(status)["system"]["reference"], "LOCL");
  ss.reference_id = {'G', 'P', 'S', 0};
  ss.stratum = 1;
  f.state->system->publish(ss);
  EXPECT_EQ(f.call_json(status)["system"]["reference"], "GPS");

  // The clock stepped back before the last update: no age.
  f.clock.set_wall(velk_platform::WallTime{1'700'000'000s});
  EXPECT_TRUE(f.call_json(status)["system"]["last_update_age_s"].is_null());
}

TEST(StatusRoute, RateLimitingOff) {
  StateFixture f(0.0);
  const auto j = f.call_json(status);
  EXPECT_TRUE(j["server"]["rate_limit"].is_null());
  EXPECT_TRUE(j["server"]["clients_tracked"].is_null());
}

TEST(HistoryRoute, RangeThinningAndRefusal) {
  StateFixture f;
  // 8640 points, one every 10 s, the newest just now.
  for (int i = 0; i < 8640; ++i) {
    f.state->status->update(std::nullopt, i * 1e-3, std::nullopt, false);
    // The last point is not followed by an advance, so the newest sits exactly at now and the
    // oldest 8639 * 10 = 86390 s before it, just inside the longest range.
    if (i + 1 < 8640) f.clock.advance(10s);
  }
  const double now = 1'800'000'000.0 + 86390.0;
  auto all = f.call_json(history, "range=86400");
  // 8640 points are thinned to 720 by keeping one in twelve, which puts the kept points 12 * 10 =
  // 120 s apart.
  ASSERT_EQ(all.size(), 720u);
  EXPECT_EQ(all[0]["t"], now - 86390.0);  // the oldest comes first
  EXPECT_EQ(all[1]["t"], now - 86390.0 + 120.0);
  EXPECT_EQ(keys_in_order(all[0]),
            (std::vector<std::string>{"t", "offset", "jitter", "frequency_ppm", "synced"}));
  // No query: the last hour, 361 points (both ends included), too few to be thinned.
  auto hour = f.call_json(history);
  ASSERT_EQ(hour.size(), 361u);
  // The oldest point of the hour is exactly 3600 s old and still included; leaving it out would
  // give 360 points.
  EXPECT_EQ(hour[0]["t"], now - 3600.0);
  // A range of 10 covers 60 s: 7 points.
  EXPECT_EQ(f.call_json(history, "range=10").size(), 7u);
  // NaN is accepted as a number, so the answer is an empty array with status 200 and not a
  // refusal.
  EXPECT_EQ(f.call_json(history, "range=NaN").size(), 0u);
  const Response bad = f.call(history, "range=abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid float literal");
}

TEST(ClientsRoute, CountsRowsAndSortedMembers) {
  StateFixture f;
  const double now = 1'800'000'000.0;
  for (unsigned i = 0; i < 600; ++i) {
    const auto a = boost::asio::ip::address_v4(0x0A000000u + i);
    f.state->clients->record(a, now - 30 + i * 0.01, RequestKind::Plain, 4);
  }
  auto j = f.call_json(clients);
  EXPECT_EQ(keys_in_order(j),
            (std::vector<std::string>{"active_last_hour", "clients", "shown", "total"}));
  // total counts the whole table, while the list stops at 500 rows. active_last_hour follows the
  // rows shown: it is 500 although all 600 clients were seen within the last half minute.
  EXPECT_EQ(j["total"], 600);
  EXPECT_EQ(j["shown"], 500);
  EXPECT_EQ(j["active_last_hour"], 500);
  ASSERT_EQ(j["clients"].size(), 500u);
  EXPECT_EQ(keys_in_order(j["clients"][0]),
            (std::vector<std::string>{"address", "first_seen", "last_seen", "limited",
                                      "nts_requests", "requests", "version"}));
  EXPECT_EQ(j["clients"][0]["address"], "10.0.2.87");  // the most recent: i = 599

  // An old client, a client seen "in the future" (clock stepped back), an IPv4-mapped one.
  StateFixture g;
  // This client was seen exactly 3600 s ago and no longer counts as active; the one at 3599.5 s
  // does, and so does the one in the future, which gives 2 of 3.
  g.state->clients->record(boost::asio::ip::make_address("192.0.2.1"), now - 3600, RequestKind::Nts, 4);
  g.state->clients->record(boost::asio::ip::make_address("2001:db8::1"), now + 50, RequestKind::Limited, 3);
  g.state->clients->record(boost::asio::ip::make_address("::ffff:192.0.2.9"), now - 3599.5,
                           RequestKind::Plain, 3);
  j = g.call_json(clients);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["active_last_hour"], 2);
  // A limited request raises only the limited count: requests stays 0, and the version 3 passed to
  // record is not kept. The row comes first because the list runs from the latest last_seen, even
  // one ahead of the clock.
  EXPECT_EQ(j["clients"][0].dump(),
            R"({"address":"2001:db8::1","first_seen":1800000050.0,"last_seen":1800000050.0,)"
            R"("limited":1,"nts_requests":0,"requests":0,"version":0})");
  // The IPv4-mapped address is shown in its plain IPv4 form.
  EXPECT_EQ(j["clients"][1]["address"], "192.0.2.9");
  EXPECT_EQ(j["clients"][2]["nts_requests"], 1);
}

TEST(AboutRoute, ProductUpdateVersionSorted) {
  StateFixture f;
  const auto j = f.call_json(about);
  EXPECT_EQ(keys_in_order(j), (std::vector<std::string>{"product", "update", "version"}));
  EXPECT_EQ(j["product"], "RiduZUD");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(keys_in_order(j["update"]).front(), "available");
  // The fixture builds its update check without a manifest address, so it is not configured and
  // has never run.
  EXPECT_EQ(j["update"]["configured"], false);
  EXPECT_TRUE(j["update"]["checked_at"].is_null());
}

}  // namespace
}  // namespace velkd::dashboard
