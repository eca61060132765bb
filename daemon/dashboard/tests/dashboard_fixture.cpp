/*
 * Builds the inputs that dashboard tests pass to the code under test: a state whose logins belong
 * to a folder the caller picks, and a request that looks as if it arrived over loopback. The
 * process id supplied here goes into temporary folder names, so test programs running side by side
 * don't share one.
 */
#include "daemon/dashboard/tests/dashboard_fixture.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "daemon/server.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"

namespace velkd::dashboard::testing {

int TempDir::getpid_portable() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

SharedDashboardState make_state(const std::filesystem::path& folder,
                                std::vector<UserRecord> users) {
  // The semaphore is built on this executor, so the context must outlast the returned state; a
  // local one would be gone on return.
  static velk_runtime::asio::io_context permits_context;
  auto state = std::make_shared<DashboardState>();
  state->server = std::make_shared<NtpServerContext>();
  state->auth = std::make_shared<Auth>(folder / auth::kUsersFile, std::move(users));
  state->probe_permits =
      std::make_shared<velk_runtime::Semaphore>(permits_context.get_executor(), 2);
  return state;
}

Request make_request(std::string method, std::string target, std::vector<Header> headers,
                     std::string body) {
  Request r;
  r.method = std::move(method);
  const auto q = target.find('?');
  // Without a '?' q is npos and the whole target is the path; "/a?b=1" gives path "/a" and query
  // "b=1".
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  bool has_host = false;
  for (const auto& h : headers) has_host = has_host || h.name == "Host";
  if (!has_host) headers.insert(headers.begin(), Header{"Host", "localhost:8123"});
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer = velk_config::SocketAddr(velk_config::IpAddr::v4(127, 0, 0, 1), 50000);
  return r;
}

}  // namespace velkd::dashboard::testing
