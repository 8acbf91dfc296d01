/*
 * Speaks TDS to a database server over an asio socket: it opens the session under TLS, sends
 * requests as packets and turns reply tokens into result sets, counts, messages and failures.
 * Received bytes pass from the socket through the TLS engine into `plain`, are unframed into
 * `message` and parsed there. All of this is shared state, so one request and its reply must
 * finish before the next begins. Opening runs pre-login, handshake and login in that order.
 * Environment changes in replies set the packet size, collation and transaction descriptor of
 * later requests. A reply that breaks off or is cancelled closes the connection.
 */
#include "wire/tds/connection.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <climits>
#include <numeric>
#include <utility>

#include "base/os_error.h"
#include "base/size_text.h"
#include "log/log.h"
#include "net/step_deadline.h"
#include "runtime/race.h"

namespace vn::tds {

namespace {

// Makes an await hand back its error code as a value beside the result, so that a failed read or
// write becomes an Interrupt and is not thrown.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "varnitude_lib::wire::tds";

// Set on the last packet of a message; reading finds the end of a reply by it, and framing marks
// the end of a request with it.
constexpr std::uint8_t kStatusEom = 0x01;
// The length field of a packet counts these 8 bytes too, so a length below 8 is rejected.
constexpr std::size_t kHeader = 8;
// Packets before the server grants a size are of the default size; the login asks for a larger
// one, as the common drivers do, so that a long reply comes in fewer packets and TLS records.
constexpr std::uint16_t kDefaultPacketSize = 4096;
// Only a wish: framing keeps to the default size until an environment change from the server names
// another.
constexpr std::uint16_t kRequestedPacketSize = 8000;
// One socket read takes whatever the kernel holds up to this much: several TLS records at once.
constexpr std::size_t kSocketRead = 65536;
// A pre-login reply is a few dozen bytes of options; one that runs on is no server's.
constexpr std::size_t kMaxPreloginReply = 4096;
// After an attention the rest of the reply is read only for its acknowledgement: a token of it
// past this ends the wait, as its bound does, rather than being held whole.
constexpr std::size_t kMaxTokenAfterAttention = std::size_t{1} << 20;

// "15 seconds", "300 ms".
std::string duration_text(std::chrono::milliseconds d) {
  // 15000 gives "15 seconds", 1500 gives "1500 ms" and 0 gives "0 seconds".
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Why an await ended early: the peer, the transport, or the caller's token.
struct Interrupt {
  std::string text;
  // Set only where a read finds the caller's token cancelled; read_reply then tries an attention
  // instead of giving up at once.
  bool cancelled = false;
};

// Either the value asked for or the reason there is none; callers test for the Interrupt before
// they take the value.
template <class T>
using Step = std::variant<T, Interrupt>;

std::string system_error_text(const asio::error_code& ec) {
  // Network failures read as such to the proxy fallback: "connection reset", "os error N".
  if (ec == asio::error::eof) return "connection reset: the server closed the connection";
  // Tested before the system category, which this code belongs to as well, so that the text is
  // sure to contain "connection reset".
  if (ec == asio::error::connection_reset)
    return fmt::format("connection reset by the server (os error {})", ec.value());
  if (ec.category() == asio::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Empties this thread's OpenSSL error queue into one text, oldest error first. It must run on the
// thread of the failed call, before any await, and a second call finds nothing left to report.
std::string openssl_error_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    // An error without a known reason string falls back to the general form in `buf`.
    text += ERR_reason_error_string(e) ? ERR_reason_error_string(e) : buf;
  }
  return text.empty() ? "unknown TLS failure" : text;
}

// The buffer starts zeroed and gethostname is told one byte less than its size, so even a name cut
// short ends in a null. A failure gives an empty name, and the login goes on with it.
std::string local_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// Gives back the one reference held here; freeing a null session does nothing, so none need have
// been stored.
TlsResumption::~TlsResumption() {
  SSL_SESSION_free(static_cast<SSL_SESSION*>(session_));
}

// Hands out the session with a reference of its own, counted up under the lock, so that a
// keep_session at the same moment cannot free it. The caller must free it; null means that none is
// stored.
void* Connection::take_session(TlsResumption& r) {
  std::lock_guard lock(r.mutex_);
  auto* s = static_cast<SSL_SESSION*>(r.session_);
  if (s != nullptr) SSL_SESSION_up_ref(s);
  return s;
}

// Takes over the caller's reference and frees the one it replaces, so the caller must not free
// `session` afterwards.
void Connection::keep_session(TlsResumption& r, void* session) {
  std::lock_guard lock(r.mutex_);
  SSL_SESSION_free(static_cast<SSL_SESSION*>(r.session_));
  r.session_ = session;
}

// Sums what read_reply gathered: counts of 3, 0 and 2 give 5, and no counts give 0. The 64-bit
// start value keeps the addition out of int.
std::uint64_t Reply::affected_rows() const {
  return std::accumulate(statement_counts.begin(), statement_counts.end(), std::uint64_t{0});
}

// State and coroutines of one connection. They share the buffers and the TLS engine without a
// lock, so two of them may overlap only when one awaits the other.
struct Connection::Impl {
  asio::ip::tcp::socket socket;
  ConnectOptions options;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  BIO* network_in = nullptr;   // bytes from the server, read by the TLS engine (owned by ssl)
  BIO* network_out = nullptr;  // bytes the TLS engine wants sent (owned by ssl)
  // Stays false during the handshake, whose records travel inside plain packets, and turns true at
  // its end; `fill` and `send` choose their path by it.
  bool tls = false;            // TLS carries the stream
  bool open = true;
  // Outlives the close, so that a caller can still tell a lost link from a refusal or a malformed
  // reply.
  bool transport_failed = false;  // a read or write of the socket failed
  bool login_refused = false;     // the server answered the login with an ERROR

  std::array<char, kSocketRead> net{};
  std::string plain;  // received bytes (decrypted once TLS runs) not yet framed into packets
  // Everything in `plain` before this index has been used; `fill` drops it from time to time.
  std::size_t plain_pos = 0;

  // The reply being read: payload bytes of its packets so far.
  std::string message;
  std::size_t message_pos = 0;
  // True until begin_message, so a next_token called without it would report the end at once.
  bool message_done = true;
  TokenParser parser;

  // Governs only the packets sent; received ones carry their own length.
  std::uint16_t packet_size = kDefaultPacketSize;
  std::string database;
  std::uint32_t tds_version = 0;
  Collation collation;
  std::uint64_t transaction = 0;

  Impl(asio::ip::tcp::socket s, ConnectOptions o) : socket(std::move(s)), options(std::move(o)) {}

  // May be called again: only the first call touches the socket. Errors are dropped, since the
  // peer may be gone already and there is nothing left to do about it.
  void close() {
    if (!open) return;
    open = false;
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // --- bytes on the socket ---

  asio::awaitable<Step<std::size_t>> read_socket() {
    if (!open) co_return Interrupt{"the connection is closed"};
    if (options.cancel && options.cancel->is_cancelled()) co_return Interrupt{"cancelled", true};
    std::tuple<asio::error_code, std::size_t> r;
    // The race lets a cancel end the wait even when the server sends nothing at all.
    if (options.cancel) {
      auto raced = co_await runtime::race(socket.async_read_some(asio::buffer(net), kTuple), *options.cancel);
      // A read the cancel cut short still answers (its "operation aborted"): the cancel is what counts.
      if (!raced || options.cancel->is_cancelled()) co_return Interrupt{"cancelled", true};
      r = *raced;
    } else {
      r = co_await socket.async_read_some(asio::buffer(net), kTuple);
    }
    auto [ec, n] = r;
    if (ec) {
      // The socket stays open here; read_reply, or `open` during the login, closes it when the
      // Interrupt reaches them.
      transport_failed = true;
      co_return Interrupt{system_error_text(ec)};
    }
    co_return n;
  }

  // Not raced against the cancel token: a request cut off partway would leave a stream on which
  // not even an attention could follow.
  asio::awaitable<std::optional<Interrupt>> write_socket(std::string_view bytes) {
    if (!open) co_return Interrupt{"the connection is closed"};
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) {
      transport_failed = true;
      close();  // part of a request may have gone out: the stream cannot be trusted on
      co_return Interrupt{system_error_text(ec)};
    }
    co_return std::nullopt;
  }

  // Sends what the TLS engine has queued for the network.
  asio::awaitable<std::optional<Interrupt>> flush_tls() {
    std::string out;
    char buf[16384];
    // An empty memory BIO answers with no positive count, which ends the loop.
    int n;
    while ((n = BIO_read(network_out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    if (out.empty()) co_return std::nullopt;
    co_return co_await write_socket(out);
  }

  // At least `n` unread bytes in `plain`.
  asio::awaitable<std::optional<Interrupt>> fill(std::size_t n) {
    // A fully used buffer is simply cleared. Otherwise bytes are moved only when more than 64 KiB
    // and over half of the buffer are used, so that the copying stays in proportion to the bytes
    // received.
    if (plain_pos > 0 && plain_pos == plain.size()) {
      plain.clear();
      plain_pos = 0;
    } else if (plain_pos > 65536 && plain_pos * 2 > plain.size()) {
      // The packets read so far go: a long reply keeps only its unread bytes here.
      plain.erase(0, plain_pos);
      plain_pos = 0;
    }
    // Under TLS each turn first takes what the engine can already decrypt and goes to the socket
    // only on WANT_READ, since one socket read may bring several records.
    while (plain.size() - plain_pos < n) {
      if (tls) {
        char buf[16384];
        ERR_clear_error();  // the queue is per thread and a coroutine moves between threads
        const int got = SSL_read(ssl.get(), buf, sizeof buf);
        if (got > 0) {
          plain.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        const int e = SSL_get_error(ssl.get(), got);
        if (e == SSL_ERROR_ZERO_RETURN)
          co_return Interrupt{"connection reset: the server ended the TLS session"};
        if (e != SSL_ERROR_WANT_READ) co_return Interrupt{"TLS failure: " + openssl_error_text()};
        // The engine may have output of its own that the server must see before it answers, so
        // this goes out ahead of the wait.
        if (auto i = co_await flush_tls()) co_return i;
      }
      auto got = co_await read_socket();
      if (auto* i = std::get_if<Interrupt>(&got)) co_return std::move(*i);
      const auto count = std::get<std::size_t>(got);
      if (tls) {
        if (BIO_write(network_in, net.data(), static_cast<int>(count)) != static_cast<int>(count))
          co_return Interrupt{"TLS failure: cannot buffer received bytes"};
      } else {
        plain.append(net.data(), count);
      }
    }
    co_return std::nullopt;
  }

  // --- packets ---

  // Appends the payload of the next packet to `payload`; answers its type and status.
  asio::awaitable<Step<std::pair<std::uint8_t, std::uint8_t>>> read_packet(std::string& payload) {
    // The length is known only once the header is in, hence two fills. The header fields are
    // copied out between them, because the second fill may move `plain` and leave `h` dangling.
    if (auto i = co_await fill(kHeader)) co_return std::move(*i);
    const auto* h = reinterpret_cast<const unsigned char*>(plain.data() + plain_pos);
    const std::uint8_t type = h[0];
    const std::uint8_t status = h[1];
    // High byte first and header included: 0x1F 0x40 is 8000, which leaves a payload of 7992
    // bytes.
    const std::size_t length = (std::size_t{h[2]} << 8) | h[3];
    if (length < kHeader) co_return Interrupt{fmt::format("packet of impossible length {}", length)};
    if (auto i = co_await fill(length)) co_return std::move(*i);
    payload.append(plain, plain_pos + kHeader, length - kHeader);
    plain_pos += length;
    co_return std::pair{type, status};
  }

  // Cuts a payload into packets of at most packet_size bytes. At 4096 there is room for 4088, so a
  // payload of 5000 becomes packets of 4096 and 920 bytes, and only the second has the end mark.
  std::string framed(PacketType type, std::string_view payload) const {
    const std::size_t room = packet_size - kHeader;
    std::string out;
    std::uint8_t id = 1;
    std::size_t at = 0;
    // Runs at least once, so that an empty payload still makes one 8-byte packet with the end
    // mark; the attention is such a packet.
    do {
      const std::size_t n = std::min(room, payload.size() - at);
      const bool last = at + n == payload.size();
      const std::size_t length = n + kHeader;
      out.push_back(static_cast<char>(type));
      out.push_back(static_cast<char>(last ? kStatusEom : 0));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xFF));
      out.push_back(0);
      out.push_back(0);
      // Wraps from 255 to 0 in a longer message.
      out.push_back(static_cast<char>(id++));
      out.push_back(0);
      out.append(payload.substr(at, n));
      at += n;
    } while (at < payload.size());
    return out;
  }

  asio::awaitable<std::optional<Interrupt>> send(PacketType type, std::string_view payload) {
    const std::string bytes = framed(type, payload);
    if (!tls) co_return co_await write_socket(bytes);
    std::size_t at = 0;
    while (at < bytes.size()) {
      // SSL_write takes an int length, so a larger request goes in several pieces.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - at, INT_MAX));
      ERR_clear_error();
      const int n = SSL_write(ssl.get(), bytes.data() + at, chunk);
      if (n <= 0) {
        // Part of the message may be out already, so no other request could follow on this stream.
        close();
        co_return Interrupt{"TLS failure: " + openssl_error_text()};
      }
      at += static_cast<std::size_t>(n);
      // SSL_write only puts records into the memory buffer; they reach the socket here.
      if (auto i = co_await flush_tls()) co_return i;
    }
    co_return std::nullopt;
  }

  // --- one reply message, as tokens ---

  void begin_message() {
    // Must come before the first next_token of a message. Unparsed bytes of the former message are
    // dropped, while packets still waiting in `plain` are kept.
    message.clear();
    message_pos = 0;
    message_done = false;
  }

  // Reads packets until the unread part is about twice as long or the message ends. With 100 bytes
  // unread it aims for 201; with max_token at 150 it aims for 151, and if the token is still
  // incomplete then, the next call fails.
  asio::awaitable<std::optional<Interrupt>> read_more() {
    const std::size_t unread = message.size() - message_pos;
    if (message_pos > 65536 && message_pos * 2 > message.size()) {
      message.erase(0, message_pos);
      message_pos = 0;
    }
    // Read on until the unread part has doubled, so that a long value is parsed a few times,
    // not once per packet.
    // (No further than just past the bound, so that only a token itself can pass it.)
    const std::size_t want = std::min(message.size() - message_pos + unread + 1, options.max_token + 1);
    // What is unread begins with the token that needs more: it may not grow past its bound.
    if (message.size() - message_pos > options.max_token)
      co_return Interrupt{
          fmt::format("malformed reply: a row or value larger than {}", size_text(options.max_token))};
    while (!message_done && message.size() - message_pos < want) {
      auto got = co_await read_packet(message);
      if (auto* i = std::get_if<Interrupt>(&got)) co_return std::move(*i);
      const auto [type, status] = std::get<0>(got);
      if (type != static_cast<std::uint8_t>(PacketType::reply))
        co_return Interrupt{fmt::format("unexpected packet type 0x{:02X} in a reply", type)};
      if (status & kStatusEom) message_done = true;
    }
    co_return std::nullopt;
  }

  // The next token of the current message; nullopt in the value at the message's end.
  asio::awaitable<Step<std::optional<Token>>> next_token(bool keep_row) {
    for (;;) {
      // Both halves are needed: with all bytes parsed but the last packet not yet in, the message
      // still goes on.
      if (message_pos == message.size() && message_done) co_return std::optional<Token>();
      Token token;
      switch (parser.next(message, message_pos, token, keep_row)) {
        case TokenParser::Status::token:
          co_return std::optional<Token>(std::move(token));
        case TokenParser::Status::error:
          close();
          co_return Interrupt{"malformed reply: " + parser.error()};
        case TokenParser::Status::need_more:
          // The last packet is in, so waiting for more would take bytes of another message for the
          // rest of this token.
          if (message_done) {
            close();
            co_return Interrupt{"malformed reply: it ends inside a token"};
          }
          if (auto i = co_await read_more()) co_return std::move(*i);
          break;
      }
    }
  }

  // Takes over what the server changed. A packet size, collation or descriptor of unexpected form
  // is ignored and the former one stays.
  void apply(const EnvChange& env) {
    switch (env.type) {
      case 1:
        database = env.new_value;
        break;
      case 4: {
        // Decimal text: "8000" becomes 8000. A non-digit or a value over 32767 leaves the size
        // alone, as does one under 512, empty text included. The test inside the loop keeps `v`
        // from overflowing, and the lower limit keeps the size above the header that `framed`
        // subtracts.
        unsigned v = 0;
        for (char c : env.new_value) {
          if (c < '0' || c > '9') return;
          v = v * 10 + static_cast<unsigned>(c - '0');
          if (v > 32767) return;
        }
        if (v >= 512) packet_size = static_cast<std::uint16_t>(v);
        break;
      }
      case 7:
        // Four bytes, lowest first, then the sort order: 09 04 D0 00 34 gives info 0x00D00409 and
        // sort_id 52.
        if (env.new_value.size() == 5) {
          const auto* b = reinterpret_cast<const unsigned char*>(env.new_value.data());
          collation.info = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                           std::uint32_t{b[3]} << 24;
          collation.sort_id = b[4];
        }
        break;
      case 8:
        if (env.new_value.size() == 8) {
          transaction = 0;
          // The lowest byte comes first, so the loop runs from the last byte down: 01 followed by
          // seven zero bytes gives 1.
          for (int i = 7; i >= 0; --i)
            transaction =
                (transaction << 8) | static_cast<unsigned char>(env.new_value[static_cast<std::size_t>(i)]);
        }
        break;
      // Back to 0, so that the next request does not name a transaction that is over.
      case 9:
      case 10:
      case 11:
      case 17:
        transaction = 0;
        break;
      default:
        break;
    }
  }

  // Gathers for the caller what `apply` keeps only as a descriptor. The commit callback runs right
  // here, with the rest of the reply perhaps still unread, so the commit is known even if the
  // reply then fails.
  static void note_transaction(TransactionEvents& events, const EnvChange& env, const ReplyOptions& opt) {
    switch (env.type) {
      case 8:
        events.began = true;
        break;
      case 9:
        events.committed = true;
        end(events, TransactionEnd::committed);
        if (opt.on_commit) opt.on_commit();
        break;
      case 10:
        events.rolled_back = true;
        end(events, TransactionEnd::rolled_back);
        break;
      case 17:
        end(events, TransactionEnd::ended);
        break;
      default:
        break;
    }
  }
  // The first end stays: a commit followed by a rollback in one reply sets both flags but leaves
  // first_end at committed.
  static void end(TransactionEvents& events, TransactionEnd how) {
    events.ended = true;
    if (events.first_end == TransactionEnd::none) events.first_end = how;
  }

  // --- TLS inside pre-login packets ---

  asio::awaitable<Result<void>> start_tls() {
    // The TLS engine never touches the socket: it works on two memory buffers, and the loop below
    // carries their bytes in pre-login packets.
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) co_return err("TLS failure: " + openssl_error_text());
    // Inside pre-login packets the handshake speaks TLS 1.2 at most.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Chain checking is set here and the host name check further down; trust_server_certificate
    // leaves out both.
    if (!options.trust_server_certificate) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
        co_return err("TLS failure: cannot load the system's certificate authorities");
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) co_return err("TLS failure: " + openssl_error_text());
    network_in = BIO_new(BIO_s_mem());
    network_out = BIO_new(BIO_s_mem());
    if (!network_in || !network_out) {
      // `ssl` does not own them yet, so they are freed by hand; BIO_free accepts the one that is
      // null.
      BIO_free(network_in);
      BIO_free(network_out);
      co_return err("TLS failure: out of memory");
    }
    SSL_set_bio(ssl.get(), network_in, network_out);
    SSL_set_connect_state(ssl.get());
    if (options.resumption) {
      if (auto* s = static_cast<SSL_SESSION*>(Connection::take_session(*options.resumption))) {
        SSL_set_session(ssl.get(), s);  // takes its own reference
        SSL_SESSION_free(s);
      }
    }

    asio::error_code ec;
    // Parsed only to tell an address from a name: an error in `ec` means a name. Only a name goes
    // into the server name extension, and the certificate is matched against a host name or an IP
    // address accordingly.
    const auto ip = asio::ip::make_address(options.server_name, ec);
    if (ec && !options.server_name.empty()) SSL_set_tlsext_host_name(ssl.get(), options.server_name.c_str());
    if (!options.trust_server_certificate) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
      const int ok = ec ? X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0)
                        : X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
      if (ok != 1) co_return err("TLS failure: cannot set the host name to check");
    }
    (void)ip;

    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl.get());
      // Read the outcome before any await: the error queue belongs to this thread.
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
      std::string failure;
      // WANT_READ is the normal wait for the server's next bytes. Any other outcome is put into
      // words now but returned only after the pending output has been sent.
      if (r != 1 && e != SSL_ERROR_WANT_READ) {
        const long verify = SSL_get_verify_result(ssl.get());
        failure = "TLS handshake failed: " + openssl_error_text();
        if (verify != X509_V_OK) failure += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      std::string out;
      char buf[16384];
      int n;
      while ((n = BIO_read(network_out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      // Sent before the outcome is acted on: after a failure this may be an alert that tells the
      // server why, after success the client's last handshake bytes.
      if (!out.empty()) {
        if (auto i = co_await send(PacketType::prelogin, out))
          co_return err(failure.empty() ? i->text : failure);
      }
      if (r == 1) break;
      if (!failure.empty()) co_return err(std::move(failure));
      std::string payload;
      // One packet per turn; a record split over several packets just leads to another WANT_READ.
      auto got = co_await read_packet(payload);
      if (auto* i = std::get_if<Interrupt>(&got))
        co_return err(i->cancelled ? "cancelled" : "TLS handshake failed: " + i->text);
      const auto type = std::get<0>(got).first;
      if (type != static_cast<std::uint8_t>(PacketType::prelogin) &&
          type != static_cast<std::uint8_t>(PacketType::reply))
        co_return err(fmt::format("TLS handshake failed: unexpected packet type 0x{:02X}", type));
      if (BIO_write(network_in, payload.data(), static_cast<int>(payload.size())) !=
          static_cast<int>(payload.size()))
        co_return err("TLS failure: cannot buffer received bytes");
    }
    // Leftover bytes came outside the handshake and would never pass through the TLS engine, so
    // they end the login instead of being read as part of a reply.
    if (plain_pos != plain.size())
      co_return err("TLS handshake failed: the server sent bytes before the handshake ended");
    // A resumed session came from the store, so only a full handshake has a new one to keep. The
    // reference from SSL_get1_session passes to keep_session.
    if (options.resumption && !SSL_session_reused(ssl.get())) {
      if (SSL_SESSION* s = SSL_get1_session(ssl.get())) Connection::keep_session(*options.resumption, s);
    }
    plain.clear();
    plain_pos = 0;
    tls = true;
    co_return Result<void>();
  }

  // Each step rests on the one before: the pre-login reply settles the encryption, and the login
  // request, which holds the password, is sent only once start_tls has succeeded.
  asio::awaitable<Result<void>> login() {
    if (auto i = co_await send(PacketType::prelogin, prelogin_request(Encryption::on)))
      co_return err(i->text);
    std::string payload;
    for (;;) {
      auto got = co_await read_packet(payload);
      if (auto* i = std::get_if<Interrupt>(&got)) co_return err(i->text);
      if (std::get<0>(got).second & kStatusEom) break;
      if (payload.size() > kMaxPreloginReply)
        co_return err(fmt::format("pre-login reply larger than {}", size_text(kMaxPreloginReply)));
    }
    auto parsed = parse_prelogin_reply(payload);
    if (!parsed) co_return err(std::move(parsed).error());
    const PreloginReply reply = *parsed;
    if (reply.encryption == Encryption::not_supported)
      co_return err("the server does not support encryption, which this client requires");
    if (reply.encryption != Encryption::on && reply.encryption != Encryption::required)
      co_return err(
          "the server would encrypt only the login, but this client requires encryption throughout");

    auto tls_started = co_await start_tls();
    if (!tls_started) co_return err(std::move(tls_started).error());

    LoginFields fields;
    fields.host_name = local_host_name();
    fields.user = options.user;
    fields.password = options.password;
    fields.app_name = options.app_name;
    fields.server_name = options.server_name;
    fields.database = options.database;
    fields.packet_size = kRequestedPacketSize;
    if (auto i = co_await send(PacketType::login7, login7_request(fields))) co_return err(i->text);

    begin_message();
    std::optional<ServerMessage> refusal;
    bool acknowledged = false;
    for (;;) {
      auto step = co_await next_token(true);
      if (auto* i = std::get_if<Interrupt>(&step)) co_return err(i->text);
      auto& token = std::get<std::optional<Token>>(step);
      if (!token) break;
      if (auto* env = std::get_if<EnvChange>(&*token)) {
        // The granted packet size, the database and the collation arrive here, before the first
        // statement is framed or encoded with them.
        apply(*env);
      } else if (auto* ack = std::get_if<LoginAck>(&*token)) {
        acknowledged = true;
        tds_version = ack->tds_version;
      } else if (auto* msg = std::get_if<ServerMessage>(&*token)) {
        // Reading goes on to the end of the message, but the first error is the one reported.
        if (msg->error && !refusal) refusal = *msg;
      }
    }
    // Tested before the acknowledgement, so that the server's own words win over the general text
    // below.
    if (refusal) {
      login_refused = true;
      co_return err(refusal->text);
    }
    if (!acknowledged) co_return err("the server ended the login without acknowledging it");
    log::debug(kLogTarget, "logged in, TDS version {:08X}, packet size {}", tds_version, packet_size);
    co_return Result<void>();
  }

  // --- a statement's reply ---

  asio::awaitable<Reply> read_reply(const ReplyOptions& opt) {
    Reply reply;
    std::optional<ResultSet> current;
    std::optional<ResultSet> kept;  // last_non_empty: the latest finished set with rows
    bool any_result = false;
    bool first_set_done = false;

    // A set has no end token of its own; it ends when the next columns come or the loop is over.
    // Under last_non_empty, sets of 3, 0, 5 and 0 rows leave the one of 5, as each later set with
    // rows replaces the one kept.
    auto finish_set = [&] {
      if (!current) return;
      switch (opt.keep) {
        case ReplyOptions::Keep::all_sets:
          reply.result_sets.push_back(std::move(*current));
          break;
        case ReplyOptions::Keep::last_non_empty:
          if (current->row_count > 0) kept = std::move(*current);
          break;
        case ReplyOptions::Keep::first_set:
          if (!first_set_done) reply.result_sets.push_back(std::move(*current));
          first_set_done = true;
          break;
      }
      current.reset();
    };
    // The first failure stays; errors after it are still found among the messages.
    auto fail = [&](ReplyFailure f) {
      if (!reply.failure) reply.failure = std::move(f);
    };

    // After a cancel: the attention is out and the reply is read on, within attention_bound, to
    // its acknowledgement. When the statement's own final DONE comes first, the server had run it.
    std::optional<net::StepDeadline> attention_deadline;
    // Holds the caller's token while the rest of the reply is read; end_attention puts it back.
    std::optional<runtime::CancellationToken> held_cancel;
    bool failed_before_attention = false;
    bool finished = false;
    // The single way out once a cancel was seen; it closes the connection with or without an
    // acknowledgement. A failure from before the cancel is kept, while one that came after it is
    // replaced by "cancelled", unless the final DONE had already arrived.
    auto end_attention = [&](bool acknowledged) {
      close();
      options.cancel = std::move(held_cancel);
      if (!acknowledged) log::debug(kLogTarget, "no acknowledgement of the attention within the bound");
      if (finished) {
        fail({"cancelled", false, any_result, true, true});
      } else if (!failed_before_attention) {
        reply.failure = ReplyFailure{"cancelled", false, any_result, true};
      }
    };

    begin_message();
    for (;;) {
      // Decided before the token is read, because the parser is told too. With keep_rows at 100, a
      // set of 250 rows keeps 100 but has a row_count of 250.
      const bool keep_row = current && current->rows.size() < opt.keep_rows &&
                            !(opt.keep == ReplyOptions::Keep::first_set && first_set_done);
      Step<std::optional<Token>> step = Interrupt{};
      if (attention_deadline) {
        // A reply that floods in never waits, so its timer alone cannot end it: the clock does.
        std::optional<Step<std::optional<Token>>> in_time;
        if (!(co_await attention_deadline->pace()))
          in_time = co_await net::within(*attention_deadline, next_token(keep_row));
        if (!in_time) {
          end_attention(false);
          break;
        }
        step = std::move(*in_time);
      } else {
        step = co_await next_token(keep_row);
      }
      if (auto* i = std::get_if<Interrupt>(&step)) {
        if (i->cancelled) {
          held_cancel = std::move(options.cancel);  // the reads on must not stop at the token
          // An optional that was moved from still holds a value, so it must be emptied for the
          // reads to run without a race.
          options.cancel.reset();
          // Noted now, since the attention may itself bring errors that must not count as the
          // statement's own.
          failed_before_attention = reply.failure.has_value();
          // `send` gives a value only on failure, so the negation means that the attention went
          // out.
          if (open && !(co_await send(PacketType::attention, {}))) {
            log::debug(kLogTarget, "attention sent");
            attention_deadline.emplace(options.attention_bound);
            // Not put back later: each way out after the attention closes the connection.
            options.max_token = std::min(options.max_token, kMaxTokenAfterAttention);
            continue;
          }
          end_attention(false);
        } else if (attention_deadline) {
          end_attention(false);
        } else {
          close();
          fail({i->text, false, any_result, false});
        }
        break;
      }
      auto& token = std::get<std::optional<Token>>(step);
      if (!token && finished) {  // the acknowledgement comes as a message of its own
        // The statement's message is used up, so the next one is opened to look for the
        // acknowledgement in it.
        begin_message();
        continue;
      }
      if (!token) {
        if (attention_deadline) {
          end_attention(false);
          break;
        }
        close();
        fail({"malformed reply: it ends without its final DONE", false, any_result, false});
        break;
      }
      if (finished) {  // only the acknowledgement is still wanted
        // Rows, counts and messages no longer matter here; tokens are parsed only to reach the
        // DONE that carries the attention mark.
        if (auto* d = std::get_if<Done>(&*token); d && d->attention()) {
          end_attention(true);
          break;
        }
        continue;
      }
      if (auto* cols = std::get_if<ColumnsToken>(&*token)) {
        finish_set();
        any_result = true;
        current = ResultSet{cols->columns, {}, 0};
      } else if (auto* row = std::get_if<RowToken>(&*token)) {
        // A row without columns before it has no set to go to and is passed over.
        if (!current) continue;
        ++current->row_count;
        if (keep_row) current->rows.push_back(std::move(row->values));
      } else if (auto* done = std::get_if<Done>(&*token)) {
        // A count on a done_proc token is left out, so affected_rows does not add it. Any other
        // count marks that the statement had a result, which a later failure reports.
        if (done->kind != Done::Kind::done_proc && done->has_count()) {
          reply.statement_counts.push_back(done->row_count);
          any_result = true;
        }
        // Must come before the test for the final DONE: the acknowledgement may look like one, and
        // the loop would then wait for a second acknowledgement until the bound.
        if (attention_deadline && done->attention()) {
          end_attention(true);
          break;
        }
        // A done_in_proc, or a DONE that announces more, does not end the reply. After an
        // attention the final DONE only sets `finished`, as the acknowledgement is still to come.
        if (done->kind != Done::Kind::done_in_proc && !done->more()) {
          if (attention_deadline) {
            finished = true;
            continue;
          }
          if (message_pos != message.size()) continue;  // bytes follow: read them too
          break;
        }
      } else if (auto* msg = std::get_if<ServerMessage>(&*token)) {
        // A server error does not end the loop: the reply is read on to its final DONE, so that
        // the connection stays usable for the next request.
        if (msg->error) fail({msg->text, true, any_result, false});
        reply.messages.push_back(std::move(*msg));
      } else if (auto* env = std::get_if<EnvChange>(&*token)) {
        apply(*env);
        note_transaction(reply.transaction, *env, opt);
      }
    }
    // Done after a failure as well, so rows that came before it still reach the caller.
    finish_set();
    if (opt.keep == ReplyOptions::Keep::last_non_empty && kept) reply.result_sets.push_back(std::move(*kept));
    co_return reply;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() {
  if (impl_) impl_->close();
}

// Answers a Connection only after a complete login; on any failure the socket is closed. The one
// deadline covers pre-login, handshake and login together. `why` may be null.
asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::ip::tcp::socket socket,
                                                                      ConnectOptions options,
                                                                      OpenFailure* why) {
  auto impl = std::make_unique<Impl>(std::move(socket), std::move(options));
  const auto budget = impl->options.open_deadline;
  auto in_time = co_await net::within(budget, impl->login());
  Result<void> logged_in = in_time ? std::move(*in_time) : err("login timed out after " + duration_text(budget));
  // A server that never finished is lost on the way, as a reset connection would be.
  if (!in_time) impl->transport_failed = true;
  // The order decides: a refusal by the server is reported as such even if the transport failed
  // too.
  if (why != nullptr) {
    *why = logged_in                ? OpenFailure::none
           : impl->login_refused    ? OpenFailure::server_refused
           : impl->transport_failed ? OpenFailure::transport
                                    : OpenFailure::other;
  }
  if (!logged_in) {
    impl->close();
    co_return err(std::move(logged_in).error());
  }
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// The coroutine holds only a view and a reference, and it starts when awaited, so the statement
// and the parameters must live until then.
asio::awaitable<Reply> Connection::execute(std::string_view statement,
                                           const std::vector<Parameter>& parameters, ReplyOptions options) {
  Impl& c = *impl_;
  if (!c.open) {
    Reply r;
    r.failure = ReplyFailure{"the connection is closed"};
    co_return r;
  }
  // Nothing has been sent yet, but the connection is closed all the same, as after a cancel in the
  // middle of a reply.
  if (c.options.cancel && c.options.cancel->is_cancelled()) {
    c.close();
    Reply r;
    r.failure = ReplyFailure{"cancelled", false, false, true};
    co_return r;
  }
  // Built with the collation and the transaction descriptor as the replies before this one left
  // them.
  const std::string request = execute_sql_request(statement, parameters, c.collation, c.transaction);
  if (auto i = co_await c.send(PacketType::rpc, request)) {
    Reply r;
    r.failure = ReplyFailure{i->text};
    co_return r;
  }
  co_return co_await c.read_reply(options);
}

// Without watch_cancel the token is set aside for the whole exchange, so that a commit or rollback
// runs to its end even when the caller has already cancelled. Either way the token is back in
// place before the reply is returned.
asio::awaitable<Reply> Connection::transaction(TransactionRequest kind, bool watch_cancel) {
  Impl& c = *impl_;
  if (!c.open) {
    Reply r;
    r.failure = ReplyFailure{"the connection is closed"};
    co_return r;
  }
  auto token = std::move(c.options.cancel);
  c.options.cancel.reset();
  if (watch_cancel) c.options.cancel = token;
  Reply reply;
  if (c.options.cancel && c.options.cancel->is_cancelled()) {
    c.close();
    reply.failure = ReplyFailure{"cancelled", false, false, true};
  } else if (auto i = co_await c.send(PacketType::transaction_manager, transaction_request(kind, c.transaction))) {
    reply.failure = ReplyFailure{i->text};
  } else {
    reply = co_await c.read_reply(ReplyOptions{});
  }
  c.options.cancel = std::move(token);
  co_return reply;
}

// Can turn false without a call to close(), for example after a malformed or cancelled reply, so
// ask again before reusing the connection.
bool Connection::is_open() const {
  return impl_->open;
}
bool Connection::transport_failed() const {
  return impl_->transport_failed;
}
void Connection::close() {
  impl_->close();
}
// 0 while no transaction is open, as far as the replies read so far tell.
std::uint64_t Connection::transaction_descriptor() const {
  return impl_->transaction;
}
const std::string& Connection::database() const {
  return impl_->database;
}
std::uint32_t Connection::tds_version() const {
  return impl_->tds_version;
}
// The default of 4096 unless the server named a valid size.
std::uint16_t Connection::packet_size() const {
  return impl_->packet_size;
}

}  // namespace vn::tds
