#include "kinds/mysql/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kinds/call_watch.h"
#include "kinds/execute_flow.h"
#include "net/io_error.h"
#include "net/resolver.h"
#include "query/cancellation.h"
#include "query/column_types.h"
#include "query/statement_guards.h"

// Connector/C exports this without declaring it in a header: it registers a function told of
// every read and write of every connection, a read before the library looks at what it read.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql, const unsigned char* buffer,
                                                          std::size_t length));

namespace vn::kinds::mysql {
namespace {

void on_wire(int mode, MYSQL* m, const unsigned char* buffer, std::size_t length);

// Authentication plugins that never put the password on the wire in clear. The SHA-256 ones
// send it in clear once the library takes the session for secure, which it does as soon as TLS
// is asked for, negotiated or not. So they are offered only where TLS is really in use: the
// greeting of the login's own connection offers it, the login then insists on it, and the
// session is checked for a cipher after the login.
constexpr const char* kSafePlugins = "mysql_native_password,client_ed25519";
constexpr const char* kTlsPlugins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, on_wire);
  });
}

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

// The longest first packet read as a greeting. An honest greeting is a few hundred bytes at most:
// protocol version, a server version text of at most 60 bytes, thread id, scramble, flags and
// the authentication plugin's name.
constexpr std::size_t kMaxGreetingPayload = 4096;

// The length that the header of the server's first packet gives (3 bytes, then the sequence
// number), once its 4 bytes are read.
std::optional<std::size_t> first_packet_length(std::string_view packet) {
  if (packet.size() < 4) return std::nullopt;
  return static_cast<std::size_t>(static_cast<unsigned char>(packet[0]) |
                                  static_cast<unsigned char>(packet[1]) << 8 |
                                  static_cast<unsigned char>(packet[2]) << 16);
}

// Whether the bytes read so far hold the server's whole first packet: its header and as many
// bytes as that gives, however many reads they came in.
bool greeting_whole(std::string_view packet) {
  const auto len = first_packet_length(packet);
  return len && packet.size() >= 4 + *len;
}

// Whether a greeting offers TLS (CLIENT_SSL); none when the packet is no greeting.
// Protocol 10: version, NUL-terminated banner, thread id (4), scramble (8), filler, capabilities.
std::optional<bool> greeting_tls(std::string_view packet) {
  if (packet.size() > 5 && packet[4] == 10) {
    std::size_t nul = packet.find('\0', 5);
    if (nul != std::string::npos && nul + 1 + 4 + 8 + 1 + 2 <= packet.size()) {
      std::size_t at = nul + 1 + 4 + 8 + 1;
      unsigned caps = static_cast<unsigned char>(packet[at]) | static_cast<unsigned char>(packet[at + 1]) << 8;
      return (caps & CLIENT_SSL) != 0;
    }
  }
  return std::nullopt;
}

bool tls_required(TlsMode mode) { return mode != TlsMode::disabled && mode != TlsMode::preferred; }

// The login under way on this thread, as the library reads its server's greeting: TLS and the
// plugins that may see the password are decided from the greeting of the very connection that
// logs in, before the library has looked at it and before any reply goes out.
struct GreetingWatch {
  MYSQL* handle = nullptr;
  TlsMode mode = TlsMode::preferred;
  std::string packet;     // the bytes read so far, up to a whole greeting
  bool decided = false;   // a whole greeting was seen (or something was written first)
  bool offered = false;   // that greeting offers TLS, and TLS is not disabled: it is now insisted on
  bool refused = false;   // TLS is required and not offered: the socket was shut before any reply
};
thread_local GreetingWatch* t_watch = nullptr;

// TLS is required and nothing offers it: the library would go on in clear, so the connection
// ends before the login reply is written.
void refuse(GreetingWatch& w, MYSQL* m) {
  w.refused = true;
  ::shutdown(mysql_get_socket(m), SHUT_RDWR);
}

// The library tells every read (mode 0) and write of every connection here, a read before it
// looks at the bytes. A login runs on one thread from start to end, so only the watch of this
// thread's login is looked at.
void on_wire(int mode, MYSQL* m, const unsigned char* buffer, std::size_t length) {
  GreetingWatch* w = t_watch;
  if (w == nullptr || w->handle != m || w->decided) return;
  if (mode != 0) {
    w->decided = true;  // nothing is ever sent before the greeting: no greeting to look at
    return;
  }
  // A failed read hands on its -1.
  if (buffer == nullptr || length == 0 || length > (1u << 24)) return;
  w->packet.append(reinterpret_cast<const char*>(buffer), length);
  const auto len = first_packet_length(w->packet);
  if (len && *len > kMaxGreetingPayload) {
    // Longer than any greeting: no greeting, so nothing says TLS is offered.
    w->decided = true;
    if (tls_required(w->mode)) refuse(*w, m);
    return;
  }
  if (!greeting_whole(w->packet)) return;
  w->decided = true;
  const std::optional<bool> offers = greeting_tls(w->packet);
  if (!offers) return;  // no greeting (a refusal): the library reports it
  if (*offers && w->mode != TlsMode::disabled) {
    // The library takes TLS up whenever it insists and the server offers it, and fails the
    // login when the TLS handshake fails: the SHA-256 plugins then only run over TLS.
    w->offered = true;
    my_bool yes = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kTlsPlugins);
  } else if (!*offers && tls_required(w->mode)) {
    refuse(*w, m);
  }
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

// A statement's failure. An error that arrives while rows stream (a server error after the
// first rows, a connection that breaks) is left on the connection, not on the statement; a
// fetch that failed with neither holding an error lost its connection.
ClientFailure stmt_failure(MYSQL_STMT* s, MYSQL* m, const std::string& host, std::uint16_t port) {
  if (mysql_stmt_errno(s) != 0) return classified(mysql_stmt_errno(s), mysql_stmt_error(s), host, port);
  if (m != nullptr && mysql_errno(m) != 0) return failure_of(m, host, port);
  return classified(CR_SERVER_LOST, "Lost connection to server during query", host, port);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const {
    if (s != nullptr) mysql_stmt_close(s);
  }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

}  // namespace

Result<ConnectOptions> parse_connect_params(std::optional<std::string_view> params) {
  ConnectOptions o;
  if (!params || params->empty()) return o;
  std::string_view rest = *params;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (key == "ssl-mode") {
      std::string v;
      for (char c : value) v.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      if (v == "DISABLED") {
        o.tls = TlsMode::disabled;
      } else if (v == "PREFERRED") {
        o.tls = TlsMode::preferred;
      } else if (v == "REQUIRED") {
        o.tls = TlsMode::required;
      } else if (v == "VERIFY_CA") {
        o.tls = TlsMode::verify_ca;
      } else if (v == "VERIFY_IDENTITY") {
        o.tls = TlsMode::verify_identity;
      } else {
        return errf("invalid value of connection parameter ssl-mode: {}", value);
      }
    } else if (key == "ssl-ca") {
      o.ssl_ca = value;
    } else if (key == "ssl-capath") {
      o.ssl_capath = value;
    } else if (key == "ssl-cert") {
      o.ssl_cert = value;
    } else if (key == "ssl-key") {
      o.ssl_key = value;
    } else {
      return errf("unknown connection parameter: {}", key);
    }
  }
  return o;
}

Connection::Connection(st_mysql* handle) : handle_(handle), thread_id_(mysql_thread_id(handle)) {
  // The library closes its descriptor when the connection fails, and the number may then be
  // reused by another socket: a stop from another thread goes through a descriptor of our own.
  my_socket fd = mysql_get_socket(handle);
  if (fd >= 0) stop_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

Connection::~Connection() {
  if (kept_ != nullptr) mysql_stmt_close(kept_);
  mysql_close(handle_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Connection::keep_statement(st_mysql_stmt* stmt) {
  if (kept_ != nullptr) mysql_stmt_close(kept_);
  kept_ = stmt;
}

void Connection::shut_down_socket() {
  if (stop_fd_ >= 0) ::shutdown(stop_fd_, SHUT_RDWR);
}

bool Connection::socket_quiet() const {
  if (stop_fd_ < 0) return false;
  pollfd p{stop_fd_, POLLIN, 0};
  // Between requests the server sends nothing: anything readable is its end, a reset, or bytes
  // that put the connection out of step. A failed look counts the same.
  return ::poll(&p, 1, 0) == 0;
}

ClientFailure Connection::failure() const {
  return failure_of(handle_, handle_->host ? handle_->host : "", handle_->port);
}

Result<void> Connection::execute(std::string_view sql, ClientFailure* failure) {
  if (auto settled = settle(failure); !settled) return settled;
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
    ClientFailure f = this->failure();
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  }
  // A statement that unexpectedly gives rows: read and drop them.
  if (MYSQL_RES* r = mysql_store_result(handle_)) mysql_free_result(r);
  return ok();
}

ColumnCommentsQuery column_comments_query(std::string database, std::string table,
                                          std::optional<std::string> as_written) {
  ColumnCommentsQuery q{as_written ? kColumnCommentsOfNamedTable : kColumnCommentsOfTable, {}};
  if (as_written) q.values = {database, std::move(*as_written)};
  q.values.push_back(std::move(database));
  q.values.push_back(std::move(table));
  return q;
}

namespace {

Result<std::string> with_quoted_values(MYSQL* m, std::string_view sql, const std::vector<std::string>& values);
Result<TextResult> read_text_result(Connection& conn, ClientFailure* failure, std::size_t reply_cap);

// The comment statement for the set-up request, when this connection is the first to ask.
std::string claim_comments(MYSQL* m, const std::shared_ptr<CommentPrefetch>& prefetch) {
  if (!prefetch) return {};
  std::lock_guard lock(prefetch->mutex);
  if (prefetch->claimed) return {};
  // Every comment of the table; the read keeps those of its own columns.
  const ColumnCommentsQuery q =
      column_comments_query(prefetch->database, prefetch->table, prefetch->table_as_written);
  auto sql = with_quoted_values(m, q.sql, q.values);
  if (!sql) return {};
  prefetch->claimed = true;
  return std::move(*sql);
}

void keep_comments(const std::shared_ptr<CommentPrefetch>& prefetch, Result<TextResult> rows) {
  std::lock_guard lock(prefetch->mutex);
  prefetch->rows = std::make_shared<const Result<TextResult>>(std::move(rows));
}

// A request that failed before the comments were read leaves them to the read's own lookup.
void release_comments(const std::shared_ptr<CommentPrefetch>& prefetch) {
  std::lock_guard lock(prefetch->mutex);
  if (!prefetch->rows) prefetch->claimed = false;
}

// The servers whose version is at least this take every part of the set-up request (MySQL 5.6.5
// and MariaDB 10.0 brought SET SESSION TRANSACTION READ ONLY): only theirs waits for the first
// read statement.
constexpr unsigned long kSetupWithReadSince = 50605;

// The set-up request of a new connection (claiming the comments when it is the first to ask).
// `read_only_first`: the read-only switch goes before the session settings, so that only its own
// refusal, and nothing after it, can leave a statement sent behind the request without it.
SetupRequest setup_request(MYSQL* m, const ConnectSettings& s, bool read_only_first) {
  using Part = SetupRequest::Part;
  SetupRequest r;
  auto add = [&r](Part part, std::string_view sql) {
    if (!r.sql.empty()) r.sql += "; ";
    r.sql += sql;
    r.parts.push_back(part);
  };
  if (s.read_only_session && read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  add(Part::session, kSessionSetup);
  if (s.read_only_session && !read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  if (std::string comments = claim_comments(m, s.comments); !comments.empty()) {
    add(Part::comments, comments);
    r.comments = s.comments;
  }
  return r;
}

// Sends the set-up request without waiting for its answers.
bool send_setup(Connection& conn, const SetupRequest& setup, ClientFailure& failure) {
  if (mysql_send_query(conn.handle(), setup.sql.data(), static_cast<unsigned long>(setup.sql.size())) == 0)
    return true;
  failure = conn.failure();
  if (setup.comments) release_comments(setup.comments);
  return false;
}

// Reads the answers of a set-up request sent on `conn`, in its order: false, with `failure`, when
// the connection is unfit for use. A session part that fails fails it. A read-only switch the
// server refuses leaves the session as it was (the statement that needs it switches first),
// unless `strict`: then a statement sent behind the request has gone without it. The server runs
// nothing of a request after its first failure. The comments keep what their statement gave.
bool read_setup(Connection& conn, const SetupRequest& setup, bool strict, ClientFailure& failure) {
  using Part = SetupRequest::Part;
  MYSQL* m = conn.handle();
  auto lost = [&](ClientFailure f) {
    failure = std::move(f);
    if (setup.comments) release_comments(setup.comments);
    return false;
  };
  int rc = mysql_read_query_result(m);
  bool stopped = false;
  bool session_set = false;  // a connection is never used without its session settings
  for (std::size_t i = 0; i < setup.parts.size() && !stopped; ++i) {
    if (i > 0) rc = mysql_next_result(m);
    const Part part = setup.parts[i];
    if (rc < 0) {
      // The server ended the answer early: what it did not answer did not run.
      if (!session_set || (strict && part != Part::comments))
        return lost({"the server did not answer the whole set-up", false});
      break;
    }
    if (rc != 0) {
      ClientFailure f = conn.failure();
      if (!session_set || !f.server_answered || (part == Part::read_only && strict)) return lost(f);
      if (part == Part::comments) keep_comments(setup.comments, Err{f.text});
      stopped = true;
      continue;
    }
    if (part == Part::comments) {
      ClientFailure f;
      Result<TextResult> rows = read_text_result(conn, &f, query::kCatalogueReplyCap);
      if (!rows && !f.server_answered) return lost(f);
      keep_comments(setup.comments, std::move(rows));
      continue;
    }
    if (part == Part::read_only) conn.set_read_only_session(true);
    if (part == Part::session) session_set = true;
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  if (setup.comments) release_comments(setup.comments);
  // Nothing else is expected; whatever comes is read and dropped.
  while (!stopped && mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  return true;
}

}  // namespace

void Connection::defer_setup(SetupRequest setup) {
  read_only_session_ = std::find(setup.parts.begin(), setup.parts.end(), SetupRequest::Part::read_only) !=
                       setup.parts.end();
  pending_setup_ = std::move(setup);
}

std::optional<SetupRequest> Connection::take_setup() {
  std::optional<SetupRequest> setup = std::move(pending_setup_);
  pending_setup_.reset();
  return setup;
}

Result<void> Connection::settle(ClientFailure* failure) {
  std::optional<SetupRequest> setup = take_setup();
  if (!setup) return ok();
  read_only_session_ = false;
  ClientFailure f;
  if (!send_setup(*this, *setup, f) || !read_setup(*this, *setup, false, f)) {
    poison();
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  }
  return ok();
}

std::unique_ptr<Connection> open_connection(const ConnectSettings& s, ClientFailure& failure) {
  init_library();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    failure = {"out of memory", false};
    return nullptr;
  }
  auto seconds = static_cast<unsigned>((s.connect_timeout.count() + 999) / 1000);
  if (seconds == 0) seconds = 1;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (s.io_timeout) {
    auto io = static_cast<unsigned>(std::max<long long>(1, (s.io_timeout->count() + 999) / 1000));
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  }
  // Until the login's own greeting says otherwise, only the plugins that never send the password.
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kSafePlugins);
  if (s.options.tls != TlsMode::disabled) {
    auto c = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    mysql_ssl_set(m, c(s.options.ssl_key), c(s.options.ssl_cert), c(s.options.ssl_ca),
                  c(s.options.ssl_capath), nullptr);
    my_bool yes = 1;
    if (s.options.tls == TlsMode::verify_ca || s.options.tls == TlsMode::verify_identity)
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  }
  GreetingWatch watch;
  watch.handle = m;
  watch.mode = s.options.tls;
  watch.decided = s.options.tls == TlsMode::disabled;
  const char* db = s.database && !s.database->empty() ? s.database->c_str() : nullptr;
  t_watch = &watch;
  // Several statements in one request only where the set-up makes the session read-only too or
  // reads the comments of a table.
  const unsigned long flags =
      CLIENT_MULTI_RESULTS | (s.read_only_session || s.comments ? CLIENT_MULTI_STATEMENTS : 0);
  MYSQL* connected =
      mysql_real_connect(m, s.host.c_str(), s.username.c_str(), s.password.c_str(), db, s.port, nullptr, flags);
  t_watch = nullptr;
  if (watch.refused) {
    failure = {"TLS is required (ssl-mode) but the server does not offer it", true};
    mysql_close(m);
    return nullptr;
  }
  if (connected == nullptr) {
    failure = failure_of(m, s.host, s.port);
    mysql_close(m);
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(m);
  // Connector/C goes on without TLS when the server does not offer it, also when asked to
  // enforce it: check what was negotiated, after every login that requires TLS whatever the
  // greeting was read to say.
  if ((watch.offered || tls_required(s.options.tls)) && mysql_get_ssl_cipher(m) == nullptr) {
    failure = {tls_required(s.options.tls) ? "TLS is required (ssl-mode) but the server did not negotiate it"
                                           : "the server offered TLS but did not negotiate it",
               true};
    return nullptr;
  }
  // Where the server takes every part of it, the set-up goes out with the first read statement.
  const bool defer = s.setup_with_first_read && mysql_get_server_version(m) >= kSetupWithReadSince;
  SetupRequest setup = setup_request(m, s, defer);
  if (defer) {
    conn->defer_setup(std::move(setup));
    return conn;
  }
  // The set-up, the read-only switch and the comments in one request. A failed set-up fails the
  // connection; a failed switch leaves the session as it was (the statement that needs it
  // switches first) and the comments to the read's own lookup.
  if (!send_setup(*conn, setup, failure) || !read_setup(*conn, setup, false, failure)) return nullptr;
  return conn;
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), broken_);
}

bool Pool::open(ClientFailure& failure) {
  auto lease = acquire(&failure);
  return static_cast<bool>(lease);
}

Result<Pool::Lease> Pool::acquire(ClientFailure* failure, const ConnectionSeen& seen) {
  auto stopped = [failure] {
    ClientFailure f{"the statement was stopped", false};
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else if (open_ >= kMaxPoolConnections) {
        ClientFailure f{"pool timed out while waiting for an open connection", false};
        if (failure != nullptr) *failure = f;
        return Err{f.text};
      } else {
        ++open_;
      }
    }
    if (conn && conn->poisoned()) {
      // Its statement was stopped after it came back: the stop may still reach it.
      std::lock_guard lock(mutex_);
      --open_;
      continue;
    }
    if (conn) {
      if (seen && !seen(conn)) {
        Lease(shared_from_this(), std::move(conn)).discard();
        return stopped();
      }
      const bool fit = clock_() - conn->idle_since < kFreshConnection ? conn->socket_quiet()
                                                                       : mysql_ping(conn->handle()) == 0;
      if (fit) return Lease(shared_from_this(), std::move(conn));
      const bool was_stopped = conn->poisoned();
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      if (was_stopped) return stopped();
      continue;
    }
    ClientFailure f;
    std::unique_ptr<Connection> fresh = open_connection(settings_, f);
    if (!fresh) {
      std::lock_guard lock(mutex_);
      --open_;
      if (failure != nullptr) *failure = f;
      return Err{f.text};
    }
    Lease lease(shared_from_this(), std::shared_ptr<Connection>(std::move(fresh)));
    if (seen && !seen(lease.shared())) {
      lease.discard();
      return stopped();
    }
    return lease;
  }
}

void Pool::give_back(std::shared_ptr<Connection> conn, bool broken) {
  std::lock_guard lock(mutex_);
  if (broken || conn->poisoned()) {
    --open_;
    return;  // closed when the last holder lets go
  }
  conn->idle_since = clock_();
  idle_.push_back(std::move(conn));
}

namespace {

// The statement with each "?" outside quotes replaced by the next value as a quoted literal,
// escaped for the connection's character set and SQL mode (the library follows the server's
// NO_BACKSLASH_ESCAPES): one request, where a prepared statement takes two and a close.
Result<std::string> with_quoted_values(MYSQL* m, std::string_view sql, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted part, with its doubled and (outside backticks) backslash-escaped quotes.
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] == '\\' && c != '`') {
          ++j;
        } else if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            ++j;
          } else {
            break;
          }
        }
      }
      out.append(sql.substr(i, j + 1 - i));
      i = j;
    } else if (c == '?') {
      if (next == values.size()) return err("more placeholders than values");
      const std::string& v = values[next++];
      std::string escaped(v.size() * 2 + 1, '\0');
      escaped.resize(mysql_real_escape_string(m, escaped.data(), v.data(), static_cast<unsigned long>(v.size())));
      out += '\'';
      out += escaped;
      out += '\'';
    } else {
      out += c;
    }
  }
  if (next != values.size()) return err("more values than placeholders");
  return out;
}

}  // namespace

Result<TextResult> fetch_text(Connection& conn, std::string_view sql, const std::vector<std::string>& params,
                              ClientFailure* failure, std::size_t reply_cap) {
  MYSQL* m = conn.handle();
  auto fail = [&](ClientFailure f) -> Result<TextResult> {
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  if (auto settled = conn.settle(failure); !settled) return Err{std::move(settled).error()};
  std::string with_values;
  if (!params.empty()) {
    auto quoted = with_quoted_values(m, sql, params);
    if (!quoted) return fail(ClientFailure{quoted.error(), false, false});
    with_values = std::move(*quoted);
    sql = with_values;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fail(conn.failure());
  return read_text_result(conn, failure, reply_cap);
}

namespace {

// The result of the statement just run (text protocol), every row.
Result<TextResult> read_text_result(Connection& conn, ClientFailure* failure, std::size_t reply_cap) {
  MYSQL* m = conn.handle();
  auto fail = [&](ClientFailure f) -> Result<TextResult> {
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  TextResult out;
  query::ReplyBudget budget(reply_cap);
  // Each value held counts its bytes and what keeping it costs (so rows of empty values count too).
  auto held = [&budget](std::size_t bytes) { return budget.take(bytes + sizeof(std::optional<std::string>)); };
  // Past the cap: the rest of the reply is never read, so the connection is of no further use.
  // Its socket is shut first, so that letting the result go does not read the rest.
  auto over_cap = [&] {
    conn.poison();
    conn.shut_down_socket();
    return fail(ClientFailure{budget.over_text(), false, false});
  };
  // Rows are read as they are taken (the library keeps one at a time), so the cap bounds memory.
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    if (mysql_field_count(m) != 0) return fail(conn.failure());
    return out;
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i)
    out.columns.push_back({std::string(fields[i].name, fields[i].name_length),
                           static_cast<std::uint8_t>(fields[i].type), fields[i].flags});
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& r = out.rows.emplace_back();
    r.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (!held(row[i] == nullptr ? 0 : lengths[i])) {
        auto failed = over_cap();
        mysql_free_result(res);
        return failed;
      }
      if (row[i] == nullptr) {
        r.emplace_back();
      } else {
        r.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  // The rows end at the reply's end or at a failure (the connection lost mid-reply).
  if (mysql_errno(m) != 0) {
    auto failed = fail(conn.failure());
    mysql_free_result(res);
    return failed;
  }
  mysql_free_result(res);
  return out;
}

// Rows of an executed prepared statement, read one at a time from the connection.
class StatementRows : public query::RowSource {
 public:
  StatementRows(MYSQL_STMT* stmt, MYSQL* mysql, MYSQL_RES* meta, std::string host, std::uint16_t port)
      : stmt_(stmt), mysql_(mysql), host_(std::move(host)), port_(port) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols_.resize(n);
    names_.resize(n);
    binds_.resize(n);
    cells_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      names_[i].assign(fields[i].name, fields[i].name_length);
      Col& c = cols_[i];
      c.column = {static_cast<std::uint8_t>(fields[i].type), fields[i].flags, fields[i].length};
      MYSQL_BIND& b = binds_[i];
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.error;
      const std::uint8_t t = c.column.type;
      if (query::is_mysql_integer_type(t) || t == query::kMySqlYear) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (c.column.flags & query::kMySqlUnsignedFlag) != 0;
      } else if (t == query::kMySqlFloat) {
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
      } else if (t == query::kMySqlDouble) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
      } else if (t == query::kMySqlDate || t == query::kMySqlTime || t == query::kMySqlDateTime ||
                 t == query::kMySqlTimestamp) {
        b.buffer_type = static_cast<enum_field_types>(t);
        b.buffer = &c.time;
        b.buffer_length = sizeof(MYSQL_TIME);
      } else {
        c.bytes.assign(std::min<std::uint64_t>(std::max<std::uint64_t>(c.column.length, 16), 4096), '\0');
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        c.is_bytes = true;
      }
    }
  }

  Result<void> bind() {
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Err{stmt_failure(stmt_, mysql_, host_, port_).text};
    return ok();
  }

  Result<bool> next_row() override {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      failure_ = stmt_failure(stmt_, mysql_, host_, port_);
      return Err{failure_.text};
    }
    ++rows_read_;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Col& c = cols_[i];
      if (!c.is_bytes || c.is_null || c.length <= c.bytes.size()) {
        c.whole.clear();
        continue;
      }
      // A long value: fetched whole.
      c.whole.assign(c.length, '\0');
      MYSQL_BIND one{};
      unsigned long got = 0;
      one.buffer_type = MYSQL_TYPE_BLOB;
      one.buffer = c.whole.data();
      one.buffer_length = c.whole.size();
      one.length = &got;
      if (mysql_stmt_fetch_column(stmt_, &one, static_cast<unsigned>(i), 0) != 0) {
        failure_ = stmt_failure(stmt_, mysql_, host_, port_);
        return Err{failure_.text};
      }
    }
    return true;
  }

  std::vector<query::ColumnDescriptor> columns() override {
    std::vector<query::ColumnDescriptor> out;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const auto& c = cols_[i].column;
      out.push_back({names_[i], std::string(query::mysql_column_type_name(c.type, c.flags, c.length))});
    }
    return out;
  }

  std::size_t cell_count() const override { return cols_.size(); }

  void write_cell(std::size_t i, json::Writer& out) override {
    Col& c = cols_[i];
    query::MySqlCell cell;
    cell.column = c.column;
    cell.is_null = c.is_null != 0;
    if (!cell.is_null) {
      if (c.is_bytes) {
        cell.bytes = c.whole.empty() && c.length <= c.bytes.size()
                         ? std::string_view(c.bytes.data(), c.length)
                         : std::string_view(c.whole);
      } else if (c.column.type == query::kMySqlFloat) {
        cell.real = static_cast<double>(c.f);
      } else if (c.column.type == query::kMySqlDouble) {
        cell.real = c.d;
      } else if (binds_[i].buffer == &c.time) {
        cell.time = {c.time.year,
                     c.time.month,
                     c.time.day,
                     c.time.hour,
                     c.time.minute,
                     c.time.second,
                     static_cast<std::uint32_t>(c.time.second_part),
                     c.time.neg != 0};
        if (c.column.type == query::kMySqlTime) cell.time.hour += c.time.day * 24;
      } else {
        cell.integer = c.integer;
      }
    }
    query::write_mysql_cell(cell, out);
  }

  std::uint64_t rows_read() const { return rows_read_; }
  const ClientFailure& failure() const { return failure_; }

 private:
  struct Col {
    query::MySqlColumn column;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::int64_t integer = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME time{};
    std::string bytes;
    std::string whole;
    bool is_bytes = false;
  };
  MYSQL_STMT* stmt_;
  MYSQL* mysql_;
  std::string host_;
  std::uint16_t port_;
  std::vector<Col> cols_;
  std::vector<std::string> names_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<query::MySqlCell> cells_;
  std::uint64_t rows_read_ = 0;
  ClientFailure failure_;
};

}  // namespace

// Reads and drops the result sets that follow the first (a CALL's further sets and its closing
// status), so that the connection is ready for its next statement.
Result<void> drain_results(MYSQL_STMT* stmt) {
  for (;;) {
    const int next = mysql_stmt_next_result(stmt);
    if (next == -1) return ok();
    if (next != 0) return err("");
    if (mysql_stmt_field_count(stmt) == 0) continue;
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return err("");
    }
  }
}

namespace {

// Whether the server executes "the statement prepared last" (id -1), so that a prepare and its
// execute go in one request: MariaDB from 10.2 on, as the library itself decides it.
bool takes_last_prepared(MYSQL* m) {
  unsigned long caps = 0, extended = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0 ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0)
    return false;
  return (caps & CLIENT_MYSQL) == 0 && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

// What the first read statement of a connection whose set-up is pending came to.
enum class FirstSend { executed, refused, out_of_step };

// The set-up request, the statement's prepare and, where the server takes it and the statement
// has no "?", its execute go out in one flight; the answers are read in their order, with the
// library's own readers of a prepare's and an execute's answer. Elsewhere the execute follows
// the prepare's answer. A set-up that fails leaves the answers behind it unread (out of step):
// the statement's result is never looked at.
FirstSend send_after_setup(Connection& conn, SetupRequest setup, MYSQL_STMT* stmt, std::string_view sql,
                           ClientFailure& f) {
  MYSQL* m = conn.handle();
  const bool direct = sql.find('?') == std::string_view::npos && takes_last_prepared(m);
  if (!send_setup(conn, setup, f)) return FirstSend::out_of_step;
  auto lost = [&] {
    f = conn.failure();
    if (setup.comments) release_comments(setup.comments);
    return FirstSend::out_of_step;
  };
  if (m->methods->db_command(m, COM_STMT_PREPARE, sql.data(), sql.size(), 1, stmt) != 0) return lost();
  if (direct) {
    // COM_STMT_EXECUTE of statement id -1, no cursor, one iteration, no parameters.
    const char execute[9] = {'\xff', '\xff', '\xff', '\xff', 0, 1, 0, 0, 0};
    if (m->methods->db_command(m, COM_STMT_EXECUTE, execute, sizeof execute, 1, stmt) != 0) return lost();
  }
  if (!read_setup(conn, setup, true, f)) return FirstSend::out_of_step;
  // The library's reader of a prepare's answer reads the definitions that follow it too (3.3);
  // an older one leaves them to its next readers.
  if (m->methods->db_read_prepare_response(stmt) ||
      (stmt->param_count != 0 && stmt->params == nullptr && m->methods->db_stmt_get_param_metadata(stmt)) ||
      (stmt->field_count != 0 && stmt->fields == nullptr && m->methods->db_stmt_get_result_metadata(stmt))) {
    f = conn.failure();
    if (!f.server_answered) return FirstSend::out_of_step;
    // The execute of a statement the server would not prepare is refused in its turn.
    if (direct) m->methods->db_stmt_flush_unbuffered(stmt);
    stmt->state = MYSQL_STMT_INITTED;
    return FirstSend::refused;
  }
  stmt->state = MYSQL_STMT_PREPARED;
  const int executed = direct ? m->methods->db_read_execute_response(stmt) : mysql_stmt_execute(stmt);
  if (executed != 0) {
    f = stmt_failure(stmt, m, m->host ? m->host : "", m->port);
    return f.server_answered ? FirstSend::refused : FirstSend::out_of_step;
  }
  return FirstSend::executed;
}

}  // namespace

Result<StatementOutcome> run_statement(Pool& pool, std::string_view sql, StatementRun run,
                                       const ConnectionSeen& on_connection, ClientFailure* failure) {
  ClientFailure f;  // the last failure
  auto fail = [&](ClientFailure last) -> Result<StatementOutcome> {
    f = last;
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  auto lease = pool.acquire(&f, on_connection);
  if (!lease) return fail(f);
  Connection& conn = **lease;
  // The session's mode follows the statement's (the set-up may have made it read-only already).
  if (run.read_only_session != conn.read_only_session()) {
    const std::string_view mode =
        run.read_only_session ? query::kMySqlReadOnlySession : std::string_view("SET SESSION TRANSACTION READ WRITE");
    if (!conn.execute(mode, &f)) return fail(f);
    conn.set_read_only_session(run.read_only_session);
  }
  // Held inside a transaction: a failure leaves it open, and the connection, closed, rolls it back.
  struct Uncommitted {
    Pool::Lease& lease;
    bool open = false;
    ~Uncommitted() {
      if (open) lease.discard();
    }
  } uncommitted{*lease};
  // The user's statement, read to its end.
  auto send_statement = [&](query::StatementShape shape) -> Result<StatementOutcome> {
    MYSQL* m = conn.handle();
    const std::string host = m->host ? m->host : "";
    StmtHandle stmt(mysql_stmt_init(m));
    if (!stmt) return fail(conn.failure());
    // A statement that ends well is closed with the connection, or when the next one comes.
    struct Kept {
      StmtHandle& stmt;
      Pool::Lease& lease;
      ~Kept() {
        if (stmt && !lease.discarded() && !lease->poisoned()) lease->keep_statement(stmt.release());
      }
    } kept{stmt, *lease};
    if (conn.setup_pending() && shape == query::StatementShape::read && !run.is_write) {
      // A read goes in the flight of the connection's set-up. (A write, or a statement that may
      // commit, waits for the set-up's answers: a set-up that fails behind it would answer a
      // failure for what it did.)
      switch (send_after_setup(conn, *conn.take_setup(), stmt.get(), sql, f)) {
        case FirstSend::executed:
          break;
        case FirstSend::refused:
          return fail(f);
        case FirstSend::out_of_step:
          lease->discard();
          return fail(f);
      }
    } else {
      if (!conn.settle(&f)) return fail(f);
      // Where the server takes both at once, the prepare and the execute go in one request. A
      // statement with a "?" anywhere goes in two, so that its parameters are found unbound
      // before anything runs, as they always were.
      const bool direct = sql.find('?') == std::string_view::npos;
      if (direct ? mariadb_stmt_execute_direct(stmt.get(), sql.data(), sql.size()) != 0
                 : mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0 ||
                       mysql_stmt_execute(stmt.get()) != 0) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        if (!f.server_answered) lease->discard();
        return fail(f);
      }
    }
    StatementOutcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
    if (run.is_write) {
      if (meta != nullptr) mysql_free_result(meta);
      out.is_write = true;
      out.rows_affected = mysql_stmt_affected_rows(stmt.get());
      if (out.rows_affected == static_cast<std::uint64_t>(-1)) out.rows_affected = 0;
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
      return out;
    }
    if (meta == nullptr) {
      // A read that gives no result set (USE, SET, DO, SELECT ... INTO @v): a result without rows.
      out.rows = query::ResultRows::none();
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
      return out;
    }
    // A column type the readings do not know fails the statement.
    {
      unsigned n = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      for (unsigned i = 0; i < n; ++i) {
        if (fields[i].table_length > 0 || fields[i].org_table_length > 0) out.table_columns = true;
        if (!query::is_known_mysql_type(static_cast<std::uint8_t>(fields[i].type))) {
          std::string text = fmt::format("column `{}` has the unsupported type code {}",
                                         std::string_view(fields[i].name, fields[i].name_length),
                                         static_cast<unsigned>(fields[i].type));
          mysql_free_result(meta);
          lease->discard();
          return fail({std::move(text), true});
        }
      }
    }
    StatementRows rows(stmt.get(), m, meta, host, m->port);
    mysql_free_result(meta);
    if (auto b = rows.bind(); !b) {
      lease->discard();
      return fail({b.error(), false});
    }
    auto assembled = query::assemble_rows(rows);
    if (!assembled) {
      if (!rows.failure().server_answered) lease->discard();
      return fail(rows.failure().text.empty() ? ClientFailure{assembled.error(), false} : rows.failure());
    }
    out.rows = std::move(*assembled);
    if (out.rows.truncated) {
      if (run.read_only_session) {
        // Nothing of a read is lost by stopping it: the server is told to stop sending.
        stop_statement(pool.settings(), lease->shared());
        lease->shared()->shut_down_socket();
        lease->discard();
        stmt.reset();
      } else {
        // Read to the end, keeping nothing.
        for (;;) {
          auto more = rows.next_row();
          if (!more) {
            if (!rows.failure().server_answered) lease->discard();
            return fail(rows.failure());
          }
          if (!*more) break;
        }
      }
    }
    out.rows_read = rows.rows_read();
    if (!out.rows.truncated || !run.read_only_session) {
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
    }
    return out;
  };
  struct Session {
    Connection& conn;
    Uncommitted& uncommitted;
    decltype(send_statement)& statement;
    StatementRun& run;
    ClientFailure& f;
    std::optional<StatementOutcome> outcome;
    Result<void> begin() {
      uncommitted.open = true;
      if (!conn.execute("START TRANSACTION", &f)) return Err{f.text};
      return ok();
    }
    kinds::Sent send(query::StatementShape shape) {
      auto r = statement(shape);
      if (!r) return unexpected(kinds::SendFailure{std::move(r).error()});
      outcome.emplace(std::move(*r));
      return kinds::QueryOutput{};
    }
    Result<void> rollback() { return err("the server refused no transaction"); }
    kinds::CommitAnswer commit() {
      // The COMMIT's answer is awaited within the bound: past it the socket is shut, and the
      // answer counts as lost.
      CallWatch watch(run.commit_bound, [&c = conn] { c.shut_down_socket(); });
      if (!conn.execute("COMMIT", &f)) {
        if (f.server_answered) return kinds::CommitAnswer::refused(f.text);
        uncommitted.lease.discard();
        return kinds::CommitAnswer::unknown(watch.fired() ? query::no_answer_text(run.commit_bound) : f.text);
      }
      uncommitted.open = false;
      return kinds::CommitAnswer::committed();
    }
    std::function<void()> server_stop() { return run.server_stop; }
  } session{conn, uncommitted, send_statement, run, f, std::nullopt};
  const query::StatementShape shape = run.gate ? run.shape : query::StatementShape::read;
  query::CommitGate no_gate;
  auto done = kinds::run_statement_flow_here(session, shape, run.gate ? *run.gate : no_gate);
  if (!done) {
    if (done.error() != f.text) f = ClientFailure{done.error()};
    return fail(f);
  }
  return std::move(*session.outcome);
}

bool kill_query(const ConnectSettings& settings, unsigned long thread_id) {
  ConnectSettings s = settings;
  s.connect_timeout = kKillConnectTimeout;
  s.io_timeout = kKillAnswerTimeout;
  ClientFailure f;
  std::unique_ptr<Connection> killer = open_connection(s, f);
  return killer && killer->execute(fmt::format("KILL QUERY {}", thread_id));
}

void stop_statement(const ConnectSettings& settings, const std::shared_ptr<Connection>& target) {
  if (!kill_query(settings, target->thread_id())) target->shut_down_socket();
}

}  // namespace vn::kinds::mysql
