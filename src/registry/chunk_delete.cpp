#include "registry/chunk_delete.h"

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "runtime/blocking.h"

namespace vn::registry {

namespace {
constexpr std::string_view kSyncLogTarget = "varnitude_lib::sync::synchronizer";
}

asio::awaitable<Result<void>> chunk_delete(database::Pool pool, std::string table, std::string condition,
                                           std::vector<std::string> values, std::int64_t limit) {
  const std::string sql =
      fmt::format("DELETE FROM {} WHERE rowid IN (SELECT rowid FROM {} WHERE {} LIMIT {})", table, table,
                  condition, limit);
  for (;;) {
    auto job = [pool, sql, values]() mutable -> Result<std::int64_t> {
      auto conn = VN_TRY(pool.acquire_blocking());
      auto stmt = VN_TRY(conn->prepare(sql));
      for (std::size_t i = 0; i < values.size(); ++i) VN_TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
      return stmt.run();
    };
    auto deleted = co_await runtime::run_blocking(std::move(job));
    if (!deleted) {
      log::error(kSyncLogTarget, "chunk_delete error on {}: {}", table, deleted.error());
      co_return errf("Failed to delete from {}: {}", table, deleted.error());
    }
    if (*deleted == 0) co_return ok();
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace vn::registry
