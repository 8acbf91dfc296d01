/*
 * Saves round trips by writing two requests before reading either answer. The server answers in
 * the order of the requests, so both functions read the first answer to its end before the second.
 * A return that may leave an answer unread reports out_of_step, since the next reader would take
 * that answer for its own. A statement passes through prepare_after_setup before execute_prepared
 * can run it.
 */
#include "kinds/mysql/first_flight.h"

#include <cstdint>

#include "kinds/mysql/failure.h"
#include "kinds/mysql/setup.h"
#include "kinds/mysql/text_result.h"
#include "query/statement_deadline.h"

namespace vn::kinds::mysql {

FlightEnd prepare_after_setup(Connection& conn, const SetupRequest& setup, MYSQL_STMT* stmt,
                              std::string_view sql, ClientFailure& f) {
  MYSQL* m = conn.handle();
  if (!send_setup(conn, setup, f)) return FlightEnd::out_of_step;
  // The 1 tells the library not to read a reply yet: the next one on the wire is the set-up's, not
  // the prepare's.
  if (m->methods->db_command(m, COM_STMT_PREPARE, sql.data(), sql.size(), 1, stmt) != 0) {
    f = conn.failure();
    return FlightEnd::out_of_step;
  }
  if (!read_setup(conn, setup, true, f)) return FlightEnd::out_of_step;
  // The library's reader of a prepare's answer reads the definitions that follow it too (3.3);
  // an older one leaves them to its next readers.
  if (m->methods->db_read_prepare_response(stmt) ||
      (stmt->param_count != 0 && stmt->params == nullptr && m->methods->db_stmt_get_param_metadata(stmt)) ||
      (stmt->field_count != 0 && stmt->fields == nullptr && m->methods->db_stmt_get_result_metadata(stmt))) {
    f = conn.failure();
    if (!f.server_answered) return FlightEnd::out_of_step;
    // The public prepare call is bypassed, so the state that later library calls go by is set by
    // hand: not prepared after a refusal.
    stmt->state = MYSQL_STMT_INITTED;
    return FlightEnd::refused;
  }
  stmt->state = MYSQL_STMT_PREPARED;
  return FlightEnd::done;
}

FlightEnd execute_prepared(Connection& conn, MYSQL_STMT* stmt, std::string_view before,
                           std::size_t before_cap, std::optional<Result<TextResult>>& before_rows,
                           ClientFailure& f) {
  MYSQL* m = conn.handle();
  auto executed = [&](int rc) {
    if (rc == 0) return FlightEnd::done;
    f = stmt_failure(stmt, m, m->host ? m->host : "", m->port);
    return f.server_answered ? FlightEnd::refused : FlightEnd::out_of_step;
  };
  // `before_rows` stays untouched on this path, so a statement with parameters runs without its
  // lookup.
  if (before.empty() || stmt->param_count != 0) return executed(mysql_stmt_execute(stmt));
  if (mysql_send_query(m, before.data(), static_cast<unsigned long>(before.size())) != 0) {
    f = conn.failure();
    return FlightEnd::out_of_step;
  }
  // COM_STMT_EXECUTE of the statement's id, no cursor, one iteration, no parameters.
  const auto id = static_cast<std::uint32_t>(stmt->stmt_id);
  // The id goes out lowest byte first: 258 gives 2, 1, 0, 0. The cursor byte follows, then the
  // iteration count in four bytes.
  const char execute[9] = {static_cast<char>(id & 0xff),
                           static_cast<char>((id >> 8) & 0xff),
                           static_cast<char>((id >> 16) & 0xff),
                           static_cast<char>((id >> 24) & 0xff),
                           0,
                           1,
                           0,
                           0,
                           0};
  if (m->methods->db_command(m, COM_STMT_EXECUTE, execute, sizeof execute, 1, stmt) != 0) {
    f = conn.failure();
    return FlightEnd::out_of_step;
  }
  if (mysql_read_query_result(m) != 0) {
    ClientFailure refused = conn.failure();
    if (!refused.server_answered) {
      f = refused;
      return FlightEnd::out_of_step;
    }
    // The refusal is the lookup's whole answer, so the connection is in step and the execute's
    // answer comes next.
    before_rows.emplace(Err{refused.text});
  } else {
    ClientFailure lookup;
    Result<TextResult> rows = read_text_result(conn, &lookup, before_cap);
    if (!rows && !lookup.server_answered) {
      f = lookup;
      return FlightEnd::out_of_step;
    }
    before_rows.emplace(std::move(rows));
  }
  return executed(m->methods->db_read_execute_response(stmt));
}

}  // namespace vn::kinds::mysql
