#include "kinds/mysql/failure.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mariadb/errmsg.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "net/io_error.h"
#include "net/resolver.h"

namespace vn::kinds::mysql {
namespace {

bool is_client_code(unsigned code) {
  return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
}

// The errno that Connector/C puts at the end of a network failure: "... (111)" or
// "..., system error: 104".
std::optional<int> trailing_errno(std::string_view text) {
  auto digits_at = [&](std::size_t pos) -> std::optional<int> {
    std::size_t end = pos;
    if (end < text.size() && text[end] == '-') ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos) return std::nullopt;
    return std::atoi(std::string(text.substr(pos, end - pos)).c_str());
  };
  if (auto p = text.rfind("system error: "); p != std::string_view::npos) return digits_at(p + 14);
  if (!text.empty() && text.back() == ')') {
    if (auto p = text.rfind('('); p != std::string_view::npos) return digits_at(p + 1);
  }
  return std::nullopt;
}

// A plain connect to learn why the client could not connect: Connector/C reports a refused
// port as "(115)" when it connects with a time-out.
int dial_errno(const std::string& host, std::uint16_t port) {
  auto found = net::resolve_now(host, port);
  if (!found) return EHOSTUNREACH;
  int result = ETIMEDOUT;
  for (const auto& a : *found) {
    int fd = ::socket(a.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a.data(), static_cast<socklen_t>(a.size()));
    if (rc == 0) {
      result = 0;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 1) {
        int so = 0;
        socklen_t len = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        result = so;
      } else {
        result = ETIMEDOUT;
      }
    } else {
      result = errno;
    }
    ::close(fd);
    if (result == 0) break;
  }
  return result;
}

// The client's text with the cause of a network failure in the system's words.
std::string with_cause(unsigned code, std::string text, const std::string& host, std::uint16_t port) {
  if (code == CR_UNKNOWN_HOST) {
    int gai = trailing_errno(text).value_or(EAI_NONAME);
    return fmt::format("{}: failed to lookup address information: {}", text, gai_strerror(gai));
  }
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_SERVER_LOST ||
      code == CR_SERVER_GONE_ERROR || code == CR_SERVER_HANDSHAKE_ERR || code == CR_ERR_NET_READ ||
      code == CR_ERR_NET_WRITE) {
    std::optional<int> e = trailing_errno(text);
    if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
      if (!e || *e == EINPROGRESS || *e == 0) {
        int dialled = dial_errno(host, port);
        e = dialled == 0 ? ETIMEDOUT : dialled;
      }
    } else if (!e || *e == 0) {
      // The server's side went away without a word: the connection was reset.
      e = ECONNRESET;
    }
    return fmt::format("{}: {}", text, os_error_text(*e));
  }
  return text;
}

// The client's error numbers of a path that failed: no socket, no connection, no address for
// the host, or a connection that closed or broke (during the handshake too). These are network
// failures whatever the text around the number says.
bool is_network_code(unsigned code) {
  switch (code) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return true;
    default:
      return false;
  }
}

}  // namespace

ClientFailure classified(unsigned code, const char* text, const std::string& host, std::uint16_t port) {
  ClientFailure f;
  f.server_answered = code != 0 && !is_client_code(code);
  f.network = is_network_code(code);
  f.text = f.server_answered ? std::string(text) : with_cause(code, text, host, port);
  return f;
}

ClientFailure failure_of(st_mysql* m, const std::string& host, std::uint16_t port) {
  return classified(mysql_errno(m), mysql_error(m), host, port);
}

ClientFailure stmt_failure(MYSQL_STMT* s, MYSQL* m, const std::string& host, std::uint16_t port) {
  if (mysql_stmt_errno(s) != 0) return classified(mysql_stmt_errno(s), mysql_stmt_error(s), host, port);
  if (m != nullptr && mysql_errno(m) != 0) return failure_of(m, host, port);
  return classified(CR_SERVER_LOST, "Lost connection to server during query", host, port);
}

}  // namespace vn::kinds::mysql
