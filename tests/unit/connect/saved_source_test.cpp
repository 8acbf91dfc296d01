// The one loader of a saved data source: every kind against every cause that ends a loading
// before anything connects, and the settings of a row of any kind that the connectors receive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/saved_source.h"
#include "connect_fixture.h"
#include "records/kinds.h"

namespace vn::connect::testing {
namespace {

using records::DataSourceKind;

// Rows go in by direct SQL, so a test can store the ports and passwords that the loaders must turn
// down.
class SavedSourceTest : public ConnectFixture {
 protected:
  // The port is 64 bits wide so that values no 16-bit port can hold, such as 70000 and -1, reach
  // the table. The password is passed on as given: a caller that wants it sealed calls sealed()
  // first.
  void add_row(const std::string& id, std::string_view type, std::int64_t port,
               const std::optional<std::string>& password, int use_proxy = 0) {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, database, "
                       "params, use_proxy) "
                       "VALUES (?, ?, ?, 'db.example', ?, 'u', ?, 'shop', 'a=1', ?)",
                       {id, "name-" + id, std::string(type), port, password, use_proxy}));
  }
  // Seals under the same context the loaders are given, so they can open the result.
  std::string sealed(const std::string& clear) { return *take(registry::seal_password(ctx_, clear)); }
  Result<SavedSource> load(DataSourceKind kind, const std::string& id) {
    return run(load_saved_source(ctx_, kind, id));
  }
};

// A sealed value that no key opens.
constexpr const char* kUnopenable = "vnsealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// load_saved_source puts this prefix before the cause; load_connection_config uses a different
// one, ending in "config: ".
const std::string kPasswordFailure =
    "Failed to get datasource: " + std::string(registry::kPasswordUnreadable);

TEST_F(SavedSourceTest, EveryKindAnswersEachCauseWithItsText) {
  struct Case {
    DataSourceKind kind;
    const char* not_found;
    // False for a kind whose loading leaves the stored password alone: one that cannot be opened
    // is then no failure, and the loaded source carries no password.
    bool opens_password;
  };
  const std::vector<Case> kinds = {
      {DataSourceKind::mysql, "Data source not found or not MySQL type", true},
      {DataSourceKind::postgresql, "Data source not found or not PostgreSQL type", true},
      {DataSourceKind::sqlserver, "Data source not found or not SQL Server type", true},
      {DataSourceKind::oracle, "Data source not found or not Oracle type", true},
      {DataSourceKind::dameng, "Data source not found or not Dameng type", true},
      {DataSourceKind::oceanbase, "Data source not found or not OceanBase type", true},
      {DataSourceKind::redis, "Data source not found or not Redis type", true},
      {DataSourceKind::kafka, "Data source not found or not Kafka type", true},
      {DataSourceKind::rabbitmq, "Data source not found or not RabbitMQ type", true},
      {DataSourceKind::rocketmq, "Data source not found or not RocketMQ type", false},
      {DataSourceKind::elasticsearch, "Data source not found or not Elasticsearch type", true},
  };
  // A kind added to the program without a row in this table stops the test here instead of going
  // unchecked.
  ASSERT_EQ(kinds.size(), records::kKindCount);
  for (const Case& c : kinds) {
    const std::string type(records::describe(c.kind).name);
    SCOPED_TRACE(type);
    // Another kind's row under the id is no row of this kind.
    const std::string other = c.kind == DataSourceKind::mysql ? "postgresql" : "mysql";
    // The id exists but under another type, and the answer must be the same as for an id that does
    // not exist.
    add_row(type + "-other", other, 3306, std::nullopt);
    // The three bad ports come with a password that opens, so the port is the sole cause. Cut to
    // 16 bits, 70000 would pass as 4464 and -1 as 65535, so the check has to see the full stored
    // value.
    add_row(type + "-0", type, 0, sealed("pw"));
    add_row(type + "-70000", type, 70000, sealed("pw"));
    add_row(type + "-negative", type, -1, sealed("pw"));
    // Here the port is good and the password is the one fault.
    add_row(type + "-shut", type, 3306, std::string(kUnopenable));
    // 65535 is the highest valid port, which pins the upper edge of the range.
    add_row(type + "-ok", type, 65535, sealed("pw"), 1);

    EXPECT_EQ(load(c.kind, "missing").error(), c.not_found);
    EXPECT_EQ(load(c.kind, type + "-other").error(), c.not_found);
    for (const char* port : {"-0", "-70000", "-negative"}) {
      EXPECT_EQ(load(c.kind, type + port).error(), "端口号无效") << port;
    }
    auto shut = load(c.kind, type + "-shut");
    if (c.opens_password) {
      ASSERT_FALSE(shut);
      EXPECT_EQ(shut.error(), kPasswordFailure);
    } else {
      // RocketMQ takes this branch: the row loads in spite of the value that no key opens.
      ASSERT_TRUE(shut) << shut.error();
      EXPECT_EQ(shut->password, std::nullopt);
    }

    auto loaded = load(c.kind, type + "-ok");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->type, type);
    EXPECT_EQ(loaded->name, "name-" + type + "-ok");
    EXPECT_EQ(loaded->host, "db.example");
    EXPECT_EQ(loaded->port, 65535);
    EXPECT_EQ(loaded->username, "u");
    // Even a password that would open is left out for a kind that does not use it.
    EXPECT_EQ(loaded->password, c.opens_password ? std::optional<std::string>("pw") : std::nullopt);
    EXPECT_EQ(loaded->database, "shop");
    EXPECT_EQ(loaded->params, "a=1");
    EXPECT_TRUE(loaded->use_proxy);
  }
}

// The settings wait for a connection without holding a thread, and a wait that ends reads as the
// settings' failure.
TEST_F(SavedSourceTest, TheConnectorsSettingsWaitForAConnectionInLine) {
  add_row("ok", "mysql", 3307, sealed("pw"));
  database::Pool one = single_connection_pool();
  // The pool is passed beside the context, so the load waits on this single connection and not on
  // the fixture's pool.
  EXPECT_TRUE(leaves_the_line_when_abandoned(one, load_connection_config(ctx_, one, "ok")));
  EXPECT_EQ(take(run(load_connection_config(ctx_, one, "ok"))).port, 3307);

  database::Pool brief = single_connection_pool(std::chrono::milliseconds(1));
  // Holds the pool's sole connection until the test ends. The load below therefore cannot get one
  // and runs into the 1 ms limit.
  auto held = take(brief.acquire_blocking());
  EXPECT_EQ(run(load_connection_config(ctx_, brief, "ok")).error(),
            "Failed to get datasource config: pool timed out while waiting for an open connection");
}

TEST_F(SavedSourceTest, ARowOfAnyKindForTheConnectors) {
  add_row("ok", "mysql", 3307, sealed("pw"), 1);
  add_row("direct", "mysql", 3307, sealed("pw"), 0);
  add_row("wide", "kafka", 70000, std::nullopt);
  add_row("zero", "redis", 0, std::nullopt);
  // The same kind loads with such a password through load_saved_source, but this loader takes no
  // kind and fails on it.
  add_row("shut", "rocketmq", 9876, std::string(kUnopenable));
  // Clear text written before passwords were sealed still reads.
  add_row("clear", "postgresql", 5432, std::string("plain"));

  // No kind was asked for, so the text names none.
  EXPECT_EQ(run(load_connection_config(ctx_, *pool_, "missing")).error(), "Data source not found");
  EXPECT_EQ(run(load_connection_config(ctx_, *pool_, "wide")).error(), "端口号无效");
  EXPECT_EQ(run(load_connection_config(ctx_, *pool_, "zero")).error(), "端口号无效");
  auto shut = run(load_connection_config(ctx_, *pool_, "shut"));
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error(), "Failed to get datasource config: " + std::string(registry::kPasswordUnreadable));
  EXPECT_EQ(take(run(load_connection_config(ctx_, *pool_, "clear"))).password, "plain");

  // The row stores just the mode; the address is set apart from it, and the config carries it when
  // the mode is on.
  set_proxy("127.0.0.1:1080");
  auto config = take(run(load_connection_config(ctx_, *pool_, "ok")));
  EXPECT_EQ(config.host, "db.example");
  EXPECT_EQ(config.port, 3307);
  EXPECT_EQ(config.username, "u");
  EXPECT_EQ(config.password, "pw");
  EXPECT_EQ(config.database, "shop");
  EXPECT_EQ(config.params, "a=1");
  EXPECT_EQ(config.socks5_proxy, "127.0.0.1:1080");
  // An address is set, but this row's mode is off, so the config stays direct.
  EXPECT_EQ(take(run(load_connection_config(ctx_, *pool_, "direct"))).socks5_proxy, std::nullopt);
  // The mode on, no address set: direct.
  set_proxy(std::nullopt);
  EXPECT_EQ(take(run(load_connection_config(ctx_, *pool_, "ok"))).socks5_proxy, std::nullopt);
}

TEST_F(SavedSourceTest, WithoutADatabaseTheLoaderSaysSo) {
  // A copy, so that clearing the database pointer leaves the fixture's own context intact.
  registry::Context none = ctx_;
  none.database = nullptr;
  EXPECT_EQ(run(load_saved_source(none, DataSourceKind::redis, "x")).error(), "Database not initialized");
  // Neither the "Failed: " prefix nor the "none" text passed in shows up: a missing database is
  // answered with its own bare text.
  EXPECT_EQ(run(load_saved_source_of_any_kind(none, "Failed: ", "none", "x")).error(),
            "Database not initialized");
}

}  // namespace
}  // namespace vn::connect::testing
