/*
 * Runs the environment commands and the system statistics against a real local database and pins
 * their exact results. The commands are coroutines, so a test drives them through run() and
 * unwraps an expected success with take(), or reads error() from an expected refusal. Timestamps
 * of created rows are passed in, which lets the tests compare stored times as fixed text. Row
 * counts at the end of a test confirm that refused commands left nothing behind.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "json/record.h"
#include "search/environments.h"
#include "search/statistics.h"
#include "text/time.h"

namespace vn::search::testing {
namespace {

using Clock = std::chrono::system_clock;

class Environments : public LocalDatabase {
 protected:
  // The parse result is dereferenced unchecked, so the text must be a valid "YYYY-MM-DD HH:MM:SS".
  Clock::time_point at(const char* text) { return *text::parse_sqlite_utc(text); }
  Result<records::Environment> create(const std::string& name, const std::string& color) {
    return run(create_environment(&state_, name, color, at("2025-03-07 14:05:09")));
  }
};

TEST_F(Environments, PresetsThenUserEnvironments) {
  // A new database already holds the five presets, with sort orders 1 to 5 in list order.
  auto list = take(run(get_environments(&state_)));
  ASSERT_EQ(list.size(), 5u);
  const char* ids[] = {"env-local", "env-dev", "env-test", "env-staging", "env-prod"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    EXPECT_TRUE(list[i].is_preset);
    EXPECT_EQ(list[i].sort_order, i + 1);
  }
  // Blanks around the name are trimmed before storing, while the colour is kept exactly as given.
  auto made = take(create("  QA \t", "#GGGGGG"));
  // 40 is the four characters of "env-" plus a 36-character unique part.
  EXPECT_EQ(made.id.size(), 40u);
  EXPECT_EQ(made.id.rfind("env-", 0), 0u);
  EXPECT_EQ(made.name, "QA");
  EXPECT_EQ(made.color, "#GGGGGG");
  // One past the highest order in use, the fifth preset's 5.
  EXPECT_EQ(made.sort_order, 6);
  EXPECT_FALSE(made.is_preset);
  EXPECT_EQ(made.created_at, "2025-03-07 14:05:09");
  EXPECT_EQ(made.updated_at, made.created_at);
  // Comparing whole records shows that the creation returned what a later read finds.
  EXPECT_EQ(take(run(get_environments(&state_))).back(), made);
  EXPECT_TRUE(create("qa", "#ABCDEF")) << "names differ by case";

  auto updated = take(run(update_environment(&state_, made.id, "QA", "#GGGGGG", at("2025-03-08 00:00:00"))));
  EXPECT_EQ(updated.created_at, made.created_at);
  EXPECT_EQ(updated.updated_at, "2025-03-08 00:00:00");
  EXPECT_EQ(updated.sort_order, 6);

  // Deleting the highest order lets the next creation reuse it.
  source("a", "mysql", {}, made.id);
  source("b", "mysql", {}, made.id);
  source("c", "mysql", {}, made.id);
  // The refusal counts the sources still pointing here: a, b and c give 3.
  EXPECT_EQ(run(delete_environment(&state_, made.id)).error(), "该环境已被 3 个数据源使用，无法删除");
  // Moving the sources to a preset frees the environment, so the same delete now succeeds.
  exec("UPDATE datasources SET environment_id = 'env-dev'");
  EXPECT_TRUE(run(delete_environment(&state_, made.id)));
  // Five presets plus "qa" remain.
  EXPECT_EQ(take(run(get_environments(&state_))).size(), 6u);
}

TEST_F(Environments, ChecksInTheirOrder) {
  auto mine = take(create("mine", "#000000"));
  struct Case {
    const char* what;
    std::string id;  // empty: create
    std::string name;
    std::string color;
    const char* error;
  };
  // Where a case breaks two rules, its error shows which check runs first: env-dev with an empty
  // name reports the name, not the preset. "ffffff0" has the right length of seven, so only the
  // missing # can reject it.
  const Case cases[] = {
      {"blank name", "", " \t\u3000", "#ffffff", "环境名称不能为空"},
      {"blank name before bad colour", "", "", "#fff", "环境名称不能为空"},
      {"three digits", "", "x", "#fff", "颜色格式无效，请使用 #RRGGBB 格式"},
      {"no #", "", "x", "ffffff0", "颜色格式无效，请使用 #RRGGBB 格式"},
      {"space around colour", "", "x", " #ffffff", "颜色格式无效，请使用 #RRGGBB 格式"},
      {"preset name", "", "开发环境", "#ffffff", "环境名称已存在"},
      {"trimmed duplicate", "", " mine ", "#ffffff", "环境名称已存在"},
      {"preset update, validation first", "env-dev", "", "#3b82f6", "环境名称不能为空"},
      {"preset update", "env-dev", "开发环境", "#3b82f6", "预制环境不可修改"},
      {"unknown id", "env-none", "x", "#ffffff", "环境不存在"},
      {"rename onto another", mine.id, "测试环境", "#ffffff", "环境名称已存在"},
  };
  for (const auto& c : cases) {
    auto r = c.id.empty() ? create(c.name, c.color)
                          : run(update_environment(&state_, c.id, c.name, c.color, Clock::now()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(run(delete_environment(&state_, "env-prod")).error(), "预制环境不可删除");
  EXPECT_EQ(run(delete_environment(&state_, "env-none")).error(), "环境不存在");
  // Five presets plus "mine": no refused creation or deletion changed the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 6);
}

TEST_F(Environments, NoDatabase) {
  database::DatabaseState never;
  EXPECT_EQ(run(get_environments(&never)).error(), "Database not initialized");
  // The blank name is reported even without a database, so validation comes before the pool is
  // fetched.
  EXPECT_EQ(run(create_environment(&never, "", "", Clock::now())).error(), "环境名称不能为空");
  EXPECT_EQ(run(get_system_stats(&never)).error(), "Database not initialized");
}

TEST_F(Environments, StatisticsCountCurrentBatchesOnly) {
  EXPECT_EQ(json::to_text(take(run(get_system_stats(&state_)))),
            R"({"datasourceCountByType":{},"totalDatasources":0,"metadataCountByType":{},)"
            R"("metadataCountByDatasourceType":{},"redisKeyCount":0})");
  // The source's current batch is b2, so o1 counts and o2 does not. The source "gone" has no row,
  // so o4 counts by object type (tables: o1 and o4) but has no source type to count under.
  source("m", "mysql", {}, {}, "b2");
  source("p", "postgresql");
  source("r", "redis");
  object("o1", "m", "t1", "table", "db.t1", "b2");
  object("o2", "m", "t1", "table", "db.t1", "b3");  // a sync under way
  object("o3", "p", "v", "view", "db.v");
  object("o4", "gone", "t", "table", "db.t");
  key("k1", "r", 0, "a", -1, "x");
  EXPECT_EQ(json::to_text(take(run(get_system_stats(&state_)))),
            R"({"datasourceCountByType":{"mysql":1,"postgresql":1,"redis":1},"totalDatasources":3,)"
            R"("metadataCountByType":{"table":2,"view":1},)"
            R"("metadataCountByDatasourceType":{"mysql":1,"postgresql":1},"redisKeyCount":1})");
  // With only this table missing, the earlier counts still work and the key count is the step that
  // fails.
  exec("ALTER TABLE redis_keys RENAME TO redis_keys_gone");
  EXPECT_EQ(run(get_system_stats(&state_)).error().rfind("Failed to count Redis keys: ", 0), 0u);
}

}  // namespace
}  // namespace vn::search::testing
