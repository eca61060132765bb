// Logins, sessions and sign-in throttling of the dashboard.

#include "daemon/dashboard/auth.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <argon2.h>

#include "daemon/dashboard/http.hpp"
#include "platform/fatal.hpp"
#include "platform/new_file.hpp"
#include "platform/os.hpp"
#include "platform/pages.hpp"
#include "platform/small_file.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "velk/initial_password.hpp"


namespace velkd::dashboard {

namespace log = velk_runtime::log;
using velk_runtime::Error;
using velk_runtime::path_text;

namespace auth {
namespace {

// Checks dashboard logins against Argon2 hashes kept in a users file, and holds sessions and
// attempt counts in memory, so a restart signs everyone out and resets the throttle. Auth::load
// reads the file, or creates it with one admin login, and builds the object the routes share. A
// sign-in passes the throttle, is checked against a copy of the user record outside the lock, and
// receives a random token that check_session later renews. Separate mutexes guard users,
// default-password names, sessions and attempts.
constexpr std::size_t kSaltBytes = 16;
// Length before encoding: as unpadded Base64, the 16-byte salt takes 22 characters and the 32-byte
// hash 43.
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTokenBytes = 32;


// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so the top two bits single them out: é is C3 A9,
  // and A9 & C0 is 80, so the pair counts as one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A well-formed hash to check against when the typed name is unknown. It is built on first use,
// and static initialisation makes concurrent first callers wait for the one result.
const std::string& dummy_hash() {
  static const std::string hash = hash_password("x");
  return hash;
}

}  // namespace

std::string_view initial_password() noexcept { return velk_build::kInitialPassword; }

// High nibble first: 0x0A becomes 0a.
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

namespace {

// Argon2's 19 MiB of working memory comes straight from the system and goes back after each
// hash: from the heap, the block of every thread that ever hashed would stay with that thread.
int take_pages(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(velk_platform::allocate_pages(bytes));
  // Argon2 passes the failure on as an error code, so a lack of memory makes hash_password throw
  // and verify_password return false.
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void give_pages(std::uint8_t* memory, std::size_t bytes) {
  velk_platform::release_pages(memory, bytes);
}

// The PHC string's Base64: the standard alphabet without padding.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string to_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  unsigned acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64[(acc >> bits) & 0x3F]);
    }
  }
  // Left-over bits are shifted up and filled with zeros: 16 bytes are 128 bits, which give 21
  // characters and leave 2 bits for a 22nd.
  if (bits > 0) out.push_back(kBase64[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// Decodes the Base64 run at the start of `s` (up to the first other character) and moves past
// it. Fails on a length of 1 modulo 4 or on unused low bits that are not zero.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view& s) {
  std::vector<std::uint8_t> out;
  unsigned acc = 0;
  unsigned bits = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto d = kBase64.find(s[i]);
    if (d == std::string_view::npos) break;
    // At most 6 bits are waiting when a character adds 6 more, so 12 bits hold everything still
    // needed.
    acc = ((acc << 6) | static_cast<unsigned>(d)) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // A single stray character leaves 6 bits, which make no byte. Otherwise 0, 2 or 4 bits remain
  // and must be zero, so each byte string has one accepted spelling: 22 characters are 132 bits,
  // giving 16 bytes and 4 zero bits.
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  s.remove_prefix(i);
  return out;
}

// A decimal number at the start of `s` without leading zeros, below 2^32; moves past it.
std::optional<std::uint32_t> take_decimal(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the run of digits is.
    if (v > UINT32_MAX) return std::nullopt;
    ++i;
  }
  // An empty run fails and so does 007, while a lone 0 passes. On failure s stays where it was.
  if (i == 0 || (s[0] == '0' && i > 1)) return std::nullopt;
  s.remove_prefix(i);
  return static_cast<std::uint32_t>(v);
}

// Moves s only on a full match, so parse_phc can try one alternative after another at the same
// position.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The parts of an Argon2 PHC string: "$type[$v=V]$m=M,t=T,p=P$salt$hash" (version 16 when the
// "v=" part is left out).
struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Reads strictly from left to right, so parameters in another order or additional ones give
// nullopt. Ranges are not checked here: Argon2 itself refuses values outside its limits when
// verify_password runs it.
std::optional<Phc> parse_phc(std::string_view s) {
  Phc p;
  if (take(s, "$argon2id$")) {
    p.type = Argon2_id;
  } else if (take(s, "$argon2i$")) {
    p.type = Argon2_i;
  } else if (take(s, "$argon2d$")) {
    p.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  if (take(s, "v=")) {
    auto v = take_decimal(s);
    if (!v || !take(s, "$")) return std::nullopt;
    p.version = *v;
  }
  std::optional<std::uint32_t> m, t, l;
  // The assignments depend on || evaluating from left to right, as each call moves s on for the
  // next. The p value lands in l, the number of lanes.
  if (!take(s, "m=") || !(m = take_decimal(s)) || !take(s, ",t=") || !(t = take_decimal(s)) ||
      !take(s, ",p=") || !(l = take_decimal(s)) || !take(s, "$")) {
    return std::nullopt;
  }
  p.memory_kib = *m;
  p.passes = *t;
  p.lanes = *l;
  auto salt = from_base64(s);
  if (!salt || !take(s, "$")) return std::nullopt;
  auto hash = from_base64(s);
  // Text after the hash, padding signs included, makes the whole string invalid.
  if (!hash || !s.empty()) return std::nullopt;
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return p;
}

// A context for one computation over `password` and `salt`, writing `out`, with the memory
// taken as above.
argon2_context context_for(std::string_view password, std::span<std::uint8_t> salt,
                           std::span<std::uint8_t> out, std::uint32_t memory_kib,
                           std::uint32_t passes, std::uint32_t lanes, std::uint32_t version) {
  // The context keeps plain pointers into the caller's buffers, so password, salt and out must
  // outlive the computation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // Read only: the flags do not ask for the password to be wiped.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  // One thread for each lane. The lane count changes the resulting hash, the thread count does
  // not.
  ctx.threads = lanes;
  ctx.version = version;
  ctx.allocate_cbk = &take_pages;
  ctx.free_cbk = &give_pages;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return ctx;
}

}  // namespace

// Draws a new random salt on each call, so equal passwords give different strings.
std::string hash_password(std::string_view password, HashCost cost) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  velk_platform::random_bytes(salt);
  return hash_password_with_salt(password, salt, cost);
}

std::string hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt,
                                    HashCost cost) {
  // The context takes a pointer to non-const salt, while the caller's span is const.
  std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
  std::array<std::uint8_t, kHashBytes> out{};
  argon2_context ctx = context_for(password, salt_copy, out, cost.memory_kib, cost.passes,
                                   cost.lanes, ARGON2_VERSION_13);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    throw velk_platform::Fatal(std::string("password hashing failed: ") + argon2_error_message(rc));
  }
  // The parameters travel in the string, so verify_password can repeat the computation even after
  // the default cost changes. The version, 0x13, is written in decimal as 19.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<unsigned>(ARGON2_VERSION_13),
                     cost.memory_kib, cost.passes, cost.lanes, to_base64(salt), to_base64(out));
}

bool verify_password(std::string_view phc, std::string_view password) {
  auto p = parse_phc(phc);
  // The context's length field has 32 bits, and the bound keeps context_for from cutting the
  // length. A record that does not parse counts as a wrong password.
  if (!p || password.size() > ARGON2_MAX_PWD_LENGTH) return false;
  std::vector<std::uint8_t> out(p->hash.size());
  argon2_context ctx = context_for(password, p->salt, out, p->memory_kib, p->passes, p->lanes,
                                   p->version);
  // Computes into `out` and compares with the stored hash in constant time.
  return argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(p->hash.data()), p->type) ==
         ARGON2_OK;
}

velk_runtime::asio::thread_pool& hashing_pool() {
  // Created on first use. Its thread count bounds how many jobs hash at once, and with that how
  // much Argon2 memory they take together.
  static velk_runtime::asio::thread_pool pool(kHashingThreads);
  return pool;
}

std::vector<std::string> default_password_users(const std::vector<UserRecord>& users) {
  std::vector<std::string> names;
  for (const auto& u : users) {
    // Salted hashes cannot be compared with one another, so each user with a readable record costs
    // a full Argon2 run. Auth therefore keeps the resulting list instead of asking on every
    // request.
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
  // Keeps the old extension, so x.json is written as x.json.tmp. The temporary file lies in the
  // target's folder, so the rename need not cross volumes.
  tmp.replace_extension(path.extension().string() + ".tmp");
  // The password hashes are for the service alone; flushed before the rename, so a power loss
  // leaves the old file or the new one.
  if (auto wec = velk_platform::write_file_synced(tmp, users_json(users),
                                                  velk_platform::NewFile::Access::OwnerAndService)) {
    return std::unexpected(wec);
  }
  if (auto rec = velk_platform::rename_synced(tmp, path)) return std::unexpected(rec);
  return {};
}

std::expected<std::filesystem::path, std::error_code> reset_login(
    const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kUsersFile;
  // Writes a list of one record, so other logins in the file are dropped as well. A running Auth
  // keeps its own copy in memory, hence the restart the message asks for.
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
  // Links are not followed, so a dangling link counts as present and ends in a read error. Other
  // status failures take the read path too; only a missing file is answered with a new default
  // login.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    users.push_back(UserRecord{std::string(auth::kAdmin),
                               auth::hash_password(auth::initial_password())});
    // If saving fails, load fails too, rather than running with a login that is not on disk.
    auto saved = auth::save_users(path, users);
    if (!saved) return std::unexpected(velk_runtime::make_error(saved.error()));
    VELK_INFO(kAuthTarget, "created dashboard login admin", log::text("file", path_text(path)));
  } else {
    auto text = velk_platform::read_small_file(path);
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
  // Filled without a lock, as no other thread can have the object yet. change_password later
  // removes names from it.
  default_users_ = auth::default_password_users(users_);
  if (!default_users_.empty()) {
    VELK_WARN(kAuthTarget,
              "dashboard login still uses the default password; change it on the dashboard");
  }
}

// Counts the attempt before the password is looked at, so parallel requests cannot all get in
// ahead of the count.
bool Auth::admit_attempt(const velk_config::IpAddr& client) {
  const auto now = velk_platform::mono_now();
  std::lock_guard lock(failures_mutex_);
  // Only a large map is swept, and only of windows that have run out; dropping a current entry
  // would lose its count.
  if (failures_.size() >= auth::kAttemptPruneSize) {
    std::erase_if(failures_, [&](const auto& entry) {
      return now - entry.second.window_start > auth::kAttemptWindow;
    });
  }
  auto [it, inserted] = failures_.try_emplace(client, LoginFailures{0, now});
  LoginFailures& f = it->second;
  // The window runs from its first attempt. A refused attempt changes nothing, so trying again
  // does not prolong the wait. With a limit of 5, say, the sixth attempt in a window would be the
  // first one refused.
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
        // Copied so that users_mutex_ is free during the slow hash; a pointer into users_ would
        // need the lock held.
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
    // A success forgets the attempts before it, so earlier typing mistakes do not count against
    // the next sign-in.
    failures_.erase(client);
  }
  std::array<std::uint8_t, auth::kTokenBytes> random{};
  velk_platform::random_bytes(random);
  std::string token = auth::hex_string(random);

  const auto now = velk_platform::mono_now();
  std::lock_guard lock(sessions_mutex_);
  purge_expired(now);
  // Comes after the purge, so a live session is evicted only when live ones alone fill the map.
  if (sessions_.size() >= auth::kMaxSessions) sessions_.erase(earliest_session());
  // Stores the record's spelling of the name, not the typed one, because change_password and
  // drop_other_sessions compare names exactly.
  sessions_[token] = Session{found->username, now + auth::kSessionLifetime};
  return token;
}

// The caller must hold sessions_mutex_, as for the next two helpers. A session expiring exactly
// now is removed, which matches the test in check_session.
void Auth::purge_expired(velk_platform::MonoTime now) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
}

// Each use sets the expiry to now plus the same lifetime, so the earliest expiry marks the session
// unused for longest. An empty map gives end(), which must not be erased.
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
    // Each successful check restarts the full lifetime, so a session ends only after that long
    // without use.
    it->second.expires = now + auth::kSessionLifetime;
    return it->second.username;
  }
  sessions_.erase(it);
  return std::nullopt;
}

void Auth::logout(std::string_view token) {
  std::lock_guard lock(sessions_mutex_);
  // An unknown token is no error: erase then does nothing.
  sessions_.erase(std::string(token));
}

bool Auth::uses_default_password(std::string_view username) const {
  std::lock_guard lock(default_mutex_);
  return std::find(default_users_.begin(), default_users_.end(), username) != default_users_.end();
}

// The number may include expired sessions that no sign-in or check has removed yet.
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
  std::string old_hash = std::exchange(record->password_hash, auth::hash_password(new_password));
  auto saved = auth::save_users(users_path_, users_);
  if (!saved) {
    // The file keeps the old password, and so does memory: the user is told the change failed,
    // and the password that still works is the one the file will give after a restart.
    record->password_hash = std::move(old_hash);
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
