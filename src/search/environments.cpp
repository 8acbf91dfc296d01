/*
 * Lists, creates, changes and deletes rows of the environments table. Each command packs its SQL
 * into a job that owns its inputs and hands it to on_local_database, together with a fail function
 * that words a failure from before the job ran. Names and colours are validated before a
 * connection is asked for; the preset, duplicate-name and in-use checks are statements inside the
 * job, ahead of the write they guard. The first refusal ends the command, so the order of the
 * checks decides which message the caller gets.
 */
#include "search/environments.h"

#include "registry/context.h"
#include "search/local_call.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::search {
namespace {

// Shared by the list and the re-read after an update, so both hand environment_from_row the same
// columns. It ends without a space or newline: whoever appends a clause must bring the separator.
constexpr std::string_view kColumns =
    "SELECT id, name, color, is_preset, sort_order, created_at, updated_at\nFROM environments";

struct Validated {
  std::string name;
  std::string color;
};

// Name first, then colour: an empty name with a bad colour reports the name.
Result<Validated> validate(std::string_view name, std::string color) {
  // A view into the caller's name, so the accepted result copies it into a string of its own
  // before it goes into a job.
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return err("环境名称不能为空");
  // Counted in bytes, the # included: #1A2B3C has seven and passes, #abc has four and is refused.
  if (color.size() != 7 || color[0] != '#') return err("颜色格式无效，请使用 #RRGGBB 格式");
  return Validated{std::string(trimmed), std::move(color)};
}

// The preset flag of `id`; any failure (no row included) is "环境不存在".
Result<bool> preset_flag(database::Connection& c, const std::string& id) {
  auto row = c.fetch_optional("SELECT is_preset FROM environments WHERE id = ?", {id});
  // The failed query has to be tested first, since only a successful result holds the optional
  // that the second test looks into.
  if (!row || !*row) return err("环境不存在");
  auto flag = (*row)->int64("is_preset");
  if (!flag) return err("环境不存在");
  return *flag != 0;
}

}  // namespace

asio::awaitable<Result<std::vector<records::Environment>>> get_environments(
    const database::DatabaseState* db) {
  // Used inside the job and by on_local_database, so a failed wait for a connection and a failed
  // query carry the same prefix.
  auto fail = [](const std::string& e) { return errf("Failed to fetch environments: {}", e); };
  auto job = [fail](database::Connection& c) -> Result<std::vector<records::Environment>> {
    auto rows = c.fetch_all(fmt::format("{}\nORDER BY sort_order ASC", kColumns));
    if (!rows) return fail(rows.error());
    std::vector<records::Environment> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      // One row that cannot be decoded fails the whole list; no partial list is returned.
      auto decoded = records::environment_from_row(row);
      if (!decoded) return fail(decoded.error());
      out.push_back(records::into_environment(std::move(decoded).value()));
    }
    return out;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<records::Environment>> create_environment(const database::DatabaseState* db,
                                                                 std::string name, std::string color,
                                                                 std::chrono::system_clock::time_point now) {
  auto valid = validate(name, std::move(color));
  if (!valid) co_return Err{std::move(valid).error()};
  // The name check is the job's first statement, so a failure before the job ran is worded as if
  // that check had failed.
  auto fail = [](const std::string& e) { return errf("Failed to check name: {}", e); };
  auto job = [v = std::move(*valid), now, fail](database::Connection& c) -> Result<records::Environment> {
    // The name compared is the trimmed one, so " dev " is refused when "dev" is already stored.
    auto taken = c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE name = ?", {v.name});
    if (!taken) return fail(taken.error());
    if (*taken > 0) return err("环境名称已存在");
    // COALESCE turns the NULL of an empty table into 0, so the first row gets order 1; with a
    // highest order of 7 the new row gets 8 and lists last.
    auto max_order = c.fetch_one_int("SELECT COALESCE(MAX(sort_order), 0) FROM environments");
    if (!max_order) return errf("Failed to get max order: {}", max_order.error());
    const std::int64_t order = *max_order + 1;
    // Filled before the insert and returned without a re-read, so these fields must stay in step
    // with the values bound below and with the literal 0 for is_preset.
    records::Environment env;
    env.id = "env-" + registry::new_uuid();
    env.name = v.name;
    env.color = v.color;
    env.is_preset = false;
    env.sort_order = static_cast<std::int32_t>(order);
    env.created_at = text::format_sqlite_utc(now);
    env.updated_at = env.created_at;
    auto inserted = c.execute(
        "INSERT INTO environments (id, name, color, is_preset, sort_order, created_at, updated_at)\n"
        "VALUES (?, ?, ?, 0, ?, ?, ?)",
        {env.id, env.name, env.color, order, env.created_at, env.updated_at});
    if (!inserted) return errf("Failed to create environment: {}", inserted.error());
    return env;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<records::Environment>> update_environment(const database::DatabaseState* db,
                                                                 std::string id, std::string name,
                                                                 std::string color,
                                                                 std::chrono::system_clock::time_point now) {
  auto valid = validate(name, std::move(color));
  if (!valid) co_return Err{std::move(valid).error()};
  // Drops the cause on purpose of agreement with preset_flag, the job's first step, which also
  // answers every failure with this text.
  auto fail = [](const std::string&) { return err("环境不存在"); };
  auto job = [id = std::move(id), v = std::move(*valid),
              now](database::Connection& c) -> Result<records::Environment> {
    if (VN_TRY(preset_flag(c, id))) return err("预制环境不可修改");
    // Leaving out the row's own id lets an environment keep its name while only its colour
    // changes.
    auto taken =
        c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE name = ? AND id != ?", {v.name, id});
    if (!taken) return errf("Failed to check name: {}", taken.error());
    if (*taken > 0) return err("环境名称已存在");
    const std::string stamp = text::format_sqlite_utc(now);
    auto updated = c.execute("UPDATE environments SET name = ?, color = ?, updated_at = ? WHERE id = ?",
                             {v.name, v.color, stamp, id});
    if (!updated) return errf("Failed to update environment: {}", updated.error());
    // Called on the spot so that a failed query, a missing row and a failed decode all leave
    // through one result and get one prefix below. The row is read back because the job does not
    // hold its sort_order or created_at.
    auto reread = [&]() -> Result<records::Environment> {
      auto row = VN_TRY(c.fetch_optional(fmt::format("{} WHERE id = ?", kColumns), {id}));
      if (!row) return err("no rows returned by a query that expected to return at least one row");
      return records::into_environment(VN_TRY(records::environment_from_row(*row)));
    }();
    if (!reread) return errf("Failed to fetch updated environment: {}", reread.error());
    return reread;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<void>> delete_environment(const database::DatabaseState* db, std::string id) {
  auto fail = [](const std::string&) { return err("环境不存在"); };
  auto job = [id = std::move(id)](database::Connection& c) -> Result<void> {
    if (VN_TRY(preset_flag(c, id))) return err("预制环境不可删除");
    // Counted before the delete so that an environment still in use is refused with the number of
    // data sources on it, for instance 3, and its row stays.
    auto used = c.fetch_one_int("SELECT COUNT(*) FROM datasources WHERE environment_id = ?", {id});
    if (!used) return errf("Failed to check datasource count: {}", used.error());
    if (*used > 0) return errf("该环境已被 {} 个数据源使用，无法删除", *used);
    auto deleted = c.execute("DELETE FROM environments WHERE id = ?", {id});
    if (!deleted) return errf("Failed to delete environment: {}", deleted.error());
    return ok();
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

}  // namespace vn::search
