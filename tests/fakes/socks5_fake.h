#pragma once

// Small peers for the network tests, each on its own threads with blocking sockets, on
// 127.0.0.1 and a port the system chose:
// - Socks5Fake: a SOCKS5 server whose behaviour the test picks (relay, refuse, close, garbage,
//   short reply, stall, die mid-relay), that records the bytes of every request it got;
// - TcpTarget: answers each connection by a script (echo, or read to the end then answer and close);
// - HttpFake: answers every request with one fixed response and records the request heads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

// A listening socket with an accept thread; each connection handled on its own thread.
class FakeServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit FakeServer(Handler handler);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes the listener and resets every open connection.
  void stop();
  int accepted() const { return accepted_.load(); }

 private:
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
};

// A loopback port that nothing listens on: one the system handed out and that was closed again.
inline std::uint16_t closed_port() {
  FakeServer server([](int) {});
  const std::uint16_t port = server.port();
  server.stop();
  return port;
}

// Blocking helpers.
bool read_exact(int fd, void* buf, std::size_t n);
bool write_all(int fd, const void* buf, std::size_t n);
std::string read_to_end(int fd);
void reset_close(int fd);                  // closes with a reset (RST)
int connect_loopback(std::uint16_t port);  // -1 on failure (errno set)

enum class Socks5Mode {
  relay,          // connects to the requested target (or `route_to` when set) and relays
  refuse,         // answers the CONNECT with reply code 5 (connection refused)
  close_at_once,  // closes right after accepting
  garbage,        // answers the greeting with bytes that are not SOCKS5
  short_reply,    // answers the CONNECT with two bytes and closes
  stall,          // reads the greeting and never answers
  die_mid_relay,  // relays, then resets both connections after `die_after` bytes from the target
};

class Socks5Fake : public FakeServer {
 public:
  explicit Socks5Fake(Socks5Mode mode, std::uint16_t route_to = 0);
  ~Socks5Fake() override { stop(); }
  // Bytes of the CONNECT requests (from the version byte to the port), in arrival order.
  std::vector<std::string> requests() const;
  std::vector<std::string> greetings() const;
  std::size_t die_after = 1024;
  std::atomic<int> stalled{0};      // connections now waiting in `stall` mode
  std::atomic<int> stall_ended{0};  // stalled connections whose client went away

 private:
  void serve(int fd);
  Socks5Mode mode_;
  std::uint16_t route_to_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> greetings_;
};

// echo: sends back what it reads until end of stream, then closes.
// half_close: reads to the end, then sends "got N bytes" and closes.
enum class TargetMode { echo, half_close };

class TcpTarget : public FakeServer {
 public:
  explicit TcpTarget(TargetMode mode);
};

class HttpFake : public FakeServer {
 public:
  HttpFake(int status, std::string body);
  ~HttpFake() override { stop(); }
  std::vector<std::string> heads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace vn::testing
