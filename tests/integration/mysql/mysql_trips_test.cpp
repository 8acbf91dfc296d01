// What one pool sends the harness's MariaDB, seen on a relay in front of it: the tests before a
// hand-out, the set-up, and the requests of one statement.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kinds/mysql/client.h"
#include "mysql_server_fixture.h"
#include "runtime/blocking.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::kinds::mysql::testing {
namespace {

using namespace std::chrono_literals;
using vn::testing::env;
using vn::testing::WireRelay;

constexpr std::uint8_t kQuery = 0x03, kPing = 0x0e, kPrepare = 0x16, kExecute = 0x17, kClose = 0x19,
                       kQuit = 0x01;

class MySqlTrips : public MySqlServerFixture {
 protected:
  void SetUp() override {
    MySqlServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_ = std::make_unique<WireRelay>(server_host_, server_port_);
    ASSERT_NE(relay_->port(), 0);
  }

  std::shared_ptr<Pool> pool(bool read_only) {
    ConnectSettings s = login("127.0.0.1", relay_->port());
    s.read_only_session = read_only;
    auto p = std::make_shared<Pool>(std::move(s), limit_);
    p->set_clock([this] { return now_; });
    return p;
  }

  // The session's settings, as text: read-only, time zone, SQL mode.
  static std::vector<std::string> session(Pool& p) {
    auto lease = p.acquire();
    EXPECT_TRUE(lease) << lease.error();
    auto r = fetch_text(**lease, "SELECT @@session.tx_read_only, @@session.time_zone, @@session.sql_mode");
    EXPECT_TRUE(r) << r.error();
    if (!r || r->rows.size() != 1) return {};
    std::vector<std::string> out;
    for (const auto& cell : r->rows[0]) out.push_back(cell.value_or("NULL"));
    return out;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<WireRelay> relay_;
};

TEST_F(MySqlTrips, OnlyAConnectionIdleForASecondIsTestedBeforeItIsHandedOut) {
  auto p = pool(false);
  ClientFailure f;
  ASSERT_TRUE(p->open(f)) << f.text;
  for (auto idle : {0ms, 999ms}) {
    now_ += idle;
    relay_->reset();
    ASSERT_TRUE(p->acquire());
    EXPECT_EQ(relay_->tally().count(kPing), 0u) << idle.count();
  }
  // Given back just now, then left idle: a second and more.
  now_ += 1000ms;
  relay_->reset();
  {
    auto lease = p->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(relay_->tally().count(kPing), 1u);
    // The one tested is still the pool's only connection.
    EXPECT_EQ(relay_->tally().connections, 0u);
  }
  // A connection the server ended while it sat idle is found out and replaced. (It ends itself
  // here: the server's answer is the end of the connection.)
  {
    auto lease = p->acquire();
    ASSERT_TRUE(lease);
    (void)fetch_text(**lease, "KILL CONNECTION_ID()");
  }
  now_ += 5s;
  relay_->reset();
  auto fresh = p->acquire();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(relay_->tally().count(kPing), 1u);
  EXPECT_EQ(relay_->tally().connections, 1u);
}

TEST_F(MySqlTrips, AConnectionTheServerEndedJustAfterItsReturnIsNotHandedOut) {
  // Straight to the server, its clock stopped: the connection is always within its second.
  const ConnectSettings s = login(server_host_, server_port_);
  auto p = std::make_shared<Pool>(s, limit_);
  p->set_clock([this] { return now_; });
  ClientFailure f;
  auto other = open_connection(s, f);
  ASSERT_TRUE(other) << f.text;
  for (const char* how : {"KILL", "KILL CONNECTION"}) {
    SCOPED_TRACE(how);
    unsigned long id = 0;
    {
      auto lease = p->acquire();
      ASSERT_TRUE(lease) << lease.error();
      ASSERT_TRUE(fetch_text(**lease, "SELECT 1"));
      id = (*lease)->thread_id();
    }
    ASSERT_TRUE(other->execute(std::string(how) + " " + std::to_string(id)));
    // Until the server has let the session go.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto left = fetch_text(*other, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                             {std::to_string(id)});
      ASSERT_TRUE(left) << left.error();
      if (left->rows.at(0).at(0) == "0") break;
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(10ms);
    }
    auto lease = p->acquire();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_NE((*lease)->thread_id(), id);
    auto listed = fetch_text(**lease, "SHOW DATABASES");
    EXPECT_TRUE(listed) << listed.error();
  }
}

TEST_F(MySqlTrips, AReadOnlyStatementTakesTheSetUpAndOneRequest) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    auto p = pool(read_only);
    ClientFailure f;
    relay_->reset();
    ASSERT_TRUE(p->open(f)) << f.text;
    // The whole set-up in one request.
    EXPECT_EQ(relay_->tally().commands, std::vector<std::uint8_t>{kQuery});
    relay_->reset();
    StatementRun run;
    run.read_only_session = read_only;
    auto out = run_statement(*p, "SELECT 1 AS one UNION SELECT 2", run, {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->rows.row_count, 2u);
    // Prepared and executed in one request; nothing else, and the statement's close waits.
    EXPECT_EQ(relay_->tally().commands, (std::vector<std::uint8_t>{kPrepare, kExecute}));
    EXPECT_EQ(relay_->tally().turns, 1u);
    relay_->reset();
    auto s = session(*p);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], read_only ? "1" : "0");
    EXPECT_EQ(s[1], "+00:00");
    EXPECT_EQ(relay_->tally().commands, std::vector<std::uint8_t>{kQuery});
    // The statement is closed with its connection.
    relay_->reset();
    p.reset();
    ASSERT_TRUE(relay_->wait_idle(10s));
    EXPECT_EQ(relay_->tally().commands, (std::vector<std::uint8_t>{kClose, kQuit}));
  }
}

// The comments of a read's columns are asked for in the flight of its execute, once the
// prepare's answer has named the tables of the columns; a result of values alone asks for none.
TEST_F(MySqlTrips, TheCommentsOfAReadGoInTheFlightOfItsExecute) {
  {
    auto p = pool(false);
    auto lease = p->acquire();
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE(
        (*lease)->execute("CREATE OR REPLACE TABLE trips_commented (id INT COMMENT 'the key', "
                          "Name VARCHAR(8) COMMENT 'who', plain INT)"));
  }
  using Commands = std::vector<std::uint8_t>;
  const struct {
    const char* sql;
    Commands commands;
    std::vector<std::optional<std::string>> comments;
  } cases[] = {
      {"SELECT plain, Name AS who, id, 1 AS one FROM trips_commented",
       {kPrepare, kQuery, kExecute},
       {"", "who", "the key", std::nullopt}},
      {"SELECT 1 AS one, 'x' AS two", {kPrepare, kExecute}, {std::nullopt, std::nullopt}},
  };
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      auto p = pool(read_only);
      ClientFailure f;
      ASSERT_TRUE(p->open(f)) << f.text;
      relay_->reset();
      StatementRun run;
      run.read_only_session = read_only;
      run.comments = true;
      auto out = run_statement(*p, c.sql, run, {});
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->column_comments, c.comments);
      EXPECT_EQ(relay_->tally().commands, c.commands);
      EXPECT_EQ(relay_->tally().turns, 2u);
    }
  }
}

TEST_F(MySqlTrips, TheSetUpOfAnAdHocPoolGoesInTheFlightOfItsFirstRead) {
  {
    auto p = pool(false);
    auto lease = p->acquire();
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE(
        (*lease)->execute("CREATE OR REPLACE TABLE trips_flight (id INT COMMENT 'the key', "
                          "Name VARCHAR(8) COMMENT 'who')"));
    ASSERT_TRUE((*lease)->execute("INSERT INTO trips_flight VALUES (1, 'ann'), (2, 'bob')"));
  }
  // 5 ms each way: no answer can come back between the writes of one flight.
  WireRelay slow(server_host_, server_port_, 5ms);
  using Commands = std::vector<std::uint8_t>;
  // The set-up and the prepare, then the comments' lookup and the execute once the set-up has
  // answered.
  const Commands read{kQuery, kPrepare, kQuery, kExecute};
  struct Case {
    bool read_only;
    const char* sql;
    bool is_write;
    Commands commands;  // of the statement, the set-up's included
    std::size_t turns;
    const char* refusal;
    std::size_t connections_after;  // opened for the session's look after the statement
  };
  for (const Case& c : {
           Case{true, "SELECT id, Name FROM trips_flight ORDER BY id", false, read, 2, nullptr, 0},
           Case{false, "SELECT id, Name FROM trips_flight ORDER BY id", false, read, 2, nullptr, 0},
           // Refused at its prepare: the connection stays in step.
           Case{true, "SELEC 1", false, {kQuery, kPrepare}, 1, "SQL syntax", 0},
           // Its parameter found unbound before the execute goes: the connection is closed, as
           // after any failure of the client's own.
           Case{true,
                "SELECT ?",
                false,
                {kQuery, kPrepare, kClose, kQuit},
                2,
                "No data supplied for parameters",
                1},
           // A write waits for the set-up's answers.
           Case{false, "DO 1", true, {kQuery, kPrepare, kExecute}, 2, nullptr, 0},
       }) {
    SCOPED_TRACE(c.sql);
    SCOPED_TRACE(c.read_only);
    ConnectSettings s = login("127.0.0.1", slow.port());
    s.read_only_session = c.read_only;
    s.setup_with_first_read = true;
    auto p = std::make_shared<Pool>(std::move(s), limit_);
    ASSERT_TRUE(slow.wait_idle(10s));
    slow.reset();
    ClientFailure f;
    ASSERT_TRUE(p->open(f)) << f.text;
    // The login alone.
    EXPECT_EQ(slow.tally().commands, std::vector<std::uint8_t>{});
    slow.reset();
    StatementRun run;
    run.read_only_session = c.read_only;
    run.is_write = c.is_write;
    run.comments = !c.is_write;
    auto out = run_statement(*p, c.sql, run, {});
    ASSERT_TRUE(c.connections_after == 0 || slow.wait_idle(10s));
    EXPECT_EQ(slow.tally().commands, c.commands);
    EXPECT_EQ(slow.tally().turns, c.turns);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().find(c.refusal), std::string::npos) << out.error();
    } else {
      ASSERT_TRUE(out) << out.error();
      if (!c.is_write) {
        EXPECT_EQ(out->rows.row_count, 2u);
        EXPECT_EQ(out->column_comments, (std::vector<std::optional<std::string>>{"the key", "who"}));
      }
    }
    // The session is set up, on the same connection.
    slow.reset();
    auto setting = session(*p);
    ASSERT_EQ(setting.size(), 3u);
    EXPECT_EQ(setting[0], c.read_only ? "1" : "0");
    EXPECT_EQ(setting[1], "+00:00");
    EXPECT_NE(setting[2].find("PIPES_AS_CONCAT"), std::string::npos) << setting[2];
    EXPECT_EQ(slow.tally().connections, c.connections_after);
  }
  // A pool whose connection is first used for something else sends the set-up alone before it.
  ConnectSettings s = login("127.0.0.1", slow.port());
  s.read_only_session = true;
  s.setup_with_first_read = true;
  auto p = std::make_shared<Pool>(std::move(s), limit_);
  ClientFailure f;
  ASSERT_TRUE(p->open(f)) << f.text;
  slow.reset();
  auto setting = session(*p);
  EXPECT_EQ(slow.tally().commands, (std::vector<std::uint8_t>{kQuery, kQuery}));
  ASSERT_EQ(setting.size(), 3u);
  EXPECT_EQ(setting[0], "1");
  EXPECT_EQ(setting[1], "+00:00");
}

TEST_F(MySqlTrips, TheSessionFollowsTheModeOfEachStatement) {
  auto p = pool(true);
  ClientFailure f;
  ASSERT_TRUE(p->open(f)) << f.text;
  StatementRun writable;
  ASSERT_TRUE(run_statement(*p, "DO 1", writable, {}));
  auto s = session(*p);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "0");
  EXPECT_EQ(s[1], "+00:00");
  EXPECT_NE(s[2].find("PIPES_AS_CONCAT"), std::string::npos) << s[2];
  EXPECT_NE(s[2].find("NO_ENGINE_SUBSTITUTION"), std::string::npos) << s[2];
  StatementRun read_only;
  read_only.read_only_session = true;
  ASSERT_TRUE(run_statement(*p, "DO 1", read_only, {}));
  EXPECT_EQ(session(*p).at(0), "1");
  // A statement the server refuses at its prepare leaves the connection in step for the next.
  relay_->reset();
  auto refused = run_statement(*p, "SELEC 1", read_only, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("SQL syntax"), std::string::npos) << refused.error();
  EXPECT_EQ(session(*p).at(1), "+00:00");
  EXPECT_EQ(relay_->tally().connections, 0u);
  // A statement with a placeholder is prepared on its own first: its unbound parameter fails it.
  auto unbound = run_statement(*p, "SELECT ?", read_only, {});
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().find("No data supplied for parameters"), std::string::npos) << unbound.error();
}

TEST_F(MySqlTrips, ValuesGoInTheStatementsOneRequestWhateverTheirBytes) {
  auto p = pool(false);
  auto lease = p->acquire();
  ASSERT_TRUE(lease) << lease.error();
  const std::vector<std::string> values = {"it's \\ \"q\" ?", std::string("nul\0end", 7), "", "`b`"};
  for (bool no_backslash_escapes : {false, true}) {
    SCOPED_TRACE(no_backslash_escapes);
    if (no_backslash_escapes) {
      ASSERT_TRUE((*lease)->execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"));
    }
    relay_->reset();
    auto r = fetch_text(**lease, "SELECT ?, '?', ?, \"?\", ?, `?`.x, ? FROM (SELECT 1 AS x) AS `?`", values);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(relay_->tally().commands, std::vector<std::uint8_t>{kQuery});
    ASSERT_EQ(r->rows.size(), 1u);
    std::vector<std::string> got;
    for (const auto& cell : r->rows[0]) got.push_back(cell.value_or("NULL"));
    EXPECT_EQ(got, (std::vector<std::string>{values[0], "?", values[1], "?", values[2], "1", values[3]}));
  }
  EXPECT_FALSE(fetch_text(**lease, "SELECT ?", {"a", "b"}));
  EXPECT_FALSE(fetch_text(**lease, "SELECT ?, ?", {"a"}));
}

}  // namespace
}  // namespace vn::kinds::mysql::testing
