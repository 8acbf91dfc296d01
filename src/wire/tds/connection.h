#pragma once

// One TDS 7.4 connection to a SQL Server, on a TCP stream the caller has connected.
//
// open() runs the pre-login exchange (encryption required), the TLS handshake inside
// pre-login packets, then the login over TLS. Statements go as sp_executesql calls; their
// replies are read as a stream, keeping at most a bounded number of rows per result set.
// A connection serves one coroutine at a time.
//
// Bounds: open() has a deadline of its own; a pre-login reply may take 4 KiB ("pre-login
// reply larger than 4 KiB"), one token of a reply ConnectOptions::max_token.
//
// Cancellation: with a token set, every wait for the server also watches the token. When it
// fires during a reply, an attention goes out, the reply is read on (rows skipped) to the
// DONE that acknowledges it, within attention_bound, and the connection is closed; the
// operation then fails with `cancelled` set (and `finished` when the statement's reply had
// ended before the acknowledgement). When it fires before a request is out, the
// connection is simply closed.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/cancellation_token.h"
#include "wire/tds/messages.h"
#include "wire/tds/tokens.h"
#include "wire/tds/types.h"

namespace vn::tds {

// The TLS session of one caller's connections to one server: the first full handshake leaves
// its session here, and the later connections resume it instead of exchanging and checking the
// certificate again. Share one only between connections with the same server name and checks.
class TlsResumption {
 public:
  TlsResumption() = default;
  ~TlsResumption();
  TlsResumption(const TlsResumption&) = delete;
  TlsResumption& operator=(const TlsResumption&) = delete;

 private:
  friend class Connection;
  std::mutex mutex_;
  void* session_ = nullptr;  // the library's session object, one reference held
};

struct ConnectOptions {
  std::string user;
  std::string password;  // never logged
  std::string database;  // sent in the login as given, also when empty
  // The saved server name: sent in the login and, when the certificate is checked, the name
  // the certificate must carry (also when the stream runs through a local tunnel). An address
  // ("::1", no brackets) is checked as that address and sent as no SNI.
  std::string server_name;
  bool trust_server_certificate = true;  // false: the chain against the system's CAs, and the name
  std::string app_name = "Varnitude";
  std::chrono::milliseconds attention_bound{5000};
  // The whole of open(): pre-login, TLS handshake and login. A server that stalls or trickles
  // fails it with "login timed out after 15 seconds", a transport failure.
  std::chrono::milliseconds open_deadline{15'000};
  // The bytes one token (a row, a value sent in chunks) may take while it is read; a reply past
  // it fails with "malformed reply: a row or value larger than 256 MiB".
  std::size_t max_token = std::size_t{256} << 20;
  std::optional<runtime::CancellationToken> cancel;
  std::shared_ptr<TlsResumption> resumption;  // none: every handshake in full
};

struct ResultSet {
  std::shared_ptr<const Columns> columns;
  std::vector<Row> rows;        // the first rows, at most ReplyOptions::keep_rows
  std::uint64_t row_count = 0;  // every row the server sent for this set
};

// How the server ended a transaction: committed (ENVCHANGE type 9), rolled back (10), or ended
// without saying which (17).
enum class TransactionEnd : std::uint8_t { none, committed, rolled_back, ended };

// What the server said of the connection's transaction inside one reply, from its ENVCHANGE
// tokens: a nested BEGIN or COMMIT only moves the server's count and says nothing; only the
// outermost begin, commit or rollback does.
struct TransactionEvents {
  bool began = false;        // a transaction began (type 8)
  bool committed = false;    // a transaction was committed (type 9)
  bool rolled_back = false;  // one was rolled back (type 10)
  bool ended = false;        // one ended: committed, rolled back, or ended otherwise (9, 10, 17)
  // How the first transaction to end in the reply ended: the one open when the request went, when
  // there was one (a later one is a transaction the request began itself).
  TransactionEnd first_end = TransactionEnd::none;
};

struct ReplyOptions {
  enum class Keep : std::uint8_t {
    all_sets,        // every result set, each with its first rows
    last_non_empty,  // only the last set that has rows (earlier ones are dropped as they end)
    first_set,       // only the first set; later rows are skipped undecoded
  };
  Keep keep = Keep::all_sets;
  std::size_t keep_rows = 5001;
  // Called as the server's commit of the connection's transaction is read, while the reply
  // goes on (a statement that commits and then runs on).
  std::function<void()> on_commit;
};

struct ReplyFailure {
  std::string text;
  bool server_error = false;        // an ERROR token (text is the server's message)
  bool after_first_result = false;  // a result set or a statement's count came before it
  bool cancelled = false;
  // With `cancelled`: the statement's reply had ended, without an error, before the server
  // acknowledged the attention, so the server ran it (the reply holds what it answered).
  bool finished = false;
};

struct Reply {
  std::vector<ResultSet> result_sets;
  // Affected-row counts of the statements (DONE and DONEINPROC with a count; the closing
  // DONEPROC of the call itself is not one of them).
  std::vector<std::uint64_t> statement_counts;
  std::vector<ServerMessage> messages;  // INFO and ERROR tokens, in order
  TransactionEvents transaction;
  std::optional<ReplyFailure> failure;

  std::uint64_t affected_rows() const;
};

// What made open() fail: the server's refusal (an ERROR token), the stream (a read or write
// failed: reset, end of stream, a tunnel that gave up), or anything else (a reply this client
// cannot accept, TLS refused, cancellation).
enum class OpenFailure : std::uint8_t { none, server_refused, transport, other };

class Connection {
 public:
  struct Impl;

  // The stream must be connected; the connection owns it from here. Error texts: the
  // server's own message for a refused login, otherwise a description of what failed.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> open(asio::ip::tcp::socket socket,
                                                                   ConnectOptions options,
                                                                   OpenFailure* why = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `statement` with its NVARCHAR parameters (@P1 ...) and reads the whole reply.
  // Transport and protocol failures, server errors and cancellation all come back in
  // Reply::failure; after a transport failure or a cancellation the connection is closed.
  asio::awaitable<Reply> execute(std::string_view statement, const std::vector<Parameter>& parameters = {},
                                 ReplyOptions options = {});

  // A transaction manager request (begin, commit, roll back the connection's transaction), its
  // reply read whole. With `watch_cancel` false the request goes and its reply is read whatever
  // the token does: a commit once sent is let finish, and its answer is what happened.
  asio::awaitable<Reply> transaction(TransactionRequest kind, bool watch_cancel = true);

  bool is_open() const;
  void close();
  // True once a read or write of the stream has failed (the server or the road to it went away).
  bool transport_failed() const;

  // The descriptor of the connection's open transaction as the server last announced it; 0 when
  // none is open.
  std::uint64_t transaction_descriptor() const;
  const std::string& database() const;  // as the server last announced it
  std::uint32_t tds_version() const;    // from the login acknowledgement
  std::uint16_t packet_size() const;

 private:
  static void* take_session(TlsResumption& r);  // a new reference, or null
  static void keep_session(TlsResumption& r, void* session);
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::tds
