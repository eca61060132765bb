#include "nts/server.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <openssl/ssl.h>

#include "nts/tls_context.hpp"
#include "runtime/log.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "runtime/time.hpp"

namespace velk_nts {

// ---- KeThreads ------------------------------------------------------------------------------

struct KeThreads::State {
  explicit State(std::vector<velk_runtime::asio::any_io_executor> l)
      : loops(std::move(l)), in_progress(loops.size()) {}
  std::vector<velk_runtime::asio::any_io_executor> loops;
  std::vector<std::atomic<std::size_t>> in_progress;
  velk_runtime::TaskGroup connections;
};

KeThreads::KeThreads(std::vector<velk_runtime::asio::any_io_executor> loops)
    : state_(std::make_shared<State>(std::move(loops))) {}

KeThreads::Seat::Seat(Seat&& other) noexcept
    : state_(std::move(other.state_)), index_(other.index_) {}

KeThreads::Seat& KeThreads::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    index_ = other.index_;
  }
  return *this;
}

KeThreads::Seat::~Seat() { release(); }

void KeThreads::Seat::release() noexcept {
  if (state_) state_->in_progress[index_].fetch_sub(1, std::memory_order_relaxed);
  state_.reset();
}

std::size_t KeThreads::least_loaded() noexcept {
  State& s = *state_;
  std::size_t best = 0;
  std::size_t best_load = s.in_progress[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < s.loops.size() && best_load > 0; ++i) {
    const std::size_t l = s.in_progress[i].load(std::memory_order_relaxed);
    if (l < best_load) {
      best = i;
      best_load = l;
    }
  }
  return best;
}

const velk_runtime::asio::any_io_executor& KeThreads::loop(std::size_t index) const noexcept {
  return state_->loops[index];
}

KeThreads::Seat KeThreads::seat(std::size_t index) {
  state_->in_progress[index].fetch_add(1, std::memory_order_relaxed);
  return Seat(state_, index);
}

std::size_t KeThreads::load(std::size_t index) const noexcept {
  return state_->in_progress[index].load(std::memory_order_relaxed);
}

void KeThreads::start(std::size_t index, velk_runtime::awaitable<void> connection) {
  // A key-exchange thread runs its loop alone, so its connections need no strand.
  state_->connections.spawn(state_->loops[index], std::move(connection), "NTS-KE connection");
}

void KeThreads::end_connections() { state_->connections.end(); }

std::size_t ke_threads_for(unsigned processors) noexcept {
  return std::clamp<std::size_t>(processors / 2, 1, 8);
}

namespace {
std::vector<velk_runtime::asio::any_io_executor> loops_of(
    const std::vector<std::unique_ptr<velk_runtime::DedicatedThread>>& threads) {
  std::vector<velk_runtime::asio::any_io_executor> loops;
  for (const auto& t : threads) loops.push_back(t->executor());
  return loops;
}
}  // namespace

KeThreadPool::KeThreadPool(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.push_back(std::make_unique<velk_runtime::DedicatedThread>());
  }
  placement_ = std::make_shared<KeThreads>(loops_of(threads_));
}

KeThreadPool::~KeThreadPool() { placement_->end_connections(); }

namespace server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace log = velk_runtime::log;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;

namespace {

constexpr std::string_view kTarget = "velk_nts::server";
constexpr std::size_t kReadChunk = 1024;

std::unexpected<KeError> io(const velk_runtime::error_code& ec) {
  return std::unexpected(KeError::io(detail::io_error_text(ec)));
}

// How many connections of one listener each client address holds. The accept loop takes a
// share, the connection gives it back when it ends, on whatever thread that is.
class AddressShares {
  struct State {
    std::mutex mutex;
    std::map<velk_runtime::PeerKey, std::size_t> held;  // only addresses holding one or more
  };

public:
  class Share {
  public:
    Share(Share&& other) noexcept : state_(std::move(other.state_)), key_(other.key_) {}
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (!state_) return;
      const std::lock_guard lock(state_->mutex);
      const auto it = state_->held.find(key_);
      if (--it->second == 0) state_->held.erase(it);
    }

  private:
    friend class AddressShares;
    Share(std::shared_ptr<State> state, velk_runtime::PeerKey key)
        : state_(std::move(state)), key_(key) {}
    std::shared_ptr<State> state_;
    velk_runtime::PeerKey key_;
  };

  // A share for `peer`, or nothing when its address already holds `limit`.
  std::optional<Share> try_take(const asio::ip::address& peer, std::size_t limit) {
    const velk_runtime::PeerKey key = velk_runtime::PeerKey::of(peer);
    const std::lock_guard lock(state_->mutex);
    std::size_t& held = state_->held[key];
    if (held >= limit) return std::nullopt;
    ++held;
    return Share(state_, key);
  }

private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An admitted connection with everything it holds until it ends: its listener permit, its
// address's share and its place on a key-exchange thread.
awaitable<void> admitted(tcp::socket stream, tcp::endpoint peer, std::shared_ptr<KeServer> server,
                         velk_runtime::Semaphore::Permit permit, AddressShares::Share share,
                         KeThreads::Seat seat, std::size_t thread) {
  (void)share;
  (void)seat;
  co_await connection_task(std::move(stream), peer, std::move(server), std::move(permit),
                           kDeadline, thread);
}

// An error response whose sending is best effort.
awaitable<void> send_quietly(ssl::stream<tcp::socket>& stream, const Bytes& message) {
  (void)co_await detail::send_last(stream, message);
}

// The exchange on an accepted connection, to its end.
awaitable<std::expected<void, KeError>> exchange(ssl::stream<tcp::socket>& stream,
                                                 const KeServer& server) {
  // 1. Handshake; a client offering ALPN without "ntske/1" is refused by the TLS layer with
  //    alert 120 and ends here too.
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return io(hec);

  // 2. A client that offered no ALPN at all gets through the handshake; refuse it here.
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (alpn == nullptr ||
      std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != kAlpnNtske) {
    co_return std::unexpected(KeError::protocol("client did not offer ALPN ntske/1"));
  }

  // 3. The request, parsed from the start of the buffer after every read.
  Bytes buffer;
  std::vector<KeRecord> records;
  for (;;) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kReadChunk);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + old, kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer.resize(old + n);
    if (rec) {
      if (detail::closed_cleanly(rec)) {
        co_return std::unexpected(KeError::protocol("client closed before End of Message"));
      }
      co_return io(rec);
    }
    ke::ParseResult parsed = ke::parse_records(buffer);
    if (parsed.failed()) {
      // 4. Unparsable: Error 1, best effort, and the connection counts as failed.
      co_await send_quietly(stream, ke::error_response(1));
      co_return std::unexpected(std::move(*parsed.error));
    }
    if (parsed.complete()) {
      records = std::move(parsed.records);
      break;
    }
  }

  // 5.-7. The response: an Error record for a refused request, else eight fresh cookies.
  Bytes response;
  if (const auto code = ke::check_client_request(records)) {
    response = ke::error_response(*code);
  } else {
    auto keys = export_nts_keys(stream.native_handle());
    if (!keys) co_return std::unexpected(KeError::tls(keys.error()));
    std::vector<Bytes> cookies;
    cookies.reserve(kCookiesPerResponse);
    for (const Cookie& c :
         seal_cookies(*server.cookie_keys, keys->c2s, keys->s2c, kCookiesPerResponse)) {
      cookies.emplace_back(c.begin(), c.end());
    }
    response = ke::server_response(std::move(cookies), server.ntp_port);
  }

  // 8. Send it; 9. shut down (close_notify, then the TCP write side). The exchange is complete
  //    once the response has left: the client may go as soon as it has read it.
  if (auto wec = co_await detail::send_last(stream, response)) co_return io(wec);
  co_return std::expected<void, KeError>{};
}

}  // namespace

awaitable<std::expected<void, KeError>> handle_connection(tcp::socket socket,
                                                          std::shared_ptr<KeServer> server,
                                                          std::size_t thread) {
  ssl::stream<tcp::socket> stream(std::move(socket), server->tls->context_for(thread));
  co_return co_await exchange(stream, *server);
}

awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer,
                                std::shared_ptr<KeServer> server,
                                velk_runtime::Semaphore::Permit permit,
                                std::chrono::steady_clock::duration deadline, std::size_t thread) {
  ssl::stream<tcp::socket> tls(std::move(stream), server->tls->context_for(thread));
  // At the deadline the socket is closed: the operation the exchange waits for ends at once, and
  // so does any it would start after. The timer's handler runs on this task's executor, so it
  // never runs while the exchange does; `open` tells it whether the stream is still there.
  struct Watch {
    ssl::stream<tcp::socket>* open;
    bool passed = false;
  };
  const auto watch = std::make_shared<Watch>(Watch{&tls});
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([watch](const velk_runtime::error_code& ec) {
    if (ec || watch->open == nullptr) return;
    watch->passed = true;
    velk_runtime::error_code ignored;
    watch->open->lowest_layer().close(ignored);
  });
  const std::expected<void, KeError> outcome = co_await exchange(tls, *server);
  watch->open = nullptr;
  timer.cancel();
  // Ended by the stop of its key-exchange thread: no outcome of the exchange's own.
  const auto stop = (co_await asio::this_coro::cancellation_state).cancelled();
  if (stop != asio::cancellation_type::none) co_return;
  if (watch->passed) {
    server->failed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE timed out", log::display("peer", detail::endpoint_text(peer)));
  } else if (outcome) {
    server->completed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE completed", log::display("peer", detail::endpoint_text(peer)));
  } else {
    server->failed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE failed", log::display("peer", detail::endpoint_text(peer)),
               log::text("error", outcome.error().display()));
  }
  (void)permit;  // given back when this frame ends
}

awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<KeServer> server,
                      std::shared_ptr<KeThreads> threads) {
  velk_runtime::Semaphore permits(listener.get_executor(), kPermitsPerListener);
  AddressShares shares;
  for (;;) {
    // The connection's loop is chosen before the accept, so that its socket belongs to that
    // loop from the start.
    const std::size_t chosen = threads ? threads->least_loaded() : 0;
    const asio::any_io_executor loop = threads ? threads->loop(chosen) : listener.get_executor();
    tcp::endpoint peer;
    auto [ec, socket] =
        co_await listener.async_accept(loop, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;  // the task is being aborted
      VELK_DEBUG(kTarget, "NTS-KE accept error", log::text("error", detail::io_error_text(ec)));
      // A lasting error (no free handles) would otherwise spin.
      co_await velk_runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!server->peer_filter(peer.address())) continue;  // closed at once, nothing counted
    // An address over its share is refused as if the listener were full: for it, it is.
    std::optional<AddressShares::Share> share = shares.try_take(peer.address(), kPermitsPerAddress);
    std::optional<velk_runtime::Semaphore::Permit> permit;
    if (share) permit = permits.try_acquire();
    if (!permit) {
      VELK_DEBUG(kTarget, "NTS-KE overloaded; dropping connection",
                 log::display("peer", detail::endpoint_text(peer)));
      continue;
    }
    auto connection = admitted(std::move(socket), peer, server, std::move(*permit),
                               std::move(*share),
                               threads ? threads->seat(chosen) : KeThreads::Seat(), chosen);
    if (threads) {
      threads->start(chosen, std::move(connection));
    } else {
      velk_runtime::spawn(loop, std::move(connection), "NTS-KE connection");
    }
  }
}

}  // namespace server
}  // namespace velk_nts
