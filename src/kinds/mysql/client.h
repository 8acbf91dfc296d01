#pragma once

// The MySQL-protocol client of the MySQL and OceanBase kinds, on MariaDB Connector/C. Every
// call here blocks: run it on the client lane. A `Pool` belongs to one command call or one
// connector; its connections are set up the same way (UTC time zone, utf8mb4, the added SQL
// modes) and are never shared between two threads at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kinds/mysql/values.h"
#include "query/commit_gate.h"
#include "query/result_rows.h"
#include "query/statement_deadline.h"
#include "query/statement_guards.h"
#include "runtime/blocking.h"

struct st_mysql;
struct st_mysql_stmt;

namespace vn::kinds::mysql {

// The time allowed to obtain a connection of a pool, the handshake included.
inline constexpr std::chrono::seconds kAcquireTimeout{30};
inline constexpr std::size_t kMaxPoolConnections = 5;

// A connection given back this recently is tested without a round trip: a look at its socket
// that waits for nothing (an end, a reset or bytes left unread mean it is not fit). One idle
// longer is pinged first.
inline constexpr std::chrono::milliseconds kFreshConnection{1000};

// Set on every connection before it is used.
inline constexpr std::string_view kSessionSetup =
    "SET time_zone = '+00:00', NAMES utf8mb4, sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), "
    "'PIPES_AS_CONCAT', 'NO_ENGINE_SUBSTITUTION')";

// Why a client call failed. `server_answered` is set when the server itself refused (an error
// packet: access denied, an unknown table): such a failure is never a network failure, whatever
// its text says. `network` is set when the client's error number tells that the path failed (no
// connection, no address, a connection lost or gone, during the handshake too): such a failure
// is a network failure, whatever its text says.
struct ClientFailure {
  std::string text;
  bool server_answered = false;
  bool network = false;
  // The text is the write flow's own answer (the statement cancelled, or whether it took effect
  // unknown): answered as it is, with no words of the call's before it.
  bool whole = false;
};

// The TLS settings of a connection, from the data source's `params`.
enum class TlsMode { disabled, preferred, required, verify_ca, verify_identity };

struct ConnectOptions {
  TlsMode tls = TlsMode::preferred;
  std::optional<std::string> ssl_ca, ssl_capath, ssl_cert, ssl_key;
};

// `params` as "k=v&k2=v2" (percent-decoded): the options, or "unknown connection parameter: k".
Result<ConnectOptions> parse_connect_params(std::optional<std::string_view> params);

struct ConnectSettings {
  std::string host;  // where to dial: the server, or the local tunnel in front of it
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> database;  // none or empty: no default database
  ConnectOptions options;
  std::chrono::milliseconds connect_timeout{kAcquireTimeout};
  // When set, the bound on each read and write of the connection once it is open.
  std::optional<std::chrono::milliseconds> io_timeout;
  // Whether the set-up also makes the session read-only (in the same round trip), for the
  // statements of a read-only call.
  bool read_only_session = false;
  // Whether a new connection's set-up request waits to go out with its first read statement, in
  // one flight (only where the server is known to take every part of it; see run_statement).
  bool setup_with_first_read = false;
};

// The set-up request of a connection: its text and the answers it asks for, in order.
struct SetupRequest {
  enum class Part : std::uint8_t { session, read_only };
  std::string sql;
  std::vector<Part> parts;
};

class Connection {
 public:
  explicit Connection(st_mysql* handle);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  st_mysql* handle() const { return handle_; }
  unsigned long thread_id() const { return thread_id_; }
  // Ends the socket under a call that another thread is blocked in (it returns at once). Safe
  // from any thread for as long as the object lives, also after the library has closed its own
  // descriptor of the socket.
  void shut_down_socket();
  // Whether the socket shows nothing to read at this moment: no end, no reset, no bytes. Waits
  // for nothing and sends nothing.
  bool socket_quiet() const;
  // The last error of the handle.
  ClientFailure failure() const;
  // The server's status flags after the last answer read (SERVER_STATUS_IN_TRANS, ...); none when
  // the library cannot tell.
  std::optional<unsigned> server_status() const;
  // Marks the connection as never to be given back to its pool (its statement was stopped).
  void poison() { poisoned_ = true; }
  bool poisoned() const { return poisoned_; }
  // Runs one statement without a result (text protocol), after the pending set-up.
  Result<void> execute(std::string_view sql, ClientFailure* failure = nullptr);
  // The set-up request not sent yet (it goes out with the first read statement, or alone before
  // anything else). Its read-only switch counts as taken: a connection whose set-up fails is
  // never used again.
  bool setup_pending() const { return pending_setup_.has_value(); }
  void defer_setup(SetupRequest setup);
  std::optional<SetupRequest> take_setup();
  // Sends the pending set-up request alone and reads its answers; nothing when none is pending.
  // A failure poisons the connection.
  Result<void> settle(ClientFailure* failure = nullptr);
  // Whether the session is read-only (SET SESSION TRANSACTION READ ONLY took).
  bool read_only_session() const { return read_only_session_; }
  void set_read_only_session(bool on) { read_only_session_ = on; }
  // Keeps a finished prepared statement for closing later: its close has no reply, so sent at
  // once it would stand, unacknowledged, before the next request (a relay that holds small
  // writes back until the one before is acknowledged holds that request). The one kept before is
  // closed now; the last is closed with the connection.
  void keep_statement(st_mysql_stmt* stmt);
  // When the connection was last given back to its pool.
  std::chrono::steady_clock::time_point idle_since;

 private:
  st_mysql* handle_;
  st_mysql_stmt* kept_ = nullptr;
  std::optional<SetupRequest> pending_setup_;
  bool read_only_session_ = false;
  unsigned long thread_id_ = 0;
  int stop_fd_ = -1;  // a descriptor of our own on the socket, for shut_down_socket
  std::atomic<bool> poisoned_{false};
};

// Told the connection a call is about to use, before anything is sent on it (so that another
// thread can stop the call); answering false sends nothing.
using ConnectionSeen = std::function<bool(std::shared_ptr<Connection>)>;

// Opens one set-up connection: the failure text carries the system's description of a network
// cause ("... Connection refused (os error 111)").
std::unique_ptr<Connection> open_connection(const ConnectSettings& settings, ClientFailure& failure);

// A per-call pool of at most five connections. Connections given back are tested before they
// are handed out again (within kFreshConnection of their return by a look at the socket, later by
// a ping); one found unfit is closed and the next is taken, or a new one opened. A connection
// whose statement was stopped is never given back.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `limit`: the places of the server's client calls (it outlives the pool).
  Pool(ConnectSettings settings, const runtime::ClientLimit& limit)
      : settings_(std::move(settings)), limit_(&limit) {}

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    const std::shared_ptr<Connection>& shared() const { return conn_; }
    // Closes the connection instead of giving it back.
    void discard() { broken_ = true; }
    bool discarded() const { return broken_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Connection> conn_;
    bool broken_ = false;
  };

  // Blocking. An idle connection that still answers, or a new one. `seen` is told an idle
  // connection before it is tested and a new one once it is open.
  Result<Lease> acquire(ClientFailure* failure = nullptr, const ConnectionSeen& seen = {});
  // Opens the first connection and keeps it idle.
  bool open(ClientFailure& failure);
  const ConnectSettings& settings() const { return settings_; }
  const runtime::ClientLimit& limit() const { return *limit_; }
  // The clock that tells how long a connection has been idle (tests step it).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  void give_back(std::shared_ptr<Connection> conn, bool broken);
  ConnectSettings settings_;
  const runtime::ClientLimit* limit_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

// The rows of a text-protocol statement, every cell as bytes (or SQL NULL).
struct TextColumn {
  std::string name;
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
};
struct TextResult {
  std::vector<TextColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Runs a statement (text protocol) and fetches every row. With `params` each "?" outside quotes
// takes the next text, as a literal of its bytes in hexadecimal (see text_literal). Rows are read
// one at a time; once the values held pass `reply_cap` the read stops with "reply larger than
// 256 MiB" and the connection is poisoned (never pooled again) and its socket shut.
Result<TextResult> fetch_text(Connection& conn, std::string_view sql,
                              const std::vector<std::string>& params = {}, ClientFailure* failure = nullptr,
                              std::size_t reply_cap = query::kCatalogueReplyCap);

// What an ad-hoc statement gave.
struct StatementOutcome {
  bool is_write = false;
  std::uint64_t rows_affected = 0;
  query::ResultRows rows;
  std::uint64_t rows_read = 0;  // rows the server sent that were read (at most 5,001 in read-only mode)
  bool table_columns = false;   // some column of the result names the table it comes from
  // With StatementRun::comments, the comment of each column of the result (none where the column
  // comes from no table, or its table has no such column), by the database, table and column the
  // result's own metadata names; left empty when the server refused the lookup.
  std::vector<std::optional<std::string>> column_comments;
  std::optional<std::string> comments_failure;  // the lookup's refusal, for the log
};

// How an ad-hoc statement runs (decided by the guards).
struct StatementRun {
  bool is_write = false;
  bool read_only_session = false;
  // Write mode: the statement runs in the write flow by its shape: inside a transaction
  // committed behind the gate, or, when it commits by itself (DDL, CALL, ...), passing the gate
  // as it is sent, with `server_stop` (KILL QUERY) for a cancel that comes after. Once past the
  // gate, the answer that decides (the COMMIT's; the statement's, once a stop was asked for) is
  // awaited within `bound`, the source's statement deadline. No gate: the statement runs as it is.
  query::StatementShape shape = query::StatementShape::read;
  std::shared_ptr<query::CommitGate> gate;
  std::function<void()> server_stop;
  std::chrono::milliseconds bound = query::kCatalogueDeadline;
  // A read also looks up the comments of the columns of its result (in the request of its
  // execute, once the prepare's answer has named their tables), its reply held within the cap.
  bool comments = false;
  std::size_t comments_reply_cap = query::kCatalogueReplyCap;
};

// Runs an ad-hoc statement as a prepared statement without parameters on a connection of the
// pool; rows are read one at a time and at most 5,000 kept, and only the first result set of a
// CALL is kept: the others are read and dropped, so the connection stays usable. In read-only mode the
// statement is stopped after the row that tells the result is truncated; otherwise the rest is read and
// dropped (stopping it could undo what it did). `on_connection` is told the connection as
// Pool::acquire says. On a connection whose set-up is pending, a read's prepare goes in the
// set-up's flight (see prepare_after_setup), and its execute only once the set-up has answered;
// anything else waits for the set-up's answers first. A read-only read runs only in a session
// that the server reports outside any transaction after its switch (a transaction already open,
// as `init_connect` can leave one, is rolled back first: the switch covers only the next).
Result<StatementOutcome> run_statement(Pool& pool, std::string_view sql, StatementRun run,
                                       const ConnectionSeen& on_connection, ClientFailure* failure = nullptr);

// How long a KILL QUERY may take on its connection of its own: to connect, then for each read or
// write of the statement. Together they stay within the runtime's bound on its threads at exit.
inline constexpr std::chrono::seconds kKillConnectTimeout{3};
inline constexpr std::chrono::seconds kKillAnswerTimeout{1};

// Sends "KILL QUERY <thread_id>" over a connection of its own (bounded as above): whether the
// server took it.
bool kill_query(const ConnectSettings& settings, unsigned long thread_id);

// kill_query for the statement running on `target`; failing that, ends `target`'s socket.
void stop_statement(const ConnectSettings& settings, const std::shared_ptr<Connection>& target);

}  // namespace vn::kinds::mysql
