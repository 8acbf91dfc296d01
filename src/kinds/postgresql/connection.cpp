/*
 * Drives libpq's non-blocking interface from asio coroutines. open() resolves the host, steps the
 * login and hands the descriptor to Socket, which does the waiting. A statement then goes through
 * send(), which queues and flushes it, and step(), which must be called until it gives a result
 * without a row; fetch_all() and execute() wrap that pair, while describe() runs its own pipeline.
 * Two flags carry the state between calls: in_statement_ while replies are outstanding, and
 * broken_ once the session can serve no further statement. Both feed reusable().
 */
#include "kinds/postgresql/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect/error_kinds.h"
#include "kinds/postgresql/connector.h"
#include "log/log.h"
#include "net/io_error.h"
#include "net/resolver.h"
#include "net/tcp_connect.h"
#include "text/debug_form.h"

namespace vn::postgresql {

namespace {

// Folds libpq's multi-line text into one line: "failed: a\n\tIs it running?\n" becomes "failed: a
// Is it running?". Trailing blanks go first, so the last line end leaves no space behind.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(' ');
      while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// libpq takes these texts as C strings, so "ab\0cd" would silently go out as "ab"; callers refuse
// such a text instead.
bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// libpq words some network failures without any of the words the proxy fallback looks for.
std::string with_network_marker(std::string text) {
  // Text that already reads as a connection error stays as it is, so no second marker is added.
  if (connect::is_connection_error(text)) return text;
  if (text.find("No route to host") != std::string::npos) return text + " (os error 113)";
  for (std::string_view lost : {"server closed the connection unexpectedly", "EOF detected",
                                "could not receive data from server", "could not send data to server"}) {
    if (text.find(lost) != std::string::npos) return text + " (connection reset)";
  }
  return text;
}

// A refusal the server itself sent during the login: libpq puts its severity right after
// "... failed: ". With several addresses tried, the last attempt's words are the answer.
bool is_server_refusal(std::string_view text) {
  // The 8 is the length of "failed: ". In "... failed: FATAL: password authentication failed for
  // user" the later "failed" has no colon, so the search still lands on libpq's own words and the
  // rest starts with "FATAL:".
  const auto at = text.rfind("failed: ");
  if (at == std::string_view::npos) return false;
  const std::string_view rest = text.substr(at + 8);
  return rest.rfind("FATAL:", 0) == 0 || rest.rfind("ERROR:", 0) == 0;
}

}  // namespace

// The connection's socket as the runtime sees it. libpq owns the descriptor; the runtime only
// waits on it. Waiting for input peeks one byte, which first looks at the socket and only
// then waits, so input that arrived before the wait is never missed; waiting for room to
// write registers the descriptor afresh, which asks the kernel for the socket's state anew.
struct PgConnection::Socket {
  explicit Socket(asio::any_io_executor ex) : socket(std::move(ex)) {}
  // An asio socket closes its descriptor when destroyed, and libpq would then close the same
  // number again, so the descriptor is taken back first.
  ~Socket() { release(); }

  void release() {
    if (fd >= 0 && socket.is_open()) {
      // The release also cancels waits still pending on the socket, and its error has no use here.
      asio::error_code ignored;
      socket.release(ignored);
    }
    fd = -1;
  }
  // Points the socket at libpq's current descriptor. The old one is released first because asio
  // refuses to assign to a socket that is already open.
  Result<void> bind(int new_fd) {
    release();
    if (new_fd < 0) return err("connection has no socket");
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // AF_INET is only the fallback when getsockname fails; otherwise the descriptor's own family
    // is used, such as AF_INET6.
    int family = AF_INET;
    if (::getsockname(new_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) family = addr.ss_family;
    asio::error_code ec;
    socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), new_fd, ec);
    if (ec) return err(net::io_error_text(ec));
    fd = new_fd;
    return ok();
  }
  asio::awaitable<void> readable() {
    char byte = 0;
    asio::error_code ec;
    // The peek leaves the byte in the kernel's queue, so libpq still reads the whole message.
    co_await socket.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Any other outcome (an error, the end of stream) is libpq's to read and report.
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  }
  asio::awaitable<void> writable() {
    const int again = fd;
    if (auto b = bind(again); !b) co_return;  // libpq's next call reports the state
    asio::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait unwinds the calling coroutine rather than letting its loop go back to
    // libpq.
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  }

  asio::generic::stream_protocol::socket socket;
  int fd = -1;
};

PgCancelKey::~PgCancelKey() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

void PgCancelKey::send() const {
  // PQgetCancel can give null, and the key then does nothing.
  if (cancel_ == nullptr) return;
  // PQcancel writes its reason here, and it is dropped: even a delivered request does not promise
  // an effect, since the statement may have ended already.
  std::array<char, 256> error{};
  (void)PQcancel(cancel_, error.data(), static_cast<int>(error.size()));
}

std::string pg_error_text(const PGconn* conn) {
  return one_line(PQerrorMessage(conn));
}

std::string pg_result_error_text(const PGresult* result) {
  // The primary field is the bare message, such as "relation "t" does not exist", without the
  // severity or the LINE and HINT parts. A result libpq made itself may lack that field, so the
  // full message is the fallback.
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary != nullptr)
    return one_line(primary);
  return one_line(PQresultErrorMessage(result));
}

PgConnection::PgConnection(PGconn* conn, std::unique_ptr<Socket> socket)
    : conn_(conn), socket_(std::move(socket)) {
  // libpq keeps this raw pointer, so the object must stay at one address for as long as the
  // receiver is set; it is held by unique_ptr and cannot be copied.
  if (conn_ != nullptr) PQsetNoticeReceiver(conn_, &PgConnection::on_notice, this);
}

PgConnection::~PgConnection() {
  socket_.reset();  // the runtime lets go of the descriptor before libpq closes it
  if (conn_ != nullptr) {
    end_notices();
    // A notice libpq still reads while closing has no connection left to count it.
    PQsetNoticeReceiver(conn_, [](void*, const PGresult*) {}, nullptr);
    PQfinish(conn_);
  }
}

void PgConnection::on_notice(void* self, const PGresult* notice) {
  auto* conn = static_cast<PgConnection*>(self);
  // Counts first, then compares: with 23 notices the first 20 are logged and the last 3 only raise
  // the count that end_notices() reports.
  if (++conn->notices_ > kNoticesPerStatement) return;
  // The plain severity may be translated by the server's language setting, which would defeat the
  // comparison with "WARNING"; it serves only when the untranslated field is absent.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(notice, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  const bool warning = severity != nullptr && std::string_view(severity) == "WARNING";
  // The server's words are quoted and escaped: no byte of them reaches a terminal as it is.
  log::log(warning ? log::Level::warn : log::Level::info, kDatasourceLogTarget, "PostgreSQL server {}: {}",
           severity != nullptr ? text::debug_str(severity) : std::string("notice"),
           text::debug_str(message != nullptr ? message : PQresultErrorMessage(notice)));
}

void PgConnection::end_notices() {
  if (notices_ > kNoticesPerStatement)
    log::info(kDatasourceLogTarget, "PostgreSQL server: {} further notices left out",
              notices_ - kNoticesPerStatement);
  notices_ = 0;
}

asio::awaitable<std::pair<std::unique_ptr<PgConnection>, std::optional<PgConnection::OpenError>>>
PgConnection::open(PgLogin login) {
  using Out = std::pair<std::unique_ptr<PgConnection>, std::optional<OpenError>>;
  auto fail = [](std::string text, bool refusal = false) {
    return Out{nullptr, OpenError{std::move(text), refusal}};
  };
  for (const std::string* v :
       {&login.host, &login.server_name, &login.user, &login.password, &login.dbname}) {
    // Checked before the name is resolved, so no address is dialled with a cut-off value.
    if (holds_nul(*v)) co_return fail("connection settings hold a NUL character");
  }
  for (const auto& [k, v] : login.options) {
    if (holds_nul(k) || holds_nul(v)) co_return fail("connection settings hold a NUL character");
  }

  auto executor = co_await asio::this_coro::executor;
  // Every address of the name, in the resolver's order: libpq tries the next one when one
  // cannot be reached (and stops at a refusal the server sent), all under the caller's
  // deadline. Each address goes with the same server name, for the certificate and SNI.
  const std::string& name = login.server_name.empty() ? login.host : login.server_name;
  // libpq splits the host list at commas, so a comma inside the name would add an entry and break
  // its pairing with the addresses.
  if (name.find(',') != std::string::npos) co_return fail("the host name holds a comma");
  std::string addresses;
  std::string names;
  {
    auto found = co_await net::resolve(login.host, login.port);
    if (!found) co_return fail(std::move(found).error());
    for (const auto& endpoint : *found) {
      if (!addresses.empty()) {
        addresses += ',';
        names += ',';
      }
      addresses += endpoint.address().to_string();
      names += name;
    }
  }

  // One port without commas applies to every address in the list.
  const std::string port = std::to_string(login.port);
  // The arrays only borrow pointers into names, addresses, port and login, which must stay
  // unchanged until PQconnectStartParams has copied them.
  std::vector<const char*> keys = {"host",     "hostaddr", "port",           "user",
                                   "password", "dbname",   "client_encoding"};
  std::vector<const char*> values = {
      names.c_str(),          addresses.c_str(),    port.c_str(), login.user.c_str(),
      login.password.c_str(), login.dbname.c_str(), "UTF8"};
  // libpq lets the later of two equal keywords win if its value is not empty, so an option can
  // replace one of the settings above, client_encoding included.
  for (const auto& [k, v] : login.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // The final 0 turns off dbname expansion: a database name holding "=" or shaped like a URL stays
  // a name and cannot bring in other settings.
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) co_return fail("out of memory");
  // Takes ownership at once, so an early return or a cancelled wait below still ends in PQfinish.
  std::unique_ptr<PgConnection> conn(new PgConnection(raw, nullptr));
  // Declared after `conn`, so it lets go of the descriptor before libpq closes it.
  auto socket = std::make_unique<Socket>(executor);
  if (PQstatus(raw) == CONNECTION_BAD) co_return fail(with_network_marker(pg_error_text(raw)));

  // libpq asks callers to act as if the first poll had answered "writing", so the loop waits for
  // room before it calls PQconnectPoll.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) {
      std::string text = pg_error_text(raw);
      const bool refusal = is_server_refusal(text);
      // A refusal gets no network marker, because the server was reached and only its answer was
      // negative.
      co_return fail(refusal ? std::move(text) : with_network_marker(std::move(text)), refusal);
    }
    // libpq may open a new socket at any step (another address, a second try without TLS).
    if (auto bound = socket->bind(PQsocket(raw)); !bound) co_return fail(bound.error());
    if (polling == PGRES_POLLING_READING) {
      co_await socket->readable();
    } else {
      co_await socket->writable();
    }
    polling = PQconnectPoll(raw);
  }
  // The last poll may have changed the descriptor too, so it is bound once more before statements
  // wait on it.
  if (auto bound = socket->bind(PQsocket(raw)); !bound) co_return fail(bound.error());
  // Without this PQflush would block the thread when the send buffer is full, instead of returning
  // 1.
  if (PQsetnonblocking(raw, 1) != 0) co_return fail(pg_error_text(raw));
  // Handed over only on success; from here the connection's destructor releases the socket ahead
  // of PQfinish.
  conn->socket_ = std::move(socket);
  co_return Out{std::move(conn), std::nullopt};
}

asio::awaitable<Result<void>> PgConnection::flush() {
  for (;;) {
    // 0 means all is sent, 1 that bytes remain, and -1 that sending failed.
    const int left = PQflush(conn_);
    if (left == 0) co_return ok();
    if (left < 0) {
      broken_ = true;
      co_return err(with_network_marker(pg_error_text(conn_)));
    }
    co_await socket_->writable();
    // The server may answer while we still send; take its bytes in so it never waits on us.
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      co_return err(with_network_marker(pg_error_text(conn_)));
    }
  }
}

// Gives the next result, or null at the end of a statement or pipeline request. The pointer is
// owned by the caller, who must wrap it in a PgResultHandle at once.
asio::awaitable<Result<PGresult*>> PgConnection::next_result() {
  // Asks libpq before waiting: its buffer may already hold a complete result, and a wait for fresh
  // bytes could then last forever.
  while (PQisBusy(conn_) != 0) {
    co_await socket_->readable();
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      co_return err(with_network_marker(pg_error_text(conn_)));
    }
  }
  co_return PQgetResult(conn_);
}

asio::awaitable<Result<void>> PgConnection::send(std::string_view sql, std::span<const std::string> params,
                                                 bool text_results) {
  if (holds_nul(sql)) co_return err("the statement holds a NUL character, which cannot be sent");
  // Borrows the parameters' own buffers, so the strings behind `params` must outlive the call.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (holds_nul(p)) co_return err("a parameter holds a NUL character, which cannot be sent");
    values.push_back(p.c_str());
  }
  if (broken_ || in_statement_) co_return err("the connection is not ready for another statement");
  end_notices();  // those of the login or of a statement not read to its end
  // A string_view need not end in a NUL, which libpq relies on, hence the copy.
  const std::string text(sql);
  // The null arrays leave parameter types to the server and mark the values as text; the last
  // argument picks the result format, 0 for text and 1 for binary.
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                        nullptr, text_results ? 0 : 1) == 0) {
    // A request libpq turned down on a healthy link leaves the connection usable; only a lost link
    // marks it broken.
    broken_ = PQstatus(conn_) != CONNECTION_OK;
    co_return err(with_network_marker(pg_error_text(conn_)));
  }
  // Set before the flush, so a flush that fails or is cancelled leaves reusable() false.
  // Single-row mode has to be chosen right after sending, before a result is fetched.
  in_statement_ = true;
  (void)PQsetSingleRowMode(conn_);
  co_return co_await flush();
}

asio::awaitable<Result<PgStep>> PgConnection::step() {
  // With nothing under way the answer looks like an end, and the state and message of an earlier
  // failure are kept.
  if (!in_statement_) co_return PgStep{};
  failed_state_.clear();
  failed_message_.clear();
  std::optional<std::string> failure;
  PgStep end;
  for (;;) {
    auto next = co_await next_result();
    if (!next) {
      // next_result() has set broken_ by now, so clearing this flag does not make the connection
      // reusable.
      in_statement_ = false;
      co_return Err{std::move(next).error()};
    }
    PgResultHandle result(*next);
    if (result.result == nullptr) break;  // the statement's results are all read
    switch (PQresultStatus(result.result)) {
      case PGRES_SINGLE_TUPLE:
        // Hands out one row and leaves the statement open. After a failure the loop only drains,
        // up to the null result that makes the session ready again.
        if (!failure) co_return PgStep{std::move(result), std::nullopt};
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        const char* count = PQcmdTuples(result.result);
        std::uint64_t n = 0;
        // The count is an empty string for commands without one: an UPDATE of three rows gives 3,
        // while CREATE TABLE leaves rows_affected unset.
        if (count != nullptr && *count != '\0') {
          std::from_chars(count, count + std::strlen(count), n);
          end.rows_affected = n;
        }
        break;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The session is left in the middle of a copy, so it must not serve another statement.
        broken_ = true;
        in_statement_ = false;
        co_return err("COPY is not supported here");
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        // The first error is the one reported; later ones are read past.
        if (!failure) {
          failure = pg_result_error_text(result.result);
          const char* state = PQresultErrorField(result.result, PG_DIAG_SQLSTATE);
          failed_state_ = state != nullptr ? state : "";
          const char* message = PQresultErrorField(result.result, PG_DIAG_MESSAGE_PRIMARY);
          failed_message_ = message != nullptr ? message : "";
        }
        break;
      // Other results, such as that of an empty query, count as neither row nor failure.
      default:
        break;
    }
  }
  in_statement_ = false;
  end_notices();
  if (failure) co_return Err{std::move(*failure)};
  co_return end;
}

asio::awaitable<Result<PgRows>> PgConnection::fetch_all(std::string_view sql,
                                                        std::span<const std::string> params,
                                                        std::size_t reply_cap) {
  auto sent = co_await send(sql, params);
  if (!sent) co_return Err{std::move(sent).error()};
  PgRows rows;
  query::ReplyBudget budget(reply_cap);
  for (;;) {
    auto s = co_await step();
    if (!s) co_return Err{std::move(s).error()};
    if (!s->row) break;
    // Charges the budget with growth only: rows that go from 1000 to 1400 held bytes take 400. The
    // row is added before the check, so the total can pass the cap by that row.
    const std::size_t held = rows.held_bytes();
    rows.add(s->row->result);
    s->row.reset();  // the row's own result goes at once
    if (!budget.take(rows.held_bytes() - held)) {
      broken_ = true;  // the rest of the reply is never read
      co_return Err{budget.over_text()};
    }
  }
  co_return rows;
}

asio::awaitable<Result<std::uint64_t>> PgConnection::execute(std::string_view sql,
                                                             std::span<const std::string> params) {
  auto sent = co_await send(sql, params);
  if (!sent) co_return Err{std::move(sent).error()};
  for (;;) {
    auto s = co_await step();
    if (!s) co_return Err{std::move(s).error()};
    // A row is freed as `s` ends with each pass. A SELECT reports a count as well, so one that
    // yields 5 rows returns 5.
    if (!s->row) co_return s->rows_affected.value_or(0);
  }
}

asio::awaitable<Result<std::vector<std::uint32_t>>> PgConnection::describe(std::span<const std::string> preludes,
                                                                            std::string_view sql) {
  failed_state_.clear();
  failed_message_.clear();
  failed_prelude_ = -1;
  // All texts are checked before anything is queued, so a refusal here leaves the session
  // untouched.
  for (std::size_t i = 0; i < preludes.size(); ++i) {
    if (holds_nul(preludes[i])) {
      failed_prelude_ = static_cast<int>(i);
      co_return err("the statement holds a NUL character, which cannot be sent");
    }
  }
  if (holds_nul(sql)) co_return err("the statement holds a NUL character, which cannot be sent");
  if (broken_ || in_statement_) co_return err("the connection is not ready for another statement");
  end_notices();
  const std::string text(sql);
  // Pipeline mode lets the preludes, the parse and the describe travel together instead of one
  // round trip each.
  if (PQenterPipelineMode(conn_) == 0) co_return err(pg_error_text(conn_));
  in_statement_ = true;
  // Once one call fails, the && skips those after it, so no request is queued behind a gap.
  bool queued = true;
  for (const std::string& before : preludes) {
    queued = queued && PQsendQueryParams(conn_, before.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  }
  // The empty name is the unnamed statement, which the next parse replaces, so nothing needs to be
  // deallocated.
  queued = queued && PQsendPrepare(conn_, "", text.c_str(), 0, nullptr) != 0 &&
           PQsendDescribePrepared(conn_, "") != 0 && PQpipelineSync(conn_) != 0;
  if (!queued) {
    // Requests already queued cannot be taken back, so the connection is given up.
    broken_ = true;
    in_statement_ = false;
    co_return err(with_network_marker(pg_error_text(conn_)));
  }
  if (auto sent = co_await flush(); !sent) {
    in_statement_ = false;
    co_return Err{std::move(sent).error()};
  }
  // The requests answer in order, each ending with a null result, and the flight with its sync.
  const int describe_request = static_cast<int>(preludes.size()) + 1;
  // Index of the request now answering. With two preludes, 0 and 1 are theirs, 2 is the parse and
  // 3 the describe, which matches 2 + 1.
  int request = 0;
  std::optional<std::string> failure;
  std::vector<std::uint32_t> types;
  for (;;) {
    auto next = co_await next_result();
    if (!next) {
      broken_ = true;
      in_statement_ = false;
      co_return Err{std::move(next).error()};
    }
    PgResultHandle result(*next);
    if (result.result == nullptr) {
      // A null result closes one request, not the flight; only the sync result ends the loop.
      ++request;
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.result);
    if (status == PGRES_PIPELINE_SYNC) break;
    // After an error the server skips the remaining requests, and libpq reports them as aborted.
    // That status matches neither branch, so the first failure stands.
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!failure) {
        failure = pg_result_error_text(result.result);
        const char* state = PQresultErrorField(result.result, PG_DIAG_SQLSTATE);
        failed_state_ = state != nullptr ? state : "";
        // A failure in the parse or the describe leaves -1, which tells the caller that `sql`
        // itself was refused.
        if (request < static_cast<int>(preludes.size())) failed_prelude_ = request;
      }
    } else if (status == PGRES_COMMAND_OK && request == describe_request) {
      // A statement that returns no rows has zero fields and gives an empty list.
      const int n = PQnfields(result.result);
      for (int i = 0; i < n; ++i) types.push_back(PQftype(result.result, i));
    }
  }
  in_statement_ = false;
  // libpq leaves pipeline mode only when every result has been read, which is why the loop runs on
  // to the sync even after a failure.
  if (PQexitPipelineMode(conn_) == 0) {
    broken_ = true;
    co_return err(pg_error_text(conn_));
  }
  end_notices();
  if (failure) co_return Err{std::move(*failure)};
  co_return types;
}

std::unique_ptr<PgCancelKey> PgConnection::cancel_key() const {
  // PQgetCancel copies what the request needs, so the key does not refer to this connection
  // afterwards.
  return std::make_unique<PgCancelKey>(PQgetCancel(conn_));
}

bool PgConnection::reusable() const {
  // An open or failed transaction also counts against reuse, for instance after describe() with
  // BEGIN among its preludes; it has to be ended first.
  return !broken_ && !in_statement_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::looks_alive() const {
  if (!reusable() || socket_ == nullptr) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // A zero timeout returns at once. Only 0, nothing pending, counts as alive; waiting bytes, a
  // hang-up or a failed poll do not.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace vn::postgresql
