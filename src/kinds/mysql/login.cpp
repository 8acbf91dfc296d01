// The login of a connection: the library's set-up, TLS and the password's plugins decided from
// the greeting of the very connection that logs in, the connection parameters, and the opening
// of a connection with its session set-up.

#include <sys/socket.h>

#include <mariadb/mysql.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kinds/mysql/client.h"
#include "kinds/mysql/failure.h"
#include "kinds/mysql/setup.h"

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
      unsigned caps = static_cast<unsigned char>(packet[at]) | static_cast<unsigned char>(packet[at + 1])
                                                                   << 8;
      return (caps & CLIENT_SSL) != 0;
    }
  }
  return std::nullopt;
}

bool tls_required(TlsMode mode) {
  return mode != TlsMode::disabled && mode != TlsMode::preferred;
}

// The login under way on this thread, as the library reads its server's greeting: TLS and the
// plugins that may see the password are decided from the greeting of the very connection that
// logs in, before the library has looked at it and before any reply goes out.
struct GreetingWatch {
  MYSQL* handle = nullptr;
  TlsMode mode = TlsMode::preferred;
  std::string packet;    // the bytes read so far, up to a whole greeting
  bool decided = false;  // a whole greeting was seen (or something was written first)
  bool offered = false;  // that greeting offers TLS, and TLS is not disabled: it is now insisted on
  bool refused = false;  // TLS is required and not offered: the socket was shut before any reply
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
  // Several statements in one request only where the set-up makes the session read-only too. No
  // request of several statements ever holds text of the user's: the user's statement is always
  // prepared, and the program's own values go in as hexadecimal literals.
  const unsigned long flags = CLIENT_MULTI_RESULTS | (s.read_only_session ? CLIENT_MULTI_STATEMENTS : 0);
  MYSQL* connected = mysql_real_connect(m, s.host.c_str(), s.username.c_str(), s.password.c_str(), db, s.port,
                                        nullptr, flags);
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
  SetupRequest setup = setup_request(s, defer);
  if (defer) {
    conn->defer_setup(std::move(setup));
    return conn;
  }
  // The set-up and the read-only switch in one request. A failed set-up fails the connection; a
  // failed switch leaves the session as it was (the statement that needs it switches first).
  if (!send_setup(*conn, setup, failure) || !read_setup(*conn, setup, false, failure)) return nullptr;
  return conn;
}

}  // namespace vn::kinds::mysql
