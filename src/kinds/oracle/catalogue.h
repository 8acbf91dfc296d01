#pragma once

// The blocking operations that read an Oracle server's catalogue and version and probe it, each
// on a session of its own through the Oracle client layer. Names are bound as values, never
// pasted into the statements. Run them on the client lane only; the target's stop ends a
// catalogue operation from another thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "kinds/oracle/client/session.h"
#include "records/columns.h"
#include "runtime/blocking.h"

namespace vn::kinds::oracle {

inline constexpr std::string_view kLogTarget = "varnitude_lib::commands::oracle";
inline constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::datasource::oracle";

// The caller's handle for ending a blocking catalogue operation from another thread. stop()
// interrupts the library call under way on the session the operation holds (the call returns
// with the library's error) and makes every later step of the operation fail at once, so the
// operation closes its session and returns. A session that is still logging on is not reached:
// the operation ends right after the logon. Copies share one state.
class OracleStop {
 public:
  OracleStop();

  void stop() const;
  bool stopped() const;

  // The session an operation is using, for stop(): false (and nothing kept) when already
  // stopped. detach comes before the session is closed.
  bool attach(client::Session* session) const;
  void detach(const client::Session* session) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct OracleTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string service;
  OracleStop stop;                               // reaches the catalogue operations run for this target
  const runtime::ClientLimit* places = nullptr;  // the saved server's client calls
  std::string connect_string() const;            // "{host}:{port}/{service}"
};

bool is_oracle_system_schema(std::string_view name);
// The type description of a result column: "Varchar2(100)", "Number(10, 2)", "Date" ...
std::string oracle_type_description(const client::ColumnInfo& column);
// The statement's next row: false past the last; "Row error: {}" where the fetch failed.
Result<bool> next_row(client::Statement& stmt);

// The open session of a probe, owned by the caller from then on.
Result<std::shared_ptr<client::Session>> probe_oracle_connection(const std::string& user,
                                                                 const std::string& password,
                                                                 const std::string& connect_string);
Result<void> test_oracle_connection(const OracleTarget& target);
Result<std::string> get_oracle_version(const OracleTarget& target);

Result<std::vector<std::string>> query_oracle_schemas(const OracleTarget& target);
Result<std::vector<std::string>> query_oracle_tables(const OracleTarget& target, const std::string& schema);
Result<std::vector<std::string>> query_oracle_views(const OracleTarget& target, const std::string& schema);
Result<std::string> query_oracle_view_ddl(const OracleTarget& target, const std::string& schema,
                                          const std::string& view);
Result<std::string> query_oracle_table_ddl(const OracleTarget& target, const std::string& schema,
                                           const std::string& table);
Result<std::vector<records::OracleColumnInfo>> query_oracle_columns(const OracleTarget& target,
                                                                    const std::string& schema,
                                                                    const std::string& table);
Result<std::vector<records::OracleIndexInfo>> query_oracle_indexes(const OracleTarget& target,
                                                                   const std::string& schema,
                                                                   const std::string& table);

}  // namespace vn::kinds::oracle
