#include "socks5_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vn::testing {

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
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 128);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard inner(mutex_);
        auto it = std::find(open_.begin(), open_.end(), fd);
        if (it != open_.end()) {
          open_.erase(it);
          ::close(fd);
        }
      });
    }
  });
}

void FakeServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(mutex_);
  for (int fd : open_) reset_close(fd);
  open_.clear();
}

FakeServer::~FakeServer() {
  stop();
}

namespace {

// Copies one way until end of stream or error; passes the end on.
void pump(int from, int to, std::size_t die_after, bool* died) {
  char buf[16384];
  std::size_t total = 0;
  for (;;) {
    ssize_t r = ::recv(from, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (died != nullptr && total + static_cast<std::size_t>(r) > die_after) {
      *died = true;
      return;
    }
    total += static_cast<std::size_t>(r);
    if (!write_all(to, buf, static_cast<std::size_t>(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

Socks5Fake::Socks5Fake(Socks5Mode mode, std::uint16_t route_to)
    : FakeServer([this](int fd) { serve(fd); }), mode_(mode), route_to_(route_to) {}

std::vector<std::string> Socks5Fake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> Socks5Fake::greetings() const {
  std::lock_guard lock(mutex_);
  return greetings_;
}

void Socks5Fake::serve(int fd) {
  if (mode_ == Socks5Mode::close_at_once) return;
  unsigned char head[2];
  if (!read_exact(fd, head, 2)) return;
  std::string methods(head[1], '\0');
  if (!read_exact(fd, methods.data(), methods.size())) return;
  {
    std::lock_guard lock(mutex_);
    greetings_.push_back(std::string(reinterpret_cast<char*>(head), 2) + methods);
  }
  if (mode_ == Socks5Mode::garbage) {
    write_all(fd, "HTTP/1.1 400", 12);
    return;
  }
  if (mode_ == Socks5Mode::stall) {
    ++stalled;
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    --stalled;
    ++stall_ended;
    return;
  }
  const bool login = methods.find('\x02') != std::string::npos && methods.find('\x00') == std::string::npos;
  const unsigned char choice[2] = {5, static_cast<unsigned char>(login ? 2 : 0)};
  write_all(fd, choice, 2);
  unsigned char req[4];
  if (!read_exact(fd, req, 4)) return;
  std::string request(reinterpret_cast<char*>(req), 4);
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    read_exact(fd, a, 4);
    request.append(reinterpret_cast<char*>(a), 4);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 4) {
    unsigned char a[16];
    read_exact(fd, a, 16);
    request.append(reinterpret_cast<char*>(a), 16);
  } else {
    unsigned char n;
    read_exact(fd, &n, 1);
    host.resize(n);
    read_exact(fd, host.data(), n);
    request += static_cast<char>(n);
    request += host;
  }
  unsigned char p[2];
  read_exact(fd, p, 2);
  request.append(reinterpret_cast<char*>(p), 2);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const std::uint16_t port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  if (mode_ == Socks5Mode::refuse) {
    const unsigned char reply[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, reply, sizeof reply);
    return;
  }
  if (mode_ == Socks5Mode::short_reply) {
    write_all(fd, "\x05\x00", 2);
    return;
  }
  int target = connect_loopback(route_to_ != 0 ? route_to_ : port);
  if (target < 0) {
    const unsigned char reply[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, reply, sizeof reply);
    return;
  }
  const unsigned char reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  write_all(fd, reply, sizeof reply);
  bool died = false;
  std::thread up([&] { pump(fd, target, SIZE_MAX, nullptr); });
  pump(target, fd, mode_ == Socks5Mode::die_mid_relay ? die_after : SIZE_MAX,
       mode_ == Socks5Mode::die_mid_relay ? &died : nullptr);
  if (died) {
    // The close that follows resets the client's connection, as a killed process's would.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RD);
    ::shutdown(target, SHUT_RDWR);
  }
  up.join();
  ::close(target);
}

TcpTarget::TcpTarget(TargetMode mode)
    : FakeServer([mode](int fd) {
        if (mode == TargetMode::echo) {
          char buf[65536];
          for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return;
            if (!write_all(fd, buf, static_cast<std::size_t>(r))) return;
          }
        }
        std::string got = read_to_end(fd);
        std::string answer = "got " + std::to_string(got.size()) + " bytes";
        write_all(fd, answer.data(), answer.size());
      }) {}

HttpFake::HttpFake(int status, std::string body)
    : FakeServer([this, status, body](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        write_all(fd, response.data(), response.size());
      }) {}

std::vector<std::string> HttpFake::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

}  // namespace vn::testing
