// Logins, sessions and sign-in throttling of the dashboard.

#include "daemon/dashboard/auth.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

#include <argon2.h>

#include "daemon/dashboard/http.hpp"
#include "platform/fatal.hpp"
#include "platform/os.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "velk/initial_password.hpp"


namespace velkd::dashboard {

namespace log = velk_runtime::log;
using velk_runtime::Error;
using velk_runtime::path_text;

namespace auth {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTokenBytes = 32;


// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

const std::string& dummy_hash() {
  static const std::string hash = hash_password("x");
  return hash;
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  auto failure = [] {
    const std::error_code ec = velk_platform::last_os_error();
    return ec ? ec : std::make_error_code(std::errc::io_error);
  };
  if (!file) return std::unexpected(failure());
  std::string data;
  std::array<char, 1 << 14> buf{};
  while (file.read(buf.data(), static_cast<std::streamsize>(buf.size())) || file.gcount() > 0) {
    data.append(buf.data(), static_cast<std::size_t>(file.gcount()));
    if (!file) break;
  }
  if (file.bad() || !file.eof()) return std::unexpected(failure());
  return data;
}

}  // namespace

std::string_view initial_password() noexcept { return velk_build::kInitialPassword; }

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hash_password(std::string_view password, HashCost cost) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  velk_platform::random_bytes(salt);
  std::string encoded(argon2_encodedlen(cost.passes, cost.memory_kib, cost.lanes, kSaltBytes,
                                        kHashBytes, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(cost.passes, cost.memory_kib, cost.lanes, password.data(),
                                       password.size(), salt.data(), salt.size(), kHashBytes,
                                       encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    throw velk_platform::Fatal(std::string("password hashing failed: ") + argon2_error_message(rc));
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view phc, std::string_view password) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  // The library reads a NUL-terminated string; an embedded NUL would cut it short.
  if (phc.find('\0') != std::string_view::npos) return false;
  const std::string encoded(phc);
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

std::vector<std::string> default_password_users(const std::vector<UserRecord>& users) {
  std::vector<std::string> names;
  for (const auto& u : users) {
    if (verify_password(u.password_hash, initial_password())) names.push_back(u.username);
  }
  return names;
}

std::expected<void, std::error_code> save_users(const std::filesystem::path& path,
                                                const std::vector<UserRecord>& users) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension(path.extension().string() + ".tmp");
  {
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    auto failure = [] {
      const std::error_code e = velk_platform::last_os_error();
      return e ? e : std::make_error_code(std::errc::io_error);
    };
    if (!out) return std::unexpected(failure());
    const std::string text = users_json(users);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::unexpected(failure());
    out.close();
    if (out.fail()) return std::unexpected(failure());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<std::filesystem::path, std::error_code> reset_login(
    const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kUsersFile;
  auto saved = save_users(path, {UserRecord{std::string(kAdmin), hash_password(initial_password())}});
  if (!saved) return std::unexpected(saved.error());
  return path;
}

std::expected<std::string, Error> reset_login_message(const std::filesystem::path& folder) {
  auto path = reset_login(folder);
  if (!path) return std::unexpected(velk_runtime::make_error(path.error()));
  return fmt::format(
      "Dashboard login reset to admin / {} ({}).\nRestart velkd (or the RiduZUD service) for it "
      "to take effect.\n",
      initial_password(), path_text(*path));
}

}  // namespace auth

std::expected<std::shared_ptr<Auth>, Error> Auth::load(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / auth::kUsersFile;
  std::vector<UserRecord> users;
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    users.push_back(UserRecord{std::string(auth::kAdmin),
                               auth::hash_password(auth::initial_password())});
    auto saved = auth::save_users(path, users);
    if (!saved) return std::unexpected(velk_runtime::make_error(saved.error()));
    VELK_INFO(kAuthTarget, "created dashboard login admin", log::text("file", path_text(path)));
  } else {
    auto text = auth::read_whole(path);
    if (!text) {
      return std::unexpected(Error(fmt::format("reading {}: {}", path_text(path),
                                               velk_platform::os_error_text(text.error()))));
    }
    auto parsed = auth::parse_users(*text);
    if (!parsed) {
      return std::unexpected(Error(fmt::format("{} is damaged ({}); run `velkd reset-login`",
                                               path_text(path), parsed.error())));
    }
    users = std::move(*parsed);
  }
  return std::make_shared<Auth>(path, std::move(users));
}

Auth::Auth(std::filesystem::path users_path, std::vector<UserRecord> users)
    : users_path_(std::move(users_path)), users_(std::move(users)) {
  default_users_ = auth::default_password_users(users_);
  if (!default_users_.empty()) {
    VELK_WARN(kAuthTarget,
              "dashboard login still uses the default password; change it on the dashboard");
  }
}

bool Auth::admit_attempt(const velk_config::IpAddr& client) {
  const auto now = velk_platform::mono_now();
  std::lock_guard lock(failures_mutex_);
  if (failures_.size() >= auth::kAttemptPruneSize) {
    std::erase_if(failures_, [&](const auto& entry) {
      return now - entry.second.window_start > auth::kAttemptWindow;
    });
  }
  auto [it, inserted] = failures_.try_emplace(client, LoginFailures{0, now});
  LoginFailures& f = it->second;
  if (now - f.window_start > auth::kAttemptWindow) {
    f = LoginFailures{0, now};
  } else if (f.count >= auth::kAttemptsPerWindow) {
    return false;
  }
  ++f.count;
  return true;
}

std::expected<std::string, LoginError> Auth::login(const velk_config::IpAddr& client,
                                                   std::string_view username,
                                                   std::string_view password) {
  if (!admit_attempt(client)) return std::unexpected(LoginError::Throttled);

  const std::string_view typed = velk_runtime::trim_unicode(username);
  std::optional<UserRecord> found;
  {
    std::lock_guard lock(users_mutex_);
    for (const auto& u : users_) {
      if (iequals_ascii(u.username, typed)) {
        found = u;
        break;
      }
    }
  }
  if (!found) {
    // The same Argon2 work as for a wrong password, so a refusal does not tell which names exist.
    (void)auth::verify_password(auth::dummy_hash(), password);
    return std::unexpected(LoginError::BadCredentials);
  }
  if (!auth::verify_password(found->password_hash, password)) {
    return std::unexpected(LoginError::BadCredentials);
  }

  {
    std::lock_guard lock(failures_mutex_);
    failures_.erase(client);
  }
  std::array<std::uint8_t, auth::kTokenBytes> random{};
  velk_platform::random_bytes(random);
  std::string token = auth::hex_string(random);

  const auto now = velk_platform::mono_now();
  std::lock_guard lock(sessions_mutex_);
  purge_expired(now);
  if (sessions_.size() >= auth::kMaxSessions) sessions_.erase(earliest_session());
  sessions_[token] = Session{found->username, now + auth::kSessionLifetime};
  return token;
}

void Auth::purge_expired(velk_platform::MonoTime now) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
}

std::unordered_map<std::string, Auth::Session>::iterator Auth::earliest_session() {
  return std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
    return a.second.expires < b.second.expires;
  });
}

void Auth::drop_other_sessions(std::string_view username, std::string_view keep_token) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.username == username && entry.first != keep_token;
  });
}

std::optional<std::string> Auth::check_session(std::string_view token) {
  const auto now = velk_platform::mono_now();
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return std::nullopt;
  if (now < it->second.expires) {
    it->second.expires = now + auth::kSessionLifetime;
    return it->second.username;
  }
  sessions_.erase(it);
  return std::nullopt;
}

void Auth::logout(std::string_view token) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(std::string(token));
}

bool Auth::uses_default_password(std::string_view username) const {
  std::lock_guard lock(default_mutex_);
  return std::find(default_users_.begin(), default_users_.end(), username) != default_users_.end();
}

std::size_t Auth::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

std::expected<void, std::string> Auth::change_password(std::string_view username,
                                                       std::string_view current,
                                                       std::string_view new_password,
                                                       std::string_view keep_token) {
  if (auth::char_count(new_password) < auth::kMinPasswordChars) {
    return std::unexpected(
        fmt::format("The new password needs at least {} characters.", auth::kMinPasswordChars));
  }
  if (iequals_ascii(new_password, username) ||
      new_password == auth::initial_password()) {
    return std::unexpected("Choose a password that isn't your username or the default.");
  }
  std::lock_guard users_lock(users_mutex_);
  auto record = std::find_if(users_.begin(), users_.end(),
                             [&](const UserRecord& u) { return u.username == username; });
  if (record == users_.end()) return std::unexpected("Unknown user.");
  if (!auth::verify_password(record->password_hash, current)) {
    return std::unexpected("The current password is wrong.");
  }
  record->password_hash = auth::hash_password(new_password);
  auto saved = auth::save_users(users_path_, users_);
  if (!saved) {
    return std::unexpected(fmt::format("Couldn't save the new password: {}",
                                       velk_platform::os_error_text(saved.error())));
  }
  {
    std::lock_guard lock(default_mutex_);
    std::erase(default_users_, std::string(username));
  }
  {
    std::lock_guard lock(sessions_mutex_);
    drop_other_sessions(username, keep_token);
  }
  VELK_INFO(kAuthTarget, "dashboard password changed", log::text("user", username));
  return {};
}

}  // namespace velkd::dashboard
