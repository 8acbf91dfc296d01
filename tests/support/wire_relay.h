#pragma once

// A TCP relay on a free loopback port (IPv4 or IPv6) in front of one upstream IPv4 address, for
// tests and benchmarks: each chunk is passed on after `delay` in its direction (a network with a
// round trip of twice `delay`), with TCP_NODELAY on both of its sides, so that it adds the delay
// and nothing else.
// It notes what the clients sent: the MySQL commands (the first byte of each packet numbered 0,
// from its own connection's start), or with Framing::postgresql the PostgreSQL messages (each
// message's type byte; the untyped ones that open a connection as kPgStartup, kPgSslRequest,
// kPgGssRequest and kPgCancel), and the turns (a client's bytes that follow bytes of the
// server, or open the connection: each is one request-reply round trip the client waited for or
// a request sent without reply). Stopped and joined by its destructor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

class WireRelay {
 public:
  enum class Framing { mysql, postgresql };
  // The untyped PostgreSQL messages, as the tally writes them.
  static constexpr std::uint8_t kPgStartup = 0, kPgSslRequest = 1, kPgGssRequest = 2, kPgCancel = 3;

  // Where the relay listens: 127.0.0.1, or ::1 (for clients that must dial an IPv6 address).
  enum class Listen { ipv4_loopback, ipv6_loopback };

  WireRelay(std::string upstream_host, std::uint16_t upstream_port,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0), Framing framing = Framing::mysql,
            Listen listen = Listen::ipv4_loopback)
      : host_(std::move(upstream_host)), upstream_port_(upstream_port), delay_(delay), framing_(framing) {
    sockaddr_storage a{};
    socklen_t len = sizeof(sockaddr_in);
    if (listen == Listen::ipv6_loopback) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    listen_fd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    port_ = ntohs(listen == Listen::ipv6_loopback ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~WireRelay() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mutex_);
      links = links_;
    }
    for (auto& l : links) l->stop();
    for (auto& l : links) l->join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  WireRelay(const WireRelay&) = delete;
  WireRelay& operator=(const WireRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Bytes of the clients that reach the server changed: each `from` within one chunk becomes `to`
  // of the same length (so that the packet lengths stay true), standing for a proxy that rewrites
  // a statement.
  void rewrite(std::string from, std::string to) {
    std::lock_guard lock(mutex_);
    rewrite_from_ = std::move(from);
    rewrite_to_ = std::move(to);
  }

  // What the clients sent since the last reset().
  struct Tally {
    std::vector<std::uint8_t> commands;  // in order of arrival
    std::size_t turns = 0;
    std::size_t connections = 0;
    std::size_t count(std::uint8_t command) const {
      std::size_t n = 0;
      for (auto c : commands) n += c == command;
      return n;
    }
  };
  Tally tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    tally_ = {};
  }
  // Waits until no connection is open (each client and its server have both ended), up to `bound`.
  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_for(lock, bound, [&] { return open_ == 0; });
  }

  // Short names of the commands of the MySQL protocol a client sends.
  static std::string command_name(std::uint8_t c) {
    switch (c) {
      case 0x01:
        return "QUIT";
      case 0x02:
        return "INIT_DB";
      case 0x03:
        return "QUERY";
      case 0x0e:
        return "PING";
      case 0x11:
        return "CHANGE_USER";
      case 0x16:
        return "STMT_PREPARE";
      case 0x17:
        return "STMT_EXECUTE";
      case 0x18:
        return "STMT_SEND_LONG_DATA";
      case 0x19:
        return "STMT_CLOSE";
      case 0x1a:
        return "STMT_RESET";
      case 0x1f:
        return "RESET_CONNECTION";
      default:
        return "0x" + std::to_string(c);
    }
  }

  // Short names of the messages of the PostgreSQL protocol a client sends.
  static std::string pg_message_name(std::uint8_t c) {
    switch (c) {
      case kPgStartup:
        return "Startup";
      case kPgSslRequest:
        return "SSLRequest";
      case kPgGssRequest:
        return "GSSENCRequest";
      case kPgCancel:
        return "CancelRequest";
      case 'p':
        return "Password";
      case 'Q':
        return "Query";
      case 'P':
        return "Parse";
      case 'B':
        return "Bind";
      case 'D':
        return "Describe";
      case 'E':
        return "Execute";
      case 'S':
        return "Sync";
      case 'H':
        return "Flush";
      case 'C':
        return "Close";
      case 'X':
        return "Terminate";
      default:
        return std::string(1, static_cast<char>(c));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One direction of one connection: read, then write at the due time.
  struct Pipe {
    int from = -1, to = -1;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> due;  // an empty text: the end
  };

  struct Link {
    int client = -1, server = -1;
    Pipe up, down;  // client to server, server to client
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    void stop() {
      done = true;
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      for (Pipe* p : {&up, &down}) {
        std::lock_guard lock(p->m);
        p->cv.notify_all();
      }
    }
    void join() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      ::close(client);
      ::close(server);
    }
  };

  static void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void accept_loop() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(upstream_port_);
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      no_delay(c);
      no_delay(s);
      auto link = std::make_shared<Link>();
      link->client = c;
      link->server = s;
      link->up.from = c;
      link->up.to = s;
      link->down.from = s;
      link->down.to = c;
      {
        std::lock_guard lock(mutex_);
        ++tally_.connections;
        ++open_;
        links_.push_back(link);
      }
      auto state = std::make_shared<Watch>();
      Link* l = link.get();
      l->threads.emplace_back([this, l, state] { read_loop(*l, l->up, state, true); });
      l->threads.emplace_back([this, l, state] { read_loop(*l, l->down, state, false); });
      l->threads.emplace_back([l] { write_loop(*l, l->up); });
      l->threads.emplace_back([l] { write_loop(*l, l->down); });
    }
  }

  // What one connection's client has sent so far, for the tally.
  struct Watch {
    std::mutex m;
    int readers = 2;           // the two directions still reading
    bool server_spoke = true;  // the connection's opening counts as a turn
    std::string pending;       // bytes of the client's stream not yet parsed into packets
    std::size_t skip = 0;      // bytes of a packet's body still to pass over
    bool untyped = true;       // PostgreSQL: the next message has no type byte (a connection's opening)
  };

  void note_client(Watch& w, const std::string& bytes) {
    std::lock_guard wl(w.m);
    std::lock_guard lock(mutex_);
    if (w.server_spoke) ++tally_.turns;
    w.server_spoke = false;
    w.pending += bytes;
    std::size_t at = 0;
    for (;;) {
      if (w.skip > 0) {
        std::size_t n = std::min(w.skip, w.pending.size() - at);
        at += n;
        w.skip -= n;
        if (w.skip > 0) break;
      }
      const std::size_t header = framing_ == Framing::postgresql ? pg_header(w, at) : mysql_header(w, at);
      if (header == 0) break;
      at += header;
    }
    w.pending.erase(0, at);
  }

  // The header of the message at `at` in the client's stream: its command noted and its body left
  // to skip. Its size, or 0 while it has not all come.
  std::size_t mysql_header(Watch& w, std::size_t at) {
    if (w.pending.size() - at < 5) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(w.pending.data() + at);
    const std::size_t len = p[0] | p[1] << 8 | p[2] << 16;
    if (p[3] == 0 && len > 0) tally_.commands.push_back(p[4]);
    w.skip = len;
    return 4;
  }

  // PostgreSQL: a type byte and a length that counts itself, after the untyped opening messages
  // (a length, then a code; a start-up message carries the protocol version as its code).
  std::size_t pg_header(Watch& w, std::size_t at) {
    auto be32 = [&](std::size_t i) {
      const auto* p = reinterpret_cast<const unsigned char*>(w.pending.data() + i);
      return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    if (w.untyped) {
      if (w.pending.size() - at < 8) return 0;
      const std::uint32_t len = be32(at), code = be32(at + 4);
      std::uint8_t kind = kPgStartup;
      if (code == 80877103) kind = kPgSslRequest;
      if (code == 80877104) kind = kPgGssRequest;
      if (code == 80877102) kind = kPgCancel;
      tally_.commands.push_back(kind);
      // After an encryption request the start-up message follows, untyped as well.
      w.untyped = kind == kPgSslRequest || kind == kPgGssRequest;
      w.skip = len > 8 ? len - 8 : 0;
      return 8;
    }
    if (w.pending.size() - at < 5) return 0;
    tally_.commands.push_back(static_cast<std::uint8_t>(w.pending[at]));
    const std::uint32_t len = be32(at + 1);
    w.skip = len > 4 ? len - 4 : 0;
    return 5;
  }

  void read_loop(Link& l, Pipe& p, const std::shared_ptr<Watch>& w, bool from_client) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(p.from, buf, sizeof buf, 0);
      std::string chunk = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      if (n > 0) {
        if (from_client) {
          note_client(*w, chunk);
          std::lock_guard lock(mutex_);
          if (!rewrite_from_.empty() && rewrite_from_.size() == rewrite_to_.size()) {
            for (auto at = chunk.find(rewrite_from_); at != std::string::npos;
                 at = chunk.find(rewrite_from_, at))
              chunk.replace(at, rewrite_from_.size(), rewrite_to_);
          }
        } else {
          std::lock_guard wl(w->m);
          w->server_spoke = true;
        }
      }
      {
        std::lock_guard lock(p.m);
        p.due.emplace_back(Clock::now() + delay_, chunk);
        p.cv.notify_all();
      }
      if (n <= 0 || l.done) {
        std::lock_guard wl(w->m);
        if (--w->readers == 0) {
          std::lock_guard lock(mutex_);
          --open_;
          idle_cv_.notify_all();
        }
        return;
      }
    }
  }

  static void write_loop(Link& l, Pipe& p) {
    for (;;) {
      std::pair<Clock::time_point, std::string> next;
      {
        std::unique_lock lock(p.m);
        p.cv.wait(lock, [&] { return !p.due.empty() || l.done; });
        if (p.due.empty()) return;
        next = std::move(p.due.front());
        p.due.pop_front();
      }
      std::this_thread::sleep_until(next.first);
      if (next.second.empty()) {
        ::shutdown(p.to, SHUT_WR);
        return;
      }
      const char* d = next.second.data();
      std::size_t left = next.second.size();
      while (left > 0) {
        ssize_t w = ::send(p.to, d, left, MSG_NOSIGNAL);
        if (w <= 0) {
          l.stop();
          return;
        }
        d += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }

  std::string host_;
  std::uint16_t upstream_port_;
  std::chrono::milliseconds delay_;
  Framing framing_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  Tally tally_;
  std::string rewrite_from_, rewrite_to_;
  std::size_t open_ = 0;
  std::condition_variable idle_cv_;
};

}  // namespace vn::testing
