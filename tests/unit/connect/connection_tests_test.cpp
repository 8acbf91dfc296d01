/*
 * Runs the connection tests of saved and unsaved sources against scripted connectors, while the
 * source rows live in a real local database. A case sets one script for the direct and one for the
 * proxied way; the factory picks between them by whether the settings carry a proxy, and records
 * each build. The assertions then compare the returned result, the number of builds and the stored
 * row. The last tests cover the first status check and the pass over a bundle, with a captured
 * start_manual_sync in place of a real sync.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "connect/connection_tests.h"
#include "connect/connector.h"
#include "connect_fixture.h"
#include "log/log.h"

namespace vn::connect {
namespace {

using registry::testing::take;

// What one attempt's connector does: fail to build, or build and answer its test and version.
struct Script {
  // A text here makes the constructor fail before a connector exists, so test and version are
  // never asked. Left unset, a default Script is a server that passes its test and reports 8.0.36.
  std::optional<std::string> build_error;
  Result<bool> test = true;
  Result<std::string> version = std::string("8.0.36");
};

class ScriptedConnector : public DataSourceConnector {
 public:
  explicit ScriptedConnector(Script s) : s_(std::move(s)) {}
  asio::awaitable<Result<bool>> test_connection() const override { co_return s_.test; }
  asio::awaitable<Result<std::string>> get_version() const override { co_return s_.version; }
  records::VersionCompatibility check_version_compatibility(std::string_view) const override {
    return records::VersionCompatibility::unknown;
  }
  asio::awaitable<Result<SyncSummary>> sync_metadata(const SyncRun&) const override {
    co_return SyncSummary{};
  }

 private:
  Script s_;
};

// The injected factory: kind "scripted" and the kinds whose refusals the tests name, one script
// for the direct and one for the proxied way.
struct Scripts {
  // Tests overwrite these two between runs; a constructor reads them when it builds, not when the
  // factory is made.
  Script direct;
  Script proxied;
  std::mutex mutex;
  // Its size is the number of attempts: a constructor records its settings before it looks at
  // build_error, so failed builds count too.
  std::vector<ConnectionConfig> built;  // every settings record a constructor received
};

// The scripts are captured by shared pointer, so they stay alive as long as the factory or a
// constructor taken from it. Each call of the factory makes a new registry, but all its kinds
// share the one scripted constructor.
std::shared_ptr<const ConnectorFactory> scripted_factory(std::shared_ptr<Scripts> scripts) {
  return std::make_shared<ConnectorFactory>([scripts] {
    Constructor scripted = [scripts](ConnectionConfig c) -> asio::awaitable<Result<ConnectorBox>> {
      // Copied out under the lock, so the connector owns its script and a later change by the test
      // does not reach it.
      Script s;
      {
        std::lock_guard lock(scripts->mutex);
        scripts->built.push_back(c);
        s = c.socks5_proxy ? scripts->proxied : scripts->direct;
      }
      if (s.build_error) co_return err(*s.build_error);
      co_return std::make_unique<ScriptedConnector>(std::move(s));
    };
    ConnectorRegistry r;
    // The kind names matter although the constructor is shared: the code under test judges a login
    // refusal by the source's kind. Keys are matched exactly, so a source of type MySQL finds
    // nothing here.
    for (const char* kind : {"scripted", "mysql", "oceanbase", "postgresql", "redis", "sqlserver", "oracle",
                             "dameng", "rabbitmq", "kafka"})
      r.emplace(kind, scripted);
    return r;
  });
}

// Counts as a login refusal even for the kind "scripted": the test ends after one attempt and
// returns this text unchanged.
constexpr const char* kAuthText = "Authentication failed: invalid username or password";
// A network failure, which leaves the proxied way worth trying when a proxy address is set.
const std::string kRefused = "Failed to connect: Connection refused (os error 111)";

class ConnectionTests : public testing::ConnectFixture {
 protected:
  // The scripted factory goes in after the base set-up, so nothing done there can replace it.
  void SetUp() override {
    ConnectFixture::SetUp();
    ctx_.connectors = scripted_factory(scripts_);
  }
  // The same object the factory holds, so a change made through this pointer shows in the next
  // build.
  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
};

// The direct way is tried first. A second, proxied attempt follows when a proxy address is set and
// the failure is not a login refusal or a plain "no" from the server. Success stores the status,
// the version and the way that worked; failure stores the status "error" and leaves use_proxy and
// version as they were.
TEST_F(ConnectionTests, SavedSourceOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    Script direct;
    Script proxied;
    bool success;
    std::optional<std::string> error;
    std::size_t attempts;
    const char* status;     // stored afterwards
    // Starting from 1 makes a direct success visible as 0, while 1 means either that the proxy
    // passed or that a failure left the column alone.
    const char* use_proxy;  // stored afterwards (was 1)
    // The text "old" is what add_source inserts, so finding it afterwards shows that the version
    // was not touched.
    const char* version;
  };
  // The first text is expected when a single attempt fails without a login refusal, the second
  // when the proxied attempt has failed as well.
  const std::string vpn(kVpnHintText), both(kTriedBothText);
  // In a Script, {kRefused} fills build_error, while {{}, err(kRefused)} leaves it unset and fails
  // the test instead. For "only the proxy passes", the direct connector is built and its test
  // fails, the proxied default script passes, and so two builds, use_proxy 1 and version 8.0.36
  // are expected.
  const Case cases[] = {
      {"direct passes", "127.0.0.1:1080", {}, {}, true, std::nullopt, 1, "connected", "0", "8.0.36"},
      {"only the proxy passes",
       "127.0.0.1:1080",
       {{}, err(kRefused)},
       {},
       true,
       std::nullopt,
       2,
       "connected",
       "1",
       "8.0.36"},
      {"direct build fails, proxy passes",
       "127.0.0.1:1080",
       {kRefused},
       {},
       true,
       std::nullopt,
       2,
       "connected",
       "1",
       "8.0.36"},
      {"wrong password: no proxy attempt",
       "127.0.0.1:1080",
       {{}, err(kAuthText)},
       {},
       false,
       kAuthText,
       1,
       "error",
       "1",
       "old"},
      {"build fails with an auth text",
       "127.0.0.1:1080",
       {std::string("proxy: Authentication failed")},
       {},
       false,
       "proxy: Authentication failed",
       1,
       "error",
       "1",
       "old"},
      {"no proxy address", std::nullopt, {{}, err(kRefused)}, {}, false, vpn, 1, "error", "1", "old"},
      {"both ways fail",
       "127.0.0.1:1080",
       {{}, err(kRefused)},
       {{}, err(kRefused)},
       false,
       both,
       2,
       "error",
       "1",
       "old"},
      {"proxied build fails",
       "127.0.0.1:1080",
       {{}, err(kRefused)},
       {kRefused},
       false,
       both,
       2,
       "error",
       "1",
       "old"},
      {"server says no", "127.0.0.1:1080", {{}, false}, {}, false, vpn, 1, "error", "1", "old"},
      {"version unreadable",
       std::nullopt,
       {{}, true, err("no version")},
       {},
       true,
       std::nullopt,
       1,
       "connected",
       "0",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A row of its own for each case, so what an earlier case stored cannot satisfy a later check.
    const std::string id = "s" + std::to_string(n++);
    // The stored use_proxy of 1 does not choose the way: the first case still passes directly,
    // with one build.
    add_source(id, "scripted", "db.example", 3306, 1);
    set_proxy(c.proxy);
    scripts_->direct = c.direct;
    scripts_->proxied = c.proxied;
    // Cleared for each case, since the size is compared with that case's attempts alone.
    scripts_->built.clear();
    auto r = take(run(test_connection(ctx_, id)));
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_TRUE(r.latency_ms.has_value()) << c.name;
    // Expected on failures too, even where the build failed and no connector could be asked.
    EXPECT_EQ(r.version_compatibility, records::VersionCompatibility::unknown) << c.name;
    // A failed test returns no version, although the row still holds the old one.
    EXPECT_EQ(r.version,
              c.success && c.version != std::string() ? std::optional<std::string>(c.version) : std::nullopt)
        << c.name;
    EXPECT_EQ(scripts_->built.size(), c.attempts) << c.name;
    EXPECT_EQ(column("SELECT status FROM datasources WHERE id = ?", {id}), c.status) << c.name;
    EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = ?", {id}), c.use_proxy) << c.name;
    EXPECT_EQ(column("SELECT version FROM datasources WHERE id = ?", {id}), c.version) << c.name;
  }
  // The connector receives the stored settings, the password opened, and the proxy only when proxied.
  ASSERT_FALSE(scripts_->built.empty());
  // Only the last case's builds are left in the list. That case set no proxy address, so its one
  // entry is a direct build.
  EXPECT_EQ(scripts_->built.front().host, "db.example");
  EXPECT_EQ(scripts_->built.front().password, "pw");
  EXPECT_FALSE(scripts_->built.front().socks5_proxy);
}

// Each kind's server refuses a login in its own words; the test then ends with that text, and
// the same login is not sent again through the proxy. Another kind's words are no refusal.
TEST_F(ConnectionTests, EachKindsLoginRefusalEndsTheTestWithTheServersText) {
  struct Case {
    const char* kind;
    std::string text;
    // True expects the server's text unchanged after one build; false expects kTriedBothText after
    // two.
    bool refusal;
  };
  // The last two rows swap words between kinds: WRONGPASS ends a redis test but not a mysql one,
  // so the mysql row goes on to the proxy and ends with two builds.
  const Case cases[] = {
      {"mysql", "Failed to connect to MySQL: Access denied for user 'root'@'localhost' (using password: YES)",
       true},
      {"oceanbase", "Failed to connect to OceanBase: Access denied for user 'u'@'%' to database 'd'", true},
      {"mysql",
       "Failed to connect to MySQL: Host '10.0.0.2' is not allowed to connect to this MariaDB server",
       false},  // another route comes from another address
      {"redis", "Failed to connect to Redis: WRONGPASS invalid username-password pair or user is disabled.",
       true},
      {"redis", "Connection test failed: NOAUTH Authentication required.", true},
      {"redis", "Failed to connect to Redis: ERR invalid password", true},
      {"postgresql",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for "
       "user \"u\"",
       true},  // 28P01
      {"postgresql",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  no pg_hba.conf entry for host "
       "\"127.0.0.1\", user \"u\", database \"d\", no encryption",
       true},                                                         // 28000
      {"postgresql", "FATAL:  role \"ghost\" does not exist", true},  // 28000
      {"postgresql", "FATAL:  role \"u\" is not permitted to log in", true},
      {"postgresql", "FATAL:  database \"gone\" does not exist", false},  // 3D000: not the login
      {"sqlserver", "Login failed for user 'sa'.", true},                 // 18456
      {"oracle", "ORA-28000: The account is locked.", true},
      {"oracle", "ORA-01017: invalid username/password; logon denied", true},
      {"dameng", "认证失败：用户名或密码错误", true},
      {"rabbitmq", "Access refused: the user has no permissions on the virtual host '/'", true},
      {"kafka", "SASL authentication error: Authentication failed during authentication", true},
      {"redis", "Failed to connect to Redis: Access denied for user 'x'", false},
      {"mysql", "Failed to connect to MySQL: WRONGPASS", false},
  };
  // Without an address there would be no second attempt, and a refusal could not be told from
  // another failure by the build count.
  set_proxy("127.0.0.1:1080");
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "k" + std::to_string(n++);
    add_source(id, c.kind, "db.example", 1);
    // Once the test's own probe, once already the connect.
    for (const bool at_build : {false, true}) {
      // The same text is given once as build_error and once as the failed probe, because a refusal
      // must be recognised at either step.
      scripts_->direct = at_build ? Script{c.text} : Script{{}, err(c.text)};
      // The proxied way fails as well, so a text wrongly taken for a network failure shows up as
      // kTriedBothText and a second build.
      scripts_->proxied = Script{{}, err(kRefused)};
      scripts_->built.clear();
      auto r = take(run(test_connection(ctx_, id)));
      EXPECT_FALSE(r.success) << c.kind << " " << c.text;
      EXPECT_EQ(r.error, c.refusal ? c.text : std::string(kTriedBothText)) << c.kind << " " << at_build;
      EXPECT_EQ(scripts_->built.size(), c.refusal ? 1u : 2u) << c.kind << " " << c.text;
    }
  }
}

// The two failures arrive differently. A missing id is an error of the call itself, while an
// unsupported kind comes back as a result with success false, an error text and no compatibility,
// because no connector was built.
TEST_F(ConnectionTests, UnknownSourceAndUnknownKind) {
  EXPECT_EQ(run(test_connection(ctx_, "missing")).error(), "Data source not found");
  records::CreateDataSourceConfig config{"n", "MySQL", "h", 3306};
  auto r = run(test_connection_with_config(ctx_, config));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Unsupported datasource type: MySQL");
  EXPECT_EQ(r.version_compatibility, std::nullopt);
  EXPECT_TRUE(scripts_->built.empty());
}

TEST_F(ConnectionTests, UnsavedSettingsAreTestedDirectlyAndNothingIsStored) {
  // An address is available, so the two builds counted below for two calls show that the failed
  // one did not turn to the proxy.
  set_proxy("127.0.0.1:1080");
  records::CreateDataSourceConfig config{"n", "scripted", "h", 3306};
  auto passed = run(test_connection_with_config(ctx_, config));
  EXPECT_TRUE(passed.success);
  EXPECT_EQ(passed.version, "8.0.36");
  EXPECT_EQ(passed.error, std::nullopt);
  // Only the probe's answer changes; the build still succeeds, so this is a failed test rather
  // than a failed build.
  scripts_->direct.test = err(kRefused);
  auto failed = run(test_connection_with_config(ctx_, config));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, std::nullopt);  // a failed test's text is not reported here
  EXPECT_EQ(failed.version_compatibility, records::VersionCompatibility::unknown);
  EXPECT_EQ(scripts_->built.size(), 2u);          // never through the proxy
  EXPECT_FALSE(scripts_->built.back().password);  // an absent password stays absent
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 0);
}

// Shared by the callbacks and the test body. The callbacks hold it by shared pointer and append
// under the mutex.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> syncs;
};

TEST_F(ConnectionTests, FirstCheckStoresEmitsAndStartsTheSync) {
  auto captured = std::make_shared<Captured>();
  ctx_.start_manual_sync =
      [captured](registry::ManualSyncRequest r) -> asio::awaitable<Result<records::SyncMetadataResult>> {
    std::lock_guard lock(captured->mutex);
    // Packs the request into one string, such as "new/scripted/New waits", so a single comparison
    // covers the id, kind, name and permit flag.
    captured->syncs.push_back(r.id + "/" + r.kind + "/" + r.name + (r.waits_for_permit ? " waits" : ""));
    co_return records::SyncMetadataResult{true};
  };
  EmitEvent emit = [captured](std::string_view event, std::string payload) {
    std::lock_guard lock(captured->mutex);
    captured->events.emplace_back(std::string(event), std::move(payload));
  };
  // Makes a request without touching the database, which allows a check for an id that has no row.
  auto check = [](std::string id, std::string name) {
    registry::StatusCheckRequest r;
    r.id = std::move(id);
    r.config.name = std::move(name);
    r.config.type = "scripted";
    r.config.host = "h";
    r.config.port = 1;
    return r;
  };
  // The row must exist before the check, whose results are written to it.
  add_source("new", "scripted", "h", 1);
  scripts_->direct.test = err(kRefused);
  run(initial_status_check(ctx_, check("new", "New"), emit));
  // A failed first check stores "disconnected", where test_connection on a saved source stores
  // "error". It also clears the inserted version instead of keeping it.
  EXPECT_EQ(column("SELECT status FROM datasources WHERE id = 'new'"), "disconnected");
  EXPECT_EQ(column("SELECT version FROM datasources WHERE id = 'new'"), "<null>");
  EXPECT_EQ(column("SELECT version_compatibility FROM datasources WHERE id = 'new'"), "unknown");
  ASSERT_EQ(captured->events.size(), 1u);
  EXPECT_EQ(captured->events[0].first, "datasource-health");
  const std::string& payload = captured->events[0].second;
  // Searching backwards from position 0 makes this a test of the beginning. The time in between
  // varies, so the head and the tail of the payload are compared separately.
  EXPECT_EQ(payload.rfind("[{\"checked_at\":\"", 0), 0u) << payload;
  EXPECT_NE(payload.find("+00:00\",\"id\":\"new\",\"status\":\"disconnected\"}]"), std::string::npos)
      << payload;
  // Started although disconnected, and in line for a permit when none is free.
  EXPECT_EQ(captured->syncs, std::vector<std::string>{"new/scripted/New waits"});

  scripts_->direct.test = true;
  run(initial_status_check(ctx_, check("new", "New"), emit));
  EXPECT_EQ(column("SELECT status FROM datasources WHERE id = 'new'"), "connected");
  EXPECT_EQ(column("SELECT version FROM datasources WHERE id = 'new'"), "8.0.36");

  // Deleted meanwhile: the statement changes no row and no sync is started.
  run(initial_status_check(ctx_, check("gone", "Gone"), emit));
  // Three checks ran in all. The two for "new" each started a sync and emitted an event; the one
  // for "gone" emitted its event but started no sync, which gives two syncs and three events.
  EXPECT_EQ(captured->syncs.size(), 2u);
  EXPECT_EQ(captured->events.size(), 3u);
}

// Sources are handled in the order given. An id without a row is passed over, and a refused sync
// does not end the pass: "b" is still tested and started after the refusal for "a".
TEST_F(ConnectionTests, BundlePassTestsEachSourceThenStartsItsSync) {
  auto captured = std::make_shared<Captured>();
  ctx_.start_manual_sync =
      [captured](registry::ManualSyncRequest r) -> asio::awaitable<Result<records::SyncMetadataResult>> {
    std::lock_guard lock(captured->mutex);
    captured->syncs.push_back(r.id + (r.waits_for_permit ? " waits" : ""));
    records::SyncMetadataResult refused;
    refused.message = "同步正在进行中";
    co_return refused;
  };
  add_source("a", "scripted", "h", 1);
  add_source("b", "scripted", "h", 1);
  // In place before the pass runs, so that the refusals it logs are caught.
  vn::log::ScopedCapture capture;
  run(bundle_auto_test_and_sync(ctx_, {"a", "gone", "b"}));
  EXPECT_EQ(captured->syncs, (std::vector<std::string>{"a waits", "b waits"}));
  EXPECT_TRUE(capture.sink().contains("First sync of b not started: 同步正在进行中")) << "a refusal is told";
  // One build each for "a" and "b", as the direct script passes; "gone" never reaches a
  // constructor.
  EXPECT_EQ(scripts_->built.size(), 2u);
  EXPECT_EQ(column("SELECT status FROM datasources WHERE id = 'b'"), "connected");
}

}  // namespace
}  // namespace vn::connect
