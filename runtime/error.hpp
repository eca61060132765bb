#pragma once
// Chained errors: an operation's own error, wrapped in context sentences that say what was being
// done and with which object. The chain is held outermost first; its one-line form joins every
// message with ": ", and its report form is the "Error: ... Caused by:" block a failed command
// writes to standard error.
//
// Any error type joins a chain through a free function `to_error(const E&)` returning `Error`,
// found by argument-dependent lookup; `std::error_code` and `Error` itself are built in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velk_runtime {

class Error {
public:
  explicit Error(std::string message) { links_.push_back(std::move(message)); }
  // A message with its causes, outermost first.
  Error(std::string message, std::vector<std::string> causes);

  // The outermost message (the plain display).
  const std::string& message() const noexcept { return links_.front(); }
  // The messages after the outermost one, outermost first.
  std::vector<std::string> causes() const { return {links_.begin() + 1, links_.end()}; }
  // Every message, outermost first.
  const std::vector<std::string>& links() const noexcept { return links_; }

  // Puts `context` in front of the chain, which stays unchanged behind it.
  Error& wrap(std::string context) &;
  Error&& wrap(std::string context) && { return std::move(wrap(std::move(context))); }

  // Every message joined by ": ", outermost first.
  std::string one_line() const;
  // "Error: " and the message, then (with causes) an empty line, "Caused by:" and the causes.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::vector<std::string> links_;
};

inline Error to_error(const Error& e) { return e; }
inline Error to_error(Error&& e) { return std::move(e); }
// An operating-system error: "message (os error N)".
Error to_error(const std::error_code& ec);

// A path in its display form (UTF-8 on every platform).
std::string path_text(const std::filesystem::path& p);

// Converts any error that joins a chain into an `Error`.
template <class E>
Error make_error(E&& e) {
  return to_error(std::forward<E>(e));
}

// Wraps a failed result in a context message made by `make_context()`; a success passes through
// untouched and nothing is formatted for it.
template <class T, class E, class F>
std::expected<T, Error> with_context(std::expected<T, E>&& result, F&& make_context) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(make_error(std::move(result).error()).wrap(make_context()));
}

template <class T, class E>
std::expected<T, Error> with_context(std::expected<T, E>&& result, std::string_view context) {
  return with_context(std::move(result), [&] { return std::string(context); });
}

// The context wrappers of the service and its commands, one per message.

template <class T, class E>
std::expected<T, Error> context_loading(std::expected<T, E>&& r, const std::filesystem::path& p) {
  return with_context(std::move(r), [&] { return "loading " + path_text(p); });
}
template <class T, class E>
std::expected<T, Error> context_checking(std::expected<T, E>&& r, const std::filesystem::path& p) {
  return with_context(std::move(r), [&] { return "checking " + path_text(p); });
}
template <class T, class E>
std::expected<T, Error> context_opening_log_file(std::expected<T, E>&& r,
                                                 const std::filesystem::path& p) {
  return with_context(std::move(r), [&] { return "opening log file " + path_text(p); });
}
template <class T, class E>
std::expected<T, Error> context_running(std::expected<T, E>&& r, std::string_view program) {
  return with_context(std::move(r), [&] { return "running " + std::string(program); });
}
// `Addr` is any socket address with a fmt formatter (IPv6 in brackets, then the port).
template <class T, class E, class Addr>
std::expected<T, Error> context_binding_ntp(std::expected<T, E>&& r, const Addr& addr) {
  return with_context(std::move(r), [&] {
    return fmt::format(
        "binding {} (is another time service, e.g. W32Time, chronyd or ntpd, already using this "
        "port?)",
        addr);
  });
}
template <class T, class E, class Addr>
std::expected<T, Error> context_binding_nts_ke(std::expected<T, E>&& r, const Addr& addr) {
  return with_context(std::move(r), [&] { return fmt::format("binding NTS-KE {}", addr); });
}
template <class T, class E, class Addr>
std::expected<T, Error> context_binding_dashboard(std::expected<T, E>&& r, const Addr& addr) {
  return with_context(std::move(r), [&] { return fmt::format("binding dashboard {}", addr); });
}
template <class T, class E>
std::expected<T, Error> context_service_not_started(std::expected<T, E>&& r,
                                                    const std::filesystem::path& log) {
  return with_context(std::move(r), [&] {
    return "the service was installed but didn't start; see " + path_text(log);
  });
}
template <class T, class E>
std::expected<T, Error> context_creating_log_directory(std::expected<T, E>&& r,
                                                       const std::filesystem::path& dir) {
  return with_context(std::move(r), [&] { return "creating log directory " + path_text(dir); });
}
template <class T, class E>
std::expected<T, Error> context_creating(std::expected<T, E>&& r,
                                         const std::filesystem::path& dir) {
  return with_context(std::move(r), [&] { return "creating " + path_text(dir); });
}
template <class T, class E>
std::expected<T, Error> context_copying_program(std::expected<T, E>&& r,
                                                const std::filesystem::path& dest) {
  return with_context(std::move(r), [&] { return "copying velkd to " + path_text(dest); });
}
template <class T, class E>
std::expected<T, Error> context_copying_config(std::expected<T, E>&& r,
                                               const std::filesystem::path& dest) {
  return with_context(std::move(r), [&] { return "copying config to " + path_text(dest); });
}

// Fixed-text contexts of the daemon's start-up.
inline constexpr std::string_view kContextOpeningClock =
    "cannot open the system clock for adjustment (needed by mode = \"discipline\")";
inline constexpr std::string_view kContextLoadingLogins = "loading dashboard logins";
inline constexpr std::string_view kContextLoadingNtsCert =
    "loading the NTS certificate/key ([nts] cert/key)";

}  // namespace velk_runtime

template <>
struct fmt::formatter<velk_runtime::Error> : fmt::formatter<std::string_view> {
  // `{}` shows the outermost message; `{:#}` is not offered: use one_line() explicitly.
  auto format(const velk_runtime::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
