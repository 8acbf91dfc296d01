// A write's COMMIT whose answer the harness's MariaDB sends but a relay loses, or holds back: the
// write answers within the commit's bound that its fate is unknown (the server did commit it), and
// a cancel meanwhile is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commit_loss.h"
#include "kinds/mysql/client.h"
#include "query/commit_gate.h"
#include "runtime/blocking.h"
#include "test_env.h"

namespace vn::kinds::mysql::testing {
namespace {

using namespace std::chrono_literals;
using vn::testing::env;

class MySqlCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("VN_TEST_MYSQL_HOST")) {
      const char* why = "VN_TEST_MYSQL_HOST is not set: run through tests/servers/with-servers.sh";
      if (::vn::testing::in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    server_port_ = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_MYSQL_PORT")));
  }

  std::shared_ptr<Pool> pool(std::uint16_t port) {
    ConnectSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.username = *env("VN_TEST_MYSQL_USER");
    s.password = *env("VN_TEST_MYSQL_PASSWORD");
    s.database = env("VN_TEST_MYSQL_DATABASE");
    return std::make_shared<Pool>(std::move(s), limit_);
  }

  std::string scalar(const std::string& sql) {
    auto direct = pool(server_port_);
    auto lease = direct->acquire();
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return "";
    auto r = fetch_text(**lease, sql);
    EXPECT_TRUE(r) << r.error();
    if (!r || r->rows.empty() || r->rows[0].empty()) return "";
    return r->rows[0][0].value_or("NULL");
  }

  std::uint16_t server_port_ = 0;
  runtime::ClientLimit limit_{5};
};

TEST_F(MySqlCommit, ACommitWhoseAnswerIsLostOrNeverComesLeavesTheWritesFateUnknown) {
  (void)scalar("CREATE TABLE IF NOT EXISTS vn_commit_rows (n INT) ENGINE=InnoDB");
  (void)scalar("DELETE FROM vn_commit_rows");
  constexpr auto kBound = 500ms;
  for (const auto& c : vn::testing::kCommitLossCases) {
    SCOPED_TRACE(c.name);
    vn::testing::CommitLosingRelay relay(server_port_, c);
    auto p = pool(relay.port());
    ClientFailure f;
    ASSERT_TRUE(p->open(f)) << f.text;
    auto gate = std::make_shared<query::CommitGate>();
    StatementRun run;
    run.is_write = true;
    run.shape = query::StatementShape::held;
    run.gate = gate;
    run.commit_bound = kBound;
    std::atomic<int> stop_taken{-1};
    std::thread canceller([&] {
      for (int i = 0; i < 2000 && !relay.mark->seen.load(); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      stop_taken = gate->request_stop() ? 1 : 0;
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = run_statement(*p, "INSERT INTO vn_commit_rows VALUES (" + std::to_string(c.n) + ")", run, {});
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_TRUE(relay.mark->seen.load());
    EXPECT_EQ(stop_taken.load(), 0) << "the cancel after the COMMIT was taken";
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), query::kCommitUnknownText);
    EXPECT_LT(took, kBound + 1s);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM vn_commit_rows WHERE n = " + std::to_string(c.n)), "1");
  }
  (void)scalar("DROP TABLE vn_commit_rows");
}

}  // namespace
}  // namespace vn::kinds::mysql::testing
