// Decoding a parsed TOML document into Config. Each record is described by its name and its
// keys in declaration order; the walker takes the table's entries in file order, so the first
// failure met from the top of the file down is the one reported.

#include <array>
#include <functional>
#include <span>

#include "config/config.hpp"
#include "config/text.hpp"
#include "config/toml_node.hpp"

namespace velk_config {

namespace {

using detail::TomlEntry;
using detail::TomlNode;
using Kind = TomlNode::Kind;
using Err = std::optional<TomlError>;

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// How the type message names the value that was found.
std::string found_text(const TomlNode& n) {
  // A date-time is called "map" here, like a table, while kind_name below tells the two apart.
  switch (n.kind) {
    case Kind::Boolean: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Kind::Integer: return fmt::format("integer `{}`", n.integer);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(n.floating));
    case Kind::String: return "string " + quoted_text(n.string);
    case Kind::Array: return "sequence";
    case Kind::Table:
    case Kind::Datetime: return "map";
  }
  return "map";
}

// The kind's name in the messages about enumeration values written as tables.
std::string_view kind_name(const TomlNode& n) {
  switch (n.kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Datetime: return "datetime";
    case Kind::Array: return n.array_of_tables ? "array of tables" : "array";
    case Kind::Table: return "table";
  }
  return "table";
}

// An error raised while decoding `n` that points nowhere yet is made to point at `n`.
TomlError at(const TomlNode& n, TomlError e) {
  e.point_at(n.span);
  return e;
}

TomlError invalid_type(const TomlNode& n, std::string_view expected) {
  return at(n, TomlError(fmt::format("invalid type: {}, expected {}", found_text(n), expected)));
}

// Value decoders: each stores into `out` or returns the error, already pointing at the value.

Err de_bool(const TomlNode& n, bool& out) {
  // Nothing is coerced: the integer 1 and the string "true" are both type errors.
  if (n.kind != Kind::Boolean) return invalid_type(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

Err de_f64(const TomlNode& n, double& out) {
  // A whole number is accepted where a float is expected, so `time_constant = 256` decodes as
  // 256.0. Infinity and NaN are not filtered here; check does that for the fields it limits.
  if (n.kind == Kind::Float) {
    out = n.floating;
  } else if (n.kind == Kind::Integer) {
    out = static_cast<double>(n.integer);
  } else {
    return invalid_type(n, "f64");
  }
  return std::nullopt;
}

template <class U>
Err de_unsigned(const TomlNode& n, U& out, std::string_view name) {
  if (n.kind != Kind::Integer) return invalid_type(n, name);
  // The sign is tested before the cast, which would turn -1 into a huge unsigned value. For a u8,
  // 255 is accepted and 256 is refused.
  if (n.integer < 0 || static_cast<std::uint64_t>(n.integer) > std::numeric_limits<U>::max()) {
    return at(n, TomlError(fmt::format("invalid value: integer `{}`, expected {}", n.integer, name)));
  }
  out = static_cast<U>(n.integer);
  return std::nullopt;
}

Err de_string(const TomlNode& n, std::string& out) {
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  out = n.string;
  return std::nullopt;
}

Err de_path(const TomlNode& n, std::filesystem::path& out) {
  if (n.kind != Kind::String) return invalid_type(n, "path string");
  out = path_from_utf8(n.string);
  return std::nullopt;
}

Err de_socket(const TomlNode& n, SocketAddr& out) {
  if (n.kind != Kind::String) return invalid_type(n, "socket address");
  const auto a = SocketAddr::parse(n.string);
  if (!a) return at(n, TomlError("invalid socket address syntax"));
  out = *a;
  return std::nullopt;
}

Err de_ipnet(const TomlNode& n, IpNet& out) {
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  auto net = IpNet::from_str(n.string);
  // IpNet::from_str already names the whole input in its message, so the text is passed on
  // unchanged.
  if (!net) return at(n, TomlError(std::move(net).error()));
  out = *net;
  return std::nullopt;
}

template <class T, class F>
Err de_list(const TomlNode& n, std::vector<T>& out, F&& element) {
  if (n.kind != Kind::Array) return invalid_type(n, "a sequence");
  // The list is built aside and replaces `out` only once every element has decoded. It replaces
  // the default instead of adding to it: `listen = []` under [server] leaves an empty list, which
  // check then refuses.
  std::vector<T> result;
  result.reserve(n.items.size());
  for (const TomlNode& item : n.items) {
    T value{};
    if (Err e = element(item, value)) return at(item, std::move(*e));
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return std::nullopt;
}

template <class T, class F>
Err de_optional(const TomlNode& n, std::optional<T>& out, F&& inner) {
  // This runs only when the key is present, so an absent key leaves the optional empty. On failure
  // `out` is untouched.
  T value{};
  if (Err e = inner(n, value)) return e;
  out = std::move(value);
  return std::nullopt;
}

// An enumeration: a string naming a value, or a table with exactly one entry whose key names
// the value and whose value is empty.
template <class E, std::size_t N>
Err de_enum(const TomlNode& n, E& out, const std::array<std::string_view, N>& texts) {
  // The position in `texts` is used as the enumerator's value: "serve-only" is found at index 1
  // and becomes ClockMode::ServeOnly. The comparison is exact, so "Server" does not match
  // "server".
  auto lookup = [&](const std::string& s) -> std::optional<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
  };
  auto unknown = [&](const std::string& s) {
    return TomlError(fmt::format("unknown variant `{}`, expected {}", s, name_list(texts)));
  };
  if (n.kind == Kind::String) {
    const auto v = lookup(n.string);
    if (!v) return at(n, unknown(n.string));
    out = *v;
    return std::nullopt;
  }
  // The table form of `mode = "discipline"` is `mode = { discipline = {} }`. The entry count is
  // settled first because front() below needs at least one entry.
  if (n.kind == Kind::Table) {
    if (n.entries.empty()) return at(n, TomlError("wanted exactly 1 element, found 0 elements"));
    if (n.entries.size() > 1) {
      return at(n, TomlError("wanted exactly 1 element, more than 1 element"));
    }
    const TomlEntry& entry = n.entries.front();
    const auto v = lookup(entry.key);
    if (!v) {
      TomlError e = unknown(entry.key);
      // The error is pointed at the key before at() runs, since at() is meant for errors that have
      // no position yet; the reader is led to the wrong word and not to the whole table.
      e.point_at(entry.key_span);
      return at(n, std::move(e));
    }
    const TomlNode& val = entry.value;
    std::optional<std::string> problem;
    // An empty array is accepted as well as an empty table. Any other kind is refused with its
    // kind name, so `{ discipline = 1 }` reports an integer where a table was expected.
    if (val.kind == Kind::Table) {
      if (!val.entries.empty()) problem = "expected empty table";
    } else if (val.kind == Kind::Array) {
      if (!val.items.empty()) {
        problem = val.array_of_tables ? "expected empty array" : "expected empty table";
      }
    } else {
      problem = fmt::format("expected table, found {}", kind_name(val));
    }
    if (problem) {
      TomlError e(*problem);
      e.point_at(val.span);
      return at(n, std::move(e));
    }
    // The name was recognised earlier, but `out` is set only after the value has proved empty, so
    // a refused entry leaves it unchanged.
    out = *v;
    return std::nullopt;
  }
  return at(n, TomlError("wanted string or table"));
}

// A record's description: its name and its keys in declaration order, each with its decoder and
// whether it is required (the others keep the default of a value-initialised record).
template <class T>
struct Field {
  std::string_view name;
  bool required;
  // Takes the whole record and not one member, so decoders for members of different types fit in
  // one vector; member() builds such a function.
  std::function<Err(const TomlNode&, T&)> decode;
};

// The order of `fields` affects behaviour: it is the order of names in error messages, and
// de_positional assigns array elements by it. Moving an entry changes what a record written as an
// array means.
template <class T>
struct Record {
  std::string_view name;
  std::vector<Field<T>> fields;

  std::string key_list() const {
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    return name_list(names);
  }
};

// Missing required keys are looked for only after every entry has decoded. A misspelled `burts` is
// therefore reported as an unknown field, and not as a missing `burst`. Fields whose keys are
// absent keep what `out` held on entry.
template <class T>
Err de_keyed(const TomlNode& n, T& out, const Record<T>& rec) {
  std::vector<bool> set(rec.fields.size(), false);
  for (const TomlEntry& entry : n.entries) {
    // An index equal to the number of fields means that no name matched.
    std::size_t idx = rec.fields.size();
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
      if (rec.fields[i].name == entry.key) {
        idx = i;
        break;
      }
    }
    if (idx == rec.fields.size()) {
      TomlError e(fmt::format("unknown field `{}`, expected {}", entry.key, rec.key_list()),
                  entry.key_span);
      return e;
    }
    if (Err e = rec.fields[idx].decode(entry.value, out)) {
      // A value without a span falls back to the span of its key, so the error still has a place
      // in the text.
      e->point_at(entry.value.span ? entry.value.span : entry.key_span);
      // Each level adds its own key as the error travels outward: a bad server.rate_limit.burst
      // adds `burst`, then `rate_limit`, then `server`.
      e->add_key(entry.key);
      return e;
    }
    set[idx] = true;
  }
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (rec.fields[i].required && !set[i]) {
      // This error carries no position of its own; de_record points it at the whole table.
      return TomlError(fmt::format("missing field `{}`", rec.fields[i].name));
    }
  }
  return std::nullopt;
}

// Decodes a record written as an array, matching elements to fields by index: `rate_limit = [8.0,
// 16]` sets per_second and then burst. A shorter array is accepted if the fields left over are
// optional, so a source given as type and address keeps its defaults for the rest.
template <class T>
Err de_positional(const TomlNode& n, T& out, const Record<T>& rec) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (i < n.items.size()) {
      if (Err e = rec.fields[i].decode(n.items[i], out)) return at(n.items[i], std::move(*e));
    } else if (rec.fields[i].required) {
      // The length in the message is the index of the first required field without an element:
      // `rate_limit = [8.0]` gives invalid length 1, expected struct RateLimitConfig with 2
      // elements.
      return TomlError(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                   rec.name, rec.fields.size()));
    }
  }
  // Elements after the last field are ignored.
  return std::nullopt;
}

template <class T>
Err de_record(const TomlNode& n, T& out, const Record<T>& rec) {
  // Decoding starts from a fresh record, so absent optional keys take that record's own defaults,
  // and `out` changes only when the whole record has decoded.
  T value{};
  Err e;
  switch (n.kind) {
    case Kind::Table: e = de_keyed(n, value, rec); break;
    case Kind::Array: e = de_positional(n, value, rec); break;
    case Kind::Datetime:
      // A date-time reaches a record as a table with this one private key.
      e = TomlError(fmt::format("unknown field `$__toml_private_datetime`, expected {}",
                                rec.key_list()));
      break;
    // Returns directly because invalid_type has already pointed the error at `n`.
    default: return invalid_type(n, fmt::format("struct {}", rec.name));
  }
  if (e) return at(n, std::move(*e));
  out = std::move(value);
  return std::nullopt;
}

// These three arrays must follow the numbering of their enums, because de_enum casts an index to
// the enumerator and toml_name uses the enumerator as an index. Reordering either side alone would
// silently change meanings.
constexpr std::array<std::string_view, 2> kClockModes{"discipline", "serve-only"};
constexpr std::array<std::string_view, 3> kStepPolicies{"always", "startup", "never"};
constexpr std::array<std::string_view, 2> kSourceTypes{"server", "pool"};

// Field helpers: a decoder of member `M` of `T` with a value decoder.
template <class T, class V, class F>
std::function<Err(const TomlNode&, T&)> member(V T::*m, F f) {
  // Both the member pointer and the decoder are captured by value, since the returned function is
  // kept in a static record long after member() has returned.
  return [m, f](const TomlNode& n, T& out) { return f(n, out.*m); };
}

// Both keys are required once the table is present, so giving just `burst` is an error; leaving
// out rate_limit altogether keeps 8 per second with a burst of 16. Like the other records, it is
// built on the first call and lives until the program ends, so the reference stays valid.
const Record<RateLimitConfig>& rate_limit_record() {
  static const Record<RateLimitConfig> r{
      "RateLimitConfig",
      {
          {"per_second", true, member(&RateLimitConfig::per_second, de_f64)},
          {"burst", true,
           member(&RateLimitConfig::burst,
                  [](const TomlNode& n, std::uint32_t& v) { return de_unsigned(n, v, "u32"); })},
      }};
  return r;
}

auto socket_list = [](const TomlNode& n, std::vector<SocketAddr>& v) {
  return de_list(n, v, de_socket);
};

const Record<ServerConfig>& server_record() {
  static const Record<ServerConfig> r{
      "ServerConfig",
      {
          {"listen", false, member(&ServerConfig::listen, socket_list)},
          {"allow", false,
           member(&ServerConfig::allow,
                  [](const TomlNode& n, std::vector<IpNet>& v) { return de_list(n, v, de_ipnet); })},
          {"deny", false,
           member(&ServerConfig::deny,
                  [](const TomlNode& n, std::vector<IpNet>& v) { return de_list(n, v, de_ipnet); })},
          {"rate_limit", false,
           member(&ServerConfig::rate_limit,
                  [](const TomlNode& n, RateLimitConfig& v) {
                    return de_record(n, v, rate_limit_record());
                  })},
      }};
  return r;
}

// Only `type` and `address` are required. The rules that tie `nts` to the type and `ca` to `nts`
// are left to check, because keys may come in any order and no single decoder sees the finished
// record.
const Record<SourceConfig>& source_record() {
  static const Record<SourceConfig> r{
      "SourceConfig",
      {
          {"type", true,
           member(&SourceConfig::type,
                  [](const TomlNode& n, SourceType& v) { return de_enum(n, v, kSourceTypes); })},
          {"address", true, member(&SourceConfig::address, de_string)},
          {"nts", false, member(&SourceConfig::nts, de_bool)},
          {"ca", false,
           member(&SourceConfig::ca,
                  [](const TomlNode& n, std::optional<std::filesystem::path>& v) {
                    return de_optional(n, v, de_path);
                  })},
          {"max_servers", false,
           member(&SourceConfig::max_servers,
                  [](const TomlNode& n, std::uint8_t& v) { return de_unsigned(n, v, "u8"); })},
      }};
  return r;
}

// Only the width of `stratum` is enforced here: 300 fails as a u8, while 16 decodes and is refused
// later by check.
const Record<LocalClockConfig>& local_clock_record() {
  static const Record<LocalClockConfig> r{
      "LocalClockConfig",
      {
          {"enabled", false, member(&LocalClockConfig::enabled, de_bool)},
          {"stratum", false,
           member(&LocalClockConfig::stratum,
                  [](const TomlNode& n, std::uint8_t& v) { return de_unsigned(n, v, "u8"); })},
      }};
  return r;
}

const Record<DisciplineConfig>& discipline_record() {
  static const Record<DisciplineConfig> r{
      "DisciplineConfig",
      {
          {"step_threshold", false, member(&DisciplineConfig::step_threshold, de_f64)},
          {"step", false,
           member(&DisciplineConfig::step,
                  [](const TomlNode& n, StepPolicy& v) { return de_enum(n, v, kStepPolicies); })},
          {"time_constant", false, member(&DisciplineConfig::time_constant, de_f64)},
      }};
  return r;
}

// The optional in Config is filled only if this record decodes, so an [nts] table must name both
// `cert` and `key`; `listen` falls back to port 4460 on all IPv4 addresses.
const Record<NtsServerConfig>& nts_record() {
  static const Record<NtsServerConfig> r{
      "NtsServerConfig",
      {
          {"listen", false, member(&NtsServerConfig::listen, socket_list)},
          {"cert", true, member(&NtsServerConfig::cert, de_path)},
          {"key", true, member(&NtsServerConfig::key, de_path)},
      }};
  return r;
}

// Here `listen` is a single socket address text, unlike the arrays of the server and NTS records.
const Record<DashboardConfig>& dashboard_record() {
  static const Record<DashboardConfig> r{
      "DashboardConfig",
      {
          {"enabled", false, member(&DashboardConfig::enabled, de_bool)},
          {"listen", false, member(&DashboardConfig::listen, de_socket)},
          {"hosts", false,
           member(&DashboardConfig::hosts,
                  [](const TomlNode& n, std::vector<std::string>& v) {
                    return de_list(n, v, de_string);
                  })},
      }};
  return r;
}

const Record<UpdatesConfig>& updates_record() {
  static const Record<UpdatesConfig> r{
      "UpdatesConfig",
      {
          {"check", false, member(&UpdatesConfig::check, de_bool)},
          {"url", false,
           member(&UpdatesConfig::url,
                  [](const TomlNode& n, std::optional<std::string>& v) {
                    return de_optional(n, v, de_string);
                  })},
      }};
  return r;
}

// Takes the function and not its record, so each static record is first built when a value of its
// type is decoded.
template <class T>
auto record_of(const Record<T>& (*rec)()) {
  return [rec](const TomlNode& n, T& v) { return de_record(n, v, rec()); };
}

// No key is required, so an empty text decodes to the defaults. Config::from_str still refuses it,
// because the default mode is Discipline and check then wants at least one source.
const Record<Config>& config_record() {
  static const Record<Config> r{
      "Config",
      {
          {"mode", false,
           member(&Config::mode,
                  [](const TomlNode& n, ClockMode& v) { return de_enum(n, v, kClockModes); })},
          {"server", false, member(&Config::server, record_of(server_record))},
          {"source", false,
           member(&Config::source,
                  [](const TomlNode& n, std::vector<SourceConfig>& v) {
                    return de_list(n, v, record_of(source_record));
                  })},
          {"local_clock", false, member(&Config::local_clock, record_of(local_clock_record))},
          {"discipline", false, member(&Config::discipline, record_of(discipline_record))},
          {"nts", false,
           member(&Config::nts,
                  [](const TomlNode& n, std::optional<NtsServerConfig>& v) {
                    return de_optional(n, v, record_of(nts_record));
                  })},
          {"dashboard", false, member(&Config::dashboard, record_of(dashboard_record))},
          {"updates", false, member(&Config::updates, record_of(updates_record))},
      }};
  return r;
}

}  // namespace

// The value indexes the array directly, so it must be one of the declared enumerators.
std::string_view toml_name(ClockMode m) noexcept { return kClockModes[static_cast<std::size_t>(m)]; }
std::string_view toml_name(StepPolicy p) noexcept {
  return kStepPolicies[static_cast<std::size_t>(p)];
}
std::string_view toml_name(SourceType t) noexcept {
  return kSourceTypes[static_cast<std::size_t>(t)];
}

std::expected<Config, TomlError> Config::deserialize(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The mark is removed before parsing, and the same shortened text is given to set_text below, so
  // the positions in an error and the text it carries agree.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  auto doc = detail::parse_toml(text);
  Err e;
  Config config;
  if (!doc) {
    // Syntax errors and decoding errors share `e` from here, so both receive the text before they
    // are returned.
    e = std::move(doc).error();
  } else {
    // The document's top level is always a table, decoded by key.
    e = de_keyed(*doc, config, config_record());
  }
  if (e) {
    e->set_text(std::string(text));
    return std::unexpected(std::move(*e));
  }
  return config;
}

}  // namespace velk_config
