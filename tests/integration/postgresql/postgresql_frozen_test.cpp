// Every PostgreSQL operation against a server that goes quiet once it has the statement, stalls in
// a reply or floods one (a relay in front of the harness's server, or a peer that only looks like
// one), and against a slow name: it answers within its deadline and a second, and leaves nothing
// behind.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "cancel_later.h"
#include "commit_loss.h"
#include "fixture.h"
#include "kinds/postgresql/catalogue.h"
#include "kinds/postgresql/commands.h"
#include "kinds/postgresql/connector.h"
#include "log/log.h"
#include "peer_table.h"
#include "platform/executable.h"
#include "query/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "slow_names.h"
#include "test_env.h"

namespace vn::postgresql {
namespace {

using namespace std::chrono_literals;
using registry::testing::take;
using vn::testing::env;
using vn::testing::FakeConnection;
using vn::testing::FakeServer;

constexpr auto kShort = 300ms;
constexpr const char* kPlainParams = "sslmode=disable&gssencmode=disable";

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string message(char type, const std::string& body) {
  return std::string(1, type) + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

// The client's next message whole: its header (with its type byte once `typed`, that is after
// the start-up message) and its body; false once the client went.
asio::awaitable<bool> read_client_message(FakeConnection& c, bool typed, std::string& head, std::string& body) {
  head.assign(typed ? 5 : 4, '\0');
  if (!co_await c.read_exact(head.data(), head.size())) co_return false;
  const char* len_at = head.data() + (typed ? 1 : 0);
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(len_at[i]);
  body.assign(len < 4 ? 0 : len - 4, '\0');
  co_return body.empty() || co_await c.read_exact(body.data(), body.size());
}

// What the relay does once the client sends its first statement (a Parse or a Query message).
enum class AtStatement { freeze, stall, flood };

// A relay to the harness's server that forwards the login both ways, then, at the first
// statement: forwards nothing more (freeze), forwards the statement and the first bytes of its
// reply only (stall), or answers it itself with rows without end (flood).
FakeServer::Session relay(std::uint16_t server_port, AtStatement mode) {
  return [server_port, mode](FakeConnection& c) -> asio::awaitable<void> {
    if (!co_await c.connect_out(server_port)) co_return;
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto up = [&c, mode, seen]() -> asio::awaitable<void> {
      bool typed = false;  // after the startup message, every message has a type byte
      for (;;) {
        std::string head, body;
        if (!co_await read_client_message(c, typed, head, body)) co_return;
        if (!typed && body.size() >= 4 && body.substr(0, 4) == be32(196608)) typed = true;
        const bool statement = typed && head.size() == 5 && (head[0] == 'P' || head[0] == 'Q');
        if (statement && !*seen) {
          *seen = true;
          if (mode == AtStatement::freeze) {
            co_await c.drain();
            co_return;
          }
          if (mode == AtStatement::flood) {
            const std::string column = std::string("n") + '\0' + be32(0) + std::string(2, '\0') + be32(25) +
                                       std::string("\xff\xff", 2) + be32(0xffffffff) + std::string("\0\1", 2);
            std::string start = message('1', "") + message('2', "") + message('T', std::string("\0\1", 2) + column);
            if (!co_await c.write(start)) co_return;
            const std::string row = message('D', std::string("\0\1", 2) + be32(200) + std::string(200, 'x'));
            std::string rows;
            for (int i = 0; i < 64; ++i) rows += row;
            // About 40 MB/s: sent flat out, a fast machine takes in more than the memory bound of
            // the cases within the 300 ms of their deadline, which the reply cap (256 MiB) is far
            // from stopping; at 100 MB/s a row came within 40 KB of that bound.
            asio::steady_timer pace(co_await asio::this_coro::executor);
            std::size_t since_pause = 0;
            while (co_await c.write(rows)) {
              since_pause += rows.size();
              if (since_pause < (std::size_t{1} << 20)) continue;
              since_pause = 0;
              pace.expires_after(std::chrono::milliseconds(25));
              asio::error_code ec;
              co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return;
          }
        }
        asio::error_code ec;
        co_await asio::async_write(c.out(), asio::buffer(head + body), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
    auto down = [&c, mode, seen]() -> asio::awaitable<void> {
      std::size_t after_statement = 0;
      char buf[16384];
      for (;;) {
        asio::error_code ec;
        std::size_t n = co_await c.out().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (*seen) {
          if (mode != AtStatement::stall) continue;
          // The statement's reply: its first bytes, then nothing.
          const std::size_t room = after_statement < 7 ? 7 - after_statement : 0;
          n = std::min(n, room);
          after_statement += n;
          if (n == 0) continue;
        }
        if (!co_await c.write(std::string_view(buf, n))) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (up() || down());
  };
}

class FrozenPostgres : public registry::testing::RegistryFixture {
 protected:
  void SetUp() override {
    if (!env("VN_TEST_PG_PORT")) {
      if (env("CI").value_or("") == "true") FAIL() << "PostgreSQL test server not set";
      GTEST_SKIP() << "PostgreSQL test server not set: run through tests/servers/with-servers.sh";
    }
    RegistryFixture::SetUp();
  }

  static connect::ConnectionConfig config(std::string host, std::uint16_t port) {
    connect::ConnectionConfig c;
    c.host = std::move(host);
    c.port = port;
    c.username = *env("VN_TEST_PG_USER");
    c.password = *env("VN_TEST_PG_PASSWORD");
    c.database = *env("VN_TEST_PG_DATABASE");
    c.params = kPlainParams;
    return c;
  }

  void save_source(const std::string& id, std::uint16_t port) {
    take(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port, username, password, database, params) VALUES (?, ?, "
        "'postgresql', '127.0.0.1', ?, ?, ?, ?, ?)",
        {id, id, static_cast<std::int64_t>(port), *env("VN_TEST_PG_USER"), *env("VN_TEST_PG_PASSWORD"),
         *env("VN_TEST_PG_DATABASE"), std::string(kPlainParams)}));
  }

  // Write mode (the switch file in the folder answered, beside this program) and the harness's
  // server saved as the source "direct", on which direct() runs a statement.
  std::filesystem::path direct_in_write_mode(std::uint16_t server_port) {
    const auto conf = take(platform::executable_dir()) / "conf";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "app.conf") << "readonly=false\n";
    save_source("direct", server_port);
    return conf;
  }
  std::string direct(const std::string& sql) {
    auto r = run(execute_postgresql_query(ctx_, "direct", sql, std::nullopt, std::nullopt, PgPoolOptions{}));
    return r ? *r : r.error();
  }

  // Statements bounded short; the login (through the relay, on a loaded machine) as usual.
  static PgPoolOptions short_options() {
    PgPoolOptions o;
    o.catalogue_deadline = kShort;
    o.probe_deadline = kShort;
    return o;
  }
  // Catalogue statements with the usual deadline and a reply cap of 1 MiB.
  static PgPoolOptions capped_options() {
    PgPoolOptions o;
    o.catalogue_reply_cap = std::size_t{1} << 20;
    return o;
  }
};

std::string connector_failure(runtime::Runtime& rt, connect::ConnectionConfig config) {
  auto c = runtime::block_on(rt, new_postgres_connector_with(std::move(config), 500ms, PgPoolOptions{}));
  return c ? std::string("connected") : c.error();
}

// The sync's database listing on a connector with `options`: its answer.
std::string listed_databases(runtime::Runtime& rt, std::uint16_t port, const PgPoolOptions& options) {
  auto record = std::make_unique<PostgresConnector>(PostgresSettings{
      "127.0.0.1", port, *env("VN_TEST_PG_USER"), *env("VN_TEST_PG_PASSWORD"), *env("VN_TEST_PG_DATABASE"),
      std::string(kPlainParams)});
  if (auto f = runtime::block_on(rt, record->connect(options))) return f->text;
  auto listed = runtime::block_on(rt, list_postgresql_databases(*record->pool()));
  return listed ? std::string("answered") : listed.error();
}

TEST_F(FrozenPostgres, EveryOperationAnswersWithinItsDeadline) {
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  // A login taken, then the same server setting again and again, never ready for a statement.
  const std::string logged_in = message('R', be32(0));
  std::string settings;
  for (int i = 0; i < 256; ++i) settings += message('S', std::string("x") + '\0' + "y" + '\0');
  struct Case {
    const char* name;
    std::function<FakeServer::Session()> peer;
    // On a runtime of its own, against the peer's port and a saved source on it: the answer.
    std::function<std::string(runtime::Runtime&, std::uint16_t, const std::string&)> operation;
    std::chrono::milliseconds deadline;
    const char* answer;  // found in the answer
  };
  const auto options = short_options();
  const auto capped = capped_options();
  const auto& ctx = ctx_;
  std::chrono::steady_clock::time_point cancelled_at{};
  const Case cases[] = {
      {"connect, silent after accept", [] { return vn::testing::stay_silent(); },
       [](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         return connector_failure(rt, config("127.0.0.1", port));
       },
       500ms, "PostgreSQL connection timed out"},
      {"connect, stalled mid-reply", [] { return vn::testing::answer_then_stall(std::string("R\0\0\0", 4)); },
       [](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         return connector_failure(rt, config("127.0.0.1", port));
       },
       500ms, "PostgreSQL connection timed out"},
      {"connect, a reply without end", [&] { return vn::testing::flood(logged_in, settings); },
       [](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         return connector_failure(rt, config("127.0.0.1", port));
       },
       500ms, "PostgreSQL connection timed out"},
      {"test_connection, frozen after the statement", [=] { return relay(server_port, AtStatement::freeze); },
       [&](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         auto c = runtime::block_on(rt, new_postgres_connector_with(config("127.0.0.1", port), 10s, options));
         if (!c) return c.error();
         auto t = runtime::block_on(rt, (*c)->test_connection());
         return t ? std::string("answered") : t.error();
       },
       kShort, "Connection test failed: no answer from the server within 300 ms"},
      {"browse, frozen after the statement", [=] { return relay(server_port, AtStatement::freeze); },
       [&](runtime::Runtime& rt, std::uint16_t, const std::string& id) {
         return take(runtime::block_on(rt, get_postgresql_databases(ctx, id, options)));
       },
       kShort, R"("error":"Failed to get databases: no answer from the server within 300 ms")"},
      {"browse, stalled mid-reply", [=] { return relay(server_port, AtStatement::stall); },
       [&](runtime::Runtime& rt, std::uint16_t, const std::string& id) {
         auto db = *env("VN_TEST_PG_DATABASE");
         return take(runtime::block_on(rt, get_postgresql_tables(ctx, id, db, std::string("public"), options)));
       },
       kShort, R"("error":"Failed to get tables: no answer from the server within 300 ms")"},
      {"browse, a reply without end", [=] { return relay(server_port, AtStatement::flood); },
       [&](runtime::Runtime& rt, std::uint16_t, const std::string& id) {
         BrowseArgs a{id, *env("VN_TEST_PG_DATABASE"), "public", "t", options};
         return take(runtime::block_on(rt, get_postgresql_table_indexes(ctx, a)));
       },
       kShort, "no answer from the server within 300 ms"},
      {"sync listing, a reply without end", [=] { return relay(server_port, AtStatement::flood); },
       [&](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         return listed_databases(rt, port, options);
       },
       kShort, "Failed to get databases: no answer from the server within 300 ms"},
      {"browse, a reply without end past the reply cap", [=] { return relay(server_port, AtStatement::flood); },
       [&](runtime::Runtime& rt, std::uint16_t, const std::string& id) {
         BrowseArgs a{id, *env("VN_TEST_PG_DATABASE"), "public", "t", capped};
         return take(runtime::block_on(rt, get_postgresql_table_indexes(ctx, a)));
       },
       0ms, "reply larger than 1 MiB"},
      {"sync listing, a reply without end past the reply cap", [=] { return relay(server_port, AtStatement::flood); },
       [&](runtime::Runtime& rt, std::uint16_t port, const std::string&) {
         return listed_databases(rt, port, capped);
       },
       0ms, "Failed to get databases: reply larger than 1 MiB"},
      {"query cancelled, frozen after the statement", [=] { return relay(server_port, AtStatement::freeze); },
       [&](runtime::Runtime& rt, std::uint16_t, const std::string& id) {
         std::thread canceller([&] {
           std::optional<runtime::CancellationToken> run;
           for (int i = 0; i < 500 && !run; ++i) {
             std::this_thread::sleep_for(10ms);
             run = query::query_cancellations().newest_run(id);
           }
           std::this_thread::sleep_for(200ms);
           cancelled_at = std::chrono::steady_clock::now();
           if (run) run->cancel();
         });
         auto reply = runtime::block_on(rt, execute_postgresql_query(ctx, id, "SELECT 1", std::nullopt, std::nullopt, options));
         canceller.join();
         return reply ? *reply : reply.error();
       },
       0ms, "查询已取消"},
  };
  // The local database's pool opens its connection at its first use: here, not inside the first
  // row's count of descriptors.
  take(pool_->execute("SELECT 1", {}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = vn::testing::Holdings::now();
    auto peer = std::make_unique<FakeServer>(c.peer());
    const std::string id = "frozen-" + std::to_string(++n);
    save_source(id, peer->port());
    std::string answer;
    std::chrono::steady_clock::duration took{};
    cancelled_at = {};
    {
      runtime::Runtime rt{2, 4};
      const auto started = std::chrono::steady_clock::now();
      answer = c.operation(rt, peer->port(), id);
      const auto from = cancelled_at != std::chrono::steady_clock::time_point{} ? cancelled_at : started;
      took = std::chrono::steady_clock::now() - from;
      if (!vn::testing::kUnderAddressSanitizer) {
        EXPECT_LE(vn::testing::Holdings::now().resident_bytes, before.resident_bytes + (64u << 20));
      }
      EXPECT_TRUE(rt.join(5s)) << "a call was left running";
    }
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_LT(took, c.deadline + 1s);
    peer.reset();
    vn::testing::Holdings::expect_back_to(before);
  }
}

// What a peer that turns hostile at `phase` sends in place of its answer (a client's message of
// type `asked` came last: 0 for the start-up, 'P' or 'Q' for a statement).
asio::awaitable<void> act_hostile(FakeConnection& c, vn::testing::Phase phase, vn::testing::Hostile hostile,
                                  char asked) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  const bool before_login = phase == Phase::greeting || phase == Phase::login;
  // The reply's first messages before the one that goes wrong: a statement's parse and bind.
  const std::string lead = before_login || asked != 'P' ? "" : message('1', "") + message('2', "");
  const std::string column = std::string("n") + '\0' + be32(0) + std::string(2, '\0') + be32(25) +
                             std::string("\xff\xff", 2) + be32(0xffffffff) + std::string("\0\0", 2);
  const std::string described = message('T', std::string("\0\1", 2) + column);
  const std::string notice = message('N', std::string("SNOTICE") + '\0' + "C00000" + '\0' + "Mx" + '\0' + '\0');
  // (Each text is made before its co_await: g++ 12 frees a temporary of a conditional held
  // across one twice.)
  std::string head = lead;
  if (hostile == Hostile::stalls_mid_frame) {
    // A message's header and two of the bytes it announces.
    if (before_login) {
      head += std::string("R") + be32(23) + std::string(2, '\0');
    } else if (phase == Phase::commit) {
      head += std::string("C") + be32(11) + "CO";
    } else {
      head += std::string("T") + be32(40) + std::string("\0\1", 2);
    }
  } else if (hostile == Hostile::floods) {
    // A message announced as huge: an authentication request or a command's completion of 2 GiB,
    // a row of 256 MiB.
    if (before_login) {
      head += std::string("R") + be32(0x7ffffff0);
    } else if (phase == Phase::commit) {
      head += std::string("C") + be32(0x7ffffff0);
    } else {
      head += described + 'D' + be32(0x10000000) + std::string("\0\1", 2) + be32(0x10000000 - 10);
    }
  }
  const std::string unit = hostile == Hostile::floods ? std::string(4096, 'x') : notice;
  if (hostile == Hostile::floods || hostile == Hostile::unrelated_frames) {
    co_await vn::testing::send_paced(c, head, unit);  // notices without end, none of them the answer
    co_return;
  }
  if (!head.empty() && !co_await c.write(head)) co_return;
  co_await c.drain();
}

// A relay to the harness's server that turns hostile at `phase`: at the client's start-up
// message (greeting), at its first answer to the server's authentication request (login), at
// its first statement (statement), or at its COMMIT (commit). From there on the server's bytes
// are dropped and the relay answers `hostile`ly itself.
FakeServer::Session phase_relay(std::uint16_t server_port, vn::testing::Phase phase, vn::testing::Hostile hostile) {
  using vn::testing::Phase;
  return [server_port, phase, hostile](FakeConnection& c) -> asio::awaitable<void> {
    if (!co_await c.connect_out(server_port)) co_return;
    auto turned = std::make_shared<std::atomic<bool>>(false);
    auto up = [&c, phase, hostile, turned]() -> asio::awaitable<void> {
      bool typed = false;  // after the start-up message, every message has a type byte
      for (;;) {
        std::string head, body;
        if (!co_await read_client_message(c, typed, head, body)) co_return;
        const char type = typed ? head[0] : '\0';
        const bool statement = type == 'P' || type == 'Q';
        const bool at = phase == Phase::greeting    ? !typed
                        : phase == Phase::login     ? type == 'p'
                        : phase == Phase::statement ? statement
                                                    : statement && body.find("COMMIT") != std::string::npos;
        if (!typed && body.size() >= 4 && body.substr(0, 4) == be32(196608)) typed = true;
        if (at) {
          *turned = true;
          co_await act_hostile(c, phase, hostile, type);
          co_return;
        }
        asio::error_code ec;
        co_await asio::async_write(c.out(), asio::buffer(head + body), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
    auto down = [&c, turned]() -> asio::awaitable<void> {
      char buf[16384];
      for (;;) {
        asio::error_code ec;
        std::size_t n = co_await c.out().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (*turned) continue;
        if (!co_await c.write(std::string_view(buf, n))) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (up() || down());
  };
}

// A relay to the harness's server that turns hostile at each phase of a session (the start-up
// reply, the authentication exchange, a statement's reply, a commit's): the browse command, the
// connector's test and a user's write (ended by its cancel) each end within their bound with the
// text of what went wrong, and leave no thread, socket or memory behind.
TEST_F(FrozenPostgres, EveryPhaseAnswersWithinItsBound) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  constexpr auto kDeadline = vn::testing::kPhaseDeadline;
  take(pool_->execute("SELECT 1", {}));
  save_source("warm", server_port);
  ASSERT_NE(take(run(get_postgresql_databases(ctx_, "warm"))).find("\"success\":true"), std::string::npos);
  std::uint16_t port = 0;
  // Before a statement the login's bound is the row's; past it, a generous one, so that a slow
  // login on a loaded machine is not taken for the row's answer.
  auto options_for = [](const PhaseRow& row) {
    PgPoolOptions o;
    const bool before_login = row.phase == Phase::greeting || row.phase == Phase::login;
    o.acquire_timeout = before_login ? row.deadline : 10 * row.deadline;
    o.catalogue_deadline = row.deadline;
    o.probe_deadline = row.deadline;
    return o;
  };
  auto peer = [&](const PhaseRow& row) {
    auto p = std::make_shared<FakeServer>(phase_relay(server_port, row.phase, row.hostile));
    port = p->port();
    take(pool_->execute("DELETE FROM datasources WHERE id = 'row'", {}));
    save_source("row", port);
    return std::shared_ptr<void>(p);
  };
  auto error_of = [](const std::string& reply) {
    auto at = reply.find("\"error\":");
    return at == std::string::npos ? reply : reply.substr(at);
  };
  // Before the login the pool's opening time-out (or, for the connector, its own deadline) ends
  // a quiet peer, and the client refuses at once a reply it cannot take for an answer; past it
  // the statement's bound ends every row, a user's statement its cancel.
  const std::string pool_timed_out(kPoolTimedOutText);
  const std::string no_answer = query::no_answer_text(kDeadline);
  auto text_of = [&](Phase p, Hostile h, const std::string& in_statement) -> std::string {
    if (p == Phase::statement) return in_statement;
    if (h == Hostile::floods) return "expected authentication request from server, but received R";
    if (h == Hostile::unrelated_frames) return "expected authentication request from server, but received N";
    return pool_timed_out;
  };
  {
    SCOPED_TRACE("browse");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit) return "";  // these operations commit nothing
                                  return text_of(p, h, "Failed to get databases: " + no_answer);
                                }),
        {.peer = peer, .operation = [&](const PhaseRow& row) {
           auto r = run(get_postgresql_databases(ctx_, "row", options_for(row)));
           return error_of(r ? *r : r.error());
         }});
  }
  {
    SCOPED_TRACE("connector's test");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit) return "";
                                  const std::string text = text_of(p, h, "Connection test failed: " + no_answer);
                                  // The connector's deadline and the pool's opening time-out are one.
                                  return text == pool_timed_out ? text + " | PostgreSQL connection timed out" : text;
                                }),
        {.peer = peer, .operation = [&](const PhaseRow& row) -> std::string {
           const bool before_login = row.phase == Phase::greeting || row.phase == Phase::login;
           auto c = run(new_postgres_connector_with(config("127.0.0.1", port), before_login ? row.deadline : 10 * row.deadline,
                                                    options_for(row)));
           if (!c) return c.error();
           auto tested = run((*c)->test_connection());
           return tested ? std::string("passed") : tested.error();
         }});
  }
  {
    SCOPED_TRACE("user's write");
    const auto conf = take(platform::executable_dir()) / "conf";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "app.conf") << "readonly=false\n";
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  // A COMMIT once sent is not interrupted: its answer decides the
                                  // reply. Lost, refused by the client or not come within the
                                  // statement deadline, it leaves the write's fate unknown, and the
                                  // cancel sent meanwhile changes nothing.
                                  if (p == Phase::commit) return std::string(query::kCommitUnknownText);
                                  return text_of(p, h, std::string(query::kQueryCancelledText));
                                }),
        {.peer = peer, .operation = [&](const PhaseRow& row) {
           std::optional<vn::testing::CancelLater> cancel;
           if (row.phase == Phase::statement || row.phase == Phase::commit) cancel.emplace("row", row.deadline);
           auto r = run(execute_postgresql_query(ctx_, "row", "CREATE TEMP TABLE phase_row (n int)", std::nullopt,
                                                 std::nullopt, options_for(row)));
           return error_of(r ? *r : r.error());
         }});
    // A statement that commits by itself passes the gate as it goes: the cancel is refused and
    // asks the server to stop it, and an answer that has not come within the statement deadline
    // after that leaves whether it took effect unknown. It sends no COMMIT: no row at that phase.
    {
      SCOPED_TRACE("user's statement that commits by itself");
      vn::testing::for_each_phase_row(
          vn::testing::phase_rows(kDeadline,
                                  [&](Phase p, Hostile h) -> std::string {
                                    if (p == Phase::commit) return "";
                                    return text_of(p, h, std::string(query::kCommitUnknownText));
                                  }),
          {.peer = peer,
           .operation =
               [&](const PhaseRow& row) {
                 std::optional<vn::testing::CancelLater> cancel;
                 if (row.phase == Phase::statement) cancel.emplace("row", row.deadline);
                 auto r = run(execute_postgresql_query(ctx_, "row", "DO $$ BEGIN PERFORM 1; END $$",
                                                       std::nullopt, std::nullopt, options_for(row)));
                 return error_of(r ? *r : r.error());
               },
           .margin = kDeadline + 1s});
    }
    std::filesystem::remove_all(conf);
  }
}

// How a relay in front of the harness's server ends the link once the statement it waits for
// has gone to the server whole (its Execute and what follows are handed on): it hands on nothing
// more of the server's, or cuts the link a moment later.
enum class LinkEnd { silent, cut };
struct LinkMark {
  std::atomic<bool> seen{false};
};

FakeServer::Session dying_link(std::uint16_t server_port, std::string marker, LinkEnd end,
                               std::shared_ptr<LinkMark> mark) {
  return [server_port, marker, end, mark](FakeConnection& c) -> asio::awaitable<void> {
    if (!co_await c.connect_out(server_port)) co_return;
    auto up = [&c, marker, mark]() -> asio::awaitable<void> {
      bool typed = false;
      bool armed = false;  // the statement was parsed: its Execute is the one awaited
      for (;;) {
        std::string head, body;
        if (!co_await read_client_message(c, typed, head, body)) co_return;
        if (!typed && body.size() >= 4 && body.substr(0, 4) == be32(196608)) typed = true;
        const char type = typed ? head[0] : '\0';
        if (type == 'P' && body.find(marker) != std::string::npos) armed = true;
        asio::error_code ec;
        co_await asio::async_write(c.out(), asio::buffer(head + body),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (armed && type == 'E') mark->seen = true;
      }
    };
    auto down = [&c, end, mark]() -> asio::awaitable<void> {
      char buf[16384];
      for (;;) {
        asio::error_code ec;
        std::size_t n = co_await c.out().async_read_some(asio::buffer(buf),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (!mark->seen) {
          if (!co_await c.write(std::string_view(buf, n))) co_return;
          continue;
        }
        if (end == LinkEnd::cut) {
          // The server has answered: it ran the statement. The link goes without its answer.
          asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (up() || down());
  };
}

// A procedure (which commits by itself) behind a link that dies once it went: the server runs it.
// Cut, the call answers at once that whether it took effect is unknown, never that it failed.
// Silent, it is not bounded (a procedure may run for hours) until a cancel, which is refused and
// asks the server to stop it; past the statement deadline after that it answers the same.
TEST_F(FrozenPostgres, AStatementThatCommitsByItselfBehindALinkThatDiesIsLeftUnknown) {
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  const auto conf = direct_in_write_mode(server_port);
  ASSERT_NE(direct("CREATE TABLE IF NOT EXISTS own_lost (n int)").find("\"success\":true"),
            std::string::npos);
  ASSERT_NE(direct("CREATE OR REPLACE PROCEDURE own_lost_ins(v int) LANGUAGE sql AS $$ INSERT INTO own_lost "
                   "VALUES (v) $$")
                .find("\"success\":true"),
            std::string::npos);
  constexpr auto kBound = 300ms;
  struct Case {
    std::string name;
    LinkEnd end;
    int n;
  };
  for (const Case& c :
       {Case{"cut, no cancel", LinkEnd::cut, 1}, Case{"silent, a cancel", LinkEnd::silent, 2}}) {
    SCOPED_TRACE(c.name);
    auto mark = std::make_shared<LinkMark>();
    FakeServer relay(dying_link(server_port, "own_lost_ins", c.end, mark));
    take(pool_->execute("DELETE FROM datasources WHERE id = 'dying'", {}));
    save_source("dying", relay.port());
    std::atomic<int> cancel_answer{-1};
    std::chrono::steady_clock::time_point cancelled_at{};
    std::thread canceller([&] {
      if (c.end != LinkEnd::silent) return;
      for (int i = 0; i < 2000 && !mark->seen.load(); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(3 * kBound);
      cancelled_at = std::chrono::steady_clock::now();
      cancel_answer = static_cast<int>(query::query_cancellations().cancel_newest("dying"));
    });
    PgPoolOptions options;
    options.catalogue_deadline = kBound;
    auto r = run(execute_postgresql_query(ctx_, "dying", "CALL own_lost_ins(" + std::to_string(c.n) + ")",
                                          std::nullopt, std::nullopt, options));
    const auto answered_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(mark->seen.load());
    const std::string reply = r ? *r : r.error();
    EXPECT_NE(reply.find(std::string(query::kCommitUnknownText)), std::string::npos) << reply;
    if (c.end == LinkEnd::silent) {
      EXPECT_EQ(cancel_answer.load(), static_cast<int>(query::CancelAnswer::refused));
      EXPECT_GT(answered_at, cancelled_at) << "bounded before the stop";
      EXPECT_LT(answered_at - cancelled_at, kBound + 1s);
    }
    EXPECT_NE(direct("SELECT count(*) AS c FROM own_lost WHERE n = " + std::to_string(c.n)).find("\"c\":1"),
              std::string::npos);
  }
  direct("DROP PROCEDURE own_lost_ins");
  direct("DROP TABLE own_lost");
  std::filesystem::remove_all(conf);
}

// A write's COMMIT that the harness's server answers but a relay loses (the connection cut 200 ms
// later) or holds back: the write answers within the statement deadline that its fate is unknown,
// the server has committed it, and a cancel meanwhile is refused.
TEST_F(FrozenPostgres, ACommitWhoseAnswerIsLostOrNeverComesLeavesTheWritesFateUnknown) {
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  const auto conf = direct_in_write_mode(server_port);
  ASSERT_NE(direct("CREATE TABLE IF NOT EXISTS commit_lost (n int)").find("\"success\":true"), std::string::npos);
  constexpr auto kBound = 500ms;
  for (const auto& c : vn::testing::kCommitLossCases) {
    SCOPED_TRACE(c.name);
    vn::testing::CommitLosingRelay relay(server_port, c);
    take(pool_->execute("DELETE FROM datasources WHERE id = 'lossy'", {}));
    save_source("lossy", relay.port());
    std::atomic<int> cancel_answer{-1};
    std::thread canceller([&] {
      for (int i = 0; i < 2000 && !relay.mark->seen.load(); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      cancel_answer = static_cast<int>(query::query_cancellations().cancel_newest("lossy"));
    });
    PgPoolOptions options;
    options.catalogue_deadline = kBound;
    const auto started = std::chrono::steady_clock::now();
    auto r = run(execute_postgresql_query(ctx_, "lossy", "INSERT INTO commit_lost VALUES (" + std::to_string(c.n) + ")",
                                          std::nullopt, std::nullopt, options));
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_TRUE(relay.mark->seen.load());
    EXPECT_EQ(cancel_answer.load(), static_cast<int>(query::CancelAnswer::refused));
    const std::string reply = r ? *r : r.error();
    EXPECT_NE(reply.find(std::string(query::kCommitUnknownText)), std::string::npos) << reply;
    EXPECT_LT(took, kBound + 1s);
    EXPECT_NE(direct("SELECT count(*) AS c FROM commit_lost WHERE n = " + std::to_string(c.n)).find("\"c\":1"),
              std::string::npos);
  }
  // A read in write mode is held too (its functions may write): its COMMIT's answer lost, it says
  // that its rows were read and that whether what its functions wrote stands is unknown.
  {
    SCOPED_TRACE("a read");
    vn::testing::CommitLosingRelay relay(server_port, vn::testing::kCommitLossCases[0]);
    take(pool_->execute("DELETE FROM datasources WHERE id = 'lossy'", {}));
    save_source("lossy", relay.port());
    PgPoolOptions options;
    options.catalogue_deadline = kBound;
    auto r = run(execute_postgresql_query(ctx_, "lossy", "SELECT count(*) AS c FROM commit_lost",
                                          std::nullopt, std::nullopt, options));
    const std::string reply = r ? *r : r.error();
    EXPECT_NE(reply.find(std::string(query::kReadCommitUnknownText)), std::string::npos) << reply;
  }
  direct("DROP TABLE commit_lost");
  std::filesystem::remove_all(conf);
}

// A name that takes the name service 5 s: the connector's deadline and the command connection's
// acquire time-out answer for it, and the lookup is left to the resolver.
TEST_F(FrozenPostgres, ASlowNameIsGivenUpOn) {
  if (!vn::testing::with_slow_names()) return;
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  const auto before = vn::testing::Holdings::now();
  {
    runtime::Runtime rt{2, 4};
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connector_failure(rt, config("slow.loopback", server_port)), "PostgreSQL connection timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    started = std::chrono::steady_clock::now();
    PostgresConnector record(PostgresSettings{"slow.loopback", server_port, *env("VN_TEST_PG_USER"),
                                              *env("VN_TEST_PG_PASSWORD"), std::nullopt, std::string(kPlainParams)});
    PgPoolOptions options;
    options.acquire_timeout = 500ms;
    auto failure = runtime::block_on(rt, record.connect(options));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->text.starts_with("Failed to connect to PostgreSQL: pool timed out")) << failure->text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    vn::testing::release_slow_names();
    EXPECT_TRUE(rt.join(5s));
  }
  vn::testing::Holdings::expect_back_to(before);
}

// A name whose first address refuses: the next one is tried, as libpq alone would, and the
// source is reached directly.
TEST_F(FrozenPostgres, EveryAddressOfANameIsTried) {
  if (!vn::testing::with_slow_names()) return;
  ::setenv("VN_SLOW_DNS_MS", "0", 1);
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  runtime::Runtime rt{2, 4};
  PostgresConnector record(PostgresSettings{"slow.refused-then-loopback", server_port, *env("VN_TEST_PG_USER"),
                                            *env("VN_TEST_PG_PASSWORD"), *env("VN_TEST_PG_DATABASE"),
                                            std::string(kPlainParams)});
  PgPoolOptions options;
  options.acquire_timeout = 5s;
  const auto failure = runtime::block_on(rt, record.connect(options));
  EXPECT_FALSE(failure) << failure->text;
  EXPECT_EQ(connector_failure(rt, config("slow.refused-then-loopback", server_port)), "connected");
  // The server's own refusal still ends the login at the address that answered.
  auto wrong = config("slow.refused-then-loopback", server_port);
  wrong.password = "wrong";
  EXPECT_NE(connector_failure(rt, wrong).find("password authentication failed"), std::string::npos);
}

// Notices go to the log, escaped, and a flood of them is cut to a few lines and one count.
TEST_F(FrozenPostgres, NoticesAreLoggedBoundedAndEscaped) {
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  runtime::Runtime rt{2, 4};
  log::ScopedCapture capture(log::Level::info);
  PostgresConnector record(PostgresSettings{"127.0.0.1", server_port, *env("VN_TEST_PG_USER"),
                                            *env("VN_TEST_PG_PASSWORD"), *env("VN_TEST_PG_DATABASE"),
                                            std::string(kPlainParams)});
  ASSERT_FALSE(runtime::block_on(rt, record.connect(PgPoolOptions{})));
  auto rows = runtime::block_on(
      rt, record.pool()->fetch_within(
              10s, "DO $$ BEGIN FOR i IN 1..5000 LOOP RAISE NOTICE 'n% %', i, E'\\x1b[2J\\r'; END LOOP; "
                   "RAISE WARNING 'last'; END $$"));
  ASSERT_TRUE(rows) << rows.error();
  std::size_t notices = 0;
  for (const auto& line : capture.sink().lines()) {
    if (line.message.find("PostgreSQL server") == std::string::npos) continue;
    ++notices;
    EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find('\r'), std::string::npos) << line.message;
  }
  EXPECT_EQ(notices, kNoticesPerStatement + 1);
  EXPECT_TRUE(capture.sink().contains("PostgreSQL server \"NOTICE\": \"n1 \\u{1b}[2J\\r\"")) << notices;
  EXPECT_TRUE(capture.sink().contains("4981 further notices left out"));
}

}  // namespace
}  // namespace vn::postgresql
