// One health pass over saved sources of the harness's live MariaDB, PostgreSQL and Redis with
// the real connectors, beside sources that cannot answer: a closed port, a wrong password, an
// unknown kind and a peer that accepts and never speaks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "factory/connector_factory.h"
#include "fixture.h"
#include "socks5_fake.h"
#include "sync/health.h"
#include "test_env.h"

namespace vn::sync::testing {
namespace {

using namespace std::chrono_literals;

using vn::testing::env;

using vn::testing::closed_port;

class HealthServers : public registry::testing::RegistryFixture {
 protected:
  // Writes the row straight into the registry's table, with `id` serving as the name too. The
  // ASSERT returns only from this helper, so a failed insert is reported while the calling test
  // goes on.
  void source(const std::string& id, const std::string& type, const std::string& host, long port,
              std::optional<std::string> user = std::nullopt, std::optional<std::string> password = std::nullopt,
              std::optional<std::string> database = std::nullopt) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port, username, password, database) VALUES (?, ?, ?, ?, "
        "?, ?, ?, ?)",
        {id, id, type, host, port, user, password, database}));
  }
};

TEST_F(HealthServers, LiveServersConnectAndEveryOtherSourceIsAnErrorWithinTheDeadline) {
  // The three ports stand for the whole harness: the host, user, password and database variables
  // are dereferenced below without a check of their own. A missing port fails the test in CI and
  // skips it elsewhere.
  for (const char* var : {"VN_TEST_MYSQL_PORT", "VN_TEST_PG_PORT", "VN_TEST_REDIS_PORT"}) {
    if (!env(var)) {
      if (::vn::testing::in_ci()) FAIL() << var << " is not set: run through with-servers.sh";
      GTEST_SKIP() << var << " is not set: run through with-servers.sh";
    }
  }
  const std::string maria_host = *env("VN_TEST_MYSQL_HOST");
  const long maria_port = std::stol(*env("VN_TEST_MYSQL_PORT"));
  source("maria", "mysql", maria_host, maria_port, *env("VN_TEST_MYSQL_USER"), *env("VN_TEST_MYSQL_PASSWORD"));
  // Same server and user as `maria`, so only the login differs: a reachable port alone must not
  // count as connected.
  source("maria-wrong-password", "mysql", maria_host, maria_port, *env("VN_TEST_MYSQL_USER"), "not-the-password");
  source("pg", "postgresql", *env("VN_TEST_PG_HOST"), std::stol(*env("VN_TEST_PG_PORT")), *env("VN_TEST_PG_USER"),
         *env("VN_TEST_PG_PASSWORD"), *env("VN_TEST_PG_DATABASE"));
  source("redis", "redis", *env("VN_TEST_REDIS_HOST"), std::stol(*env("VN_TEST_REDIS_PORT")));
  source("closed", "mysql", "127.0.0.1", closed_port(), "u", "p");
  source("odd", "no-such-kind", "127.0.0.1", 1);
  // Accepts and never answers: the probe waits for a greeting until its deadline.
  vn::testing::FakeServer silent(vn::testing::stay_silent());
  source("silent", "mysql", "127.0.0.1", silent.port(), "u", "p");

  ctx_.connectors = factory::connector_factory();
  std::mutex mutex;
  std::vector<std::string> events;
  // The lock lets the callback append from whichever thread emits the event.
  SyncServices services{ctx_, [&](std::string_view event, std::string payload) {
                          std::lock_guard lock(mutex);
                          events.push_back(std::string(event) + " " + payload);
                        }};
  constexpr auto kDeadline = 3s;
  const auto started = std::chrono::steady_clock::now();
  auto pass = run(run_health_pass(services, kDeadline));
  ASSERT_TRUE(pass) << pass.error();
  // The bound is 8 s: the 3 s the silent peer may use up, plus 5 s of slack. Seven probes each
  // using up its deadline in turn would need 21 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline + 5s) << "the probes ran side by side";
  // The inner ORDER BY fixes the order, so the whole string can be compared. A source left with a
  // NULL status would drop out of group_concat and so fail the comparison.
  EXPECT_EQ(column("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT id, status FROM datasources "
                   "ORDER BY id)"),
            "closed=error maria=connected maria-wrong-password=error odd=error pg=connected redis=connected "
            "silent=error");
  // COUNT(DISTINCT) passes over NULLs, so 1 means that the times which were stored are all equal.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT last_health_check_time) FROM datasources"), 1)
      << "one check time for the pass";
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 1u) << "one event per pass";
  // rfind with position 0 is a prefix test: the event's name, the space added by the callback,
  // then the start of a JSON array.
  EXPECT_EQ(events[0].rfind("datasource-health [", 0), 0u) << events[0];
  for (const char* id : {"maria", "pg", "redis"}) {
    // The match is on raw text, so it relies on `status` directly following `id` with no spaces
    // between.
    EXPECT_NE(events[0].find(std::string("{\"id\":\"") + id + "\",\"status\":\"connected\""), std::string::npos)
        << events[0];
  }
  EXPECT_NE(events[0].find("{\"id\":\"silent\",\"status\":\"error\""), std::string::npos) << events[0];
}

}  // namespace
}  // namespace vn::sync::testing
