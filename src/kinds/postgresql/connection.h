#pragma once

// One libpq connection driven on the runtime: the connect handshake and every statement use
// libpq's non-blocking calls, and the coroutine waits on the connection's socket between them,
// so a slow server or a long statement holds no thread. Dropping the connection (a passed
// deadline, a cancelled race) closes its socket at once.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/postgresql/rows.h"
#include "query/statement_deadline.h"

namespace vn::postgresql {

// Where and as whom to log in. Every value travels as its own libpq keyword, never inside a
// URL, so no byte of a name or password can change what the others mean.
struct PgLogin {
  std::string host;  // where to dial; a name is resolved here and passed as the address
  std::uint16_t port = 0;
  // The saved host: the name the server's certificate is checked against (and libpq's name of
  // the server, for SNI and the password file), whatever `host` dials, a local tunnel included;
  // an address in its bare form (net::certificate_name), which libpq checks as that address and
  // sends no SNI for. Empty: `host`.
  std::string server_name;
  std::string user;
  std::string password;
  std::string dbname;
  // Further libpq keywords (the data source's `params`), applied after the ones above.
  std::vector<std::pair<std::string, std::string>> options;
};

// The cancel key of a connection, usable from any thread after the connection is gone.
class PgCancelKey {
 public:
  explicit PgCancelKey(PGcancel* cancel) : cancel_(cancel) {}
  ~PgCancelKey();
  PgCancelKey(const PgCancelKey&) = delete;
  PgCancelKey& operator=(const PgCancelKey&) = delete;
  // Blocks for one round trip to the server: call it on a blocking lane.
  void send() const;

 private:
  PGcancel* cancel_;
};

// One result as libpq handed it, freed with the handle.
struct PgResultHandle {
  PGresult* result = nullptr;
  PgResultHandle() = default;
  explicit PgResultHandle(PGresult* r) : result(r) {}
  PgResultHandle(PgResultHandle&& o) noexcept : result(std::exchange(o.result, nullptr)) {}
  PgResultHandle& operator=(PgResultHandle&& o) noexcept {
    std::swap(result, o.result);
    return *this;
  }
  ~PgResultHandle() {
    if (result != nullptr) PQclear(result);
  }
  PgResultHandle(const PgResultHandle&) = delete;
  PgResultHandle& operator=(const PgResultHandle&) = delete;
};

// What a streamed statement yields next: a row (its one-row result), or the end.
struct PgStep {
  std::optional<PgResultHandle> row;           // set for a row
  std::optional<std::uint64_t> rows_affected;  // at the end of a command that reports a count
};

class PgConnection {
 public:
  struct Socket;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Resolves the host, logs in. Failures carry libpq's words ("connection to server at ...
  // failed: ..."), with a network marker added where libpq's words hold none; a refusal the
  // server sent (login, access rules, missing database) is flagged by `server_refusal`.
  struct OpenError {
    std::string text;
    bool server_refusal = false;
  };
  static asio::awaitable<std::pair<std::unique_ptr<PgConnection>, std::optional<OpenError>>> open(
      PgLogin login);

  // Sends one statement with text parameters through the extended protocol; results come in
  // binary form (or, with `text_results`, in the server's text form), one row at a time.
  // Statement and parameters must hold no NUL byte.
  asio::awaitable<Result<void>> send(std::string_view sql, std::span<const std::string> params = {},
                                     bool text_results = false);
  // The next row of the statement sent, or its end; a failed statement gives the server's
  // message. After the end the connection is ready for the next statement.
  asio::awaitable<Result<PgStep>> step();
  // send + every row, each copied out of libpq's result as it comes. Once the memory the rows
  // take passes `reply_cap` the read stops with "reply larger than 256 MiB" and the connection,
  // its reply unfinished, is of no further use.
  asio::awaitable<Result<PgRows>> fetch_all(std::string_view sql, std::span<const std::string> params = {},
                                            std::size_t reply_cap = query::kCatalogueReplyCap);
  // send + read to the end, rows dropped: the affected-row count (0 when none is reported).
  asio::awaitable<Result<std::uint64_t>> execute(std::string_view sql,
                                                 std::span<const std::string> params = {});

  // The type of each result column of `sql`, before it runs: the statement is parsed and
  // described, not executed, in one flight with `preludes` (statements run first, in order, such
  // as a search path and BEGIN). A failure gives the server's message (or, for a text holding a
  // NUL, ours, with nothing sent); failed_prelude() then tells which prelude failed, -1 when none
  // did (the statement's own failure, or the connection's).
  asio::awaitable<Result<std::vector<std::uint32_t>>> describe(std::span<const std::string> preludes,
                                                               std::string_view sql);
  int failed_prelude() const { return failed_prelude_; }

  // The SQLSTATE of the server's refusal that step() last gave, and its primary message as the
  // server worded it; empty otherwise.
  const std::string& failed_state() const { return failed_state_; }
  const std::string& failed_message() const { return failed_message_; }

  std::unique_ptr<PgCancelKey> cancel_key() const;
  // True while no statement is under way and the session is usable for another call.
  bool reusable() const;
  // A quick health check without a round trip: the session is open and nothing unexpected
  // (an error, the server closing) waits on the socket.
  bool looks_alive() const;
  PGconn* raw() const { return conn_; }

 private:
  PgConnection(PGconn* conn, std::unique_ptr<Socket> socket);
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<PGresult*>> next_result();

  // The server's notices go to the log, the first kNoticesPerStatement of each statement (or
  // of the login) line by line and the rest as one count when the statement ends.
  static void on_notice(void* self, const PGresult* notice);
  void end_notices();

  PGconn* conn_;
  std::unique_ptr<Socket> socket_;
  bool in_statement_ = false;
  bool broken_ = false;
  std::size_t notices_ = 0;
  std::string failed_state_;
  std::string failed_message_;
  int failed_prelude_ = -1;
};

inline constexpr std::size_t kNoticesPerStatement = 20;

// libpq's error text of a connection or a result, with trailing line ends removed.
std::string pg_error_text(const PGconn* conn);
std::string pg_result_error_text(const PGresult* result);

}  // namespace vn::postgresql
