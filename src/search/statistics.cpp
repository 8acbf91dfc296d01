/*
 * Counts saved sources, cached objects and Redis keys with four queries inside one job on the
 * local database. Three grouped queries fill the record's maps through read_counts; the last is a
 * plain count. The first query to fail ends the job with its own text, so the caller gets a full
 * record or an error.
 */
#include "search/statistics.h"

#include "search/local_call.h"
#include "search/visible_rows.h"

namespace vn::search {
namespace {

// Rows of (text, count) into the map; a count keeps its low 32 bits. Answers the 64-bit sum.
Result<std::int64_t> read_counts(database::Connection& c, const std::string& sql, records::CountByName& out) {
  auto stmt = VN_TRY(c.prepare(sql));
  std::int64_t sum = 0;
  while (VN_TRY(stmt.step())) {
    auto row = stmt.row();
    const auto& names = row.column_names();
    auto name = VN_TRY(row.text(names.at(0)));
    auto count = VN_TRY(row.int64(names.at(1)));
    out[std::move(name)] = static_cast<std::uint32_t>(count);
    sum += count;
  }
  return sum;
}

}  // namespace

asio::awaitable<Result<records::SystemStats>> get_system_stats(const database::DatabaseState* db) {
  auto fail = [](const std::string& e) { return errf("Failed to count datasources: {}", e); };
  auto job = [fail](database::Connection& c) -> Result<records::SystemStats> {
    records::SystemStats stats;
    auto total = read_counts(c, "SELECT type, COUNT(*) FROM datasources GROUP BY type",
                             stats.datasource_count_by_type);
    if (!total) return fail(total.error());
    // The sum over the groups is the total: 3 sources of one type and 2 of another give 5 without
    // a further query.
    stats.total_datasources = static_cast<std::uint32_t>(*total);
    // The left form of the join already holds a WHERE clause, so GROUP BY may follow it but a
    // second WHERE may not.
    auto by_type =
        read_counts(c,
                    fmt::format("SELECT mo.type, COUNT(*) FROM metadata_objects mo {} GROUP BY mo.type",
                                visible_objects_join(VisibleObjects::left)),
                    stats.metadata_count_by_type);
    if (!by_type) return errf("Failed to count metadata objects: {}", by_type.error());
    // Grouping by ds.type needs a source row, hence the inner join: of 10 visible objects, 2 of
    // them from a removed source, the counts by type add up to 10 and these to 8.
    auto by_kind =
        read_counts(c,
                    fmt::format("SELECT ds.type, COUNT(*) FROM metadata_objects mo {} GROUP BY ds.type",
                                visible_objects_join(VisibleObjects::inner)),
                    stats.metadata_count_by_datasource_type);
    if (!by_kind) return errf("Failed to count metadata by datasource type: {}", by_kind.error());
    auto keys = c.fetch_one_int("SELECT COUNT(*) FROM redis_keys");
    if (!keys) return errf("Failed to count Redis keys: {}", keys.error());
    stats.redis_key_count = static_cast<std::uint32_t>(*keys);
    return stats;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

}  // namespace vn::search
