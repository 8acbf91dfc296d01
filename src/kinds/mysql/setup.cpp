#include "kinds/mysql/setup.h"

#include <mariadb/mysql.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "kinds/mysql/text_result.h"
#include "query/statement_deadline.h"
#include "query/statement_guards.h"

namespace vn::kinds::mysql {

ColumnCommentsQuery column_comments_query(std::string database, std::string table,
                                          std::optional<std::string> as_written) {
  ColumnCommentsQuery q{as_written ? kColumnCommentsOfNamedTable : kColumnCommentsOfTable, {}};
  if (as_written) q.values = {database, std::move(*as_written)};
  q.values.push_back(std::move(database));
  q.values.push_back(std::move(table));
  return q;
}

namespace {

// The comment statement for the set-up request, when this connection is the first to ask.
std::string claim_comments(MYSQL* m, const std::shared_ptr<CommentPrefetch>& prefetch) {
  if (!prefetch) return {};
  std::lock_guard lock(prefetch->mutex);
  if (prefetch->claimed) return {};
  // Every comment of the table; the read keeps those of its own columns.
  const ColumnCommentsQuery q =
      column_comments_query(prefetch->database, prefetch->table, prefetch->table_as_written);
  auto sql = with_quoted_values(m, q.sql, q.values);
  if (!sql) return {};
  prefetch->claimed = true;
  return std::move(*sql);
}

void keep_comments(const std::shared_ptr<CommentPrefetch>& prefetch, Result<TextResult> rows) {
  std::lock_guard lock(prefetch->mutex);
  prefetch->rows = std::make_shared<const Result<TextResult>>(std::move(rows));
}

}  // namespace

void release_comments(const std::shared_ptr<CommentPrefetch>& prefetch) {
  std::lock_guard lock(prefetch->mutex);
  if (!prefetch->rows) prefetch->claimed = false;
}

SetupRequest setup_request(st_mysql* m, const ConnectSettings& s, bool read_only_first) {
  using Part = SetupRequest::Part;
  SetupRequest r;
  auto add = [&r](Part part, std::string_view sql) {
    if (!r.sql.empty()) r.sql += "; ";
    r.sql += sql;
    r.parts.push_back(part);
  };
  if (s.read_only_session && read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  add(Part::session, kSessionSetup);
  if (s.read_only_session && !read_only_first) add(Part::read_only, query::kMySqlReadOnlySession);
  if (std::string comments = claim_comments(m, s.comments); !comments.empty()) {
    add(Part::comments, comments);
    r.comments = s.comments;
  }
  return r;
}

bool send_setup(Connection& conn, const SetupRequest& setup, ClientFailure& failure) {
  if (mysql_send_query(conn.handle(), setup.sql.data(), static_cast<unsigned long>(setup.sql.size())) == 0)
    return true;
  failure = conn.failure();
  if (setup.comments) release_comments(setup.comments);
  return false;
}

bool read_setup(Connection& conn, const SetupRequest& setup, bool strict, ClientFailure& failure) {
  using Part = SetupRequest::Part;
  MYSQL* m = conn.handle();
  auto lost = [&](ClientFailure f) {
    failure = std::move(f);
    if (setup.comments) release_comments(setup.comments);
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
      if (!session_set || (strict && part != Part::comments))
        return lost({"the server did not answer the whole set-up", false});
      break;
    }
    if (rc != 0) {
      ClientFailure f = conn.failure();
      if (!session_set || !f.server_answered || (part == Part::read_only && strict)) return lost(f);
      if (part == Part::comments) keep_comments(setup.comments, Err{f.text});
      stopped = true;
      continue;
    }
    if (part == Part::comments) {
      ClientFailure f;
      Result<TextResult> rows = read_text_result(conn, &f, query::kCatalogueReplyCap);
      if (!rows && !f.server_answered) return lost(f);
      keep_comments(setup.comments, std::move(rows));
      continue;
    }
    if (part == Part::read_only) conn.set_read_only_session(true);
    if (part == Part::session) session_set = true;
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  if (setup.comments) release_comments(setup.comments);
  // Nothing else is expected; whatever comes is read and dropped.
  while (!stopped && mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  return true;
}

void Connection::defer_setup(SetupRequest setup) {
  read_only_session_ =
      std::find(setup.parts.begin(), setup.parts.end(), SetupRequest::Part::read_only) != setup.parts.end();
  pending_setup_ = std::move(setup);
}

std::optional<SetupRequest> Connection::take_setup() {
  std::optional<SetupRequest> setup = std::move(pending_setup_);
  pending_setup_.reset();
  return setup;
}

Result<void> Connection::settle(ClientFailure* failure) {
  std::optional<SetupRequest> setup = take_setup();
  if (!setup) return ok();
  read_only_session_ = false;
  ClientFailure f;
  if (!send_setup(*this, *setup, f) || !read_setup(*this, *setup, false, f)) {
    poison();
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  }
  return ok();
}

}  // namespace vn::kinds::mysql
