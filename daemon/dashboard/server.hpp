#pragma once
// The dashboard's HTTP/1.1 server: the accept loop with its cap on concurrent connections and
// the per-connection service with its time limits. Plain HTTP, keep-alive on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "config/address.hpp"
#include "daemon/dashboard/router.hpp"
#include "daemon/dashboard/state.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace velkd::dashboard {

// The most a request head (request line and headers) may hold.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The server's limits; tests shorten the durations.
struct ServeTiming {
  // A request head must be complete this long after the connection opens or its last answer.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // A connection's life, counted from its start; then it is shut down gracefully.
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(300);
  // How long a request in progress at the end of the life may still take.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  // A request body must be complete this long after the router asks for it...
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // ...and an upload (a route whose limit is over the default) gets one more second for each
  // this many bytes that have arrived, so it must keep to at least this rate (bytes per second).
  std::size_t upload_min_rate = 64 * 1024;
  std::size_t max_connections = 128;
};

// The connection tasks of a server, so that whoever owns the loop they run on can end them
// before the loop ends: work a connection handed to the blocking pool (a sign-in check, staging
// a package) comes back to that loop.
class ConnectionTasks {
public:
  // Records a connection's task, forgetting those that have ended.
  void add(velk_runtime::TaskHandle task);
  // Aborts every recorded connection and awaits the end of each.
  velk_runtime::awaitable<void> abort_and_join();

private:
  std::mutex mutex_;
  std::vector<velk_runtime::TaskHandle> tasks_;
};

// The server task: accepts connections on `listener` until aborted. Connection tasks end on
// their own (client closes, lifetime); aborting the server leaves them running. With
// `connections`, each is also recorded there.
velk_runtime::awaitable<void> serve(velk_runtime::asio::ip::tcp::acceptor listener,
                                    SharedDashboardState state, ServeTiming timing = {},
                                    std::shared_ptr<ConnectionTasks> connections = nullptr);
// The same with a router of the caller's (tests with routes of their own).
velk_runtime::awaitable<void> serve(velk_runtime::asio::ip::tcp::acceptor listener,
                                    SharedRouter router, ServeTiming timing,
                                    std::shared_ptr<ConnectionTasks> connections = nullptr);

// Beast refuses a header value that holds a control byte, and the connection would then end
// with no answer; but a Host header holding one is the guard's to refuse, with 421 like every
// other host it does not accept. So once a request head has arrived whole, the control bytes of
// its Host lines become 0xFF, a byte Beast takes in a value and the guard's visible-ASCII check
// refuses all the same. `head` runs to the end of the head's empty line.
void mark_host_control_bytes(std::span<char> head);

// What the connections of one server share.
struct ConnectionShare {
  explicit ConnectionShare(velk_runtime::asio::any_io_executor executor)
      : upload_turns(std::move(executor), 1) {}
  // Bodies over the default limit (uploads) are read one at a time, so the bodies of concurrent
  // uploads are never buffered side by side: the turn is taken before the body is read and held
  // until the request's answer is made.
  velk_runtime::Semaphore upload_turns;
  // Connections in progress; the last one to end hands the heap's free memory back.
  std::atomic<std::size_t> open{0};
};

// Serves one connection; `permit` is held until it ends. Without `share` the connection's
// uploads wait for nobody.
velk_runtime::awaitable<void> serve_connection(
    velk_runtime::asio::ip::tcp::socket socket, velk_config::SocketAddr peer,
    velk_runtime::Semaphore::Permit permit, SharedRouter router, ServeTiming timing,
    std::shared_ptr<ConnectionShare> share = nullptr);

}  // namespace velkd::dashboard
