/*
 * Carries the client's bytes over a TCP socket, with or without TLS, and cuts the incoming stream
 * into frames. Opening tries the addresses in turn and installs the connection only once it is
 * ready. All reads go through one buffer per connection, whose unread bytes lie between begin and
 * end; headers, payloads and the streamed result source consume from it, so they have to follow
 * the order of the stream. A failed read or write that leaves the position within the stream
 * unknown sets out_of_step. Stop is checked around blocking calls, because a shut-down socket
 * otherwise looks like an ordinary end.
 */
#include "wire/dameng/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace vn::wire::dameng {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirstBufferSize = 256 * 1024;
// When the free tail of the buffer falls below this, make_room moves the unread bytes to the front
// rather than read in tiny pieces.
constexpr std::size_t kSmallRoom = 4096;

DmError stopped_error() {
  return DmError::io(ECANCELED);
}

// A time-out under SO_RCVTIMEO / SO_SNDTIMEO shows as EAGAIN; it is reported as what it is.
DmError socket_error(int e) {
  return DmError::io(e == EAGAIN || e == EWOULDBLOCK ? ETIMEDOUT : e);
}

// Takes the oldest queued error and drops the rest, so that a later call does not report a stale
// one. Empty when the queue holds nothing, which start_tls relies on to look for other causes.
std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return {};
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

// The TLS stream's own socket layer: MSG_NOSIGNAL on every send, so that a peer that went
// away never raises SIGPIPE, and the socket error kept for the report.
int bio_write(BIO* bio, const char* data, int len) {
  auto* conn = static_cast<DmConnection*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = send(conn->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    // An interrupted call is repeated here. Other errors are returned without a retry flag, so
    // OpenSSL reports SSL_ERROR_SYSCALL and the callers look in last_errno; a time-out arrives
    // that way as EAGAIN.
    if (errno == EINTR) continue;
    conn->last_errno = errno;
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int len) {
  auto* conn = static_cast<DmConnection*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = recv(conn->fd, data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    conn->last_errno = errno;
    return -1;
  }
}

// OpenSSL flushes its BIO during the handshake and takes an answer of 0 as a failure. Nothing is
// buffered at this level, so a flush is done at once.
long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO whose init flag is not set.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dameng socket");
    BIO_meth_set_write(m, &bio_write);
    BIO_meth_set_read(m, &bio_read);
    BIO_meth_set_ctrl(m, &bio_ctrl);
    BIO_meth_set_create(m, &bio_create);
    return m;
  }();
  return method;
}

// Closes a socket the stop signal may know of: forgotten first, then closed.
void close_socket(const DmStop& stop, int fd) {
  // In the other order another thread could be given the same descriptor number after close, and
  // stop() would shut down its socket.
  stop.detach(fd);
  close(fd);
}

struct ConnectAttempt {
  int fd = -1;
  int error = 0;
};

// Makes one connection attempt within the deadline. On success the socket is still non-blocking
// and stays attached to the stop signal; on failure it is detached and closed here. `stopped`
// tells a stop from an attempt that failed, after which the caller may try the next address.
ConnectAttempt connect_one(const DmAddress& a, const DmStop& stop, Clock::time_point deadline,
                           bool& stopped) {
  const int fd = socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return {-1, errno};
  if (!stop.attach(fd)) {
    close(fd);
    stopped = true;
    return {-1, ECANCELED};
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, since detaching and closing may overwrite errno.
      const int e = errno;
      close_socket(stop, fd);
      return {-1, e};
    }
    // The wake descriptor ends the wait as soon as stop() is called. Should it be -1, poll ignores
    // the entry.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.wake_fd(), POLLIN, 0}};
    for (;;) {
      // Computed anew after each interruption, so signals do not lengthen the wait. Rounding up
      // turns a remaining 0.4 ms into 1 ms; rounding down would report a time-out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int n = left <= 0 ? 0 : poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        close_socket(stop, fd);
        return {-1, e};
      }
      if (n == 0) {
        close_socket(stop, fd);
        return {-1, ETIMEDOUT};
      }
      break;
    }
    // Checked before SO_ERROR, because the shutdown done by stop() can also wake the poll and
    // would be reported as a connection error.
    if (stop.stopped()) {
      close_socket(stop, fd);
      stopped = true;
      return {-1, ECANCELED};
    }
    // A writable socket only shows that the attempt is over; SO_ERROR says whether it succeeded.
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e != 0) {
      close_socket(stop, fd);
      return {-1, e};
    }
  }
  return {fd, 0};
}

bool is_address_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The address a literal host names ("10.0.0.5", "::1", "[::1]"), or nothing for a name.
std::optional<DmAddress> literal_address(const std::string& host, std::uint16_t port) {
  DmAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.address);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Sets up the TLS stream on a connected socket and performs the handshake, which fails when the
// peer's certificate does not verify against the system's default certificates or does not match
// the host.
DmOutcome<void> start_tls(DmConnection& conn, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
    return unexpected(DmError::of(DmErrorKind::Connection, "TLS init failed: " + openssl_reason()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return unexpected(DmError::of(DmErrorKind::Connection, "TLS init failed: " + openssl_reason()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the stream holds its own reference
  if (ssl == nullptr)
    return unexpected(DmError::of(DmErrorKind::Connection, "TLS init failed: " + openssl_reason()));
  // From here the connection owns the stream, so its destructor frees it on every failure below.
  conn.ssl = ssl;
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr)
    return unexpected(DmError::of(DmErrorKind::Connection, "TLS init failed: " + openssl_reason()));
  // The BIO keeps a plain pointer to the connection, so conn must stay at this address as long as
  // the stream lives.
  BIO_set_data(bio, &conn);
  SSL_set_bio(ssl, bio, bio);
  bool named = false;
  // An address is matched against the addresses in the certificate. A name is matched as a host
  // name and also sent to the server in the handshake, which is not done for addresses.
  if (is_address_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!named) return unexpected(DmError::of(DmErrorKind::Connection, "TLS init failed: " + openssl_reason()));

  conn.last_errno = 0;
  if (SSL_connect(ssl) == 1) return {};
  if (conn.stop.stopped()) return unexpected(stopped_error());
  std::string reason = openssl_reason();
  // The most specific cause wins: OpenSSL's own error with the certificate verdict added, then the
  // socket error, and with neither of them a closed connection.
  if (!reason.empty()) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) reason += fmt::format(": {}", X509_verify_cert_error_string(verify));
  } else if (conn.last_errno != 0) {
    reason = socket_error(conn.last_errno).text;
  } else {
    reason = "the peer closed the connection";
  }
  return unexpected(DmError::of(DmErrorKind::Connection, "TLS handshake failed: " + reason));
}

// One read into `into`: the byte count, 0 at the end of the stream.
DmOutcome<std::size_t> raw_read(DmClient& c, std::uint8_t* into, std::size_t room) {
  // When conn.source is set it supplies the bytes in place of the socket. Stop is checked again
  // after each blocking call: stop() shuts the socket down, and the 0 that recv then gives would
  // pass for the peer's end of stream.
  DmConnection& conn = *c.transport;
  if (conn.stop.stopped()) return unexpected(stopped_error());
  if (conn.source != nullptr) return conn.source->read(into, room);
  const auto room_int = static_cast<int>(std::min<std::size_t>(room, 1 << 30));
  for (;;) {
    if (conn.ssl != nullptr) {
      conn.last_errno = 0;
      const int n = SSL_read(conn.ssl, into, room_int);
      if (n > 0) return static_cast<std::size_t>(n);
      if (conn.stop.stopped()) return unexpected(stopped_error());
      const int e = SSL_get_error(conn.ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (e == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        // No socket error was recorded, so the stream ended without a TLS closing message; this is
        // reported as an ordinary end.
        if (conn.last_errno == 0) return std::size_t{0};
        return unexpected(socket_error(conn.last_errno));
      }
      return unexpected(DmError::of(DmErrorKind::Io, openssl_reason()));
    }
    const ssize_t n = recv(conn.fd, into, static_cast<std::size_t>(room_int), 0);
    if (conn.stop.stopped()) return unexpected(stopped_error());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      std::this_thread::sleep_for(c.timeouts.retry_pause);
      continue;
    }
    return unexpected(socket_error(errno));
  }
}

// Makes room for at least `want` more bytes where it can: moves the unread bytes to the front,
// and grows the buffer only when it is full of bytes that came.
void make_room(DmConnection& conn, std::size_t want) {
  // With 262,144 bytes of buffer, begin at 260,000 and end at 262,000, the 144 bytes left are too
  // few, so the 2,000 unread bytes move to the front. With begin at 0 and the buffer full it
  // doubles. Less room than `want` may be left, which is why fill() loops. Pointers into the
  // buffer are invalid afterwards.
  if (conn.data.empty()) conn.data.resize(kFirstBufferSize);
  const std::size_t room = conn.data.size() - conn.end;
  if ((room < want || room < kSmallRoom) && conn.begin > 0) {
    std::memmove(conn.data.data(), conn.data.data() + conn.begin, conn.buffered());
    conn.end -= conn.begin;
    conn.begin = 0;
  }
  if (conn.end == conn.data.size()) conn.data.resize(conn.data.size() * 2);
}

// Reads until at least `need` unread bytes are buffered.
DmOutcome<void> fill(DmClient& c, std::size_t need, const char* closed_text) {
  DmConnection& conn = *c.transport;
  while (conn.buffered() < need) {
    make_room(conn, need - conn.buffered());
    auto n = raw_read(c, conn.data.data() + conn.end, conn.data.size() - conn.end);
    if (!n || *n == 0) {
      // Part of a frame may have been taken from the stream already, so a later header could not
      // be found reliably.
      conn.out_of_step = true;
      if (!n) return unexpected(std::move(n).error());
      return unexpected(DmError::of(DmErrorKind::Connection, closed_text));
    }
    conn.end += *n;
  }
  return {};
}

DmOutcome<void> discard(DmClient& c, std::uint64_t n, const char* closed_text) {
  DmConnection& conn = *c.transport;
  while (n > 0) {
    if (conn.buffered() == 0) DM_TRY(fill(c, 1, closed_text));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, conn.buffered()));
    conn.begin += take;
    n -= take;
  }
  return {};
}

struct TimedRead {
  std::size_t bytes = 0;
  // Tells a passed deadline from the end of the stream; both come with bytes = 0.
  bool expired = false;
};

// One read that starts before `deadline` and waits no longer than it.
DmOutcome<TimedRead> read_before(DmClient& c, Clock::time_point deadline) {
  DmConnection& conn = *c.transport;
  make_room(conn, 1);
  const auto now = Clock::now();
  if (now >= deadline) return TimedRead{0, true};
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
  // could wait out the deadline for nothing.
  if (conn.source == nullptr && (conn.ssl == nullptr || SSL_pending(conn.ssl) == 0)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{conn.fd, POLLIN, 0};
    const int n = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n == 0) return TimedRead{0, true};
    if (n < 0 && errno != EINTR) return unexpected(socket_error(errno));
  }
  const std::size_t n = DM_TRY(raw_read(c, conn.data.data() + conn.end, conn.data.size() - conn.end));
  conn.end += n;
  return TimedRead{n, false};
}

// Reads a frame that may or may not come. One deadline covers header and payload together. Without
// a transport, without a complete and valid header, or when time runs out, the answer is nothing;
// a socket error is still a failure. If the stream ends within the payload, the frame is returned
// with what came, so its payload can be shorter than its header says.
DmOutcome<std::optional<DmFrame>> best_effort(DmClient& c, bool hold_payload) {
  if (!c.transport) return std::optional<DmFrame>{};
  DmConnection& conn = *c.transport;
  const auto deadline = Clock::now() + c.timeouts.follow_up;
  while (conn.buffered() < kDmHeaderSize) {
    const TimedRead r = DM_TRY(read_before(c, deadline));
    if (r.expired || r.bytes == 0) return std::optional<DmFrame>{};
  }
  auto header = dm_decode_header_bytes(ByteView(conn.data.data() + conn.begin, kDmHeaderSize));
  if (!header) return std::optional<DmFrame>{};
  conn.begin += kDmHeaderSize;
  DmFrame frame{*header, {}};
  std::uint64_t left = header->payload_size();
  while (left > 0) {
    if (conn.buffered() == 0) {
      const TimedRead r = DM_TRY(read_before(c, deadline));
      if (r.expired) return std::optional<DmFrame>{};
      if (r.bytes == 0) break;  // the frame as far as it came
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, conn.buffered()));
    if (hold_payload) {
      frame.payload.insert(frame.payload.end(), conn.data.begin() + static_cast<std::ptrdiff_t>(conn.begin),
                           conn.data.begin() + static_cast<std::ptrdiff_t>(conn.begin + take));
    }
    conn.begin += take;
    left -= take;
  }
  return std::optional<DmFrame>(std::move(frame));
}

}  // namespace

DmConnection::~DmConnection() {
  // The stream's BIO points back at this connection, so it is freed while the connection's members
  // still exist.
  if (ssl != nullptr) SSL_free(ssl);  // released without a closing exchange
  if (fd < 0) return;
  stop.detach(fd);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

DmOutcome<void> dm_open_transport(DmClient& client, bool use_tls) {
  const DmStop& stop = client.stop;
  if (stop.stopped()) return unexpected(stopped_error());
  // The host is later passed on as a C string, which would end at the NUL and name a different
  // host.
  if (client.host.find('\0') != std::string::npos) {
    return unexpected(DmError::of(DmErrorKind::Config, "host contains a NUL byte"));
  }
  std::vector<DmAddress> addresses = client.addresses;
  if (addresses.empty()) {
    auto literal = literal_address(client.host, client.port);
    if (!literal) {
      return unexpected(
          DmError::of(DmErrorKind::Config, "host is a name and no addresses were given for it"));
    }
    addresses.push_back(*literal);
  }
  int fd = -1;
  int last_error = 0;
  // One deadline serves all addresses: if 10 seconds are allowed and the first address uses 7, the
  // others share the remaining 3.
  const auto deadline = Clock::now() + client.timeouts.connect;
  for (const DmAddress& address : addresses) {
    bool stopped = false;
    const ConnectAttempt attempt = connect_one(address, stop, deadline, stopped);
    if (stopped) return unexpected(stopped_error());
    if (attempt.fd >= 0) {
      fd = attempt.fd;
      break;
    }
    last_error = attempt.error;
    if (Clock::now() >= deadline) break;  // no time left for the next address
  }
  if (fd < 0) {
    if (last_error == 0)
      return unexpected(DmError::of(DmErrorKind::Io, "could not resolve to any addresses"));
    return unexpected(DmError::io(last_error));
  }
  // From here the connection owns the socket, so each early return below detaches and closes it.
  auto conn = std::make_unique<DmConnection>(fd, stop);

  // Back to blocking mode, since the receive and send time-outs set below act only on calls that
  // block.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(DmError::io(errno));
  const auto ms = client.timeouts.io.count();
  // 2,500 ms become 2 s and 500,000 µs. A value of zero turns these time-outs off.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return unexpected(DmError::io(errno));
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (use_tls) DM_TRY(start_tls(*conn, client.server_name.empty() ? client.host : client.server_name));
  // Installed only after everything succeeded, so a failed attempt to reopen leaves the client
  // with the transport it had.
  client.transport = std::move(conn);  // the previous transport, if any, is closed here
  return {};
}

namespace {

DmOutcome<void> write_all(DmClient& client, ByteView bytes) {
  DmConnection& conn = *client.transport;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (conn.stop.stopped()) return unexpected(stopped_error());
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
    if (conn.ssl != nullptr) {
      conn.last_errno = 0;
      const int n = SSL_write(conn.ssl, bytes.data() + done, static_cast<int>(chunk));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (conn.stop.stopped()) return unexpected(stopped_error());
      const int e = SSL_get_error(conn.ssl, n);
      if (e == SSL_ERROR_SYSCALL && conn.last_errno != 0) {
        ERR_clear_error();
        return unexpected(socket_error(conn.last_errno));
      }
      // Either the peer sent its TLS closing message or the stream ended with no socket error;
      // both mean that nothing more can be sent.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && conn.last_errno == 0)) {
        ERR_clear_error();
        return unexpected(DmError::of(DmErrorKind::Connection, "broken pipe"));
      }
      return unexpected(DmError::of(DmErrorKind::Io, openssl_reason()));
    }
    const ssize_t n = send(conn.fd, bytes.data() + done, chunk, MSG_NOSIGNAL);
    if (conn.stop.stopped()) return unexpected(stopped_error());
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return unexpected(DmError::of(DmErrorKind::Connection, "broken pipe"));
    if (errno == EINTR) {
      std::this_thread::sleep_for(client.timeouts.retry_pause);
      continue;
    }
    return unexpected(socket_error(errno));
  }
  return {};
}

}  // namespace

DmOutcome<void> dm_write_all(DmClient& client, ByteView bytes) {
  if (!client.transport) return unexpected(DmError::not_connected());
  auto written = write_all(client, bytes);
  // An unknown part of the bytes may have gone out, so the peer could take the next message for
  // the rest of this one.
  if (!written) client.transport->out_of_step = true;
  return written;
}

DmOutcome<DmFrameHeader> dm_read_header(DmClient& client) {
  if (!client.transport) return unexpected(DmError::not_connected());
  DM_TRY(fill(client, kDmHeaderSize, "connection closed"));
  DmConnection& conn = *client.transport;
  auto header = dm_decode_header_bytes(ByteView(conn.data.data() + conn.begin, kDmHeaderSize));
  if (!header) {
    conn.out_of_step = true;
    return unexpected(DmError::from(std::move(header).error()));
  }
  // The header is consumed only once it has been decoded; the payload then starts at begin.
  conn.begin += kDmHeaderSize;
  return *header;
}

DmOutcome<Bytes> dm_read_payload(DmClient& client, std::uint64_t size) {
  if (!client.transport) return unexpected(DmError::not_connected());
  DmConnection& conn = *client.transport;
  // Grows with the bytes that arrive rather than being sized from the header, so a large announced
  // size alone reserves no memory.
  Bytes out;
  while (out.size() < size) {
    if (conn.buffered() == 0) DM_TRY(fill(client, 1, "connection closed during payload read"));
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - out.size(), conn.buffered()));
    out.insert(out.end(), conn.data.begin() + static_cast<std::ptrdiff_t>(conn.begin),
               conn.data.begin() + static_cast<std::ptrdiff_t>(conn.begin + take));
    conn.begin += take;
  }
  return out;
}

DmOutcome<void> dm_skip_payload(DmClient& client, std::uint64_t size) {
  if (!client.transport) return unexpected(DmError::not_connected());
  return discard(client, size, "connection closed during payload read");
}

DmOutcome<DmFrame> dm_read_frame(DmClient& client, std::uint64_t most) {
  const DmFrameHeader header = DM_TRY(dm_read_header(client));
  // Compared before any of the payload is read, so an oversized reply is refused without being
  // buffered.
  if (header.payload_size() > most) {
    client.transport->out_of_step = true;  // the payload stays unread
    return unexpected(DmError::of(
        DmErrorKind::Connection,
        fmt::format("a reply of type {} announces {} bytes, more than the {} it may carry", header.msg_type,
                    header.payload_size(), most)));
  }
  Bytes payload = DM_TRY(dm_read_payload(client, header.payload_size()));
  return DmFrame{header, std::move(payload)};
}

DmOutcome<std::optional<DmFrame>> dm_read_frame_deadline(DmClient& client) {
  return best_effort(client, true);
}

DmOutcome<std::optional<DmFrameHeader>> dm_read_header_deadline(DmClient& client) {
  // The payload is still read and dropped, which leaves the stream at the next header when the
  // whole frame came.
  auto frame = DM_TRY(best_effort(client, false));
  if (!frame) return std::optional<DmFrameHeader>{};
  return std::optional<DmFrameHeader>(frame->header);
}

DmOutcome<const std::uint8_t*> DmStreamSource::ensure(std::uint64_t pos, std::uint64_t end) {
  // base_ is the payload position of the first unread byte. Bytes released before they arrived
  // have to be dropped first, or the buffer would not start at base_.
  if (pending_ > 0) {
    DM_TRY(discard(client_, pending_, "connection closed during payload read"));
    pending_ = 0;
  }
  DM_TRY(fill(client_, static_cast<std::size_t>(end - base_), "connection closed during payload read"));
  const DmConnection& conn = *client_.transport;
  // With base_ = 100, pos = 110 and end = 150, fill() waits for 50 bytes and the answer points 10
  // past begin. It is computed after fill(), which may move the buffer.
  return conn.data.data() + conn.begin + (pos - base_);
}

void DmStreamSource::release(std::uint64_t pos) {
  // Limited to the payload, so that bytes of the next frame are not dropped.
  pos = std::min(pos, size());
  if (pos <= base_) return;
  DmConnection& conn = *client_.transport;
  // Reads nothing from the socket, as release cannot report a failure. With base_ = 100, 30 bytes
  // buffered and pos = 180, step is 80: the 30 are dropped now, the other 50 go to pending_ and
  // base_ becomes 180.
  const std::uint64_t step = pos - base_;
  if (pending_ == 0 && step <= conn.buffered()) {
    conn.begin += static_cast<std::size_t>(step);
  } else {
    // Past what came so far: the rest is dropped as it arrives (nothing is buffered while
    // bytes are pending).
    pending_ += step - conn.buffered();
    conn.begin = conn.end;
  }
  base_ = pos;
}

DmOutcome<void> DmStreamSource::finish() {
  // Drops whatever the decoder left unread, for example after it stopped at the cap. Without this
  // the next header would be read from the middle of the payload.
  release(size());
  if (pending_ > 0) DM_TRY(discard(client_, pending_, "connection closed during payload read"));
  pending_ = 0;
  return {};
}

}  // namespace vn::wire::dameng
