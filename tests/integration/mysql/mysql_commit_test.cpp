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
#include "mysql_server_fixture.h"
#include "query/commit_gate.h"
#include "runtime/blocking.h"

namespace vn::kinds::mysql::testing {
namespace {

using namespace std::chrono_literals;

class MySqlCommit : public MySqlServerFixture {
 protected:
  std::shared_ptr<Pool> pool(std::uint16_t port) { return std::make_shared<Pool>(login("127.0.0.1", port), limit_); }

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
