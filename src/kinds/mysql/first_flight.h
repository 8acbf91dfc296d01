#pragma once

// The requests of a read that go out in one flight with another: its prepare behind the set-up
// of a new connection, and its execute behind the program's own lookup. The one part of the
// client that drives Connector/C's own readers of a prepare's and an execute's answer (its method
// table) instead of its public calls.

#include <mariadb/mysql.h>

#include <optional>
#include <string_view>

#include "base/result.h"
#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// What a request of the statement came to: done; refused by the server, the connection in step;
// or the connection out of step (lost, or answers left unread), never to be used again.
enum class FlightEnd { done, refused, out_of_step };

// The set-up request and the statement's prepare go out in one flight; the set-up's answers are
// read first and strictly (a refused read-only switch leaves the connection out of step), then
// the prepare's. Nothing that runs the statement goes out before the set-up has answered: the
// server runs the prepare, a command of its own, whatever became of the set-up, but a prepare
// runs nothing.
FlightEnd prepare_after_setup(Connection& conn, const SetupRequest& setup, MYSQL_STMT* stmt,
                              std::string_view sql, ClientFailure& f);

// Executes a prepared statement. With `before` (a statement of the program's own, without
// parameters), that goes out first in the same flight, and its answer is read first into
// `before_rows` (held within `before_cap`): its refusal there leaves the execute to run. A statement with
// parameters goes through the library's own execute, which finds them unbound before anything is sent.
FlightEnd execute_prepared(Connection& conn, MYSQL_STMT* stmt, std::string_view before,
                           std::size_t before_cap, std::optional<Result<TextResult>>& before_rows,
                           ClientFailure& f);

}  // namespace vn::kinds::mysql
