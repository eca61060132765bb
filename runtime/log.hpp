#pragma once
// Structured logging: one line per event with its UTC time, level, target, message and named
// fields.
//
//   VELK_INFO(kTarget, "source reachable", log::text("name", name), log::field("stratum", 2));
//
// The macros test the level against a process-wide maximum, then a per-site cached decision,
// before any argument is evaluated: a disabled DEBUG event on the request path costs one
// comparison and formats nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "runtime/error.hpp"

namespace velk_runtime::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The level names as they appear in a line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// A filter: comma-separated directives, each a level ("info", "3"), a target and a level
// ("velkd::sync=debug") or a target alone (every level). The directive with the longest target
// that is a prefix of the event's target decides; a level-only directive is the shortest. An
// event that no directive matches is dropped.
class Filter {
public:
  struct Directive {
    std::string target;  // empty for a level-only directive
    Level level;
  };

  // Parses a filter; the error is the parser's message ("invalid filter directive ...").
  static std::expected<Filter, std::string> parse(std::string_view text);
  // A filter of one level for every target.
  static Filter of(Level level) { return Filter({Directive{"", level}}); }

  // The most verbose level this filter admits for `target` (Off when no directive matches).
  Level level_for(std::string_view target) const noexcept;
  // The most verbose level admitted for any target.
  Level max_level() const noexcept { return max_; }
  bool enabled(Level level, std::string_view target) const noexcept {
    return level != Level::Off && level <= level_for(target);
  }
  const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
  explicit Filter(std::vector<Directive> directives);
  std::vector<Directive> directives_;
  Level max_ = Level::Off;
};

// Where formatted lines go. `write` receives one whole line, ending in "\n".
class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Standard output, one write per line under a lock.
std::shared_ptr<Sink> stdout_sink();
// A file opened for appending (created if missing, never truncated), shared for reading,
// writing and deletion with other programs. Does not create folders.
std::expected<std::shared_ptr<Sink>, std::error_code> open_file_sink(
    const std::filesystem::path& path);

// Keeps lines in memory (tests).
class MemorySink final : public Sink {
public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<Sink> sink;
  bool color = false;
};

// Installs the process-wide subscriber. Meant to be called once per process; a later call (tests)
// replaces it, and every emitting site re-evaluates its cached decision.
void install(Subscriber subscriber);
// Removes the subscriber: every event is dropped.
void uninstall();

// The name of the environment variable whose valid value beats `--log-level`.
inline constexpr std::string_view kFilterEnv = "VELKD_LOG";

// Chooses the filter the way the service does: the environment's filter when it is set, valid
// UTF-8 and parses; otherwise `log_level`, whose failure is "invalid --log-level" with the
// parser's message as its cause. The environment value is passed in so tests need no globals.
std::expected<Filter, Error> choose_filter(const std::optional<std::string>& env_value,
                                           std::string_view log_level);

// The logging set-up of a foreground run or of the time service: filter from the environment or
// `log_level`, then standard output (coloured unless NO_COLOR is non-empty) or `log_file`
// (its folders created, appended to, never coloured). Installs the subscriber on success.
std::expected<void, Error> init_logging(std::string_view log_level,
                                        const std::optional<std::filesystem::path>& log_file);

// The updater's log: a fixed INFO filter, appended to `log_file`, whose folders are created.
std::expected<void, Error> init_updater_logging(const std::filesystem::path& log_file);

// Formats a UTC time as YYYY-MM-DDTHH:MM:SS.ffffffZ.
std::string format_time(std::int64_t unix_nanos);

// Appends `text` in double quotes with the escapes of a debug-formatted string.
void append_quoted(fmt::memory_buffer& out, std::string_view text);
// Appends `text` with its control characters escaped, so it can never split a line.
void append_sanitized(fmt::memory_buffer& out, std::string_view text);
// A float as a debug-formatted number: shortest round-trip digits, "1.0" for whole values,
// exponent form below 1e-5 and from 1e16 ("1e-7", "1.5e16"), "NaN", "inf", "-inf".
std::string format_float(double value);

// ---- fields -------------------------------------------------------------------------------

enum class FieldKind : std::uint8_t { Text, Raw };

// One named field, rendered on construction (which only happens for an enabled event).
struct Field {
  std::string_view name;
  FieldKind kind;
  std::string value;
};

// A text value, written in double quotes with escapes.
inline Field text(std::string_view name, std::string_view value) {
  return {name, FieldKind::Text, std::string(value)};
}
// A value in its display form (fmt's "{}"), written without quotes.
template <class T>
Field display(std::string_view name, const T& value) {
  return {name, FieldKind::Raw, fmt::format("{}", value)};
}
// A value already rendered in its debug form, written as it stands.
inline Field raw(std::string_view name, std::string value) {
  return {name, FieldKind::Raw, std::move(value)};
}
// Numbers, booleans and texts by their type.
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, FieldKind::Raw, value ? "true" : "false"};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {name, FieldKind::Raw, format_float(static_cast<double>(value))};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {name, FieldKind::Raw, fmt::format("{}", value)};
  } else {
    return text(name, std::string_view(value));
  }
}
// An optional value in debug form: None, or Some(...) around the inner value's debug form.
template <class T>
Field optional(std::string_view name, const std::optional<T>& value) {
  if (!value) return {name, FieldKind::Raw, "None"};
  Field inner = field(name, *value);
  if (inner.kind == FieldKind::Text) {
    fmt::memory_buffer quoted;
    append_quoted(quoted, inner.value);
    inner.value = fmt::to_string(quoted);
  }
  return {name, FieldKind::Raw, "Some(" + inner.value + ")"};
}

// ---- emitting sites -----------------------------------------------------------------------

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<std::uint32_t> g_generation;
}  // namespace detail

class Site {
public:
  constexpr Site(std::string_view target, Level level) noexcept : target_(target), level_(level) {}
  std::string_view target() const noexcept { return target_; }
  Level level() const noexcept { return level_; }

  bool enabled() noexcept {
    if (static_cast<std::uint8_t>(level_) > detail::g_max_level.load(std::memory_order_relaxed)) {
      return false;
    }
    const std::uint32_t gen = detail::g_generation.load(std::memory_order_acquire);
    const std::uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == (gen & 0x7fffffffu) && cached != 0) return (cached & 1u) != 0;
    return refresh(gen);
  }

private:
  bool refresh(std::uint32_t generation) noexcept;
  std::string_view target_;
  Level level_;
  // (generation << 1) | decision; 0 means not yet decided. Generations start at 1.
  std::atomic<std::uint32_t> cache_{0};
};

// Formats one event into a line (no colour) or the console form (colour).
std::string format_line(std::int64_t unix_nanos, Level level, std::string_view target,
                        std::string_view message, const Field* fields, std::size_t count,
                        bool color);

void emit_fields(const Site& site, std::string_view message, const Field* fields,
                 std::size_t count);

template <class... F>
void emit(const Site& site, std::string_view message, F&&... fields) {
  if constexpr (sizeof...(F) == 0) {
    emit_fields(site, message, nullptr, 0);
  } else {
    const Field all[] = {Field(std::forward<F>(fields))...};
    emit_fields(site, message, all, sizeof...(F));
  }
}

}  // namespace velk_runtime::log

#define VELK_LOG(level, target, ...)                                                   \
  do {                                                                                 \
    static ::velk_runtime::log::Site velk_log_site_{(target), (level)};                \
    if (velk_log_site_.enabled()) ::velk_runtime::log::emit(velk_log_site_, __VA_ARGS__); \
  } while (false)

#define VELK_ERROR(target, ...) VELK_LOG(::velk_runtime::log::Level::Error, target, __VA_ARGS__)
#define VELK_WARN(target, ...) VELK_LOG(::velk_runtime::log::Level::Warn, target, __VA_ARGS__)
#define VELK_INFO(target, ...) VELK_LOG(::velk_runtime::log::Level::Info, target, __VA_ARGS__)
#define VELK_DEBUG(target, ...) VELK_LOG(::velk_runtime::log::Level::Debug, target, __VA_ARGS__)
#define VELK_TRACE(target, ...) VELK_LOG(::velk_runtime::log::Level::Trace, target, __VA_ARGS__)
