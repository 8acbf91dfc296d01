#pragma once

// DmClient: the blocking client session for Dameng servers. One connection (TCP or TLS over
// TCP), the start-up and login exchange, statements one at a time, commit and close. Every
// call blocks its thread until the server answers, a time-out passes or the caller's DmStop
// fires, so callers run it on blocking worker threads only (run_blocking).

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/dameng/error.h"
#include "wire/dameng/protocol.h"
#include "wire/dameng/result_set.h"
#include "wire/dameng/stop.h"

namespace vn::wire::dameng {

struct DmTimeouts {
  std::chrono::milliseconds io{10000};        // each read and write
  std::chrono::milliseconds follow_up{2000};  // waiting for an update count's follow-up frames
  std::chrono::milliseconds retry_pause{10};  // before retrying a call a signal interrupted
  // Reaching the server: every address the name gives, tried in turn, within this in all. A
  // host that never answers fails with "Connection timed out (os error 110)" when it passes.
  std::chrono::milliseconds connect{10000};
};

enum class DmState { Closed, Started, LoggedIn };

// One address of the server: the caller looks the host's name up (the client makes no lookup of
// its own, so that a caller can give a slow lookup up without waiting for it).
struct DmAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct DmConfig {
  std::string host;  // where to dial: the server, or a local tunnel in front of it
  std::uint16_t port = 0;
  // Where `host` was found, tried in turn. Empty: `host` must be an address literal.
  std::vector<DmAddress> addresses;
  // The name the server's certificate must carry: the saved host, whatever is dialled. Empty:
  // `host`.
  std::string server_name;
  std::string user;
  std::string password;
  std::optional<std::string> schema;  // kept for the caller; the client does not apply it
  bool use_tls = false;
  bool auto_commit = true;
  DmStop stop;
  DmTimeouts timeouts;
};

// The result of one execute. Move-only: the rows point into `store`.
struct DmResult {
  std::vector<DmColumn> columns;
  std::vector<DmRow> rows;  // the rows kept (all, or up to the caller's limit)
  std::uint64_t count = 0;
  std::uint64_t row_total = 0;  // rows the result set held, kept or not
  DmRowStore store;
};

struct DmConnection;  // the open socket or TLS stream and its receive buffer

class DmClient {
 public:
  DmClient(std::string host, std::uint16_t port, DmStop stop = {}, DmTimeouts timeouts = {});
  ~DmClient();  // closes a logged-in client first, then shuts the socket down
  DmClient(DmClient&& other) noexcept;
  DmClient& operator=(DmClient&& other) noexcept;
  DmClient(const DmClient&) = delete;
  DmClient& operator=(const DmClient&) = delete;

  std::string host;
  std::uint16_t port = 0;
  std::vector<DmAddress> addresses;  // as in DmConfig
  std::string server_name;  // checked against the certificate; empty: `host`
  Bytes server_key;
  std::uint32_t header_word = 0;
  bool auto_commit = true;
  bool gb18030_text = false;
  // What the rows a fetch keeps may hold (their values' bytes and slots); past it the read stops,
  // the rest of the reply unread, with "reply larger than ...".
  std::uint64_t reply_cap = kDmKeepAllRows;
  DmState state = DmState::Closed;
  DmStop stop;
  DmTimeouts timeouts;
  std::unique_ptr<DmConnection> transport;

 private:
  void drop() noexcept;
};

DmClient dm_client_new(std::string_view host, std::uint16_t port, DmStop stop = {});
DmOutcome<void> dm_connect(DmClient& client, std::string_view user, std::string_view password);

DmConfig dm_config_new(std::string_view host, std::uint16_t port, std::string_view user,
                       std::string_view password);
DmConfig dm_config_with_schema(DmConfig config, std::string_view schema);
DmOutcome<DmClient> dm_connect_with_config(const DmConfig& config);

// Runs a statement in fetch mode. Keeps the first `keep_rows` rows; the rest are only counted.
DmOutcome<DmResult> dm_query(DmClient& client, std::string_view statement,
                             std::uint64_t keep_rows = kDmKeepAllRows);
DmOutcome<std::uint64_t> dm_execute_update(DmClient& client, std::string_view statement);
DmOutcome<void> dm_client_commit(DmClient& client);
DmOutcome<void> dm_close(DmClient& client);  // always succeeds

// The steps the operations above are made of.
DmOutcome<void> dm_login(DmClient& client, std::string_view user, std::string_view password);
DmOutcome<DmResult> dm_execute(DmClient& client, std::string_view statement, bool fetch,
                               std::uint64_t keep_rows = kDmKeepAllRows);
DmOutcome<DmResult> dm_read_exec_response(DmClient& client, bool fetch, std::uint64_t keep_rows);
DmOutcome<std::uint64_t> dm_read_update_count(DmClient& client);
DmOutcome<void> dm_commit(DmClient& client);

}  // namespace vn::wire::dameng
