#include "registry/chunk_delete.h"

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "database/database.h"

namespace vn::registry {

namespace {
constexpr std::string_view kSyncLogTarget = "varnitude_lib::sync::synchronizer";

std::string chunk_sql(const std::string& table, const std::string& condition, std::int64_t limit) {
  return fmt::format("DELETE FROM {} WHERE rowid IN (SELECT rowid FROM {} WHERE {} LIMIT {})", table, table,
                     condition, limit);
}

// The statements of a deletion, run in turn, each until it deletes nothing. Rows of
// `metadata_objects` that have a parent in the same table go before the others: a parent deleted
// first takes each of its children down through the cascade, which costs several times the
// child's own deletion. The rows deleted in the end are the same.
std::vector<std::string> chunk_sqls(const std::string& table, const std::string& condition,
                                    std::int64_t limit) {
  std::vector<std::string> sqls;
  if (table == "metadata_objects")
    sqls.push_back(chunk_sql(table, "(" + condition + ") AND parent_id IS NOT NULL", limit));
  sqls.push_back(chunk_sql(table, condition, limit));
  return sqls;
}

Result<std::int64_t> chunk_pass(database::Connection& c, const std::string& sql,
                                const std::vector<std::string>& values) {
  auto stmt = VN_TRY(c.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) VN_TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  return stmt.run();
}

Err chunk_failed(const std::string& table, const std::string& error) {
  log::error(kSyncLogTarget, "chunk_delete error on {}: {}", table, error);
  return errf("Failed to delete from {}: {}", table, error);
}

}  // namespace

asio::awaitable<Result<void>> chunk_delete(database::Pool pool, std::string table, std::string condition,
                                           std::vector<std::string> values, std::int64_t limit) {
  for (const std::string& sql : chunk_sqls(table, condition, limit)) {
    for (;;) {
      auto pass = [sql, values](database::Connection& c) { return chunk_pass(c, sql, values); };
      auto deleted = co_await database::with_pool_connection(pool, std::move(pass));
      if (!deleted) co_return chunk_failed(table, deleted.error());
      if (*deleted == 0) break;
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  co_return ok();
}

Result<void> chunk_delete_on(database::Connection& c, const std::string& table, const std::string& condition,
                             const std::vector<std::string>& values, std::int64_t limit) {
  for (const std::string& sql : chunk_sqls(table, condition, limit)) {
    for (;;) {
      auto deleted = chunk_pass(c, sql, values);
      if (!deleted) return chunk_failed(table, deleted.error());
      if (*deleted == 0) break;
    }
  }
  return ok();
}

}  // namespace vn::registry
