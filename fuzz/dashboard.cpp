// The dashboard's request checks as the server meets them: each input is one connection to the
// real connection service on loopback, carrying the input's bytes as the request. The guard
// (access lists, Host, the X-RiduZUD header on POST), the session cookie and its token, the query
// of the history route and the JSON bodies of the account and ping routes all see what a client
// can send.
//
// Properties of the answer: a request head the HTTP layer refuses gets no answer, any other gets
// exactly one; its status is one the dashboard gives, never 500; only the guard's own refusals
// lack the four security headers; a refused peer gets an empty 403, a request without Host 421,
// a POST without X-RiduZUD at most the guard's refusal; a private route answers 401 unless the
// request carries the live session token; JSON answers are strict JSON, their errors an object
// with one "error" text; the history and JSON routes answer only as their readers allow.
//
// Input: one byte of options (bit 0: connect from 127.0.0.2, which the access lists refuse), then
// the bytes of the request. Every "$TOKEN" in them is replaced by the token of a live session.
// The fixture's only login is throttled for both peers before each input, so sign-ins never reach
// a slow password check; the ping test finds no address and no TLS set-up, so nothing leaves the
// machine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "config/address.hpp"
#include "config/asio_address.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/guard.hpp"
#include "daemon/dashboard/probe.hpp"
#include "daemon/dashboard/router.hpp"
#include "daemon/dashboard/server.hpp"
#include "daemon/updates/check_state.hpp"
#include "daemon/updates/staging.hpp"
#include "daemon/updates/strict_json.hpp"
#include "fuzz/fixtures.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"

namespace {

namespace asio = velk_runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace dash = velkd::dashboard;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;

constexpr std::string_view kPlaceholder = "$TOKEN";
constexpr std::string_view kUser = "admin";
// Not in any seed: the fuzzer cannot sign in or change the password, which would each cost a
// full-strength password hash.
constexpr std::string_view kSecret = "k3Jq-wN8s-Zt4v-Lp0x";

awaitable<std::optional<asio::ip::udp::endpoint>> no_address(std::string) { co_return std::nullopt; }

dash::RouteResult offline_probe(dash::Request request, dash::SharedDashboardState state) {
  dash::ProbeRouteOptions options;
  options.run.resolve = no_address;
  options.run.tls_config = [] {
    return std::expected<velk_nts::TlsClientConfigPtr, velk_nts::KeError>(
        std::unexpected(velk_nts::KeError::tls("no TLS in the fuzz fixture")));
  };
  return dash::probe_with(std::move(request), std::move(state), std::move(options));
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("velk-fuzz-dashboard-" + std::to_string(::getpid()));
  std::vector<dash::UserRecord> users;
  dash::DashboardState parts;  // everything but the logins
  std::vector<dash::Route> routes = dash::standard_routes();

  Fixture() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    users.push_back({std::string(kUser),
                     dash::auth::hash_password(kSecret, dash::auth::HashCost{8, 1, 1})});
    parts.status = std::make_shared<velkd::StatusStore>("serve-only");
    parts.system = std::make_shared<velkd::SystemStateLock>(velkd::SystemState::initial(false, 10));
    parts.server = std::make_shared<velkd::NtpServerContext>();
    parts.server->server.deny = {*velk_config::IpNet::from_str("127.0.0.2/32")};
    parts.clients = std::make_shared<velkd::ClientTable>();
    parts.update_check = std::make_shared<velkd::update::UpdateCheck>(std::nullopt);
    velkd::update::StagingOptions staging;
    staging.exe_dir = folder / "program";
    staging.host.is_installed_copy = [] { return false; };
    staging.host.start_updater = [] { return std::expected<void, std::string>(); };
    parts.updates = velkd::update::UpdateState::load(folder, std::move(staging));
    parts.probe_permits = std::make_shared<velk_runtime::Semaphore>(io.get_executor(), 2);
    for (auto& r : routes) {
      if (r.path == "/api/probe") r.handler = &offline_probe;
    }
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Exchange {
  std::string answer;  // every byte the server sent
};

awaitable<void> serve_one(Fixture& f, std::shared_ptr<const dash::Router> router,
                          velk_runtime::Semaphore& permits) {
  auto socket = co_await f.acceptor.async_accept(asio::use_awaitable);
  const auto remote = socket.remote_endpoint();
  const velk_config::SocketAddr peer(velk_config::from_asio(remote.address()), remote.port());
  co_await dash::serve_connection(std::move(socket), peer, std::move(*permits.try_acquire()),
                                  std::move(router), dash::ServeTiming{});
}

awaitable<void> send_all(Fixture& f, bool refused_peer, std::string request, Exchange& out) {
  tcp::socket socket(f.io);
  const auto from = asio::ip::make_address(refused_peer ? "127.0.0.2" : "127.0.0.1");
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(from, 0));
  co_await socket.async_connect(f.acceptor.local_endpoint(), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
  std::array<char, 16384> piece;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    out.answer.append(piece.data(), n);
    if (ec) break;
  }
  // Closed with a reset rather than a FIN: tens of thousands of connections a run would otherwise
  // leave as many local ports waiting in TIME_WAIT, which other programs then cannot bind.
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket.close(ignored);
}

bool contains_token(const std::string& text, const std::string& token) {
  return text.find(token) != std::string::npos;
}

bool private_path(std::string_view path) {
  for (const auto& r : fixture().routes) {
    if (r.path == path) return r.access == dash::Access::Private;
  }
  return false;
}

bool is_json_route(std::string_view method, std::string_view path) {
  return method == "POST" && (path == "/api/login" || path == "/api/password" || path == "/api/probe");
}

void check_security_headers(const http::response<http::string_body>& a) {
  const unsigned status = a.result_int();
  const bool all = a.count("Content-Security-Policy") == 1 && a.count("X-Content-Type-Options") == 1 &&
                   a.count("Referrer-Policy") == 1 && a.count("Cache-Control") == 1;
  if (!all) VELK_FUZZ_CHECK(status == 403 || status == 421);
}

void check_json(const http::response<http::string_body>& a) {
  if (a[http::field::content_type] != "application/json") return;
  const auto body = velkd::update::strict_json::parse(a.body());
  VELK_FUZZ_CHECK(body.has_value());
  if (a.result_int() >= 400) {
    VELK_FUZZ_CHECK(body->is_object() && body->size() == 1 && body->contains("error") &&
                    (*body)["error"].is_string());
  }
}

void check_answer(const http::request<http::string_body>& q, bool refused_peer,
                  const std::string& token, const http::response<http::string_body>& a) {
  static const std::set<unsigned> kStatuses = {100, 200, 400, 401, 403, 404, 405, 413,
                                               415, 421, 422, 429, 504};
  const unsigned status = a.result_int();
  VELK_FUZZ_CHECK(kStatuses.contains(status));
  const std::string_view target = q.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string method(q.method_string());
  std::string head_text;
  for (const auto& field : q) head_text.append(field.value()).push_back('\n');
  const bool has_token = contains_token(head_text, token);

  // A HEAD answer is the GET answer without its body.
  const auto body_is = [&](std::string_view text) {
    return method == "HEAD" ? a.body().empty() : a.body() == text;
  };
  check_security_headers(a);
  if (method == "HEAD") {
    VELK_FUZZ_CHECK(a.body().empty());
  } else {
    check_json(a);
  }
  if (refused_peer) {
    VELK_FUZZ_CHECK(status == 403 && a.body().empty());
    return;
  }
  if (q.count(http::field::host) == 0) {
    VELK_FUZZ_CHECK(status == 421 && body_is(dash::kUnknownHost));
    return;
  }
  if (status == 421) return;  // a Host the guard does not answer to
  if (method == "POST" && q.count(dash::kCsrfHeader) == 0) {
    VELK_FUZZ_CHECK(status == 403 && a.body() == dash::kMissingCsrf);
    return;
  }
  VELK_FUZZ_CHECK(status != 403);
  if (private_path(path) && !has_token) {
    VELK_FUZZ_CHECK(status == 401 && body_is(R"({"error":"Sign in first."})"));
    return;
  }
  if (status == 401 && private_path(path)) return;  // the token was sent in the wrong place
  if (path == "/api/history" && method == "GET") {
    if (status == 200) {
      const auto points = velkd::update::strict_json::parse(a.body());
      VELK_FUZZ_CHECK(points && points->is_array() && points->size() <= 720);
    } else {
      VELK_FUZZ_CHECK(status == 400 &&
                      a.body().starts_with("Failed to deserialize query string: "));
    }
  }
  if (path == "/api/session" && method == "GET") {
    VELK_FUZZ_CHECK(status == 200);
    const auto j = nlohmann::ordered_json::parse(a.body());
    VELK_FUZZ_CHECK(j.size() == 4 && j.begin().key() == "authenticated");
    if (j["authenticated"] == true) VELK_FUZZ_CHECK(has_token && j["user"] == std::string(kUser));
  }
  if (is_json_route(method, path)) {
    static const std::set<unsigned> kJsonStatuses = {200, 400, 401, 413, 415, 422, 429, 504};
    VELK_FUZZ_CHECK(kJsonStatuses.contains(status));
    // Without the JSON content type: 415, unless the body could not even be read.
    const bool unread =
        status == 413 ||
        (status == 400 && a.body().starts_with("Failed to buffer the request body: "));
    if (q.count(http::field::content_type) == 0) {
      VELK_FUZZ_CHECK(unread ||
                      (status == 415 &&
                       a.body() == "Expected request with `Content-Type: application/json`"));
    }
    if (status == 422) {
      VELK_FUZZ_CHECK(a.body().starts_with("Failed to deserialize the JSON body into the target type: "));
    }
    if (status == 400 && a[http::field::content_type] != "application/json") {
      VELK_FUZZ_CHECK(a.body().starts_with("Failed to parse the request body as JSON: ") ||
                      a.body().starts_with("Failed to buffer the request body: "));
    }
    // The fixture's login is throttled, so no sign-in gets through.
    if (path == "/api/login") VELK_FUZZ_CHECK(status != 200);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  const bool refused_peer = (data[0] & 1) != 0;
  std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

  // Fresh logins for every input: one live session, then the attempts of both peers used up.
  auto state = std::make_shared<dash::DashboardState>(f.parts);
  state->auth = std::make_shared<dash::Auth>(f.folder / dash::auth::kUsersFile, f.users);
  const auto loopback = *velk_config::IpAddr::parse("127.0.0.1");
  const auto refused = *velk_config::IpAddr::parse("127.0.0.2");
  const auto session = state->auth->login(loopback, kUser, kSecret);
  VELK_FUZZ_CHECK(session.has_value());
  const std::string token = *session;
  for (const auto& ip : {loopback, refused}) {
    while (state->auth->login(ip, kUser, "wrong") != std::unexpected(dash::LoginError::Throttled)) {
    }
  }
  for (std::size_t at = request.find(kPlaceholder); at != std::string::npos;
       at = request.find(kPlaceholder, at + token.size())) {
    request.replace(at, kPlaceholder.size(), token);
  }

  // What the server's HTTP layer makes of the request: its head and body.
  http::request_parser<http::string_body> model;
  model.header_limit(dash::kHeaderLimit);
  model.body_limit(boost::none);
  model.eager(true);
  // The server marks the control bytes of Host lines before it parses a head; so does the model.
  std::string modeled = request;
  if (const auto end = modeled.find("\r\n\r\n"); end != std::string::npos) {
    dash::mark_host_control_bytes(std::span<char>(modeled.data(), end + 4));
  }
  beast::error_code ec;
  model.put(asio::buffer(modeled), ec);
  const bool head_read = model.is_header_done();

  auto router = std::make_shared<const dash::Router>(state, f.routes);
  velk_runtime::Semaphore permits(f.io.get_executor(), 1);
  Exchange exchange;
  asio::co_spawn(f.io, serve_one(f, router, permits), asio::detached);
  asio::co_spawn(f.io, send_all(f, refused_peer, request, exchange), asio::detached);
  f.io.restart();
  f.io.run();

  // The answers: at most one final answer (after any 100 Continue), then the connection ends.
  std::string_view rest = exchange.answer;
  std::vector<http::response<http::string_body>> answers;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    if (head_read && model.get().method() == http::verb::head) parser.skip(true);
    beast::error_code pec;
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), pec);
    if (!pec && !parser.is_done()) parser.put_eof(pec);
    VELK_FUZZ_CHECK(!pec && parser.is_done());
    rest.remove_prefix(std::min(used, rest.size()));
    answers.push_back(parser.release());
    if (answers.back().result_int() != 100) break;
  }
  if (!head_read) {
    VELK_FUZZ_CHECK(answers.empty());
    return 0;
  }
  VELK_FUZZ_CHECK(!answers.empty());
  for (const auto& a : answers) {
    if (a.result_int() == 100) continue;
    check_answer(model.get(), refused_peer, token, a);
  }
  return 0;
}
