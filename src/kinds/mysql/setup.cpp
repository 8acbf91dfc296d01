/*
 * Builds a connection's set-up as one request of several statements, sends it, and matches the
 * answers to its parts by position. The request can be kept on the connection and sent later:
 * settle takes it, sends it and reads every answer before another statement may use the
 * connection.
 */
#include "kinds/mysql/setup.h"

#include <mariadb/mysql.h>

#include <algorithm>
#include <string>
#include <utility>

#include "query/statement_guards.h"

namespace vn::kinds::mysql {

SetupRequest setup_request(const ConnectSettings& s, bool read_only_first) {
  using Part = SetupRequest::Part;
  SetupRequest r;
  auto add = [&r](Part part, std::string_view sql) {
    // One answer is read for each entry of parts, so each text added must be a single statement.
    // With the switch last, parts is {session, read_only} and answer 1 belongs to the switch.
    if (!r.sql.empty()) r.sql += "; ";
    r.sql += sql;
    r.parts.push_back(part);
  };
  if (s.read_only_session && read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  add(Part::session, kSessionSetup);
  if (s.read_only_session && !read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  return r;
}

bool send_setup(Connection& conn, const SetupRequest& setup, ClientFailure& failure) {
  if (mysql_send_query(conn.handle(), setup.sql.data(), static_cast<unsigned long>(setup.sql.size())) == 0)
    return true;
  failure = conn.failure();
  return false;
}

bool read_setup(Connection& conn, const SetupRequest& setup, bool strict, ClientFailure& failure) {
  using Part = SetupRequest::Part;
  MYSQL* m = conn.handle();
  auto lost = [&](ClientFailure f) {
    failure = std::move(f);
    return false;
  };
  int rc = mysql_read_query_result(m);
  bool stopped = false;
  bool session_set = false;  // a connection is never used without its session settings
  for (std::size_t i = 0; i < setup.parts.size() && !stopped; ++i) {
    if (i > 0) rc = mysql_next_result(m);
    const Part part = setup.parts[i];
    if (rc < 0) {
      // The server ended the answer early: what it did not answer did not run.
      if (!session_set || strict) return lost({"the server did not answer the whole set-up", false});
      break;
    }
    if (rc != 0) {
      ClientFailure f = conn.failure();
      // With the switch first, its refusal arrives while session_set is still false, so the
      // connection is lost even when strict is false.
      if (!session_set || !f.server_answered || (part == Part::read_only && strict)) return lost(f);
      stopped = true;
      continue;
    }
    if (part == Part::read_only) conn.set_read_only_session(true);
    if (part == Part::session) session_set = true;
    // A result left unread would put the next mysql_next_result out of step.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  // Nothing else is expected; whatever comes is read and dropped.
  while (!stopped && mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  return true;
}

void Connection::defer_setup(SetupRequest setup) {
  // Set ahead of the answers, so that a read-only statement sends no switch of its own; settle
  // clears it and read_setup sets it again once the switch succeeds.
  read_only_session_ =
      std::find(setup.parts.begin(), setup.parts.end(), SetupRequest::Part::read_only) != setup.parts.end();
  pending_setup_ = std::move(setup);
}

std::optional<SetupRequest> Connection::take_setup() {
  std::optional<SetupRequest> setup = std::move(pending_setup_);
  // A moved-from optional still holds a value: without the reset, the next call would return an
  // emptied request.
  pending_setup_.reset();
  return setup;
}

Result<void> Connection::settle(ClientFailure* failure) {
  std::optional<SetupRequest> setup = take_setup();
  if (!setup) return ok();
  read_only_session_ = false;
  ClientFailure f;
  if (!send_setup(*this, *setup, f) || !read_setup(*this, *setup, false, f)) {
    // Some parts may have run and others not; give_back drops a poisoned connection instead of
    // making it idle.
    poison();
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  }
  return ok();
}

}  // namespace vn::kinds::mysql
