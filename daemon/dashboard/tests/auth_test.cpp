// Logins, sessions, sign-in throttling and the file users.json.

#include "daemon/dashboard/auth.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <argon2.h>
#include <gtest/gtest.h>

#include "daemon/dashboard/tests/dashboard_fixture.hpp"
#include "platform/tests/unreadable_files.hpp"
#include "runtime/log.hpp"

namespace velkd::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::cheap_hash;
using testing::TempDir;

const velk_config::IpAddr kClient = velk_config::IpAddr::v4(192, 0, 2, 7);

// Binary mode keeps line breaks as they are on every platform, so exact comparisons hold. A file
// that cannot be opened reads as an empty string, which `parse_users` then refuses.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content of an existing file. The stream is closed on return, so the text is in
// place for the next call; the folder has to exist already.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(AuthHash, DefaultHashIsArgon2idPhcOf97CharactersAndVerifies) {
  const std::string h = auth::hash_password("plovidu");
  // The prefix up to and including the `$` after the cost takes 31 characters. A salt of 16 bytes
  // is 22 characters of unpadded base64, then comes one `$`, and a hash of 32 bytes is 43 more: 31
  // + 22 + 1 + 43 = 97.
  EXPECT_EQ(h.size(), 97u);
  EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << h;
  EXPECT_TRUE(auth::verify_password(h, "plovidu"));
  EXPECT_FALSE(auth::verify_password(h, "plovidU"));
  EXPECT_NE(auth::hash_password("plovidu"), h);  // fresh salt each time
}

TEST(AuthHash, VerificationTakesTheStringsOwnParametersAndVariants) {
  // Other variants and the older version, made with the library's general entry.
  for (auto [type, version] : {std::pair{Argon2_i, ARGON2_VERSION_13}, {Argon2_d, ARGON2_VERSION_13},
                               {Argon2_i, ARGON2_VERSION_10}, {Argon2_id, ARGON2_VERSION_10}}) {
    const std::string salt = "somesalt";
    // The library writes a C string into the buffer. The rest stays filled with NULs, so the text
    // is cut at the first one before it goes to the verifier; otherwise the string would keep its
    // 200 bytes.
    std::string encoded(200, '\0');
    ASSERT_EQ(argon2_hash(1, 8, 1, "password", 8, salt.data(), salt.size(), nullptr, 32,
                          encoded.data(), encoded.size(), type, version),
              ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    EXPECT_TRUE(auth::verify_password(encoded, "password")) << encoded;
    EXPECT_FALSE(auth::verify_password(encoded, "passwore")) << encoded;
  }
  const std::string cheap = cheap_hash("secret pass");
  EXPECT_TRUE(auth::verify_password(cheap, "secret pass"));
  // Text that is no usable hash gives a plain false: an unknown variant, a missing hash part or
  // another scheme altogether.
  for (std::string_view bad : {"", "plain", "$argon2x$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAA",
                               "$argon2id$v=19$m=8,t=1,p=1$", "$scrypt$whatever"}) {
    EXPECT_FALSE(auth::verify_password(bad, "secret pass")) << bad;
  }
  // Two lower-case digits per byte, so 0x0F keeps its leading zero.
  EXPECT_EQ(auth::hex_string(std::vector<std::uint8_t>{0x00, 0xAB, 0x0F, 0xF0}), "00ab0ff0");
}

TEST(AuthHash, OwnPhcFormMatchesTheLibrarys) {
  // Hashing: the same string as the library's own encoder for the same salt and cost.
  const std::vector<std::uint8_t> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string expected(200, '\0');
  ASSERT_EQ(argon2id_hash_encoded(1, 8, 1, "pass word", 9, salt.data(), salt.size(), 32,
                                  expected.data(), expected.size()),
            ARGON2_OK);
  expected.resize(expected.find('\0'));
  // The library call above takes the passes before the memory (1, 8, 1), while `HashCost` starts
  // with the memory (8, 1, 1).
  EXPECT_EQ(auth::hash_password_with_salt("pass word", salt, auth::HashCost{8, 1, 1}), expected);

  // Verification: the same verdict as the library's reader on strings at the edges of the form.
  std::string v16(200, '\0');
  ASSERT_EQ(argon2_hash(1, 8, 1, "pass word", 9, salt.data(), salt.size(), nullptr, 32, v16.data(),
                        v16.size(), Argon2_i, ARGON2_VERSION_10),
            ARGON2_OK);
  v16.resize(v16.find('\0'));
  // Changes the first match only and returns the text unchanged when there is none. If the form of
  // the strings changes, the patterns below have to follow, or a case quietly becomes a repeat of
  // its base string.
  const auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // Some of the numbers: 4294967296 is 2^32, one more than 32 bits hold. The hash's 43 characters
  // carry 258 bits for 256 bits of data, so the last character has two spare bits that must be
  // zero, and `B` (value 1) sets one of them. Cutting 40 characters leaves 3, which is 18 bits or
  // two whole bytes.
  const std::string cases[] = {
      expected,
      v16,
      replaced(v16, "v=16$", ""),            // no version: 16
      replaced(expected, "v=19", "v=18"),    // an unknown version
      replaced(expected, "v=19", "v=019"),   // a leading zero
      replaced(expected, "m=8", "m=08"),
      replaced(expected, "m=8", "m=4294967296"),
      replaced(expected, ",t=1", ",t=0"),
      replaced(expected, "$argon2id$", "$Argon2id$"),
      replaced(expected, "$argon2id$", "$argon2d$"),
      expected + "x",
      expected + "A",                        // a length of 1 modulo 4
      expected.substr(0, expected.size() - 1) + "B",  // unused bits that are not zero
      replaced(expected, "$AQID", "$"),      // a salt below 8 bytes
      expected.substr(0, expected.size() - 40),       // a hash below 4 bytes
      replaced(expected, ",p=1", ",p=1,k=2"),
  };
  for (const std::string& phc : cases) {
    for (std::string_view password : {"pass word", "pass wore"}) {
      // The library has to be told the variant, while `verify_password` reads it from the string.
      // A prefix that matches neither test, such as `$Argon2id$`, is passed as Argon2_i, and the
      // library then refuses it for its name.
      const argon2_type type = phc.starts_with("$argon2id$") ? Argon2_id
                               : phc.starts_with("$argon2d$") ? Argon2_d
                                                              : Argon2_i;
      const bool library = argon2_verify(phc.c_str(), password.data(), password.size(), type) ==
                           ARGON2_OK;
      // The expected verdict is computed by the library for each case and not written down here.
      // Trying a right and a wrong password shows agreement on accepted as well as refused
      // strings.
      EXPECT_EQ(auth::verify_password(phc, password), library) << phc << " " << password;
    }
  }
}

TEST(UsersFile, WriterFormIsPrettyJsonWithoutFinalLineBreak) {
  // The exact bytes matter: two blanks per level, an empty list on one line, quotes escaped and
  // non-ASCII letters written as they are.
  EXPECT_EQ(auth::users_json({}), "{\n  \"users\": []\n}");
  EXPECT_EQ(auth::users_json({{"admin", "$h1"}, {"b\"ö", "$h2"}}),
            "{\n  \"users\": [\n    {\n      \"username\": \"admin\",\n      \"password_hash\": "
            "\"$h1\"\n    },\n    {\n      \"username\": \"b\\\"ö\",\n      \"password_hash\": "
            "\"$h2\"\n    }\n  ]\n}");
  const std::vector<UserRecord> users = {{"admin", "$h1"}, {"x\ny", "$h2"}};
  // A line break inside a name has to be escaped by the writer and restored by the reader for the
  // round trip to hold.
  EXPECT_EQ(auth::parse_users(auth::users_json(users)), users);
}

TEST(UsersFile, ReaderAcceptsArraysAndUnknownMembers) {
  // A record may be an array with its fields in declared order, the name first and the hash
  // second. Unknown members are skipped whatever they contain, nested values included.
  auto a = auth::parse_users(R"({"users":[["admin","$h"]],"extra":{"x":[1,2.5e3,null]}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (std::vector<UserRecord>{{"admin", "$h"}}));
  // Here the outermost array stands for the file's object and its single element is the user list.
  // Members of a record may come in either order. The pair d83d, de00 joins to U+1F600, which is
  // the four bytes F0 9F 98 80 after the two bytes of U+00E9.
  auto b = auth::parse_users(
      " \r\n\t[[{\"password_hash\":\"$h\",\"note\":true,\"username\":\"\\u00e9\\ud83d\\ude00\"}]] ");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)[0].username, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(UsersFile, ReaderRefusesDamagedFilesWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and columns count from 1, and columns count bytes from the start of their line. In the
  // case with line breaks, the second line has two blanks and a record of 16 characters, so the
  // missing field is reported at its closing brace, column 18. In the nested case 19 characters
  // come before the brackets, so column 147 is reached at the 128th of 200: the reader stops long
  // before the input ends.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"users\":[]}", "expected value at line 1 column 1"},
      {"{\"users\":[{\"username\":\"a\",\"password_hash\":\"h\"},]}", "trailing comma at line 1 column 48"},
      {"{\"users\":[\n  {\"username\":\"a\"}\n]}", "missing field `password_hash` at line 2 column 18"},
      {"{\"users\":[],\"users\":[]}", "duplicate field `users` at line 1 column 20"},
      {"{\"users\":[]} x", "trailing characters at line 1 column 14"},
      {"{\"users\":5}", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"\"users\"", "invalid type: string \"users\", expected struct UsersFile at line 1 column 7"},
      {"{\"users\":[7]}", "invalid type: integer `7`, expected struct UserRecord at line 1 column 11"},
      {"{\"users\":[{\"username\":1,\"password_hash\":\"h\"}]}",
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {"{}", "missing field `users` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"users\":[\"a\xFF\"]}", "invalid unicode code point at line 1 column 13"},
      {"{\"users\":[],\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
  };
  for (const auto& c : cases) {
    auto r = auth::parse_users(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(AuthLoad, FirstRunCreatesAdminWithTheInitialPassword) {
  TempDir dir;
  auto sink = std::make_shared<velk_runtime::log::MemorySink>();
  // The sink is taken out again right after the load and before the first assertion. A failing
  // ASSERT leaves the test at once and would otherwise leave the sink installed for the tests that
  // follow.
  velk_runtime::log::install({velk_runtime::log::Filter::of(velk_runtime::log::Level::Info), sink});
  // The folder `sub` does not exist yet, so the load has to create it along with the file.
  auto loaded = Auth::load(dir.path() / "sub");
  velk_runtime::log::uninstall();
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  auto users = auth::parse_users(read_file(dir.path() / "sub" / "users.json"));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_TRUE(auth::verify_password((*users)[0].password_hash, auth::initial_password()));
  EXPECT_TRUE((*loaded)->uses_default_password("admin"));
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "users.json.tmp"));
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("velkd::auth: created dashboard login admin file="), std::string::npos);
  EXPECT_NE(lines[1].find("WARN velkd::auth: dashboard login still uses the default password"),
            std::string::npos);
  // The log names the login and the file, but the password itself must not appear in either line.
  for (const auto& line : lines) EXPECT_EQ(line.find(auth::initial_password()), std::string::npos);
}

TEST(AuthLoad, ExistingFilesAreReadOrRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "users.json";
  // An empty list: loads, nobody uses the default password, the file is kept as it is.
  write_file(file, "{\"users\": []}");
  // An existing file without users is not a first run: no admin is added, and the bytes on disk
  // stay the same.
  auto empty = Auth::load(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->uses_default_password("admin"));
  EXPECT_EQ(read_file(file), "{\"users\": []}");

  write_file(file, "{\"users\":[{\"username\":\"admin\"}]}");
  auto damaged = Auth::load(dir.path());
  ASSERT_FALSE(damaged);
  // The reader's own message, position included, is placed inside the text shown to the operator.
  // Column 30 is the brace that closes the record without its hash.
  EXPECT_EQ(damaged.error().one_line(),
            velk_runtime::path_text(file) +
                " is damaged (missing field `password_hash` at line 1 column 30); run `velkd "
                "reset-login`");

  // A folder, a FIFO or a huge sparse file where the file should be is refused at once, unread.
  const velk_platform::testing::UnreadableFiles files("users.json");
  for (const auto& c : files.cases()) {
    if (c.path.filename() != "users.json") continue;  // the device stands elsewhere
    // `load` takes the folder and adds the file name itself, so just the cases named users.json
    // can be reached this way.
    auto unreadable = Auth::load(c.path.parent_path());
    ASSERT_FALSE(unreadable) << c.what;
    EXPECT_EQ(unreadable.error().message(),
              "reading " + velk_runtime::path_text(c.path) + ": " + c.error);
  }
}

TEST(AuthReset, ReplacesEveryRecordWithAdmin) {
  TempDir dir;
  // The old hashes are not valid ones, and the reset has to succeed all the same, since it
  // replaces the records without verifying against them.
  write_file(dir.path() / "users.json", auth::users_json({{"alice", "$x"}, {"bob", "$y"}}));
  auto path = auth::reset_login(dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "users.json");
  auto users = auth::parse_users(read_file(*path));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_TRUE(auth::verify_password((*users)[0].password_hash, auth::initial_password()));
}

#ifndef _WIN32
TEST(UsersFile, WrittenForTheOwnerAlone) {
  TempDir dir;
  const fs::path file = dir.path() / "users.json";
  // Masks the permission bits of everyone but the owner; the checks below want none of them set.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  ASSERT_TRUE(Auth::load(dir.path()));
  EXPECT_EQ(fs::status(file).permissions() & others, fs::perms::none);
  // A file that was readable by everybody, and a temporary one left behind, are replaced.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // Both the old file (0644) and the leftover temporary one (0777) are more open than allowed. A
  // writer that reused either one's permissions would fail the checks after the reset, which want
  // 0600.
  write_file(dir.path() / "users.json.tmp", "left over");
  fs::permissions(dir.path() / "users.json.tmp", fs::perms::all);
  ASSERT_TRUE(auth::reset_login(dir.path()));
  EXPECT_EQ(fs::status(file).permissions() & others, fs::perms::none);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(AuthReset, CommandMessageAndFailure) {
  TempDir dir;
  auto message = auth::reset_login_message(dir.path());
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Dashboard login reset to admin / " + std::string(auth::initial_password()) +
                          " (" + velk_runtime::path_text(dir.path() / "users.json") +
                          ").\nRestart velkd (or the RiduZUD service) for it to take effect.\n");
  // A file where the folder should be.
  write_file(dir.path() / "file", "x");
  // A folder cannot be made where a plain file stands, so the write fails; the message has to
  // carry the system's error number.
  auto failed = auth::reset_login_message(dir.path() / "file");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("(os error "), std::string::npos)
      << failed.error().message();
}

// Members are built in declared order: the manual clock and its scope come before `auth_`, so it
// sees the manual time from the start, and the folder comes before the path taken from it. "admin"
// and "Admin" are equal once case is folded, and "broken" has a hash that cannot be parsed.
// Building `Auth` this way writes no file.
class AuthSessions : public ::testing::Test {
protected:
  velk_platform::ManualTimeSource time_{velk_platform::WallTime{}, velk_platform::MonoTime{1h}};
  velk_platform::ScopedTimeSource scoped_{time_};
  TempDir dir_;
  Auth auth_{dir_.path() / "users.json",
             {{"admin", cheap_hash("right password")},
              {"Admin", cheap_hash("second record")},
              {"bob", cheap_hash("bob's password")},
              {"broken", "not a hash"}}};
};

TEST_F(AuthSessions, LoginMatchesNamesTrimmedAndAsciiFolded) {
  // The no-break space shows that trimming goes beyond ASCII blanks. The session then carries the
  // name as stored, "admin", and not as typed.
  auto token = auth_.login(kClient, "\u00a0 ADMIN \t", "right password");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(auth_.check_session(*token), "admin");
  // The first record in file order wins, so "Admin"'s own password never matches.
  EXPECT_EQ(auth_.login(kClient, "Admin", "second record").error(), LoginError::BadCredentials);
  // The successful login above cleared the count, and this test makes four failing attempts after
  // it. A fifth would still be answered with BadCredentials, but a sixth would be throttled.
  EXPECT_EQ(auth_.login(kClient, "nobody", "x").error(), LoginError::BadCredentials);
  EXPECT_EQ(auth_.login(kClient, "broken", "not a hash").error(), LoginError::BadCredentials);
  // Non-ASCII letters are not folded.
  EXPECT_EQ(auth_.login(kClient, "B\xC3\x96" "b", "x").error(), LoginError::BadCredentials);
}

TEST_F(AuthSessions, FiveAttemptsPerAddressAndWindow) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(auth_.login(kClient, "admin", "wrong").error(), LoginError::BadCredentials);
  }
  // The sixth attempt is refused even with the right password, so the limit is applied ahead of
  // the password's verdict.
  EXPECT_EQ(auth_.login(kClient, "admin", "right password").error(), LoginError::Throttled);
  // Another address is not affected.
  EXPECT_TRUE(auth_.login(velk_config::IpAddr::v4(192, 0, 2, 8), "admin", "right password"));
  // Exactly 300 seconds after the window began the address is still blocked. The refused attempts
  // do not start a new window, or the login one second later would fail as well.
  time_.advance(300s);
  EXPECT_EQ(auth_.login(kClient, "admin", "right password").error(), LoginError::Throttled);
  time_.advance(1s);  // more than 300 s after the window began
  EXPECT_TRUE(auth_.login(kClient, "admin", "right password"));
}

TEST_F(AuthSessions, SuccessStartsTheCountAgain) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(auth_.login(kClient, "admin", "wrong"));
  EXPECT_TRUE(auth_.login(kClient, "admin", "right password"));
  // Five more failures are all answered with BadCredentials. If the success had not cleared the
  // four earlier ones, the limit would be met within this loop.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(auth_.login(kClient, "admin", "wrong").error(), LoginError::BadCredentials) << i;
  }
  EXPECT_EQ(auth_.login(kClient, "admin", "wrong").error(), LoginError::Throttled);
}

TEST_F(AuthSessions, SessionsSlideAndExpireOnTheMonotonicClock) {
  auto token = *auth_.login(kClient, "admin", "right password");
  // A session lasts 43200 seconds (12 hours) from its last check. This check comes one second
  // before the end and renews it, so the next one, 86398 seconds after the login, still succeeds.
  // Exactly 43200 seconds without a check is too long.
  time_.advance(43199s);
  EXPECT_EQ(auth_.check_session(token), "admin");  // renewed
  time_.advance(43199s);
  time_.set_wall(velk_platform::WallTime{} + 1000h);  // a step of the system clock
  EXPECT_EQ(auth_.check_session(token), "admin");
  time_.advance(43200s);
  EXPECT_EQ(auth_.check_session(token), std::nullopt);
  EXPECT_EQ(auth_.session_count(), 0u);  // the expired session was removed
  auto other = *auth_.login(kClient, "admin", "right password");
  auth_.logout(other);
  EXPECT_EQ(auth_.check_session(other), std::nullopt);
  EXPECT_EQ(auth_.check_session(std::string(64, 'a')), std::nullopt);
}

TEST_F(AuthSessions, AFullTableDropsTheSessionThatExpiresSoonest) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < auth::kMaxSessions; ++i) {
    tokens.push_back(*auth_.login(kClient, "admin", "right password"));
    // One second between logins gives each session its own expiry, so it is clear which one ends
    // first. The logins all succeed, so the attempt limit does not get in the way.
    time_.advance(1s);
  }
  // Renew the oldest, so the second oldest expires soonest.
  EXPECT_TRUE(auth_.check_session(tokens[0]));
  // With N sessions, session i expires at second i + 43200. The renewal at second N moved session
  // 0 to N + 43200, which leaves session 1, at 43201, as the one to make room.
  auto extra = auth_.login(kClient, "admin", "right password");
  ASSERT_TRUE(extra);
  EXPECT_EQ(auth_.session_count(), auth::kMaxSessions);
  EXPECT_TRUE(auth_.check_session(tokens[0]));
  EXPECT_FALSE(auth_.check_session(tokens[1]));
  EXPECT_TRUE(auth_.check_session(tokens[2]));
  EXPECT_TRUE(auth_.check_session(*extra));
}

TEST_F(AuthSessions, PasswordChangeRules) {
  const std::string ok = "a new password";
  struct Case {
    std::string user, current, next, message;
  };
  // The rows also fix the order of the checks. "verylongname" is no user here but gets the message
  // about the username, so that comparison, which ignores case, comes before the lookup. "ghost"
  // passes it and fails at the lookup. A stored hash that cannot be parsed counts as a wrong
  // current password.
  const Case cases[] = {
      {"admin", "right password", "short", "The new password needs at least 8 characters."},
      {"admin", "right password", "plovidu", "The new password needs at least 8 characters."},
      // Eight characters, sixteen bytes.
      {"admin", "wrong", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "The current password is wrong."},
      {"verylongname", "x", "VeryLongName", "Choose a password that isn't your username or the default."},
      {"ghost", "x", ok, "Unknown user."},
      {"ADMIN", "right password", ok, "Unknown user."},  // the session's name is exact
      {"broken", "not a hash", ok, "The current password is wrong."},
  };
  for (const auto& c : cases) {
    auto r = auth_.change_password(c.user, c.current, c.next, "");
    ASSERT_FALSE(r) << c.next;
    EXPECT_EQ(r.error(), c.message) << c.user << " " << c.next;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "users.json"));  // nothing was written
}

TEST_F(AuthSessions, PasswordChangeEndsTheUsersOtherSessions) {
  auto keep = *auth_.login(kClient, "admin", "right password");
  auto other = *auth_.login(kClient, "admin", "right password");
  auto bob = *auth_.login(kClient, "bob", "bob's password");
  // The token passed last is the session that made the change and stays signed in. The same user's
  // other sessions end, and those of other users are left alone.
  ASSERT_TRUE(auth_.change_password("admin", "right password", "a new password", keep));
  EXPECT_EQ(auth_.check_session(keep), "admin");
  EXPECT_EQ(auth_.check_session(other), std::nullopt);
  EXPECT_EQ(auth_.check_session(bob), "bob");
  EXPECT_FALSE(auth_.login(kClient, "admin", "right password"));
  EXPECT_TRUE(auth_.login(kClient, "admin", "a new password"));
  auto saved = auth::parse_users(read_file(dir_.path() / "users.json"));
  ASSERT_TRUE(saved);
  // The whole list is written back, not just the changed record, and a hash that cannot be parsed
  // is kept as it was.
  ASSERT_EQ(saved->size(), 4u);
  EXPECT_TRUE(auth::verify_password((*saved)[0].password_hash, "a new password"));
  EXPECT_EQ((*saved)[3].password_hash, "not a hash");
}

TEST(AuthDefaultPassword, ChangeClearsTheDefaultFlagAndAFailedSaveChangesNothing) {
  TempDir dir;
  Auth a(dir.path() / "users.json",
         {{"admin", cheap_hash(std::string(auth::initial_password()))}, {"bob", cheap_hash("x")}});
  EXPECT_TRUE(a.uses_default_password("admin"));
  EXPECT_FALSE(a.uses_default_password("bob"));
  EXPECT_FALSE(a.uses_default_password("Admin"));
  ASSERT_TRUE(a.change_password("admin", std::string(auth::initial_password()), "better one!", ""));
  EXPECT_FALSE(a.uses_default_password("admin"));

  // The file's place is taken by a folder: the save fails, and the answer holds: the old
  // password still works, the new one is refused, the other sessions stay.
  TempDir blocked;
  fs::create_directories(blocked.path() / "users.json" / "x");
  Auth b(blocked.path() / "users.json", {{"admin", cheap_hash(std::string(auth::initial_password()))}});
  const auto other = *b.login(kClient, "admin", std::string(auth::initial_password()));
  auto r = b.change_password("admin", std::string(auth::initial_password()), "better one!", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't save the new password: ")) << r.error();
  EXPECT_TRUE(b.uses_default_password("admin"));
  EXPECT_EQ(b.check_session(other), "admin");
  EXPECT_FALSE(b.login(kClient, "admin", "better one!"));
  EXPECT_TRUE(b.login(kClient, "admin", std::string(auth::initial_password())));
}

}  // namespace
}  // namespace velkd::dashboard
