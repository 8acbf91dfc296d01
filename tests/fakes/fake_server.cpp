/*
 * Runs a scripted TCP peer on the loopback interface for tests. An accept loop gives each
 * connection a number and a strand, then runs the session coroutine on it. The session factories
 * supply behaviours such as silence, stalls, floods and relays that delay or lose answers; the
 * blocking helpers near the end work on plain descriptors. Pool threads run the handlers until a
 * stop joins them, after which the stopping thread resets live connections and runs the io context
 * itself so that pending sessions unwind.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <filesystem>

#include "base/thread_name.h"

namespace vn::testing {
namespace {

constexpr int kThreads = 2;

auto on_error(std::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Every socket of the server is made close-on-exec as it is made: a test that starts a program
// while a fake runs must not hand it the fake's listener or connections, which would outlive a stop.
int new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace

FakeConnection::FakeConnection(FakeServer& server, Tcp::socket socket, int number)
    : server_(server), socket_(std::move(socket)), number_(number) {}

asio::awaitable<bool> FakeConnection::read_exact(void* data, std::size_t n) {
  std::error_code ec;
  co_await asio::async_read(socket_, asio::buffer(data, n), on_error(ec));
  co_return !ec;
}

asio::awaitable<std::size_t> FakeConnection::read_some(void* data, std::size_t n) {
  std::error_code ec;
  const std::size_t got = co_await socket_.async_read_some(asio::buffer(data, n), on_error(ec));
  // End of stream and failure both give 0, which callers take as the end of the connection; n must
  // therefore be above zero.
  co_return ec ? 0 : got;
}

asio::awaitable<bool> FakeConnection::write(std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), on_error(ec));
  co_return !ec;
}

asio::awaitable<std::size_t> FakeConnection::drain() {
  char sink[65536];
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = co_await read_some(sink, sizeof sink);
    if (n == 0) co_return total;
    total += n;
  }
}

asio::awaitable<bool> FakeConnection::connect_out(std::uint16_t port) {
  // Checked in the same handler that starts the connect: a stop closes this socket only after
  // every handler has returned, so the connect is either refused here or aborted by the stop.
  if (server_.stopping()) co_return false;
  // Sharing the client socket's strand keeps a relay's two directions from running at the same
  // time.
  out_.emplace(socket_.get_executor());
  std::error_code ec;
  out_->assign(Tcp::v4(), new_socket(), ec);
  if (ec) co_return false;
  co_await out_->async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), on_error(ec));
  if (!ec) out_->set_option(Tcp::no_delay(true), ec);
  co_return !ec;
}

void FakeConnection::close() {
  std::error_code ignored;
  socket_.close(ignored);
  if (out_) out_->close(ignored);
}

void FakeConnection::reset() {
  std::error_code ignored;
  // Linger on with a zero timeout makes close drop unsent data and send RST, so the client sees a
  // reset and not an orderly end.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  if (out_) {
    out_->set_option(asio::socket_base::linger(true, 0), ignored);
    out_->close(ignored);
  }
}

FakeServer::FakeServer() : FakeServer([](FakeConnection&) -> asio::awaitable<void> { co_return; }) {}

FakeServer::FakeServer(Session session) : session_(std::move(session)) {
  // Port 0 lets the kernel pick a free port. The socket listens before the constructor returns, so
  // a test may connect at once.
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor_.assign(loopback.protocol(), new_socket());
  // The waiting connection can be gone by the time it is accepted; a blocking accept would then
  // hold its thread and keep stop from joining it.
  acceptor_.non_blocking(true);
  acceptor_.set_option(Tcp::acceptor::reuse_address(true));
  acceptor_.bind(loopback);
  acceptor_.listen(128);
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the threads start: run returns at once on a context without work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] {
    name_this_thread("fake-peer");
    io_.run();
  });
}

FakeServer::~FakeServer() { stop(); }

asio::awaitable<void> FakeServer::accept_loop() {
  for (;;) {
    // Each connection on a strand of its own: a session may run two coroutines (a relay's two
    // directions) over its sockets, never at the same time.
    std::error_code ec;
    co_await acceptor_.async_wait(Tcp::acceptor::wait_read, on_error(ec));
    if (ec) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      co_return;
    }
    Tcp::socket socket(asio::make_strand(io_));
    socket.assign(Tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (stopped_) co_return;  // accepted as the server stopped: the socket closes here
    ++accepted_;
    ++open_;
    // Read before the move below: arguments are evaluated in no fixed order, so the socket could
    // already be moved from.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), ++numbered_), asio::detached);
  }
}

asio::awaitable<void> FakeServer::serve(Tcp::socket socket, int number) {
  FakeConnection connection(*this, std::move(socket), number);
  {
    std::lock_guard lock(mutex_);
    live_.insert(&connection);
  }
  // Runs however the session ends, by return or exception. It leaves live_ first, so stop finds no
  // pointer to a connection that is gone, and lowers open_ only after the sockets are closed.
  struct Ended {
    FakeServer& server;
    FakeConnection& connection;
    ~Ended() {
      {
        std::lock_guard lock(server.mutex_);
        server.live_.erase(&connection);
      }
      connection.close();
      --server.open_;
    }
  } ended{*this, connection};
  // A serve that first runs inside stop's final run was not in live_ when stop reset the others,
  // so it resets itself.
  if (stopped_) {
    connection.reset();
    co_return;
  }
  co_await session_(connection);
}

void FakeServer::stop() {
  // Later calls, such as the destructor's, return at once. A session must not call this: the join
  // would wait for its own thread.
  if (stopped_.exchange(true)) return;
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // No handler runs now: close the listener, reset every connection, and let each session see
  // its end (its pending read, write or connect ends aborted) on this thread.
  std::error_code ignored;
  acceptor_.close(ignored);
  {
    std::lock_guard lock(mutex_);
    for (auto* connection : live_) connection->reset();
  }
  // A stopped context would return from run at once, hence the restart. This run ends when no work
  // is left, so a session must return once its reads and writes fail.
  io_.restart();
  io_.run();
}

FakeServer::Session stay_silent() {
  return [](FakeConnection& c) -> asio::awaitable<void> { co_await c.drain(); };
}

FakeServer::Session answer_and_close(std::string bytes) {
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame; the
  // server keeps that object in session_ while sessions run.
  return [bytes = std::move(bytes)](FakeConnection& c) -> asio::awaitable<void> { co_await c.write(bytes); };
}

// Counts directory entries, so the result includes . and .. and the descriptor opendir itself
// holds. Compare two results rather than reading one as exact.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

FakeServer::Session answer_then_stall(std::string part) {
  return [part = std::move(part)](FakeConnection& c) -> asio::awaitable<void> {
    char first[4096];
    if (co_await c.read_some(first, sizeof first) == 0) co_return;
    if (!co_await c.write(part)) co_return;
    co_await c.drain();
  };
}

// A write completes only when the socket has taken the whole block, so sent, which leaves out the
// head, stops growing once the client stops reading and the buffers fill. The counter must outlive
// the server.
FakeServer::Session flood(std::string head, std::string unit, std::atomic<std::uint64_t>* sent) {
  return [head = std::move(head), unit = std::move(unit), sent](FakeConnection& c) -> asio::awaitable<void> {
    char first[4096];
    if (co_await c.read_some(first, sizeof first) == 0) co_return;
    if (!co_await c.write(head)) co_return;
    // Whole units are gathered up to at least 65536 bytes: a unit of 1000 bytes gives 66 of them,
    // 66000 bytes. The unit must not be empty, or this never ends.
    std::string block;
    while (block.size() < 65536) block += unit;
    for (;;) {
      if (!co_await c.write(block)) co_return;
      if (sent != nullptr) sent->fetch_add(block.size());
    }
  };
}

// Unlike flood, this awaits no request and rests 1 ms after each block; it ends when a write
// fails.
asio::awaitable<void> send_paced(FakeConnection& c, std::string head, std::string unit) {
  std::string block;
  while (block.size() < 65536) block += unit;
  if (!head.empty() && !co_await c.write(head)) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (co_await c.write(block)) {
    pause.expires_after(std::chrono::milliseconds(1));
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

// Notes in `mark` when the client's bytes first held `marker`; `tail` keeps the last bytes seen,
// for a marker split between two reads.
void note_marker(std::string_view bytes, const std::string& marker, std::string& tail, DelayedRelayMark& mark) {
  if (mark.seen.load()) return;
  tail.append(bytes);
  if (tail.find(marker) != std::string::npos) {
    // The time is stored before the flag, so whoever sees seen set also finds the time.
    mark.at_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    mark.seen.store(true);
  }
  // Trimmed after the search, so a long read is searched whole. For COMMIT six bytes stay: a read
  // ending in COM followed by one starting with MIT still matches.
  if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
}

// A relay's client-to-server half: hands the client's bytes on to the server at once, noting in
// `mark` when they first held `marker`. Ends when either side goes.
asio::awaitable<void> forward_noting(FakeConnection& c, std::string marker, std::shared_ptr<DelayedRelayMark> mark) {
  std::string tail;  // the last bytes seen, for a marker split between two reads
  char buf[16384];
  for (;;) {
    const std::size_t n = co_await c.read_some(buf, sizeof buf);
    if (n == 0) co_return;
    // Noted before the bytes go on, so the mark is set before the server can answer them.
    note_marker(std::string_view(buf, n), marker, tail, *mark);
    std::error_code ec;
    co_await asio::async_write(c.out(), asio::buffer(buf, n), on_error(ec));
    if (ec) co_return;
  }
}

}  // namespace

FakeServer::Session delaying_relay(std::uint16_t server_port, std::chrono::milliseconds delay, std::string marker,
                                   std::shared_ptr<DelayedRelayMark> mark) {
  return [server_port, delay, marker = std::move(marker), mark](FakeConnection& c) -> asio::awaitable<void> {
    if (!co_await c.connect_out(server_port)) co_return;
    auto down = [&c, delay]() -> asio::awaitable<void> {
      asio::steady_timer hold(co_await asio::this_coro::executor);
      char buf[16384];
      for (;;) {
        std::error_code ec;
        const std::size_t n = co_await c.out().async_read_some(asio::buffer(buf), on_error(ec));
        if (ec) co_return;
        // The hold applies to each read in turn: at 100 ms, an answer that takes three reads needs
        // 300 ms or more. Further bytes from the server wait in the socket meanwhile.
        hold.expires_after(delay);
        co_await hold.async_wait(on_error(ec));
        if (!co_await c.write(std::string_view(buf, n))) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (forward_noting(c, marker, mark) || down());
  };
}

FakeServer::Session commit_losing_relay(std::uint16_t server_port, std::optional<std::chrono::milliseconds> cut_after,
                                        std::shared_ptr<DelayedRelayMark> mark) {
  return answer_losing_relay(server_port, "COMMIT", cut_after, std::move(mark));
}

// Relays both ways until the marker has been seen, then drops what the server sends, so the client
// cannot tell whether its request took effect.
FakeServer::Session answer_losing_relay(std::uint16_t server_port, std::string marker,
                                        std::optional<std::chrono::milliseconds> cut_after,
                                        std::shared_ptr<DelayedRelayMark> mark) {
  return [server_port, marker = std::move(marker), cut_after,
          mark](FakeConnection& c) -> asio::awaitable<void> {
    if (!co_await c.connect_out(server_port)) co_return;
    auto down = [&c, mark, cut_after]() -> asio::awaitable<void> {
      char buf[16384];
      for (;;) {
        std::error_code ec;
        const std::size_t n = co_await c.out().async_read_some(asio::buffer(buf), on_error(ec));
        // A server that goes first also leaves the loop: with cut_after the client is still closed
        // after the hold, without it the next read fails and the relay ends.
        if (ec) break;
        if (mark->seen.load()) break;  // the COMMIT's answer and all after it are lost
        if (!co_await c.write(std::string_view(buf, n))) co_return;
      }
      if (cut_after) {
        asio::steady_timer hold(co_await asio::this_coro::executor);
        hold.expires_after(*cut_after);
        std::error_code ec;
        co_await hold.async_wait(on_error(ec));
        c.close();
        co_return;
      }
      for (;;) {  // silent: the server's bytes go nowhere until the client goes
        std::error_code ec;
        (void)co_await c.out().async_read_some(asio::buffer(buf), on_error(ec));
        if (ec) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (forward_noting(c, marker, mark) || down());
  };
}

// The kernel chose the port and its listener is closed again, so a connect is refused as long as
// nothing else takes the port.
std::uint16_t closed_port() {
  FakeServer server;
  const std::uint16_t port = server.port();
  server.stop();
  return port;
}

int open_sockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
    // the test program.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, and the caller reads the connect's error from it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace vn::testing
