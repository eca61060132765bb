#pragma once
// The dashboard's logins: the user records of `users.json` beside the configuration file, the
// signed-in sessions and the per-address count of sign-in attempts.
//
// Passwords are kept only as Argon2 hashes in the PHC string form. Sessions and attempt counts
// live in memory, so a restart signs everybody out. Session expiry and attempt windows are
// measured on the monotonic clock, which steps of the system clock do not move.
//
// `login` and `change_password` do Argon2 work and belong on the hashing pool; the other
// operations take one short lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "config/address.hpp"
#include "platform/time.hpp"
#include "runtime/asio.hpp"
#include "runtime/error.hpp"

namespace velkd::dashboard {

inline constexpr std::string_view kAuthTarget = "velkd::auth";

struct UserRecord {
  std::string username;
  std::string password_hash;  // a PHC string
  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

enum class LoginError : std::uint8_t {
  Throttled,       // the address has used its attempts for the window
  BadCredentials,  // unknown name, wrong password, or a stored hash that cannot be read
};

namespace auth {

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kUsersFile = "users.json";
inline constexpr auto kSessionLifetime = std::chrono::seconds(43200);
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr auto kAttemptWindow = std::chrono::seconds(300);
inline constexpr std::uint32_t kAttemptsPerWindow = 5;
inline constexpr std::size_t kAttemptPruneSize = 10000;
inline constexpr std::size_t kMinPasswordChars = 8;

// The cost of a new hash. The service always uses the default; tests make cheap hashes with a
// smaller one, since verification takes the parameters the hash string carries.
struct HashCost {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
};

// The initial password of the `admin` login (a build setting).
std::string_view initial_password() noexcept;

// An Argon2id PHC string of `password` with a fresh 16-byte salt from the operating system's
// generator (97 characters at the default cost). Throws `velk_platform::Fatal` when the
// generator fails.
std::string hash_password(std::string_view password, HashCost cost = {});
// The same with a salt of the caller's (known-answer tests).
std::string hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt,
                                    HashCost cost = {});
// Whether `password` verifies against an Argon2 PHC string (argon2id, argon2i or argon2d,
// version 16 or 19, with the parameters and salt the string carries). A string that does not
// parse never verifies.
bool verify_password(std::string_view phc, std::string_view password);

// The pool that runs sign-ins and password changes. Each hash takes 19 MiB for about 70 ms, so a
// burst of sign-ins waits here in turn rather than holding that much memory per thread at once.
inline constexpr std::size_t kHashingThreads = 2;
velk_runtime::asio::thread_pool& hashing_pool();

// Bytes as lowercase hexadecimal, two digits per byte, high digit first.
std::string hex_string(std::span<const std::uint8_t> bytes);

// The names of the records whose hash verifies against the initial password, in file order.
std::vector<std::string> default_password_users(const std::vector<UserRecord>& users);

// The text of `users.json`: pretty JSON, two-space indentation, no final line break.
std::string users_json(const std::vector<UserRecord>& users);
// Reads the text of `users.json`; the error describes the fault with its line and column.
std::expected<std::vector<UserRecord>, std::string> parse_users(std::string_view text);

// Writes `users` to `path` through "users.json.tmp" in the same folder and a rename, creating
// missing folders. File-system errors are returned as they are.
std::expected<void, std::error_code> save_users(const std::filesystem::path& path,
                                                const std::vector<UserRecord>& users);

// Replaces `users.json` in `folder` with the one login `admin` and the initial password; the
// path of the written file.
std::expected<std::filesystem::path, std::error_code> reset_login(
    const std::filesystem::path& folder);

// `velkd reset-login` for the configuration folder `folder`: resets the logins and returns the
// two lines to print (the path of users.json and the reminder to restart the service).
std::expected<std::string, velk_runtime::Error> reset_login_message(
    const std::filesystem::path& folder);

}  // namespace auth

class Auth {
public:
  // Reads `users.json` in `folder`, or creates it with `admin` and the initial password when it
  // does not exist. Errors: "reading {path}: {os error}", "{path} is damaged ({fault}); run
  // `velkd reset-login`", or the file-system error of the first write.
  static std::expected<std::shared_ptr<Auth>, velk_runtime::Error> load(
      const std::filesystem::path& folder);

  // An `Auth` over records already read (tests); `default_users` is computed as at load.
  Auth(std::filesystem::path users_path, std::vector<UserRecord> users);

  // Signs in: a new session token (64 lowercase hex digits), or why not. `client` is the peer
  // address with an IPv4-mapped IPv6 address already folded to IPv4. Throws
  // `velk_platform::Fatal` when the random generator fails (no session is then made).
  std::expected<std::string, LoginError> login(const velk_config::IpAddr& client,
                                               std::string_view username,
                                               std::string_view password);
  // The user name of a live session, whose expiry is then renewed; an expired session is
  // removed.
  std::optional<std::string> check_session(std::string_view token);
  void logout(std::string_view token);
  // True while `username` still has the initial password (as at load, until changed).
  bool uses_default_password(std::string_view username) const;
  // Changes the signed-in user's password, ending the user's other sessions; the message for the
  // user when a rule refuses it or the file cannot be written (the old password then stays).
  std::expected<void, std::string> change_password(std::string_view username,
                                                   std::string_view current,
                                                   std::string_view new_password,
                                                   std::string_view keep_token);

  const std::filesystem::path& users_path() const noexcept { return users_path_; }
  std::size_t session_count() const;

private:
  struct Session {
    std::string username;
    velk_platform::MonoTime expires;
  };
  struct LoginFailures {
    std::uint32_t count = 0;
    velk_platform::MonoTime window_start;
  };

  // Admits or refuses one attempt of `client` (counted before any verification).
  bool admit_attempt(const velk_config::IpAddr& client);
  // Under the sessions lock.
  void purge_expired(velk_platform::MonoTime now);
  std::unordered_map<std::string, Session>::iterator earliest_session();
  void drop_other_sessions(std::string_view username, std::string_view keep_token);

  std::filesystem::path users_path_;
  mutable std::mutex users_mutex_;
  std::vector<UserRecord> users_;
  mutable std::mutex default_mutex_;
  std::vector<std::string> default_users_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::mutex failures_mutex_;
  std::map<velk_config::IpAddr, LoginFailures> failures_;
};

}  // namespace velkd::dashboard
