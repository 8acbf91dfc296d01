#include "net/socks5_tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log/log.h"
#include "net/io_error.h"
#include "net/resolver.h"
#include "net/socks5_client.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"
#include "runtime/race.h"

namespace vn::net {
namespace {

// One buffer per direction; each direction is a plain read-then-write loop.
constexpr std::size_t kRelayBuffer = 65536;
// Bytes a client may send before its proxied connection is through; reading stops beyond it.
constexpr std::size_t kEarlyBytesLimit = 1 << 20;

std::atomic<std::size_t> g_accept_loops{0};
std::atomic<std::size_t> g_connections{0};
std::atomic<std::size_t> g_copies{0};

struct TaskCount {
  explicit TaskCount(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
  ~TaskCount() { count.fetch_sub(1); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  std::atomic<std::size_t>& count;
};

using Strand = asio::strand<asio::io_context::executor_type>;

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// Has the kernel acknowledge what the socket received at once. Linux holds the acknowledgement of
// a small reply back (up to about 40 ms) hoping to send it with an answer; a peer that waits for it
// before it sends more, as a proxy without TCP_NODELAY does that writes its reply and the server's
// first bytes back to back, then stalls that long. The setting does not last: it is renewed after
// every read, and setting it sends an acknowledgement already held back.
void acknowledge_at_once(Tcp::socket& socket) {
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void reset(Tcp::socket& socket) {
  if (!socket.is_open()) return;
  std::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// One accepted connection and its proxied counterpart. Everything runs on the connection's
// strand (the sockets' executor).
struct Forward {
  Forward(Tcp::socket accepted, std::shared_ptr<std::atomic<bool>> proxy_failed)
      : local(std::move(accepted)),
        proxied(local.get_executor()),
        watch_done(local.get_executor(), std::chrono::steady_clock::time_point::max()),
        grace(local.get_executor()),
        proxy_failed(std::move(proxy_failed)) {}

  void reset_both() {
    reset(local);
    reset(proxied);
  }

  Tcp::socket local;
  Tcp::socket proxied;
  runtime::CancellationToken lookup_stop;  // gives up the proxy's name lookup
  asio::steady_timer watch_done;
  asio::steady_timer grace;
  std::string early;  // what the client sent while the proxied connection was being opened
  bool watching = false;
  bool stop_watching = false;  // set once the handshake is over
  bool local_eof = false;      // the client ended its sending side during the handshake
  bool client_gone = false;
  std::shared_ptr<std::atomic<bool>> proxy_failed;  // the tunnel's, shared by its connections
};

}  // namespace

struct Socks5Tunnel::State {
  State(asio::io_context& io, std::string proxy, std::string host, std::uint16_t port, TunnelOptions options)
      : io(io),
        strand(asio::make_strand(io)),
        acceptor(strand),
        proxy(std::move(proxy)),
        target_host(std::move(host)),
        target_port(port),
        options(options) {}

  asio::io_context& io;
  Strand strand;
  Tcp::acceptor acceptor;
  Tcp::endpoint local;
  const std::string proxy;
  const std::string target_host;
  const std::uint16_t target_port;
  const TunnelOptions options;
  std::vector<std::weak_ptr<Forward>> forwards;  // on the strand only
  std::shared_ptr<std::atomic<bool>> proxy_failed = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// While the proxied connection is opened, the client's side is watched: a client that has
// gone (end of stream, error) ends the attempt instead of leaving it waiting on the proxy.
// (A client that only ended its sending side may still be waiting for its answer: it gets
// the grace before it counts as gone.)
asio::awaitable<void> watch_client(std::shared_ptr<Forward> f, std::chrono::milliseconds grace) {
  std::vector<char> buf(kRelayBuffer);
  std::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  while (f->early.size() < kEarlyBytesLimit) {
    std::size_t n = co_await f->local.async_read_some(asio::buffer(buf), use);
    // A read that completed just before the handshake ended still counts (its bytes are kept).
    if (ec == asio::error::operation_aborted) break;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      f->local_eof = true;
      if (f->stop_watching) break;
      f->grace.expires_after(grace);
      co_await f->grace.async_wait(use);
      if (ec == asio::error::operation_aborted || f->stop_watching) break;
    }
    if (ec || f->local_eof) {
      f->client_gone = true;
      f->lookup_stop.cancel();
      std::error_code ignored;
      f->proxied.close(ignored);
      break;
    }
    f->early.append(buf.data(), n);
    if (f->stop_watching) break;
  }
  f->watching = false;
  f->watch_done.expires_at(std::chrono::steady_clock::time_point::min());
}

asio::awaitable<Result<void>> open_proxied(Tcp::socket& proxied, runtime::CancellationToken& lookup_stop,
                                           const std::string& proxy_text, const std::string& host,
                                           std::uint16_t port) {
  auto proxy = parse_proxy_address(proxy_text);
  if (!proxy) co_return Err{std::move(proxy).error()};
  std::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  auto endpoints = co_await runtime::race(resolve(proxy->host, proxy->port), lookup_stop);
  if (!endpoints) co_return err("the local client closed the connection");
  if (!*endpoints) co_return Err{std::move(*endpoints).error()};
  co_await asio::async_connect(proxied, **endpoints, use);
  if (ec) co_return err(io_error_text(ec));
  proxied.set_option(Tcp::no_delay(true), ec);
  auto through = co_await socks5_handshake(proxied, *proxy, host, port);
  // The proxy's reply is acknowledged now, so what the proxy sends next is not held back behind it.
  if (through) acknowledge_at_once(proxied);
  co_return through;
}

// Writes all of [data, data + size) on a non-blocking socket, waiting only when it would block.
asio::awaitable<std::error_code> write_all(Tcp::socket& to, const char* data, std::size_t size) {
  std::error_code ec;
  std::size_t written = 0;
  while (written < size) {
    written += to.write_some(asio::buffer(data + written, size - written), ec);
    if (ec == asio::error::would_block) {
      co_await to.async_wait(Tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else if (ec) {
      break;
    }
  }
  co_return ec;
}

asio::awaitable<void> copy(std::shared_ptr<Forward> f, bool upstream) {
  TaskCount count(g_copies);
  Tcp::socket& from = upstream ? f->local : f->proxied;
  Tcp::socket& to = upstream ? f->proxied : f->local;
  std::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  // Reads and writes are tried at once and waited for only when the socket would block: a
  // completion handed through the runtime for every 8 KiB would cost more than the copy. A
  // failed write is also seen at once, so the other direction cannot first read the end of
  // stream that follows a reset and pass it on as a clean end.
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  ec.clear();
  // What the client sent before the relay started goes first.
  if (upstream && !f->early.empty()) {
    ec = co_await write_all(to, f->early.data(), f->early.size());
    std::string().swap(f->early);
    if (ec) {
      *f->proxy_failed = true;
      f->reset_both();
      co_return;
    }
  }
  if (upstream && f->local_eof) {
    std::error_code ignored;
    to.shutdown(Tcp::socket::shutdown_send, ignored);
    co_return;
  }
  std::vector<char> buf(kRelayBuffer);
  // Whether the failure that ends the loop is the proxied socket's (read downstream, written
  // upstream).
  bool on_proxy_side = false;
  // While both sockets stay ready the loop never waits, so every few passes it hands its thread
  // back, as a step's read loop does: the other direction, a cancel and the other connections of
  // the strand get their turn.
  unsigned passes = 0;
  for (;;) {
    if (++passes >= StepDeadline::kPassesPerYield) {
      passes = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::size_t n = from.read_some(asio::buffer(buf), ec);
    on_proxy_side = !upstream;
    if (ec == asio::error::would_block) {
      passes = 0;
      co_await from.async_wait(Tcp::socket::wait_read, use);
      if (ec) break;
      continue;
    }
    if (ec == asio::error::eof) {
      // The end of this side's data is passed on; the other direction goes on.
      std::error_code ignored;
      to.shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    acknowledge_at_once(from);
    on_proxy_side = upstream;
    ec = co_await write_all(to, buf.data(), n);
    if (ec) break;
  }
  // A socket closed by the other direction's reset is no news; any real failure resets both.
  if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
    if (on_proxy_side) *f->proxy_failed = true;
    f->reset_both();
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Forward> f,
                                       std::shared_ptr<const Socks5Tunnel::State> t) {
  TaskCount count(g_connections);
  auto strand = co_await asio::this_coro::executor;
  f->watching = true;
  asio::co_spawn(strand, watch_client(f, t->options.handshake_grace), asio::detached);
  const auto budget = t->options.handshake_deadline;
  auto in_time =
      co_await within(budget, open_proxied(f->proxied, f->lookup_stop, t->proxy, t->target_host, t->target_port));
  Result<void> opened = in_time ? std::move(*in_time)
                                : errf("the proxy handshake timed out after {} ms", budget.count());
  if (f->watching) {
    std::error_code ec;
    f->stop_watching = true;
    f->local.cancel(ec);
    f->grace.cancel();
    co_await f->watch_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (f->client_gone) {
    log::debug(kProxyLogTarget, "SOCKS5 tunnel connection error: SOCKS5 connect failed: {}",
               "the local client closed the connection");
    f->reset_both();
    co_return;
  }
  if (!opened) {
    log::debug(kProxyLogTarget, "SOCKS5 tunnel connection error: SOCKS5 connect failed: {}", opened.error());
    // Marked before the reset, so that the driver that sees the reset finds the mark.
    *f->proxy_failed = true;
    f->reset_both();
    co_return;
  }
  asio::co_spawn(strand, copy(f, true), asio::detached);
  asio::co_spawn(strand, copy(f, false), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Socks5Tunnel::State> t) {
  TaskCount count(g_accept_loops);
  for (;;) {
    auto conn_strand = asio::make_strand(t->io);
    std::error_code ec;
    Tcp::socket accepted =
        co_await t->acceptor.async_accept(conn_strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !t->acceptor.is_open()) break;
    accepted.set_option(Tcp::no_delay(true), ec);
    auto f = std::make_shared<Forward>(std::move(accepted), t->proxy_failed);
    std::erase_if(t->forwards, [](const std::weak_ptr<Forward>& w) { return w.expired(); });
    t->forwards.push_back(f);
    asio::co_spawn(conn_strand, serve_connection(std::move(f), t), asio::detached);
  }
  std::error_code ignored;
  t->acceptor.close(ignored);
}

}  // namespace

Socks5Tunnel::Socks5Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Socks5Tunnel::~Socks5Tunnel() {
  asio::post(state_->strand, [s = state_] {
    std::error_code ignored;
    s->acceptor.close(ignored);
  });
}

asio::ip::tcp::endpoint Socks5Tunnel::local_addr() const {
  return state_->local;
}
std::uint16_t Socks5Tunnel::port() const {
  return state_->local.port();
}

bool Socks5Tunnel::proxy_failed() const {
  return state_->proxy_failed->load();
}

void Socks5Tunnel::abort() {
  asio::post(state_->strand, [s = state_] {
    std::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& weak : s->forwards) {
      if (auto f = weak.lock()) {
        auto executor = f->local.get_executor();
        asio::post(executor, [f] { f->reset_both(); });
      }
    }
    s->forwards.clear();
  });
}

asio::awaitable<Result<std::unique_ptr<Socks5Tunnel>>> create_socks5_tunnel(std::string proxy_addr,
                                                                            std::string target_host,
                                                                            std::uint16_t target_port,
                                                                            TunnelOptions options) {
  auto& io = io_context_of(co_await asio::this_coro::executor);
  auto state = std::make_shared<Socks5Tunnel::State>(io, std::move(proxy_addr), std::move(target_host),
                                                     target_port, options);
  std::error_code ec;
  const Tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(bind_to.protocol(), ec);
  if (!ec) state->acceptor.bind(bind_to, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return errf("Failed to bind local port for SOCKS5 tunnel: {}", io_error_text(ec));
  state->local = state->acceptor.local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    state->acceptor.close(ignored);
    co_return errf("Failed to get local address: {}", io_error_text(ec));
  }
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  log::info(kProxyLogTarget, "SOCKS5 tunnel created: 127.0.0.1:{} -> {}:{} (via {})", state->local.port(),
            state->target_host, state->target_port, proxy_address_for_log(state->proxy));
  co_return std::make_unique<Socks5Tunnel>(std::move(state));
}

TunnelTasks live_tunnel_tasks() {
  return TunnelTasks{g_accept_loops.load(), g_connections.load(), g_copies.load()};
}

}  // namespace vn::net
