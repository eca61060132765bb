/*
 * Decides which log events pass, renders each as one line and hands it to a sink. A Filter parsed
 * from the environment or the given level is bundled with a sink and a colour flag into a
 * Subscriber, which install publishes through atomics. Site::refresh caches a site's answer under
 * a generation number that install and uninstall change. emit_fields loads the subscriber, reads
 * the wall clock through the replaceable time source, formats the line and writes it.
 */
#include "runtime/log.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/file.hpp"
#include "platform/time.hpp"
#include "runtime/utf8.hpp"

namespace velk_runtime::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

namespace {

// The installed subscriber. Replaced subscribers are kept alive (a process installs one; tests
// may install a few), so an event racing with a replacement never touches freed memory.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mutex;
// Owns each installed Subscriber, the current one included; g_subscriber only borrows. The vector
// may grow freely, as the objects themselves stay where they are.
std::vector<std::unique_ptr<Subscriber>> g_retired;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one digit, so "3" becomes the Level numbered 3, or a name in any letter case.
// Filter::parse treats nullopt as an error after '=', but as a possible target when the word
// stands alone.
std::optional<Level> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Refuses blanks, control bytes and the characters listed, among them the ',' and '=' that divide
// directives. Bytes above 0x7f pass.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' ||
        c == '=' || c == ',') {
      return false;
    }
  }
  return true;
}

void append_escaped_char(fmt::memory_buffer& out, unsigned char c) {
  switch (c) {
    case '\n': out.append(std::string_view("\\n")); break;
    case '\r': out.append(std::string_view("\\r")); break;
    case '\t': out.append(std::string_view("\\t")); break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
  }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, so the leap day ends a year. Day 0 gives era 4, yoe 369, doy
  // 306 and mp 10, which is 1 January; the last step turns 1969 into 1970.
  z += 719468;
  // Division truncates towards zero, so a negative count is lowered first to round down; doe then
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

class StdoutSink final : public Sink {
public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      std::fputs("velkd: a log line could not be written to standard output\n", stderr);
      // Resets the stream's lasting error flag, so that the next line is judged by its own result.
      std::clearerr(stdout);
    }
  }

private:
  std::mutex mutex_;
};

class FileSink final : public Sink {
public:
  explicit FileSink(velk_platform::AppendFile file) : file_(std::move(file)) {}
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // The caller gets no error. The notice goes straight to stderr, because logging it could lead
    // back to this sink while mutex_ is held.
    if (const std::error_code ec = file_.write(line)) {
      const std::string notice =
          "velkd: a log line could not be written: " + to_error(ec).message() + "\n";
      std::fputs(notice.c_str(), stderr);
    }
  }

private:
  std::mutex mutex_;
  velk_platform::AppendFile file_;
};

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::expected<std::shared_ptr<Sink>, Error> open_log_file(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      // The context wrapper takes a failed result, not a bare code, so one is made here and the
      // wrapped Error lifted out again.
      return std::unexpected(
          context_creating_log_directory(
              std::expected<void, std::error_code>(std::unexpected(ec)), parent)
              .error());
    }
  }
  return context_opening_log_file(open_file_sink(path), path);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// ---- filter -------------------------------------------------------------------------------

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const auto& d : directives_) {
    if (d.level > max_) max_ = d.level;
  }
}

// Takes the comma-separated items in order, which level_for relies on for equal targets. Thus
// "info,net=debug" gives {"", Info} and {"net", Debug}. Blank items are skipped, so empty text
// gives a filter without directives; the first bad item fails the whole text.
std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  static constexpr std::string_view kBadLevel =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  std::vector<Directive> directives;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level_text = trim(item.substr(eq + 1));
        if (!valid_target(target)) return std::unexpected(std::string("invalid filter directive"));
        const auto level = parse_level(level_text);
        if (!level) return std::unexpected(std::string(kBadLevel));
        directives.push_back({std::string(target), *level});
      } else if (const auto level = parse_level(item)) {
        // The empty target is a prefix of every target, so this sets the default level.
        directives.push_back({"", *level});
      } else if (valid_target(item)) {
        directives.push_back({std::string(item), Level::Trace});
      } else {
        return std::unexpected(std::string("invalid filter directive"));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Level Filter::level_for(std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A plain text prefix is enough: a directive for "net" also covers "network".
    if (!target.starts_with(d.target)) continue;
    // The longest matching target decides; among equals the later directive wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No match means Off, so a filter without directives turns every target off.
  return best == nullptr ? Level::Off : best->level;
}

// ---- sinks --------------------------------------------------------------------------------

std::shared_ptr<Sink> stdout_sink() {
  // One shared instance, so its users all write under the same mutex.
  static const std::shared_ptr<Sink> sink = std::make_shared<StdoutSink>();
  return sink;
}

std::expected<std::shared_ptr<Sink>, std::error_code> open_file_sink(
    const std::filesystem::path& path) {
  auto file = velk_platform::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<FileSink>(std::move(*file));
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// ---- installation -------------------------------------------------------------------------

void install(Subscriber subscriber) {
  std::lock_guard lock(g_install_mutex);
  auto owned = std::make_unique<Subscriber>(std::move(subscriber));
  detail::g_max_level.store(static_cast<std::uint8_t>(owned->filter.max_level()),
                            std::memory_order_relaxed);
  g_subscriber.store(owned.get(), std::memory_order_release);
  g_retired.push_back(std::move(owned));
  std::uint32_t gen = detail::g_generation.load() + 1;
  // Site::refresh keeps just the low 31 bits of the generation; a value with those all zero is
  // skipped, so 0x7fffffff is followed by 1.
  if ((gen & 0x7fffffffu) == 0) gen = 1;
  // Stored last, with release order: a thread that sees the new generation through an acquire load
  // also sees the new subscriber.
  detail::g_generation.store(gen, std::memory_order_release);
}

void uninstall() {
  std::lock_guard lock(g_install_mutex);
  detail::g_max_level.store(0, std::memory_order_relaxed);
  // The Subscriber itself stays in g_retired, as another thread may still be using it in
  // emit_fields.
  g_subscriber.store(nullptr, std::memory_order_release);
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Packs the answer into the low bit and the generation above it: generation 3 gives 7 when
// enabled, 6 when not. It stores the generation passed in, not a fresh load, so an install during
// the call leaves an old tag rather than an old answer under a new tag.
bool Site::refresh(std::uint32_t generation) noexcept {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  const bool on = sub != nullptr && sub->filter.enabled(level_, target_);
  cache_.store(((generation & 0x7fffffffu) << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

std::expected<Filter, Error> choose_filter(const std::optional<std::string>& env,
                                           std::string_view log_level) {
  // An environment value that isn't valid UTF-8 or doesn't parse is passed over without a message,
  // and log_level decides. Only a bad log_level is an error.
  if (env && valid_utf8(*env)) {
    if (auto f = Filter::parse(*env)) return std::move(*f);
  }
  auto f = Filter::parse(log_level);
  if (!f) return std::unexpected(Error("invalid --log-level", {f.error()}));
  return std::move(*f);
}

std::expected<void, Error> init_logging(std::string_view log_level,
                                        const std::optional<std::filesystem::path>& log_file) {
  auto filter = choose_filter(env_value(kFilterEnv), log_level);
  if (!filter) return std::unexpected(std::move(filter.error()));
  Subscriber sub{std::move(*filter), nullptr, false};
  if (log_file) {
    auto sink = open_log_file(*log_file);
    if (!sink) return std::unexpected(std::move(sink.error()));
    sub.sink = std::move(*sink);
  } else {
    const auto no_color = env_value("NO_COLOR");
    sub.sink = stdout_sink();
    // NO_COLOR counts only when it holds some text.
    sub.color = !no_color || no_color->empty();
  }
  // Comes last, so a failure above leaves the earlier subscriber in place.
  install(std::move(sub));
  return {};
}

std::expected<void, Error> init_updater_logging(const std::filesystem::path& log_file) {
  auto sink = open_log_file(log_file);
  if (!sink) return std::unexpected(std::move(sink.error()));
  install(Subscriber{Filter::of(Level::Info), std::move(*sink), false});
  return {};
}

// ---- formatting ---------------------------------------------------------------------------

std::string format_time(std::int64_t unix_nanos) {
  constexpr std::int64_t kDay = 86'400'000'000'000;
  std::int64_t days = unix_nanos / kDay;
  std::int64_t rem = unix_nanos % kDay;
  // Times before 1970 leave a negative remainder, so a day is borrowed: -1 becomes day -1 and
  // prints as 1969-12-31T23:59:59.999999Z.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  const std::int64_t micros = rem / 1000;
  const std::int64_t secs = micros / 1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, mo, d, secs / 3600,
                     (secs / 60) % 60, secs % 60, micros % 1'000'000);
}

// Escapes quotes and backslashes too, so the closing quote can be told from one inside the value.
void append_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"') {
      out.append(std::string_view("\\\""));
    } else if (ch == '\\') {
      out.append(std::string_view("\\\\"));
    } else if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void append_sanitized(fmt::memory_buffer& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// Takes the shortest digits that read back as the same double and places the point itself; whole
// numbers in plain notation get ".0".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char digits[32];
  // Shortest round-trip digits in scientific form: d.ddddde±XX.
  const auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  std::string_view sci(digits, static_cast<std::size_t>(res.ptr - digits));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const bool negative = sci.front() == '-';
  std::string mant(sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)));
  std::string ds;  // the significant digits without the point
  for (char c : mant) {
    if (c != '.') ds.push_back(c);
  }
  // Built with append calls: GCC 12 at -O3 reports a false overlap on chains of operator+.
  std::string out;
  if (negative) out.push_back('-');
  const double mag = std::fabs(value);
  // These magnitudes keep an exponent, without padding: 1.5e-07 becomes 1.5e-7.
  if (mag != 0.0 && (mag < 1e-5 || mag >= 1e16)) {
    out.append(ds, 0, 1);
    if (ds.size() > 1) {
      out.push_back('.');
      out.append(ds, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
    return out;
  }
  if (mag == 0.0) {
    out.append("0.0");
    return out;
  }
  if (exp < 0) {
    // 0.00123 has digits 123 and exponent -3: "0.", two zeros, then 123.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(ds);
  } else if (static_cast<std::size_t>(exp) + 1 >= ds.size()) {
    // 1500 has digits 15 and exponent 3, so 4 - 2 = 2 zeros are added before ".0".
    out.append(ds);
    out.append(static_cast<std::size_t>(exp) + 1 - ds.size(), '0');
    out.append(".0");
  } else {
    // 12.5 has digits 125 and exponent 1: two digits go before the point, the rest after.
    out.append(ds, 0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(ds, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string format_line(std::int64_t unix_nanos, Level level, std::string_view target,
                        std::string_view message, const Field* fields, std::size_t count,
                        bool color) {
  fmt::memory_buffer out;
  // Appends to out itself, so format_to and direct appends mix in order.
  auto it = std::back_inserter(out);
  const std::string time = format_time(unix_nanos);
  if (color) {
    // Indexed by the level's number, so the order must follow Level.
    static constexpr std::string_view kLevelColor[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m",
                                                       "\x1b[34m", "\x1b[35m"};
    fmt::format_to(it, "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", time,
                   kLevelColor[static_cast<int>(level)], level_name(level), target);
  } else {
    fmt::format_to(it, "{} {:>5} {}: ", time, level_name(level), target);
  }
  // Escaped so a newline in the message can't start a second log line. The target and field names
  // are written as they are.
  append_sanitized(out, message);
  for (std::size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    out.push_back(' ');
    if (color) {
      fmt::format_to(it, "\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
    } else {
      fmt::format_to(it, "{}=", f.name);
    }
    if (f.kind == FieldKind::Text) {
      append_quoted(out, f.value);
    } else {
      append_sanitized(out, f.value);
    }
  }
  out.push_back('\n');
  return fmt::to_string(out);
}

void emit_fields(const Site& site, std::string_view message, const Field* fields,
                 std::size_t count) {
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  // The filter isn't asked again here; after an uninstall the event is dropped.
  if (sub == nullptr || sub->sink == nullptr) return;
  const auto now = velk_platform::wall_now().time_since_epoch().count();
  // The line is complete before write runs, so formatting doesn't hold the sink's mutex.
  sub->sink->write(
      format_line(now, site.level(), site.target(), message, fields, count, sub->color));
}

}  // namespace velk_runtime::log
