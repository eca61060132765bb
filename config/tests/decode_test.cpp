/*
 * Exercises Config::deserialize, which turns TOML text into a Config or into an error that carries
 * a message, a key path and a place in the text. Tests of good input go through decode(), which
 * reports a failure and hands back a Config to compare; tests of bad input call deserialize and
 * inspect the error, the bulk of them through the kErrors table and its loop. Decoding judges
 * syntax, names, types and integer widths, not whether a value makes sense, so a burst of 0 is
 * expected to come through here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "config/config.hpp"

namespace velk_config {
namespace {

// Decodes text that is meant to be good. A failure is recorded with its rendering and a default
// Config is returned, so the calling test runs on. ASSERT_TRUE can't be used here, because gtest's
// fatal macros return without a value and so need a void function.
Config decode(std::string_view text) {
  auto c = Config::deserialize(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().render());
  return c.value_or(Config{});
}

TEST(Decode, EmptyTextGivesEveryDefault) {
  const Config c = decode("");
  EXPECT_EQ(c.mode, ClockMode::Discipline);
  ASSERT_EQ(c.server.listen.size(), 1u);
  EXPECT_EQ(c.server.listen[0].to_string(), "0.0.0.0:123");
  EXPECT_TRUE(c.server.allow.empty());
  EXPECT_TRUE(c.server.deny.empty());
  EXPECT_EQ(c.server.rate_limit.per_second, 8.0);
  EXPECT_EQ(c.server.rate_limit.burst, 16u);
  EXPECT_TRUE(c.source.empty());
  EXPECT_FALSE(c.local_clock.enabled);
  EXPECT_EQ(c.local_clock.stratum, 10);
  EXPECT_EQ(c.discipline.step_threshold, 0.128);
  EXPECT_EQ(c.discipline.step, StepPolicy::Startup);
  EXPECT_EQ(c.discipline.time_constant, 256.0);
  // Leaving out [nts] gives no value at all, whereas dashboard and updates are present with their
  // own defaults.
  EXPECT_FALSE(c.nts.has_value());
  EXPECT_TRUE(c.dashboard.enabled);
  EXPECT_EQ(c.dashboard.listen.to_string(), "127.0.0.1:8123");
  EXPECT_TRUE(c.dashboard.hosts.empty());
  EXPECT_TRUE(c.updates.check);
  EXPECT_FALSE(c.updates.url.has_value());
}

// A section replaces only the keys it writes: [dashboard] sets hosts here and keeps the default
// enabled and listen.
TEST(Decode, PartialSectionsKeepTheirOtherDefaults) {
  const Config c = decode(R"(
mode = "serve-only"
[server]
listen = ["[::]:123", "192.0.2.1:1230"]
allow = ["10.0.0.0/8"]
[[source]]
type = "server"
address = "time.example"
[[source]]
type = "pool"
address = "pool.example:124"
max_servers = 7
[nts]
cert = "c.pem"
key = ""
[dashboard]
hosts = ["clock.lan"]
[updates]
check = false
[local_clock]
stratum = 0
[discipline]
time_constant = 300
)");
  EXPECT_EQ(c.mode, ClockMode::ServeOnly);
  ASSERT_EQ(c.server.listen.size(), 2u);
  EXPECT_TRUE(c.server.listen[0].is_v6());
  EXPECT_TRUE(c.server.listen[0].ip().is_unspecified());
  EXPECT_EQ(c.server.listen[0].port(), 123);
  // The rate limit may be left out as a whole, but once written it needs both keys, as the missing
  // field rows of kErrors show.
  EXPECT_EQ(c.server.rate_limit, RateLimitConfig{});
  ASSERT_EQ(c.source.size(), 2u);
  EXPECT_EQ(c.source[0].address, "time.example");
  EXPECT_FALSE(c.source[0].nts);
  EXPECT_FALSE(c.source[0].ca.has_value());
  EXPECT_EQ(c.source[0].max_servers, 4);
  EXPECT_EQ(c.source[1].type, SourceType::Pool);
  EXPECT_EQ(c.source[1].max_servers, 7);
  ASSERT_TRUE(c.nts.has_value());
  EXPECT_EQ(c.nts->listen, default_nts_listen());
  EXPECT_EQ(c.nts->cert, path_from_utf8("c.pem"));
  // An empty string counts as a given key and becomes an empty path; leaving the key out would be
  // a missing field error.
  EXPECT_EQ(c.nts->key, std::filesystem::path());
  EXPECT_TRUE(c.dashboard.enabled);
  EXPECT_EQ(c.dashboard.listen, default_dashboard_listen());
  EXPECT_EQ(c.dashboard.hosts, std::vector<std::string>{"clock.lan"});
  EXPECT_FALSE(c.updates.check);
  EXPECT_FALSE(c.updates.url.has_value());
  EXPECT_EQ(c.local_clock.stratum, 0);  // decoded as written; the checks refuse it
  // An integer is accepted for a floating-point field, so 300 reads as 300.0. The reverse is
  // refused: burst = 1.0 is an error.
  EXPECT_EQ(c.discipline.time_constant, 300.0);
  EXPECT_EQ(decode("[server.rate_limit]\nper_second = 8\nburst = 0").server.rate_limit,
            (RateLimitConfig{8.0, 0}));
  // For an optional key, "" is a value and stays distinct from an absent key: url holds an empty
  // string and ca an empty path, not nullopt.
  EXPECT_EQ(decode("[updates]\nurl = \"\"").updates.url, std::optional<std::string>(""));
  EXPECT_EQ(decode("[[source]]\ntype = \"server\"\naddress = \"a\"\nca = \"\"").source[0].ca,
            std::optional<std::filesystem::path>(std::filesystem::path()));
}

// A record can be written as a section, an inline table, dotted keys, or an array that gives the
// fields by position in declaration order.
TEST(Decode, EveryRecordFormGivesTheSameRecord) {
  const Config keyed = decode("[server]\nlisten = [\"0.0.0.0:124\"]\n");
  EXPECT_EQ(decode("server = { listen = [\"0.0.0.0:124\"] }").server, keyed.server);
  EXPECT_EQ(decode("server.listen = [\"0.0.0.0:124\"]").server, keyed.server);
  // The outer array is the record and the inner one its first field, listen. Fields past the end
  // of the array take their defaults, so the result equals the keyed form.
  EXPECT_EQ(decode("server = [[\"0.0.0.0:124\"]]").server, keyed.server);

  // The positions are listen, allow, deny and rate_limit. The nested record is positional too:
  // [2.5, 3] is per_second 2.5 and burst 3.
  const Config positional = decode(R"(server = [["0.0.0.0:123"], ["10.0.0.0/8"], [], [2.5, 3]])");
  EXPECT_EQ(positional.server.allow.size(), 1u);
  EXPECT_EQ(positional.server.rate_limit, (RateLimitConfig{2.5, 3}));

  // These records have a default for each field, so an empty array equals leaving them out. nts
  // and rate_limit have required fields, and their empty arrays are length errors in kErrors.
  for (std::string_view text : {"server = []", "dashboard = []", "updates = []",
                                "discipline = []", "local_clock = []"}) {
    EXPECT_EQ(decode(text), Config{}) << text;
  }
  const Config updates = decode("updates = [false]");
  EXPECT_FALSE(updates.updates.check);
  EXPECT_FALSE(updates.updates.url.has_value());

  // Positional and keyed sources can be mixed. The first stops after two fields and gets false,
  // nullopt and 4 for the rest; the third has seven elements, and the two beyond the five fields
  // are dropped without an error.
  const Config sources = decode(R"(source = [["server", "a"], { type = "pool", address = "p" },
                                            ["server", "b", true, "ca.pem", 2, "ignored", {}]])");
  ASSERT_EQ(sources.source.size(), 3u);
  EXPECT_EQ(sources.source[0], (SourceConfig{SourceType::Server, "a", false, std::nullopt, 4}));
  EXPECT_EQ(sources.source[1].type, SourceType::Pool);
  EXPECT_EQ(sources.source[2], (SourceConfig{SourceType::Server, "b", true,
                                             path_from_utf8("ca.pem"), 2}));
  EXPECT_TRUE(decode("source = []").source.empty());
}

// A value is the variant's name as a string, or a table with that name as its single key. What the
// key holds must be empty, {} or []; the [mode.serve-only] header builds the same shape.
TEST(Decode, EnumerationForms) {
  EXPECT_EQ(decode("mode = \"serve-only\"").mode, ClockMode::ServeOnly);
  EXPECT_EQ(decode("mode = { serve-only = {} }").mode, ClockMode::ServeOnly);
  EXPECT_EQ(decode("mode = { serve-only = [] }").mode, ClockMode::ServeOnly);
  EXPECT_EQ(decode("[mode]\nserve-only = {}").mode, ClockMode::ServeOnly);
  EXPECT_EQ(decode("[mode.serve-only]").mode, ClockMode::ServeOnly);
  EXPECT_EQ(decode("[discipline]\nstep = { never = {} }").discipline.step, StepPolicy::Never);
  EXPECT_EQ(decode("[discipline]\nstep = \"always\"").discipline.step, StepPolicy::Always);
}

TEST(Decode, NumbersAndStrings) {
  // burst and stratum sit on the upper limits of 32 and 8 bits. kErrors has the refusals one
  // above: 4294967296 for burst and 256 for max_servers, another 8-bit field.
  const Config c = decode("[server.rate_limit]\nper_second = 8\nburst = 4294967295\n"
                          "[local_clock]\nstratum = 255\n[dashboard]\nlisten = \"[::1]:1\"\n"
                          "hosts = [\"h\\u00e9\"]");
  EXPECT_EQ(c.server.rate_limit.per_second, 8.0);
  EXPECT_EQ(c.server.rate_limit.burst, 4294967295u);
  EXPECT_EQ(c.local_clock.stratum, 255);
  EXPECT_EQ(c.dashboard.listen.to_string(), "[::1]:1");
  // C++ leaves the backslash in the text, so it is the TOML reader that turns the escape into the
  // two UTF-8 bytes c3 a9.
  EXPECT_EQ(c.dashboard.hosts[0], "h\xc3\xa9");
  // nan decodes like other floats, but it compares unequal to itself, so EXPECT_EQ could not check
  // it.
  EXPECT_TRUE(std::isnan(decode("[discipline]\nstep_threshold = nan").discipline.step_threshold));
}

struct ErrorCase {
  const char* text;
  const char* message;
  // Both count from 1, and column counts characters: in mode = 1 the value is the eighth
  // character, so its place is 1, 8.
  std::size_t line;
  std::size_t column;
};

// A later test swaps another name in for Mode by offset, so the 15 characters in front of it must
// keep their length.
const char kUnknownTop[] =
    "unknown field `Mode`, expected one of `mode`, `server`, `source`, `local_clock`, "
    "`discipline`, `nts`, `dashboard`, `updates`";

// An unknown key is reported at the key, a wrong value at the value, and a missing field at the
// table that lacks it. A length error counts the fields filled before the first required one that
// is absent: nts = [] says 1, because listen has a default and cert comes second. [[server]] is an
// array holding one table, so it is read by position and that table meets listen, which wants a
// sequence. Adding a field or variant changes the messages that list names or count elements, so
// those rows must follow.
const ErrorCase kErrors[] = {
    // Enumerations.
    {"mode = \"Discipline\"", "unknown variant `Discipline`, expected `discipline` or `serve-only`", 1, 8},
    {"[discipline]\nstep = \"Startup\"", "unknown variant `Startup`, expected one of `always`, `startup`, `never`", 2, 8},
    {"[[source]]\ntype = \"peer\"", "unknown variant `peer`, expected `server` or `pool`", 2, 8},
    {"mode = {}", "wanted exactly 1 element, found 0 elements", 1, 8},
    {"mode = { a = {}, b = {} }", "wanted exactly 1 element, more than 1 element", 1, 8},
    {"[mode]", "wanted exactly 1 element, found 0 elements", 1, 1},
    {"mode = 1", "wanted string or table", 1, 8},
    {"mode = [\"serve-only\"]", "wanted string or table", 1, 8},
    {"mode = 1979-05-27", "wanted string or table", 1, 8},
    {"mode = { serve-only = 1 }", "expected table, found integer", 1, 23},
    {"mode = { serve-only = 1.5 }", "expected table, found float", 1, 23},
    {"mode = { serve-only = \"x\" }", "expected table, found string", 1, 23},
    {"mode = { serve-only = false }", "expected table, found boolean", 1, 23},
    {"mode = { serve-only = 07:32:00 }", "expected table, found datetime", 1, 23},
    {"mode = { serve-only = { x = 1 } }", "expected empty table", 1, 23},
    {"mode = { serve-only = [1] }", "expected empty table", 1, 23},
    {"[mode]\n[[mode.serve-only]]", "expected empty array", 1, 1},
    {"[[mode]]", "wanted string or table", 1, 3},
    {"mode = { Serve-only = {} }", "unknown variant `Serve-only`, expected `discipline` or `serve-only`", 1, 10},
    // Unknown keys, in every record.
    {"Mode = \"discipline\"", kUnknownTop, 1, 1},
    {"[server]\nListen = []", "unknown field `Listen`, expected one of `listen`, `allow`, `deny`, `rate_limit`", 2, 1},
    {"[server.rate_limit]\nper_second = 1\nburst = 1\nx = 1", "unknown field `x`, expected `per_second` or `burst`", 4, 1},
    {"[[source]]\ntype = \"server\"\nport = 1", "unknown field `port`, expected one of `type`, `address`, `nts`, `ca`, `max_servers`", 3, 1},
    {"[local_clock]\nstratums = 1", "unknown field `stratums`, expected `enabled` or `stratum`", 2, 1},
    {"[discipline]\n\"step threshold\" = 1", "unknown field `step threshold`, expected one of `step_threshold`, `step`, `time_constant`", 2, 1},
    {"[nts]\ncertificate = \"c\"", "unknown field `certificate`, expected one of `listen`, `cert`, `key`", 2, 1},
    {"dashboard = { port = 1 }", "unknown field `port`, expected one of `enabled`, `listen`, `hosts`", 1, 15},
    {"[updates.channel]", "unknown field `channel`, expected `check` or `url`", 1, 10},
    {"[logging]", "unknown field `logging`, expected one of `mode`, `server`, `source`, `local_clock`, `discipline`, `nts`, `dashboard`, `updates`", 1, 2},
    // Missing keys point at the table that lacks them, named in declaration order.
    {"[server.rate_limit]\nper_second = 0", "missing field `burst`", 1, 1},
    {"[server.rate_limit]\nburst = 32", "missing field `per_second`", 1, 1},
    {"[server]\nrate_limit = {}", "missing field `per_second`", 2, 14},
    {"[[source]]\naddress = \"a\"", "missing field `type`", 1, 1},
    {"x = 1\n[[source]]\n", "unknown field `x`, expected one of `mode`, `server`, `source`, `local_clock`, `discipline`, `nts`, `dashboard`, `updates`", 1, 1},
    {"\n[[source]]\n", "missing field `type`", 2, 1},
    {"[[source]]\ntype = \"pool\"", "missing field `address`", 1, 1},
    {"[nts]\nlisten = []", "missing field `cert`", 1, 1},
    {"[nts]\nkey = \"k\"", "missing field `cert`", 1, 1},
    {"[nts]\ncert = \"c\"", "missing field `key`", 1, 1},
    // Positional records.
    {"[server]\nrate_limit = [8.0]", "invalid length 1, expected struct RateLimitConfig with 2 elements", 2, 14},
    {"[server]\nrate_limit = []", "invalid length 0, expected struct RateLimitConfig with 2 elements", 2, 14},
    {"nts = []", "invalid length 1, expected struct NtsServerConfig with 3 elements", 1, 7},
    {"nts = [[], \"c\"]", "invalid length 2, expected struct NtsServerConfig with 3 elements", 1, 7},
    {"source = [[\"pool\"]]", "invalid length 1, expected struct SourceConfig with 5 elements", 1, 11},
    {"source = [[]]", "invalid length 0, expected struct SourceConfig with 5 elements", 1, 11},
    {"source = [[\"server\", 1]]", "invalid type: integer `1`, expected a string", 1, 22},
    {"server = [[], [], [], [1, -1]]", "invalid value: integer `-1`, expected u32", 1, 27},
    // Records of the wrong kind.
    {"[source]\ntype = \"server\"", "invalid type: map, expected a sequence", 1, 1},
    {"[[server]]", "invalid type: map, expected a sequence", 1, 1},
    {"[[dashboard]]", "invalid type: map, expected a boolean", 1, 1},
    {"updates = 1979-05-27T07:32:00Z", "unknown field `$__toml_private_datetime`, expected `check` or `url`", 1, 11},
    {"[server]\nrate_limit = 00:00:00", "unknown field `$__toml_private_datetime`, expected `per_second` or `burst`", 2, 14},
    {"discipline = \"fast\"", "invalid type: string \"fast\", expected struct DisciplineConfig", 1, 14},
    {"server = 1", "invalid type: integer `1`, expected struct ServerConfig", 1, 10},
    {"server = { rate_limit = true }", "invalid type: boolean `true`, expected struct RateLimitConfig", 1, 25},
    {"source = [1.5]", "invalid type: floating point `1.5`, expected struct SourceConfig", 1, 11},
    {"nts = \"x\"", "invalid type: string \"x\", expected struct NtsServerConfig", 1, 7},
    {"local_clock = 1", "invalid type: integer `1`, expected struct LocalClockConfig", 1, 15},
    {"dashboard = false", "invalid type: boolean `false`, expected struct DashboardConfig", 1, 13},
    {"updates = \"u\"", "invalid type: string \"u\", expected struct UpdatesConfig", 1, 11},
    // Values.
    {"[server.rate_limit]\nper_second = 1\nburst = -1", "invalid value: integer `-1`, expected u32", 3, 9},
    {"[server.rate_limit]\nper_second = 1\nburst = 4294967296", "invalid value: integer `4294967296`, expected u32", 3, 9},
    {"[server.rate_limit]\nper_second = 1\nburst = 1.0", "invalid type: floating point `1.0`, expected u32", 3, 9},
    {"[server.rate_limit]\nper_second = 1\nburst = \"8\"", "invalid type: string \"8\", expected u32", 3, 9},
    {"[server.rate_limit]\nper_second = \"8\"", "invalid type: string \"8\", expected f64", 2, 14},
    {"[[source]]\ntype = \"pool\"\naddress = \"p\"\nmax_servers = 256", "invalid value: integer `256`, expected u8", 4, 15},
    {"[local_clock]\nstratum = -1", "invalid value: integer `-1`, expected u8", 2, 11},
    {"[local_clock]\nstratum = 07:32:00", "invalid type: map, expected u8", 2, 11},
    {"[local_clock]\nenabled = \"yes\"", "invalid type: string \"yes\", expected a boolean", 2, 11},
    {"[updates]\ncheck = 1979-05-27", "invalid type: map, expected a boolean", 2, 9},
    {"[discipline]\ntime_constant = true", "invalid type: boolean `true`, expected f64", 2, 17},
    {"[discipline]\nstep_threshold = [0.1]", "invalid type: sequence, expected f64", 2, 18},
    {"[discipline]\nstep_threshold = { a = 1 }", "invalid type: map, expected f64", 2, 18},
    {"[[source]]\ntype = \"server\"\naddress = \"a\"\nca = 5", "invalid type: integer `5`, expected path string", 4, 6},
    {"[[source]]\ntype = \"server\"\naddress = 5", "invalid type: integer `5`, expected a string", 3, 11},
    {"[nts]\ncert = true", "invalid type: boolean `true`, expected path string", 2, 8},
    {"[updates]\nurl = 1", "invalid type: integer `1`, expected a string", 2, 7},
    {"[dashboard]\nhosts = [\"a\", 2]", "invalid type: integer `2`, expected a string", 2, 15},
    {"[dashboard]\nhosts = \"a\"", "invalid type: string \"a\", expected a sequence", 2, 9},
    // Float and string texts in the type message.
    {"[dashboard]\nhosts = [1e21]", "invalid type: floating point `1000000000000000000000.0`, expected a string", 2, 10},
    {"[dashboard]\nhosts = [2.5e-7]", "invalid type: floating point `0.00000025`, expected a string", 2, 10},
    {"[dashboard]\nhosts = [-0.0]", "invalid type: floating point `-0.0`, expected a string", 2, 10},
    {"[dashboard]\nhosts = [-inf]", "invalid type: floating point `-inf`, expected a string", 2, 10},
    {"[dashboard]\nhosts = [nan]", "invalid type: floating point `NaN`, expected a string", 2, 10},
    {"discipline = \"a\\\"b\\\\c\\td\\u0001\u00e9\"", "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\u00e9\", expected struct DisciplineConfig", 1, 14},
    // Addresses and networks.
    {"[server]\nlisten = \"0.0.0.0:123\"", "invalid type: string \"0.0.0.0:123\", expected a sequence", 2, 10},
    {"[dashboard]\nlisten = [\"127.0.0.1:8123\"]", "invalid type: sequence, expected socket address", 2, 10},
    {"[dashboard]\nlisten = 8123", "invalid type: integer `8123`, expected socket address", 2, 10},
    {"[server]\nlisten = [\"localhost:123\"]", "invalid socket address syntax", 2, 11},
    {"[server]\nlisten = [\"0.0.0.0\"]", "invalid socket address syntax", 2, 11},
    {"[nts]\nlisten = [\"[::]:4460\", \"::1:4460\"]\ncert = \"c\"\nkey = \"k\"", "invalid socket address syntax", 2, 24},
    {"[server]\nallow = [\"10.0.0.0/8\", \"10.0.0.0/33\"]", "invalid prefix length in \"10.0.0.0/33\"", 2, 24},
    {"[server]\ndeny = [\"example.com\"]", "invalid network \"example.com\"", 2, 9},
    {"[server]\ndeny = [1]", "invalid type: integer `1`, expected a string", 2, 9},
    // The walk follows the file: the first failure from the top wins (not the first key in
    // sorted order), and a later entry is never decoded.
    {"[server]\nbogus = 1\n[discipline]\nstep = 1", "unknown field `bogus`, expected one of `listen`, `allow`, `deny`, `rate_limit`", 2, 1},
    {"[discipline]\nstep = 1\n[server]\nbogus = 1", "wanted string or table", 2, 8},
    {"[server]\ndeny = 1\nallow = 2", "invalid type: integer `1`, expected a sequence", 2, 8},
    {"updates.url = 1\nmode = 2", "invalid type: integer `1`, expected a string", 1, 15},
    {"[[source]]\ntype = \"server\"\naddress = \"a\"\n[[source]]\ntype = \"x\"\naddress = \"b\"\n[[source]]\nbogus = 1",
     "unknown variant `x`, expected `server` or `pool`", 5, 8},
    {"[[source]]\nmax_servers = 999\n", "invalid value: integer `999`, expected u8", 2, 15},
    {"[server.rate_limit]\nburst = 1\n[server]\nlisten = 1", "missing field `per_second`", 1, 1},
};

// A row that decodes ends the test, since there is no error to read then; a wrong message or place
// is reported and the loop goes on. The row's text is printed to find it in the table.
TEST(Decode, ErrorMessagesAndPositions) {
  for (const ErrorCase& c : kErrors) {
    auto r = Config::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    const auto where = r.error().line_column();
    ASSERT_TRUE(where.has_value()) << c.text;
    EXPECT_EQ(where->first, c.line) << c.text;
    EXPECT_EQ(where->second, c.column) << c.text;
  }
}

TEST(Decode, ErrorCarriesTheKeyPath) {
  auto r = Config::deserialize("[server.rate_limit]\nper_second = 1\nburst = -1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().keys(), (std::vector<std::string>{"server", "rate_limit", "burst"}));
  // The second source lacks its type, yet the path is just source: the index within the array is
  // not part of it.
  r = Config::deserialize("[[source]]\ntype = \"server\"\naddress = \"a\"\n[[source]]\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().keys(), std::vector<std::string>{"source"});
}

TEST(Decode, RenderingFramesTheMessage) {
  // The faulty value gets one caret per character: localhost:123 has 13 and its quotes make 15,
  // starting at column 11, right after the bracket.
  auto r = Config::deserialize("[server]\nlisten = [\"localhost:123\"]\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "TOML parse error at line 2, column 11\n"
            "  |\n"
            "2 | listen = [\"localhost:123\"]\n"
            "  |           ^^^^^^^^^^^^^^^\n"
            "invalid socket address syntax");

  // A two-digit line widens the gutter; a header span is underlined whole; columns count
  // characters, not bytes.
  r = Config::deserialize("#\n#\n#\n#\n#\n#\n#\n#\n# \u00e9\u00e9\n[[source]] # \u00e9\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "TOML parse error at line 10, column 1\n"
            "   |\n"
            "10 | [[source]] # \u00e9\n"
            "   | ^^^^^^^^^^\n"
            "missing field `type`");
  // 25 characters precede the 1, so its column is 26. Counted in bytes it would be 28, as each
  // accented letter takes two.
  r = Config::deserialize("dashboard.hosts = [\"\u00e9\u00e9\", 1]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line_column(), (std::pair<std::size_t, std::size_t>{1, 26}));

  // Without a position: the message and the key path.
  TomlError bare("invalid socket address syntax");
  // Keys are added innermost first and come out reversed: listen, then server, renders as
  // server.listen.
  bare.add_key("listen");
  bare.add_key("server");
  // Without a span there is no excerpt of the text, and the key path, which the framed renderings
  // above leave out, is shown instead.
  EXPECT_EQ(bare.render(), "invalid socket address syntax\nin `server.listen`");
}

TEST(Decode, PositionsOnALongLineCountCharacters) {
  // A whole list on one line, with two-byte characters before the faulty element, which stands
  // hundreds of characters into the line; and a syntax error at the end of such a line.
  std::string line = "dashboard.hosts = [";
  // An element takes 6 bytes plus its digits, so the 300 of them add 1800 + 790 = 2590 bytes to
  // the 19 already there, and bad becomes 2609.
  for (int i = 0; i < 300; ++i) line += fmt::format("\"\u00e9{}\", ", i);
  const std::size_t bad = line.size();
  line += "1, \"x\"]";
  auto r = Config::deserialize("# first\n" + line + "\n");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().span().has_value());
  // Spans are byte offsets into the whole text, and the comment line with its newline puts 8 bytes
  // in front.
  EXPECT_EQ(r.error().span()->begin, 8 + bad);
  // Of the bytes before the element, 300 are the second byte of an accented letter. That leaves
  // bad - 300 characters, and the column is one more: 2609 - 300 + 1 = 2310.
  EXPECT_EQ(r.error().line_column(), (std::pair<std::size_t, std::size_t>{2, bad - 300 + 1}));

  // Cut just before the faulty element, the list is never closed. There is no comment line in
  // front this time, so the error begins at bad itself, the end of the text.
  r = Config::deserialize(line.substr(0, bad));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().span().has_value());
  EXPECT_EQ(r.error().span()->begin, bad);
}

// The inputs are an absent value, a repeated key, a repeated table, an open string, an integer too
// large for 64 bits and a doubled comma. Wording and exact place are left open; a place must exist
// and the rendering must have its framed form.
TEST(Decode, SyntaxErrorsArePositioned) {
  for (const char* text : {"a = ", "mode = \"x\"\nmode = \"y\"", "[a]\n[a]", "x = \"abc",
                           "x = 9999999999999999999", "[server]\nlisten = [\"a\",,]"}) {
    auto r = Config::deserialize(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().line_column().has_value()) << text;
    EXPECT_TRUE(r.error().render().starts_with("TOML parse error at line ")) << text;
  }
}

TEST(Decode, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(decode("\xEF\xBB\xBFmode = \"serve-only\"").mode, ClockMode::ServeOnly);
  // The three bytes of the mark do not count as a column: the wrong value is at column 8, as it
  // would be without them.
  auto r = Config::deserialize("\xEF\xBB\xBFmode = 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line_column(), (std::pair<std::size_t, std::size_t>{1, 8}));
}

// Very deep nesting must end in a positioned error and not exhaust the stack, which would take
// down the whole process. Dotted keys, headers, arrays and inline tables each add depth in their
// own way, so each has a document here.
TEST(Decode, CraftedDeepDocumentsAreRefusedNotFatal) {
  // ASSERT leaves only the lambda, so the remaining documents are still tried after one fails.
  auto refused = [](const std::string& text) {
    auto r = Config::deserialize(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().line_column().has_value());
  };
  std::string dotted = "a";
  std::string header = "[a";
  for (int i = 0; i < 200000; ++i) {
    dotted += ".a";
    header += ".a";
  }
  refused(dotted + " = 1\n");
  refused(header + "]\n");
  refused("[server]\nx = { " + dotted + " = 1 }\n");
  // substr(1) drops the opening bracket, so the chain continues a header that starts with a quoted
  // part and has spaces around its dot. The limit must hold for that spelling too.
  refused("x = \"s\"\n[ \"q\" . " + header.substr(1) + "]\n");
  refused("x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  std::string inline_tables = "x = ";
  for (int i = 0; i < 100000; ++i) inline_tables += "{a=";
  refused(inline_tables + "1" + std::string(100000, '}') + "\n");

  // The deepest document the limits admit still decodes to an ordinary error.
  std::string chain = "a";
  for (int i = 1; i < 16; ++i) chain += ".a";
  // The 16-part chain stands once in the header, once as the key and 15 times in nested inline
  // tables: 17 * 16 = 272 levels.
  std::string deepest = "[" + chain + "]\n" + chain + " = ";
  for (int i = 0; i < 15; ++i) deepest += "{" + chain + " = ";
  deepest += "1" + std::string(15, '}') + "\n";
  auto d = Config::deserialize(deepest);
  ASSERT_FALSE(d.has_value());
  // An unknown field is a decoding error, so the reader accepted the whole document; a refusal for
  // depth would read differently.
  EXPECT_TRUE(d.error().message().starts_with("unknown field `a`"));

  // Ordinary dotted keys and strings full of dots are untouched by the limit.
  std::string ok_chain = "a";
  for (int i = 1; i < 16; ++i) ok_chain += ".a";
  auto r = Config::deserialize("\"x\" = 1\n" + ok_chain + " = 1");
  ASSERT_FALSE(r.has_value());
  // Offset 15 is just past the opening backquote and 4 is the length of Mode, so this puts x in
  // its place and keeps the list of names.
  EXPECT_EQ(r.error().message(), std::string(kUnknownTop).replace(15, 4, "x"));
  // Dots in a string, in a comment and in a literal string of 400001 characters are not key parts.
  // A limit that counted dots in the raw text would refuse this document.
  EXPECT_EQ(decode("[[source]]\ntype = \"server\"\naddress = \"" + std::string(5000, '.') +
                   "\"\n# ....a.a.a\n[dashboard]\nhosts = ['''" + dotted + "''']")
                .source.size(),
            1u);
}

TEST(Decode, NonAsciiOutsideStringsIsAParseErrorAndInsideIsText) {
  // Non-ASCII text outside strings and comments is refused with its position (the TOML
  // library's own white-space test was undefined for most of these characters).
  struct Case {
    std::string text;
    std::size_t line, column;
  };
  // Each place is that of the first non-ASCII character: five characters precede it in the first
  // row, so its column is 6. The third row begins with EF like a byte-order mark but is not one,
  // so it must be reported at column 1 and not skipped.
  const Case refused[] = {
      {"mode \xc3\xa9= 1\n", 1, 6},
      {"[server]\nlisten = [\xe2\x80\x83]\n", 2, 11},
      {"\xef\xb3\xbfmode = 1\n", 1, 1},
      {"a = 1 \xd0\x96\n", 1, 7},
  };
  for (const auto& c : refused) {
    auto r = Config::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message().starts_with("unexpected character")) << r.error().message();
    EXPECT_EQ(r.error().line_column(), (std::pair<std::size_t, std::size_t>{c.line, c.column}))
        << c.text;
  }
  // A malformed table header trips an internal check of the reader: still a parse error.
  EXPECT_TRUE(Config::deserialize("[[\\source]]\n").error().line_column().has_value());
  // In strings (also a continued multi-line string) and comments non-ASCII text is fine.
  const auto d = decode(
      "# \xc3\xa9t\xc3\xa9\n[dashboard]\nhosts = [\"h\xc3\xb4te\", '\xd0\x96', \"\"\"a \\\n   "
      "\xc3\xa9\"\"\"]\n[[source]]\ntype = \"server\"\naddress = \"x\"\n");
  // In the third host the backslash at the line end swallows the newline and the three spaces
  // after it, while the space before it stays.
  EXPECT_EQ(d.dashboard.hosts,
            (std::vector<std::string>{"h\xc3\xb4te", "\xd0\x96", "a \xc3\xa9"}));
}

}  // namespace
}  // namespace velk_config
