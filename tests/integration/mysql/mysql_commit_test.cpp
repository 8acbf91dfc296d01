// A write's COMMIT whose answer the harness's MariaDB sends but a relay loses, or holds back: the
// write answers within the commit's bound that its fate is unknown (the server did commit it), and
// a cancel meanwhile is refused. The same for a statement that commits by itself (a DDL) once it
// went, and what a statement that commits by itself wrote on a server whose sessions start
// without autocommit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commit_loss.h"
#include "fake_server.h"
#include "kinds/mysql/client.h"
#include "kinds/mysql/connection.h"
#include "kinds/mysql/executor.h"
#include "mysql_server_fixture.h"
#include "platform/executable.h"
#include "query/commit_gate.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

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

  // The ad-hoc statement as the command runs it (write mode), on the server at `port` (its own, or
  // a relay's), each answer awaited within `bound` once the gate is passed.
  Result<StatementOutcome> run_as_command(runtime::Runtime& rt, std::uint16_t port, const std::string& sql,
                                          std::shared_ptr<query::CommitGate> gate,
                                          std::chrono::milliseconds bound = 30s) {
    SourceRow row;
    row.host = "127.0.0.1";
    row.port = port;
    row.username = login("127.0.0.1", port).username;
    row.password = login("127.0.0.1", port).password;
    MySqlDataSource source = record_from(row, login("127.0.0.1", port).database, std::nullopt);
    source.statement_deadline = bound;
    if (auto c = runtime::block_on(rt, connect_data_source(source, Kind::mysql, 5s)); !c)
      return Err{c.error()};
    return runtime::block_on(rt, run_query(source, Kind::mysql, sql, std::move(gate)));
  }
};

// The switch file beside this test program: write mode while it lives.
struct WriteMode {
  std::filesystem::path dir = [] {
    auto exe = platform::executable_dir();
    return (exe ? *exe : std::filesystem::current_path()) / "conf";
  }();
  WriteMode() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "app.conf") << "readonly=false\n";
  }
  ~WriteMode() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
    run.bound = kBound;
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

// Once past the gate, the answer that decides is the reply, within the statement deadline: a DDL
// (which commits by itself) whose link is cut once it went answers that whether it took effect is
// unknown, never that it failed; one whose link goes silent has no bound until a cancel, which is
// refused and asks the server to stop it, and the same text comes within the deadline after it.
// A held write's or read's lost COMMIT answers the same event in the same words, with nothing of
// the call's before them; a read says its rows were read.
TEST_F(MySqlCommit, TheAnswerThatDecidesIsAwaitedWithinTheDeadlineOnceTheGateIsPassed) {
  WriteMode write_mode;
  (void)scalar("CREATE TABLE IF NOT EXISTS vn_lost_rows (n INT) ENGINE=InnoDB");
  (void)scalar("DROP TABLE IF EXISTS vn_lost_ddl_1");
  (void)scalar("DROP TABLE IF EXISTS vn_lost_ddl_2");
  constexpr auto kBound = 300ms;
  struct Case {
    std::string name;
    std::string marker;  // the client's bytes from which the server's answers are lost
    std::optional<std::chrono::milliseconds> cut_after;
    bool cancel;
    std::string statement;
    std::string answer;
    std::string effect;  // what the server holds afterwards: 1
  };
  const std::string unknown(query::kCommitUnknownText);
  const Case cases[] = {
      {"a DDL, its link cut once it went", "vn_lost_ddl_1", 200ms, false,
       "CREATE TABLE vn_lost_ddl_1 (a int)", unknown,
       "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'vn_lost_ddl_1'"},
      {"a DDL, its link silent once it went, then a cancel", "vn_lost_ddl_2", std::nullopt, true,
       "CREATE TABLE vn_lost_ddl_2 (a int)", unknown,
       "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'vn_lost_ddl_2'"},
      {"a held write, its COMMIT's answer lost", "COMMIT", 200ms, false,
       "INSERT INTO vn_lost_rows VALUES (1)", unknown, "SELECT COUNT(*) FROM vn_lost_rows WHERE n = 1"},
      {"a held read, its COMMIT's answer lost", "COMMIT", 200ms, false,
       "SELECT COUNT(*) AS c FROM vn_lost_rows", std::string(query::kReadCommitUnknownText), "SELECT 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = std::make_shared<vn::testing::DelayedRelayMark>();
    vn::testing::FakeServer relay(
        vn::testing::answer_losing_relay(server_port_, c.marker, c.cut_after, mark));
    auto gate = std::make_shared<query::CommitGate>();
    std::atomic<int> stop_taken{-1};
    std::chrono::steady_clock::time_point stopped_at{};
    std::thread canceller([&] {
      if (!c.cancel) return;
      for (int i = 0; i < 2000 && !mark->seen.load(); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(3 * kBound);
      stopped_at = std::chrono::steady_clock::now();
      stop_taken = gate->request_stop() ? 1 : 0;
    });
    std::string answer;
    std::chrono::steady_clock::time_point answered_at{};
    {
      runtime::Runtime rt{2, 4};
      auto out = run_as_command(rt, relay.port(), c.statement, gate, kBound);
      answered_at = std::chrono::steady_clock::now();
      answer = out ? std::string("answered") : out.error();
      canceller.join();
      // (The KILL QUERY the cancel sent goes through the relay too, which by now loses every
      // answer: it ends at its own connect time-out.)
      EXPECT_TRUE(rt.join(5s)) << "a call was left running";
    }
    EXPECT_TRUE(mark->seen.load());
    EXPECT_EQ(answer, c.answer);
    if (c.cancel) {
      EXPECT_EQ(stop_taken.load(), 0) << "the cancel after the DDL went was taken";
      EXPECT_GT(answered_at, stopped_at) << "bounded before the stop";
      EXPECT_LT(answered_at - stopped_at, kBound + 1s);
    }
    EXPECT_EQ(scalar(c.effect), "1");
  }
  (void)scalar("DROP TABLE IF EXISTS vn_lost_ddl_1");
  (void)scalar("DROP TABLE IF EXISTS vn_lost_ddl_2");
  (void)scalar("DROP TABLE vn_lost_rows");
}

// A server whose sessions start with autocommit off (its global setting, as its configuration
// can make it): a statement that commits by itself leaves what it wrote in a transaction the
// server reports open, and the flow commits it, so what a CALL, a SET that calls a writing
// function and a LOAD DATA wrote stands as what an INSERT and a DO (held, and committed) wrote.
// (The global setting is the shared server's: the tests that use it hold the servers' lock, and
// it is set back whatever happens.)
TEST_F(MySqlCommit, WhatAStatementWroteStandsOnAServerWhoseSessionsStartWithoutAutocommit) {
  WriteMode write_mode;
  (void)scalar("CREATE TABLE IF NOT EXISTS vn_ac0 (v VARCHAR(20)) ENGINE=InnoDB");
  (void)scalar("DELETE FROM vn_ac0");
  (void)scalar("CREATE OR REPLACE PROCEDURE vn_ac0_ins(x VARCHAR(20)) INSERT INTO vn_ac0 VALUES (x)");
  (void)scalar(
      "CREATE OR REPLACE FUNCTION vn_ac0_f(x VARCHAR(20)) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO "
      "vn_ac0 VALUES (x); RETURN 1; END");
  const auto file =
      std::filesystem::temp_directory_path() / ("vn-ac0-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "load\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::group_read);
  struct SetBack {
    std::function<void()> undo;
    ~SetBack() { undo(); }
  };
  {
    const SetBack set_back{[this] { (void)scalar("SET GLOBAL autocommit = 1"); }};
    (void)scalar("SET GLOBAL autocommit = 0");
    ASSERT_EQ(scalar("SELECT @@autocommit"), "0");
    const struct {
      std::string statement;
      std::string value;
    } cases[] = {
        {"CALL vn_ac0_ins('call')", "call"},
        {"SET @x = vn_ac0_f('set')", "set"},
        {"LOAD DATA INFILE '" + file.string() + "' INTO TABLE vn_ac0", "load"},
        {"INSERT INTO vn_ac0 VALUES ('insert')", "insert"},
        {"DO vn_ac0_f('do')", "do"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statement);
      runtime::Runtime rt{2, 4};
      auto out = run_as_command(rt, server_port_, c.statement, std::make_shared<query::CommitGate>());
      EXPECT_TRUE(out) << out.error();
      EXPECT_TRUE(rt.join(5s));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM vn_ac0 WHERE v = '" + c.value + "'"), "1");
    }
  }
  std::filesystem::remove(file);
  (void)scalar("DROP FUNCTION vn_ac0_f");
  (void)scalar("DROP PROCEDURE vn_ac0_ins");
  (void)scalar("DROP TABLE vn_ac0");
}

}  // namespace
}  // namespace vn::kinds::mysql::testing
