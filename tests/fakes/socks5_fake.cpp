/*
 * Provides a SOCKS5 proxy with selectable failures, a plain TCP target and a one-shot HTTP
 * responder, each a FakeServer with its own session coroutine. A proxy session goes through
 * greeting, method choice, request and outgoing connection, then relays both ways with two pumps;
 * the mode decides at which of these steps it misbehaves. Greetings, requests and HTTP heads are
 * logged under a mutex before the reply that follows them, so a client that has its reply can look
 * them up.
 */
#include "socks5_fake.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>

namespace vn::testing {
namespace {

using Tcp = asio::ip::tcp;

// Copies one way until end of stream or error, and passes the end on. With `dies` set, the
// chunk that would pass `die_after` bytes resets both connections instead, as a killed proxy's
// close would.
asio::awaitable<void> pump(Tcp::socket& from, Tcp::socket& to, std::size_t die_after, FakeConnection* dies) {
  char buf[16384];
  std::size_t total = 0;
  std::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The limit itself still passes: with die_after 100, chunks of 60 and 40 go through and the
    // next byte triggers the reset. The chunk that crosses it is not forwarded even in part.
    if (dies != nullptr && total + n > die_after) {
      dies->reset();
      co_return;
    }
    total += n;
    co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Closes only the sending side, so the opposite pump can still carry an answer after this
  // direction has ended.
  to.shutdown(Tcp::socket::shutdown_send, ec);
}

}  // namespace

Socks5Fake::Socks5Fake(Socks5Mode mode, std::uint16_t route_to)
    : FakeServer([this](FakeConnection& c) { return serve(c); }), mode_(mode), route_to_(route_to) {}

std::vector<std::string> Socks5Fake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> Socks5Fake::greetings() const {
  std::lock_guard lock(mutex_);
  return greetings_;
}

asio::awaitable<void> Socks5Fake::serve(FakeConnection& c) {
  if (mode_ == Socks5Mode::close_at_once) co_return;
  unsigned char head[2];
  if (!co_await c.read_exact(head, 2)) co_return;
  // The second greeting byte is the number of method bytes that follow.
  std::string methods(head[1], '\0');
  if (!co_await c.read_exact(methods.data(), methods.size())) co_return;
  {
    std::lock_guard lock(mutex_);
    greetings_.push_back(std::string(reinterpret_cast<char*>(head), 2) + methods);
  }
  if (mode_ == Socks5Mode::garbage) {
    co_await c.write("HTTP/1.1 400");
    co_return;
  }
  if (mode_ == Socks5Mode::stall) {
    // `stalled` counts the sessions held at this moment, `stall_ended` those whose client has
    // gone, so a test can wait for either.
    ++stalled;
    co_await c.drain();
    --stalled;
    ++stall_ended;
    co_return;
  }
  // Username/password (2) is chosen only when the client offers it without "no authentication"
  // (0): an offer of {0, 2} gets 0, {2} alone gets 2.
  const bool login = methods.find('\x02') != std::string::npos && methods.find('\x00') == std::string::npos;
  const char choice[2] = {5, static_cast<char>(login ? 2 : 0)};
  co_await c.write(std::string_view(choice, 2));
  unsigned char req[4];
  if (!co_await c.read_exact(req, 4)) co_return;
  std::string request(reinterpret_cast<char*>(req), 4);
  // The address as sent: 4 bytes (IPv4), 16 (IPv6), or a length byte and a name.
  std::size_t address_length = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
  // Any type other than 1 or 4 is read as a name. The length byte joins the logged request too,
  // which keeps the log equal to the bytes sent.
  if (address_length == 0) {
    unsigned char n = 0;
    co_await c.read_exact(&n, 1);
    request += static_cast<char>(n);
    address_length = n;
  }
  std::string address(address_length, '\0');
  co_await c.read_exact(address.data(), address.size());
  request += address;
  unsigned char p[2] = {0, 0};
  co_await c.read_exact(p, 2);
  request.append(reinterpret_cast<char*>(p), 2);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // The port arrives high byte first: 0x1F 0x90 is 8080.
  const std::uint16_t port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  static constexpr char kRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  if (mode_ == Socks5Mode::refuse) {
    co_await c.write(std::string_view(kRefused, sizeof kRefused));
    co_return;
  }
  if (mode_ == Socks5Mode::short_reply) {
    // The explicit length matters, as the second byte is a NUL that would end a C string. The
    // client gets 2 bytes of a 10-byte reply.
    co_await c.write(std::string_view("\x05\x00", 2));
    co_return;
  }
  // Only a port is passed on: the requested address is logged but does not choose the destination,
  // and a nonzero route_to_ replaces the requested port as well.
  if (!co_await c.connect_out(route_to_ != 0 ? route_to_ : port)) {
    co_await c.write(std::string_view(kRefused, sizeof kRefused));
    co_return;
  }
  static constexpr char kGranted[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  co_await c.write(std::string_view(kGranted, sizeof kGranted));
  const bool dies = mode_ == Socks5Mode::die_mid_relay;
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions to finish. Only bytes from the target to the client count towards
  // die_after; the upload direction has no limit.
  co_await (pump(c.socket(), c.out(), SIZE_MAX, nullptr) &&
            pump(c.out(), c.socket(), dies ? die_after : SIZE_MAX, dies ? &c : nullptr));
}

TcpTarget::TcpTarget(TargetMode mode)
    : FakeServer([mode](FakeConnection& c) -> asio::awaitable<void> {
        if (mode == TargetMode::echo) {
          char buf[65536];
          for (;;) {
            const std::size_t n = co_await c.read_some(buf, sizeof buf);
            if (n == 0) co_return;
            const bool sent = co_await c.write(std::string_view(buf, n));
            if (!sent) co_return;
          }
        }
        // The total is known only once drain returns, so the answer comes after the client's data:
        // 5 bytes give "got 5 bytes".
        const std::string answer = "got " + std::to_string(co_await c.drain()) + " bytes";
        co_await c.write(answer);
      }) {}

HttpFake::HttpFake(int status, std::string body)
    : FakeServer([this, status, body = std::move(body)](FakeConnection& c) -> asio::awaitable<void> {
        // Byte by byte: a body behind the head stays unread, as the client sent it.
        std::string head;
        char ch = 0;
        while (head.find("\r\n\r\n") == std::string::npos) {
          const bool got = co_await c.read_exact(&ch, 1);
          // A connection that ends early leaves the loop with a partial head, which is logged and
          // answered like a full one.
          if (!got) break;
          head += ch;
        }
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        const std::string response =
            "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        co_await c.write(response);
      }) {}

std::vector<std::string> HttpFake::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

}  // namespace vn::testing
