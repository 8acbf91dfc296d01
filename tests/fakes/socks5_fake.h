#pragma once

// Small peers for the network tests, each a FakeServer (its connections served on a fixed pair
// of threads):
// - Socks5Fake: a SOCKS5 server whose behaviour the test picks (relay, refuse, close, garbage,
//   short reply, stall, die mid-relay), that records the bytes of every request it got;
// - TcpTarget: answers each connection by a script (echo, or read to the end then answer and close);
// - HttpFake: answers every request with one fixed response and records the request heads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"

namespace vn::testing {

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
  asio::awaitable<void> serve(FakeConnection& c);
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
