// Each test server started by tests/servers/with-servers.sh answers its protocol's first exchange.
// Plain POSIX sockets on purpose: this checks the harness, not our clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kIoTimeoutMs = 10000;  // guards against a hang only; never reached on a working server

using vn::testing::env;

using vn::testing::in_ci;


// Owns one blocking TCP socket and closes it on destruction. Copying is disabled because two
// owners would close the same descriptor twice. Call open() once per object, before send() or
// read().
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns an empty string on success, else what went wrong.
  std::string open(const std::string& host, const std::string& port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // atoi() gives 0 for text that does not start with a number, so the range check rejects that
    // too.
    const int p = std::atoi(port.c_str());
    if (p <= 0 || p > 65535) return "bad port '" + port + "'";
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    // inet_pton() takes only a dotted IPv4 address, so a host name such as "localhost" ends here
    // with an error.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return "bad IPv4 address '" + host + "'";
    // Stored in the member before connecting, so the destructor also closes the socket when the
    // connection fails.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return "connect to " + host + ":" + port + ": " + std::strerror(errno);
    return {};
  }

  bool send(std::string_view data) {
    // The kernel may accept only part of the data, so what was taken is cut off the front and the
    // rest is sent again. MSG_NOSIGNAL turns a closed peer into an error return; without it
    // SIGPIPE could end the test process.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const Bytes& b) {
    return send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  // Exactly n bytes, or fewer if the peer closed or went quiet.
  Bytes read(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd pfd{fd_, POLLIN, 0};
      // The limit applies to each wait for data, not to the whole read.
      if (::poll(&pfd, 1, kIoTimeoutMs) <= 0) break;
      std::uint8_t buf[512];
      // Never asks for more than is still missing, so bytes after the first n stay in the socket
      // for the next read.
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  std::string read_text(std::size_t n) {
    const Bytes b = read(n);
    return {b.begin(), b.end()};
  }

 private:
  int fd_ = -1;
};

// Declares `conn` outside the do block so that it stays usable in the rest of the test. It is a
// macro because ASSERT_TRUE returns from the function it stands in, and a failed connection has to
// end the test itself.
#define VN_CONNECT(conn, host, port)                \
  Conn conn;                                        \
  do {                                              \
    const std::string err_ = conn.open(host, port); \
    ASSERT_TRUE(err_.empty()) << err_;              \
  } while (0)

TEST(ServersTest, MariaDbSendsProtocol10Handshake) {
  VN_REQUIRE_ENV(host, "VN_TEST_MYSQL_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_MYSQL_PORT");
  VN_CONNECT(c, host, port);
  const Bytes header = c.read(4);
  ASSERT_EQ(header.size(), 4u);
  // The packet length is three bytes with the lowest first, so 0x5a 0x01 0x00 is 90 + 256 = 346.
  const std::size_t len = header[0] | header[1] << 8 | header[2] << 16;
  EXPECT_EQ(header[3], 0) << "first packet has sequence id 0";
  // The payload needs its version byte and at least one more, where the search for the text below
  // begins.
  ASSERT_GT(len, 1u);
  const Bytes payload = c.read(len);
  ASSERT_EQ(payload.size(), len);
  EXPECT_EQ(payload[0], 10) << "protocol version";
  // The server version follows the protocol byte and ends at the first zero byte.
  const std::string version(payload.begin() + 1, std::find(payload.begin() + 1, payload.end(), 0));
  EXPECT_NE(version.find("MariaDB"), std::string::npos) << version;
}

TEST(ServersTest, PostgresAnswersSslRequest) {
  VN_REQUIRE_ENV(host, "VN_TEST_PG_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_PG_PORT");
  VN_CONNECT(c, host, port);
  // Length 8, then the SSLRequest code 80877103, both big-endian.
  ASSERT_TRUE(c.send(Bytes{0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f}));
  // The server replies with a bare byte, "S" if it will use TLS and "N" if not; either shows that
  // it understood the request.
  const std::string answer = c.read_text(1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer == "N" || answer == "S") << "got byte " << static_cast<int>(answer[0]);
}

TEST(ServersTest, RedisAnswersPing) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  VN_CONNECT(c, host, port);
  ASSERT_TRUE(c.send("PING\r\n"));
  EXPECT_EQ(c.read_text(7), "+PONG\r\n");
}

TEST(ServersTest, RedisWithPasswordWantsAuthThenAnswers) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_AUTH_PORT");
  VN_REQUIRE_ENV(password, "VN_TEST_REDIS_AUTH_PASSWORD");
  VN_CONNECT(c, host, port);
  ASSERT_TRUE(c.send("PING\r\n"));
  EXPECT_EQ(c.read_text(7), "-NOAUTH");
  // Reads off the remaining 27 bytes of the error line. Left in the socket, they would be taken
  // for the answer to AUTH.
  c.read_text(std::string_view(" Authentication required.\r\n").size());
  // RESP array form, so any byte of the password is sent as-is.
  ASSERT_TRUE(c.send("*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password.size()) + "\r\n" + password + "\r\n"));
  EXPECT_EQ(c.read_text(5), "+OK\r\n");
  ASSERT_TRUE(c.send("PING\r\n"));
  EXPECT_EQ(c.read_text(7), "+PONG\r\n");
}

TEST(ServersTest, Socks5WithoutAuthAcceptsNoAuthMethod) {
  VN_REQUIRE_ENV(host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_SOCKS5_PORT");
  VN_CONNECT(c, host, port);
  // Version 5, one method offered, method 0 for no authentication; the proxy has to pick that
  // method.
  ASSERT_TRUE(c.send(Bytes{0x05, 0x01, 0x00}));
  EXPECT_EQ(c.read(2), (Bytes{0x05, 0x00}));
}

TEST(ServersTest, Socks5WithAuthChecksUserAndPassword) {
  VN_REQUIRE_ENV(host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_SOCKS5_AUTH_PORT");
  VN_REQUIRE_ENV(user, "VN_TEST_SOCKS5_AUTH_USER");
  VN_REQUIRE_ENV(password, "VN_TEST_SOCKS5_AUTH_PASSWORD");
  struct Case {
    std::string user, password;
    bool accepted;
  };
  // The connection is made inside the loop, so each case has its own and a refusal cannot affect
  // the other.
  for (const Case& k : {Case{user, password, true}, Case{user, password + "x", false}}) {
    SCOPED_TRACE(k.accepted ? "right password" : "wrong password");
    VN_CONNECT(c, host, port);
    // Offers two methods, none (0) and user/password (2). Offering both is what makes the answer 2
    // meaningful, since the proxy could have chosen to go without a login.
    ASSERT_TRUE(c.send(Bytes{0x05, 0x02, 0x00, 0x02}));
    ASSERT_EQ(c.read(2), (Bytes{0x05, 0x02})) << "the proxy must insist on user/password";
    // The login message is version 1, then the user and the password, each after a one-byte
    // length, so neither may be longer than 255 bytes.
    std::string sub{'\x01'};
    sub += static_cast<char>(k.user.size());
    sub += k.user;
    sub += static_cast<char>(k.password.size());
    sub += k.password;
    ASSERT_TRUE(c.send(sub));
    // Comes back shorter than 2 bytes if the proxy hangs up, so the refusal check tests the size
    // before it looks at the status.
    const Bytes reply = c.read(2);
    if (k.accepted) {
      EXPECT_EQ(reply, (Bytes{0x01, 0x00}));
    } else {
      // A refusing proxy answers a non-zero status or just hangs up.
      EXPECT_TRUE(reply.size() < 2 || reply[1] != 0x00);
    }
  }
}

}  // namespace
