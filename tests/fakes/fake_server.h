#pragma once

// The listening side of the small peers the network tests and benchmarks run, on 127.0.0.1 and
// a port the system chose. Every connection is one coroutine (its session) on Asio, served by two
// threads however many connections there are: accepting one starts no thread, so a client that
// makes hundreds of connections measures itself, not the peer. Sessions must not block.
//
// Beside it, blocking helpers for the test's own client sockets.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vn::testing {

class FakeServer;

// One accepted connection as its session sees it. A wait ends (false, or 0 bytes) when the client
// goes, on an error, or when the server stops; a session then returns, and the connection closes.
class FakeConnection {
 public:
  using Tcp = asio::ip::tcp;
  FakeConnection(FakeServer& server, Tcp::socket socket, int number);
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  int number() const { return number_; }  // 1 for the first connection the server accepted
  Tcp::socket& socket() { return socket_; }

  asio::awaitable<bool> read_exact(void* data, std::size_t n);
  asio::awaitable<std::size_t> read_some(void* data, std::size_t n);
  asio::awaitable<bool> write(std::string_view bytes);
  // Reads and drops everything until the client goes; how many bytes came.
  asio::awaitable<std::size_t> drain();
  // Opens a second connection, to a loopback port, that ends with this one (a relay's far side);
  // false when it could not be made or the server is stopping.
  asio::awaitable<bool> connect_out(std::uint16_t port);
  Tcp::socket& out() { return *out_; }
  // Closes this connection with a reset (RST), and the second one with it.
  void reset();
  void close();

 private:
  FakeServer& server_;
  Tcp::socket socket_;
  std::optional<Tcp::socket> out_;
  int number_;
};

class FakeServer {
 public:
  using Session = std::function<asio::awaitable<void>(FakeConnection&)>;
  // Closes every connection as soon as it is accepted.
  FakeServer();
  explicit FakeServer(Session session);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes the listener, resets every open connection and lets each session see its end; no
  // thread and no socket of the server is left when it returns.
  void stop();
  bool stopping() const { return stopped_.load(); }
  int accepted() const { return accepted_.load(); }
  // Connections accepted whose session has not ended yet.
  int open_connections() const { return open_.load(); }

 private:
  using Tcp = asio::ip::tcp;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(Tcp::socket socket, int number);

  Session session_;
  asio::io_context io_;
  Tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::set<FakeConnection*> live_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  int numbered_ = 0;  // touched by the accept loop only
};

// Sessions for a peer that only has to be there.
FakeServer::Session stay_silent();                        // never answers; waits for the client to go
FakeServer::Session answer_and_close(std::string bytes);  // writes the bytes, then closes
// Peers of a reply that never ends, each answering once the client's first bytes came:
// `part` and then silence, the connection held open (a server that stalls mid-reply) ...
FakeServer::Session answer_then_stall(std::string part);
// ... or `head`, then `unit` again and again for as long as the client reads (a reply that
// only grows). `sent` (when given) counts the bytes written.
FakeServer::Session flood(std::string head, std::string unit, std::atomic<std::uint64_t>* sent = nullptr);
// Within a session: writes `head`, then `unit` again and again at about 64 MB/s for as long as
// the client reads. Flat out over loopback an idle machine takes in a client's whole size bound
// within a short deadline; paced, the deadline is what ends it.
asio::awaitable<void> send_paced(FakeConnection& c, std::string head, std::string unit);

// A relay to a server on a loopback port that hands the server's bytes on `delay` after they
// came (the client's go at once: a statement reaches the server at once, its answer comes late),
// and notes when the client's bytes first held `marker` (a word in the statement under test).
// Each reply is held for `delay` after it was read; a reply read while an earlier one is still
// held waits for that one too, which is all request-and-answer traffic needs.
struct DelayedRelayMark {
  std::atomic<bool> seen{false};
  std::atomic<std::int64_t> at_ns{0};  // steady clock, when `seen`
  std::chrono::steady_clock::time_point at() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_ns.load()));
  }
};
FakeServer::Session delaying_relay(std::uint16_t server_port, std::chrono::milliseconds delay, std::string marker,
                                   std::shared_ptr<DelayedRelayMark> mark);

// A relay to a server on a loopback port that passes both ways until the client's bytes hold
// `marker` (noted in `mark`): those reach the server, and every byte the server sends from then on
// is dropped. With `cut_after` the relay then closes the client's connection that long after;
// without, it holds the connection open, silent.
FakeServer::Session answer_losing_relay(std::uint16_t server_port, std::string marker,
                                        std::optional<std::chrono::milliseconds> cut_after,
                                        std::shared_ptr<DelayedRelayMark> mark);
// The same from the client's "COMMIT" on.
FakeServer::Session commit_losing_relay(std::uint16_t server_port, std::optional<std::chrono::milliseconds> cut_after,
                                        std::shared_ptr<DelayedRelayMark> mark);

// A loopback port that nothing listens on: one the system handed out and that was closed again.
std::uint16_t closed_port();

// Sockets the process holds now (the entries of /proc/self/fd that are sockets), to show that a
// step left none behind. (A runtime's first socket also opens its reactor's descriptors, which
// are no sockets.)
int open_sockets();

// Blocking helpers for the test's own sockets.
bool read_exact(int fd, void* buf, std::size_t n);
bool write_all(int fd, const void* buf, std::size_t n);
std::string read_to_end(int fd);
void reset_close(int fd);                  // closes with a reset (RST)
int connect_loopback(std::uint16_t port);  // -1 on failure (errno set)

// How many descriptors the process has open, to see that nothing is left.
std::size_t open_descriptors();

}  // namespace vn::testing
