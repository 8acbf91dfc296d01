#pragma once

// One connection to a Redis server, on Asio coroutines: connect (TCP, AUTH with the password as
// its own argument, SELECT, and a PING when asked: the local end of a tunnel always accepts, so
// only a request shows a dead proxy at once), single commands and pipelines. Every attempt to
// set the link up has its own time-out, every request its reply time-out; one that passes, or a
// cancel of the waiting coroutine, closes the socket.
//
// The link works on a strand (the caller's, or one of its own for a caller on none); each dial
// and each request is one step under its deadline (net::StepDeadline). What the socket takes or
// holds at once is written or read without waiting, so a request and a long reply go without a
// hand-off to another thread for each piece; the read loop checks the deadline on every pass
// and hands its thread back every few reads, so a peer that never stops sending still meets the
// reply time-out, and the reader's bound on a whole reply (ReaderLimits::max_reply) ends a reply
// that only grows.
//
// The link restores itself: after it was lost (or closed by a time-out) the next request first
// dials again and replays AUTH and the last SELECT, so the commands that follow run on the same
// database as before. The request that met the loss fails; nothing is sent twice.
//
// A connection serves one coroutine at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "net/step_deadline.h"
#include "kinds/redis/resp.h"

namespace vn::redis {

struct Timeouts {
  std::chrono::milliseconds connect{5000};  // one attempt to reach the server and set the link up
  std::chrono::milliseconds reply{10000};   // the replies of one request
};

struct LinkSettings {
  std::string host;  // where to dial: the server, or the local tunnel in front of it
  std::uint16_t port = 0;
  // Never enters a text or a log line. Absent or empty: no AUTH (a server without a password
  // refuses any AUTH, and one with a password never has an empty one).
  std::optional<std::string> password;
  std::optional<std::uint16_t> db;
  Timeouts timeouts;
  ReaderLimits limits;
  // The set-up ends with a PING (a link through a tunnel; the connector's own link).
  bool ping_after_setup = false;
};

// What one reply of a request may hold while it comes (never more than the link's
// ReaderLimits::max_reply): the answer to a PING, AUTH, SELECT, INFO, CONFIG GET, TYPE, TTL, a
// length or a SCAN step is small, so a peer that floods it is cut off early; a value, or a page of
// one, may be as large as the server's largest value.
inline constexpr std::uint64_t kSmallReply = 4ull << 20;
inline constexpr std::uint64_t kValueReply = 512ull << 20;

// Texts of the link itself (the fallback reads them as network failures).
inline constexpr std::string_view kConnectTimedOut = "Connection timed out (os error 110)";
inline constexpr std::string_view kReplyTimedOut = "response timed out (os error 110)";
inline constexpr std::string_view kClosedByPeer = "connection reset: the server closed the connection";
// A server that takes only TLS drops a link that speaks plain text to it: said as such (not as a
// network failure, which another route would not mend).
inline constexpr std::string_view kTlsOnly =
    "Redis over TLS is not supported: the server takes only TLS connections";
// A cluster node's answer that sends the client to another node (MOVED, ASK) or refuses a key
// no node serves (CLUSTERDOWN): "Redis Cluster is not supported: ...".
inline constexpr std::string_view kClusterNotSupported = "Redis Cluster is not supported";
std::string server_error_text(std::string_view message);

class RedisConnection {
 public:
  static asio::awaitable<Result<std::unique_ptr<RedisConnection>>> open(LinkSettings settings);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command, its reply bounded by `max_reply`. An error reply becomes the error text (the
  // server's message; a cluster node's redirection says that cluster mode is not supported).
  asio::awaitable<Result<Reply>> command(Command command, std::uint64_t max_reply = kSmallReply);
  // The commands in one write, their replies in order, each bounded by `max_reply`; error replies
  // stay replies.
  asio::awaitable<Result<std::vector<Reply>>> pipeline(std::vector<Command> commands,
                                                       std::uint64_t max_reply = kSmallReply);

  bool is_open() const;
  void close();
  // The database the link is on (the last SELECT that succeeded, or the one it was opened on).
  std::optional<std::uint16_t> selected_db() const { return selected_; }

 private:
  explicit RedisConnection(LinkSettings settings);
  asio::awaitable<Result<void>> dial();  // TCP, AUTH, SELECT (and PING) under the connect time-out
  asio::awaitable<Result<void>> dial_steps(net::StepDeadline& deadline);
  asio::awaitable<Result<std::vector<Reply>>> exchange(std::string request, std::size_t replies,
                                                       std::uint64_t max_reply);
  asio::awaitable<Result<std::vector<Reply>>> exchange_io(const std::string& request, std::size_t replies,
                                                          net::StepDeadline& deadline);
  void note_selects(const std::vector<Command>& commands, const std::vector<Reply>& replies);
  // Whether the server answers a TLS hello with a TLS record (a new connection of its own).
  asio::awaitable<bool> speaks_only_tls();

  LinkSettings settings_;
  std::optional<asio::ip::tcp::socket> socket_;
  ReplyReader reader_;
  std::optional<std::uint16_t> selected_;
  bool in_step_ = false;  // a request went out and its replies were not all read
  bool answered_ = false;  // a reply came on this socket
};

}  // namespace vn::redis
