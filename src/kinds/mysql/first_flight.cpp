#include "kinds/mysql/first_flight.h"

#include "kinds/mysql/failure.h"
#include "kinds/mysql/setup.h"

namespace vn::kinds::mysql {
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

}  // namespace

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

}  // namespace vn::kinds::mysql
