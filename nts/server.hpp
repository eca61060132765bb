#pragma once
// The server side of NTS key establishment: the accept loop of one listener, one task per
// admitted connection with its deadline, and the exchange that hands a client eight cookies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nts/cookie.hpp"
#include "nts/ke.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace velk_runtime {
class DedicatedThread;
}

namespace velk_nts {

// Decides whether a peer may be served; it gets the address exactly as the accepted connection
// reports it. Called concurrently from every accept loop.
using PeerFilter = std::function<bool(const velk_runtime::asio::ip::address&)>;

// Shared by every accept loop and connection task. Only the counters change after start.
struct KeServer {
  KeServer(TlsServerConfigPtr tls_config, SharedCookieKeys keys, PeerFilter filter,
           std::optional<std::uint16_t> port)
      : tls(std::move(tls_config)),
        cookie_keys(std::move(keys)),
        peer_filter(std::move(filter)),
        ntp_port(port) {}

  TlsServerConfigPtr tls;
  SharedCookieKeys cookie_keys;
  PeerFilter peer_filter;
  std::atomic<std::uint64_t> completed{0};  // exchanges that ended without error
  std::atomic<std::uint64_t> failed{0};     // exchanges that failed or passed their deadline
  std::optional<std::uint16_t> ntp_port;    // announced in a Port Negotiation record when set
};

// The threads that run key exchanges, each with an event loop of its own. A TLS handshake is a
// dozen small asynchronous steps; on one loop run by many threads each step may resume on
// another thread, and each such hand-over is a wake-up that costs more than the step itself.
// So an accept loop hands each admitted connection once to one of these loops, the one with the
// fewest connections in progress, and the connection stays there from handshake to close.
class KeThreads {
  struct State;

public:
  // The event loops, each run by one thread; they must outlive every connection placed on them.
  explicit KeThreads(std::vector<velk_runtime::asio::any_io_executor> loops);

  // One connection in progress on a loop, counted until the seat is destroyed.
  class Seat {
  public:
    Seat() = default;
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    ~Seat();

  private:
    friend class KeThreads;
    Seat(std::shared_ptr<State> state, std::size_t index) noexcept
        : state_(std::move(state)), index_(index) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
    std::size_t index_ = 0;
  };

  // The loop with the fewest connections in progress; of equals, the first. So a connection
  // that comes while the first loop (where the accept loops run) is idle stays on the thread
  // that accepted it, with no hand-over, and at a light load the connections keep to a few
  // threads whose caches are warm instead of waking a cold one each time.
  std::size_t least_loaded() noexcept;
  const velk_runtime::asio::any_io_executor& loop(std::size_t index) const noexcept;
  Seat seat(std::size_t index);
  // Connections in progress on loop `index`.
  std::size_t load(std::size_t index) const noexcept;
  // Starts an admitted connection on loop `index`; after end_connections(), drops it unstarted.
  void start(std::size_t index, velk_runtime::awaitable<void> connection);
  // Ends every connection started here, each on its loop, and waits until each has ended and
  // given back what it holds; refuses those started after. Never call it from one of the loops.
  void end_connections();

private:
  std::shared_ptr<State> state_;
};

// How many threads run key exchanges: one per two processors, at least one and at most eight.
std::size_t ke_threads_for(unsigned processors) noexcept;

// The key-exchange threads with their placement, owned by whoever starts the accept loops. The
// accept loops run on the first of the threads: a thread of their own would add a wake-up to
// every connection. Destroying the pool first ends the connections in progress and waits for
// their end, then stops the threads: a connection dropped with a later thread would give its
// permit back to a semaphore of the first thread after that one was gone.
class KeThreadPool {
public:
  explicit KeThreadPool(std::size_t threads);
  KeThreadPool(const KeThreadPool&) = delete;
  KeThreadPool& operator=(const KeThreadPool&) = delete;
  ~KeThreadPool();

  const std::shared_ptr<KeThreads>& placement() const noexcept { return placement_; }
  // Where the accept loops and their listeners belong.
  const velk_runtime::asio::any_io_executor& accept_executor() const noexcept {
    return placement_->loop(0);
  }

private:
  std::vector<std::unique_ptr<velk_runtime::DedicatedThread>> threads_;
  std::shared_ptr<KeThreads> placement_;
};

namespace server {

inline constexpr std::size_t kPermitsPerListener = 256;
// At most this many of a listener's permits go to one client address (an IPv4 address or an
// IPv6 /64), so no single client can hold all of them and shut every other one out.
inline constexpr std::size_t kPermitsPerAddress = 16;
inline constexpr std::chrono::seconds kDeadline{10};
inline constexpr std::size_t kCookiesPerResponse = 8;

// The accept loop of one listener, with its own 256 connection permits; it runs until its task
// is aborted. Connection tasks run on `threads` when given (started there, so that the threads'
// owner can end them), else on the listener's executor, and outlive the loop.
velk_runtime::awaitable<void> serve(velk_runtime::asio::ip::tcp::acceptor listener,
                                    std::shared_ptr<KeServer> server,
                                    std::shared_ptr<KeThreads> threads = nullptr);

// One admitted connection: the exchange under its deadline, counted and logged; the permit is
// held until the end. `thread` is the key-exchange thread it runs on, which picks its copy of
// the TLS configuration.
velk_runtime::awaitable<void> connection_task(
    velk_runtime::asio::ip::tcp::socket stream, velk_runtime::asio::ip::tcp::endpoint peer,
    std::shared_ptr<KeServer> server, velk_runtime::Semaphore::Permit permit,
    std::chrono::steady_clock::duration deadline = kDeadline, std::size_t thread = 0);

// The exchange on one connection: handshake, ALPN, request, response, shutdown.
velk_runtime::awaitable<std::expected<void, KeError>> handle_connection(
    velk_runtime::asio::ip::tcp::socket stream, std::shared_ptr<KeServer> server,
    std::size_t thread = 0);

}  // namespace server
}  // namespace velk_nts
