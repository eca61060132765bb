// The router through all its layers, without sockets: guard, matching, methods, the sign-in
// check and the account routes.

#include "daemon/dashboard/router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/dashboard/files/files.hpp"
#include "daemon/dashboard/guard.hpp"
#include "daemon/dashboard/tests/dashboard_fixture.hpp"
#include "runtime/log.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd::dashboard {
namespace {

using testing::cheap_hash;
using testing::make_request;
using testing::TempDir;

// BuiltInFilesAndHead also checks the total number of headers, so a fifth name here means raising
// its count of 5 as well.
const std::vector<std::string> kSecurityHeaderNames = {
    "Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy", "Cache-Control"};

// Looks for presence, not values. One missing name is enough for false, so an EXPECT_FALSE on this
// shows that at least one of the four is absent, not that all are.
bool has_security_headers(const Response& r) {
  for (const auto& name : kSecurityHeaderNames) {
    if (!r.header(name)) return false;
  }
  return true;
}

// Finds duplicates, which a single lookup through r.header() can't show. The name must match
// exactly, letter case included; each match adds 1.
int count_headers(const Response& r, std::string_view name) {
  int n = 0;
  for (const auto& h : r.headers) n += h.name == name;
  return n;
}

// A handler for the upload route that reports what it received.
RouteResult echo_body(Request request, SharedDashboardState) {
  // Gives the body's size and the user's name, such as "1000 admin", so one string shows that the
  // whole body arrived and whom the router took the sender for. Without a user the name is "-".
  co_return text_response(200, std::to_string(request.body.size()) + " " +
                                   (request.user ? request.user->name : "-"));
}

// Each test gets a fresh fixture, so sessions, failed sign-ins and changed access lists don't
// carry over to the next. The members build on one another in the order they are declared: the
// state needs the directory, and the router needs the state.
class RouterTest : public ::testing::Test {
protected:
  // Runs the router's coroutine to its end on ctx_, so tests read as plain calls. Requests are
  // taken by value, which lets a test send the same one twice. A body_error stands for a body that
  // the server failed to read.
  Response handle(Request r, std::optional<Response> body_error = {}) {
    return velk_runtime::testing::run(ctx_, router_->handle(std::move(r), std::move(body_error)));
  }
  // Signs in and returns the session cookie's header.
  Header sign_in(const std::string& password = "right password") {
    // The password goes into the JSON as it is, so one with a quote or a backslash would break the
    // body.
    auto r = handle(login_request(R"({"username":"admin","password":")" + password + "\"}"));
    EXPECT_EQ(r.status, 200u) << r.body;
    auto cookie = r.header("Set-Cookie");
    EXPECT_TRUE(cookie);
    // Without a Set-Cookie header the value is empty, find gives npos and the result is a Cookie
    // header with no value: the test then fails on its checks instead of crashing. Otherwise the
    // text up to the first semicolon is kept, which drops HttpOnly and the other attributes.
    std::string value(cookie.value_or(""));
    return {"Cookie", value.substr(0, value.find(';'))};
  }
  static Request login_request(std::string body) {
    // Both headers are needed to reach the handler: without X-RiduZUD the guard answers 403, and
    // with another content type the answer is 415.
    return make_request("POST", "/api/login",
                        {{"Content-Type", "application/json"}, {"X-RiduZUD", "1"}},
                        std::move(body));
  }

  velk_runtime::asio::io_context ctx_;
  TempDir dir_;
  // Two accounts, with bob as a second name beside the admin that the tests sign in as. The
  // directory is removed from use last, since members are destroyed in reverse order.
  SharedDashboardState state_ = testing::make_state(
      dir_.path(), {{"admin", cheap_hash("right password")}, {"bob", cheap_hash("bob's words")}});
  // Changes the route table before the router takes it over. Just the upload route's handler is
  // replaced; its method, access and body limit stay those of standard_routes(), so the tests
  // still exercise the real rules. If the path there changes, the loop matches nothing and the
  // real handler stays in place.
  std::shared_ptr<Router> router_ = [this] {
    auto routes = standard_routes();
    for (auto& r : routes) {
      if (r.path == "/api/update/upload") r.handler = &echo_body;
    }
    return std::make_shared<Router>(state_, std::move(routes));
  }();
};

TEST_F(RouterTest, BuiltInFilesAndHead) {
  struct Case {
    std::string path;
    BuiltInFile file;
  };
  const Case cases[] = {{"/", page_file()},
                        {"/app.css", app_css_file()},
                        {"/app.js", app_js_file()},
                        {"/logo.svg", logo_svg_file()},
                        {"/manual", manual_file()}};
  for (const auto& c : cases) {
    // The query must not take part in matching: "/app.css?x=1" has to find the route "/app.css".
    auto r = handle(make_request("GET", c.path + "?x=1"));
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.file.content_type) << c.path;
    EXPECT_EQ(r.body, c.file.body) << c.path;
    EXPECT_TRUE(has_security_headers(r));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.size(), 5u) << c.path;  // its content type and the four security headers
  }
  // HEAD has to describe the GET answer without carrying it: the body is empty, yet Content-Length
  // gives the size of the full page.
  auto head = handle(make_request("HEAD", "/"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page_file().body.size()));
  EXPECT_EQ(head.header("Content-Type"), page_file().content_type);
}

TEST_F(RouterTest, UnknownPathsAndWrongMethods) {
  // Paths match exactly: a slash at the end, other letter case, a mere prefix such as "/api" and
  // the empty path all miss.
  for (std::string path : {"/api/status/", "/API/STATUS", "/index.html", "/api", ""}) {
    auto r = handle(make_request("GET", path));
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(has_security_headers(r)) << path;
  }
  struct Case {
    std::string method, path, allow;
  };
  // A GET route answers HEAD too, so its Allow value names both, joined by a comma with no space.
  const Case cases[] = {{"PUT", "/", "GET,HEAD"},
                        {"POST", "/", "GET,HEAD"},
                        {"GET", "/api/login", "POST"},
                        {"DELETE", "/api/session", "GET,HEAD"}};
  for (const auto& c : cases) {
    // The empty X-RiduZUD header gets the PUT, POST and DELETE requests past the guard. Without it
    // they would end in a 403 and never reach the method check.
    auto r = handle(make_request(c.method, c.path, {{"X-RiduZUD", ""}}));
    EXPECT_EQ(r.status, 405u) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(has_security_headers(r));
  }
  // On a private path the sign-in check comes first.
  auto anonymous = handle(make_request("GET", "/api/probe"));
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, R"({"error":"Sign in first."})");
  EXPECT_EQ(anonymous.header("Content-Type"), "application/json");
  EXPECT_TRUE(has_security_headers(anonymous));
  // The same request as before, now with a session, gets as far as the method check. An anonymous
  // client sees 401 and so doesn't learn which methods the path takes.
  auto signed_in = handle(make_request("GET", "/api/probe", {sign_in()}));
  EXPECT_EQ(signed_in.status, 405u);
  EXPECT_EQ(signed_in.header("Allow"), "POST");
}

TEST_F(RouterTest, GuardRefusals) {
  // Peer refused by the access lists: 403, empty, no security headers, even for GET /.
  state_->server->server.deny = {*velk_config::IpNet::from_str("127.0.0.0/8")};
  auto denied = handle(make_request("GET", "/"));
  EXPECT_EQ(denied.status, 403u);
  EXPECT_TRUE(denied.body.empty());
  EXPECT_TRUE(denied.headers.empty());
  Request mapped = make_request("GET", "/");
  mapped.peer = velk_config::SocketAddr(*velk_config::IpAddr::parse("::ffff:127.0.0.9"), 1);
  EXPECT_EQ(handle(mapped).status, 403u);
  state_->server->server.deny.clear();

  // Host checks come before the cross-site check; both refusals are plain text.
  Request no_host = make_request("POST", "/api/login");
  no_host.headers.clear();
  auto misdirected = handle(no_host);
  EXPECT_EQ(misdirected.status, 421u);
  EXPECT_EQ(misdirected.body, "unknown host name; add it to [dashboard] hosts");
  EXPECT_EQ(misdirected.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(has_security_headers(misdirected));
  for (std::string bad : {"local\x01host", "local\x7Fhost", "localhost\xC3\xA9"}) {
    EXPECT_EQ(handle(make_request("GET", "/", {{"Host", bad}})).status, 421u) << bad;
  }
  EXPECT_EQ(handle(make_request("GET", "/", {{"Host", "evil.example"}})).status, 421u);

  auto no_csrf = handle(make_request("POST", "/api/login", {{"Content-Type", "application/json"}},
                                     R"({"username":"admin","password":"right password"})"));
  EXPECT_EQ(no_csrf.status, 403u);
  EXPECT_EQ(no_csrf.body, "missing X-RiduZUD header");
  EXPECT_FALSE(has_security_headers(no_csrf));
  // Even a private route without a session: the guard answers first.
  EXPECT_EQ(handle(make_request("POST", "/api/logout")).body, "missing X-RiduZUD header");
  // Any value passes, in any letter case of the name.
  EXPECT_EQ(handle(make_request("POST", "/api/logout", {{"x-riduzud", ""}})).status, 401u);
}

TEST(GuardHost, Acceptance) {
  // The first entry is in mixed case because names are compared without regard to case. The second
  // carries a port, which keeps it from matching: the request's own port is dropped first, so
  // "box:8123" is compared as "box".
  const std::vector<std::string> hosts = {"Time.Example.org", "box:8123"};
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:8123", true},  {"LOCALHOST", true},          {"127.0.0.1:8123", true},
      {"[::1]:8123", true},      {"192.168.1.10", true},       {"[fe80::1]", true},
      {"[::1", true},            {"time.example.ORG:80", true}, {"::1", false},
      {"box:8123", false},       {"box", false},               {"example.org", false},
      {"", false},               {"localhost.", false},        {"[localhost]", true},
      {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, hosts), c.allowed) << c.host;
}

TEST(GuardCookie, TokenReading) {
  const std::string token(64, 'a');
  // 64 hex digits in upper case: they are accepted and come back unchanged, not lowered.
  const std::string upper = std::string(32, 'F') + std::string(32, '0');
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> token;
  };
  // A token is exactly 64 hex digits: 63 or 65 characters fail, and so do 64 that end in "g". The
  // header's name may be in any letter case, but the cookie's name may not, and spaces around the
  // pair are dropped.
  const Case cases[] = {
      {{{"Cookie", "riduzud_session=" + token}}, token},
      {{{"cookie", "theme=dark; riduzud_session=" + upper}}, upper},
      {{{"Cookie", "  riduzud_session=" + token + "  ;x=1"}}, token},
      {{{"Cookie", "a=1"}, {"Cookie", "riduzud_session=" + token}}, token},
      {{{"Cookie", "Riduzud_Session=" + token}}, std::nullopt},
      {{{"Cookie", "riduzud_session=" + token.substr(1)}}, std::nullopt},
      {{{"Cookie", "riduzud_session=" + token + "a"}}, std::nullopt},
      {{{"Cookie", "riduzud_session=" + std::string(63, 'a') + "g"}}, std::nullopt},
      // Only the first cookie of the name counts.
      {{{"Cookie", "riduzud_session=bad; riduzud_session=" + token}}, std::nullopt},
      // A header that is not visible ASCII is skipped as a whole.
      {{{"Cookie", "x=\xC3\xA9; riduzud_session=bad"}, {"Cookie", "riduzud_session=" + token}},
       token},
      {{{"Cookie", "riduzud_session"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case has no headers, so the label must not index the list unless it holds
    // something.
    EXPECT_EQ(session_token(c.headers), c.token) << (c.headers.empty() ? "" : c.headers[0].value);
  }
  // cookie_value returns the raw text after the first equals sign and checks no shape, so "a=b"
  // comes back whole. An empty value is still a value, unlike a missing cookie.
  EXPECT_EQ(cookie_value({{"Cookie", "riduzud_session=a=b"}}), "a=b");
  EXPECT_EQ(cookie_value({{"Cookie", "riduzud_session="}}), "");
}

TEST_F(RouterTest, SignInSessionAndSignOut) {
  auto anonymous = handle(make_request("GET", "/api/session"));
  EXPECT_EQ(anonymous.status, 200u);
  EXPECT_EQ(anonymous.body,
            R"({"authenticated":false,"user":null,"default_password":false,"version":"0.1.0"})");

  // The name is matched after trimming and lowering: " Admin " signs in as "admin", which the
  // session answer below confirms.
  auto ok = handle(login_request(R"({"username":" Admin ","password":"right password"})"));
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(count_headers(ok, "Set-Cookie"), 1);
  const std::string set = std::string(*ok.header("Set-Cookie"));
  ASSERT_TRUE(set.starts_with("riduzud_session="));
  // "riduzud_session=" is 16 characters and the token 64, so the attributes start at offset 80.
  // Comparing from there also pins the token's length. 43200 seconds are 12 hours.
  EXPECT_EQ(set.substr(16 + 64), "; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
  const Header cookie{"Cookie", set.substr(0, 16 + 64)};

  auto session = handle(make_request("GET", "/api/session", {cookie}));
  EXPECT_EQ(session.body,
            R"({"authenticated":true,"user":"admin","default_password":false,"version":"0.1.0"})");

  // A private route hands the handler the signed-in user.
  auto upload = handle(make_request("POST", "/api/update/upload", {cookie, {"X-RiduZUD", "1"}},
                                    std::string(1000, 'x')));
  EXPECT_EQ(upload.body, "1000 admin");

  auto out = handle(make_request("POST", "/api/logout", {cookie, {"X-RiduZUD", "1"}}));
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ok":true})");
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path has to be the one it
  // was set with, or the browser would keep the old cookie.
  EXPECT_EQ(out.header("Set-Cookie"), "riduzud_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  // Sends the old cookie again, as a client that ignored the deletion would. The answer equals the
  // anonymous one, so the session has ended on the server and not just in the browser.
  EXPECT_EQ(handle(make_request("GET", "/api/session", {cookie})).body, anonymous.body);
  // With its session gone, a second sign-out stops at the sign-in check.
  EXPECT_EQ(handle(make_request("POST", "/api/logout", {cookie, {"X-RiduZUD", "1"}})).status, 401u);
}

TEST_F(RouterTest, LoginRefusalsAndThrottling) {
  auto sink = std::make_shared<velk_runtime::log::MemorySink>();
  // Debug level is needed because throttled attempts are logged at DEBUG; at INFO the count of
  // them below would be 0.
  velk_runtime::log::install({velk_runtime::log::Filter::of(velk_runtime::log::Level::Debug), sink});
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Names of 64 and passwords of 256 characters are the longest admitted. The first two cases
  // append one more character, for 65 and 257, and both get a 400.
  const std::string name64(64, 'n');
  const std::string pass256(256, 'p');
  const Case cases[] = {
      {R"({"username":")" + name64 + "n\",\"password\":\"x\"}", 400,
       R"({"error":"That username or password is too long."})"},
      {R"({"username":"admin","password":")" + pass256 + "p\"}", 400,
       R"({"error":"That username or password is too long."})"},
      {R"({"username":"admin"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {R"({"username":"admin","password":5})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
       "expected a string"},
      {R"("admin")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string "
       "\"admin\", expected struct LoginJson"},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = handle(login_request(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty answer means that the text is not compared, just the status: for "{" the wording
    // comes from the JSON parser.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // None of those counted; an exact-limit name and password are admitted and count.
  auto limits = handle(login_request(R"({"username":")" + name64 + R"(","password":")" + pass256 + "\"}"));
  EXPECT_EQ(limits.status, 401u);
  EXPECT_EQ(limits.body, R"({"error":"That username or password isn't right."})");
  // Together with the attempt at the limits, these four make five failures. That one used another
  // name, so failures are counted by client address and not by account. The array form gives the
  // name first and the password second.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(handle(login_request(R"(["admin","wrong"])")).status, 401u);
  }
  // The password is right, yet the sixth attempt is refused: a correct guess must not get through
  // while the address is throttled.
  auto throttled = handle(login_request(R"({"username":"admin","password":"right password"})"));
  EXPECT_EQ(throttled.status, 429u);
  EXPECT_EQ(throttled.body, R"({"error":"Too many failed attempts. Wait five minutes and try again."})");
  // The IPv4-mapped form of the same address is the same client.
  Request mapped = login_request(R"({"username":"admin","password":"right password"})");
  mapped.peer = velk_config::SocketAddr(*velk_config::IpAddr::parse("::ffff:127.0.0.1"), 1);
  EXPECT_EQ(handle(mapped).status, 429u);
  velk_runtime::log::uninstall();

  int failed = 0, throttled_events = 0;
  for (const auto& line : sink->lines()) {
    // Five lines are expected, one from the attempt at the limits and four from the loop. The 400
    // and 422 answers log no failure.
    if (line.find("INFO velkd::dashboard: failed dashboard login ip=127.0.0.1") != std::string::npos) ++failed;
    // Two lines are expected, one for each 429. The second came from the mapped peer, so it is
    // logged in its plain IPv4 form as well.
    if (line.find("DEBUG velkd::dashboard: dashboard login throttled after repeated failures ip=127.0.0.1") != std::string::npos) ++throttled_events;
    // Runs over every captured line, at DEBUG too: the password that was sent must not appear in
    // any of them.
    EXPECT_EQ(line.find("right password"), std::string::npos);
  }
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(throttled_events, 2);
}

TEST_F(RouterTest, PasswordChange) {
  // Two sessions of the same account: the change is made through the first, and the second shows
  // what happens to the others.
  const Header mine = sign_in();
  const Header other = sign_in();
  auto change = [&](const std::string& body) {
    return handle(make_request("POST", "/api/password",
                               {mine, {"X-RiduZUD", "1"}, {"Content-Type", "application/json"}},
                               body));
  };
  // Seven characters, one short of the minimum. The current password is right here, so the length
  // is the one thing to refuse.
  EXPECT_EQ(change(R"({"current":"right password","new":"1234567"})").body,
            R"({"error":"The new password needs at least 8 characters."})");
  EXPECT_EQ(change(R"({"current":"wrong","new":"a good password"})").body,
            R"({"error":"The current password is wrong."})");
  EXPECT_EQ(change(R"({"current":"right password","new":")" + std::string(257, 'x') + "\"}").body,
            R"({"error":"That password is too long."})");
  EXPECT_EQ(change(R"({"current":"right password"})").status, 422u);
  // The array form takes the current password first, then the new one. That "right password" still
  // works here shows that the refused attempts above changed nothing.
  auto ok = change(R"(["right password","a good password"])");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // No new cookie is sent: the session that made the change keeps its token, as the next check
  // shows.
  EXPECT_FALSE(ok.header("Set-Cookie"));
  EXPECT_EQ(handle(make_request("GET", "/api/session", {mine})).body,
            R"({"authenticated":true,"user":"admin","default_password":false,"version":"0.1.0"})");
  // The account's other session has ended. The first 23 characters are exactly the text compared,
  // up to and including the comma.
  EXPECT_EQ(handle(make_request("GET", "/api/session", {other})).body.substr(0, 23),
            R"({"authenticated":false,)");
}

TEST_F(RouterTest, BodyRulesAndLimits) {
  EXPECT_EQ(router_->body_limit("POST", "/api/login"), kLoginBodyLimit);
  EXPECT_EQ(router_->body_limit("POST", "/api/password"), kDefaultBodyLimit);
  EXPECT_EQ(router_->body_limit("POST", "/api/update/upload"), kUploadBodyLimit);
  EXPECT_EQ(router_->body_limit("POST", "/api/logout"), std::nullopt);
  EXPECT_EQ(router_->body_limit("GET", "/api/login"), std::nullopt);
  EXPECT_EQ(router_->body_limit("POST", "/nowhere"), std::nullopt);

  auto wrong_type = handle(make_request("POST", "/api/login",
                                        {{"Content-Type", "text/plain"}, {"X-RiduZUD", "1"}}, "{}"));
  EXPECT_EQ(wrong_type.status, 415u);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  auto not_json = handle(login_request("username=admin"));
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;

  // A body the server could not read takes the handler's place, below the guard and the
  // sign-in check.
  const Response too_big = text_response(413, "Failed to buffer the request body: length limit exceeded");
  auto r = handle(login_request(""), too_big);
  EXPECT_EQ(r.status, 413u);
  EXPECT_TRUE(has_security_headers(r));
  EXPECT_EQ(handle(make_request("POST", "/api/update/upload", {{"X-RiduZUD", "1"}}), too_big).status,
            401u);
  EXPECT_EQ(handle(make_request("POST", "/api/login"), too_big).status, 403u);
}

TEST_F(RouterTest, BodiesAreReadOnlyAfterTheChecks) {
  const Header cookie = sign_in();
  struct Case {
    std::string name;
    Request request;
    unsigned status;
    std::optional<std::size_t> asked;  // the limit the body was asked for with, if at all
  };
  const Header csrf{"X-RiduZUD", "1"};
  Request denied_peer = make_request("POST", "/api/login", {csrf});
  denied_peer.peer = velk_config::SocketAddr(*velk_config::IpAddr::parse("192.0.2.1"), 1);
  state_->server->server.allow = {*velk_config::IpNet::from_str("127.0.0.0/8")};
  const std::vector<Case> cases = {
      {"peer refused", denied_peer, 403, std::nullopt},
      {"wrong host", make_request("POST", "/api/login", {csrf, {"Host", "evil.example"}}), 421, std::nullopt},
      {"no cross-site header", make_request("POST", "/api/login"), 403, std::nullopt},
      {"unknown path", make_request("POST", "/api/upload", {csrf}), 404, std::nullopt},
      {"wrong method", make_request("PUT", "/api/login", {csrf}), 405, std::nullopt},
      {"no session", make_request("POST", "/api/update/upload", {csrf}), 401, std::nullopt},
      {"route without a body", make_request("POST", "/api/logout", {csrf, sign_in()}), 200, std::nullopt},
      {"public body", make_request("POST", "/api/login", {csrf}), 413, kLoginBodyLimit},
      {"signed-in upload", make_request("POST", "/api/update/upload", {csrf, cookie}), 413, kUploadBodyLimit},
  };
  for (const auto& c : cases) {
    std::optional<std::size_t> asked;
    BodyReader reader = [&asked](std::size_t limit) -> velk_runtime::awaitable<BodyResult> {
      asked = limit;
      return [](std::size_t) -> velk_runtime::awaitable<BodyResult> {
        co_return std::unexpected(text_response(413, "too big"));
      }(limit);
    };
    auto r = velk_runtime::testing::run(ctx_, router_->handle(c.request, reader));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(RouterTest, CurrentUserMissingIsA500) {
  auto r = current_user(make_request("POST", "/api/logout"));
  // Must stop the test here, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500u);
  EXPECT_NE(r.error().body.find("CurrentUser"), std::string::npos);
}

}  // namespace
}  // namespace velkd::dashboard
