#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connect/error_kinds.h"
#include "kinds/redis/catalogue.h"
#include "kinds/redis/client.h"
#include "kinds/redis/connection.h"
#include "peer_table.h"
#include "records/redis.h"
#include "redis_fake.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::redis {
namespace {

using vn::testing::RedisFake;
using Cmd = std::vector<std::string>;

class RedisLink : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op));
  }
  LinkSettings settings(const RedisFake& fake) {
    LinkSettings s;
    s.host = "127.0.0.1";
    s.port = fake.port();
    s.timeouts.connect = std::chrono::milliseconds(300);
    s.timeouts.reply = std::chrono::milliseconds(300);
    return s;
  }
  std::unique_ptr<RedisConnection> open(const RedisFake&, LinkSettings s) {
    auto c = run(RedisConnection::open(std::move(s)));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<RedisConnection> open_link(LinkSettings s) {
    auto c = run(RedisConnection::open(std::move(s)));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  // A client on the fake, as the commands hold one.
  RedisClient client(const RedisFake& fake) {
    RedisClient c;
    c.link.host = "127.0.0.1";
    c.link.port = fake.port();
    c.link.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    auto opened = run(connect_redis_client(c));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return c;
  }
  runtime::Runtime rt_{2, 4};
};

TEST_F(RedisLink, SetUpSendsThePasswordAsItsOwnArgumentThenSelectAndPingWhenAsked) {
  for (bool ping_after_setup : {false, true}) {
    RedisFake fake([](const Cmd& c) { return *RedisFake::setup_answer(c); });
    LinkSettings s = settings(fake);
    s.password = "p@ss word/é?";
    s.db = 3;
    s.ping_after_setup = ping_after_setup;
    auto c = open(fake, s);
    ASSERT_TRUE(c);
    std::vector<Cmd> sent{{"AUTH", "p@ss word/é?"}, {"SELECT", "3"}};
    if (ping_after_setup) sent.push_back({"PING"});
    EXPECT_EQ(fake.commands(), sent);
  }
  // Direct, with nothing to set up, the connect is the whole set-up.
  RedisFake fake([](const Cmd& c) { return *RedisFake::setup_answer(c); });
  auto c = open(fake, settings(fake));
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(c->command({"PING"})));
  EXPECT_EQ(fake.commands(), (std::vector<Cmd>{{"PING"}}));
}

TEST_F(RedisLink, ARefusedPasswordFailsTheSetUpWithTheServersText) {
  RedisFake fake([](const Cmd& c) {
    if (c[0] == "AUTH") return RedisFake::bytes("-WRONGPASS invalid username-password pair\r\n");
    return RedisFake::bytes("-NOAUTH Authentication required.\r\n");
  });
  LinkSettings s = settings(fake);
  s.password = "secret-pw";
  auto c = run(RedisConnection::open(s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "WRONGPASS invalid username-password pair");
  EXPECT_FALSE(connect::is_connection_error(c.error()));
}

TEST_F(RedisLink, SilentAndClosingPeersFailAsNetworkFailures) {
  struct Row {
    RedisFake::Answer answer_to_ping;
    std::string_view text;
  };
  for (const Row& row :
       {Row{RedisFake::silent(), kConnectTimedOut}, Row{RedisFake::close(), kClosedByPeer}}) {
    RedisFake fake([&](const Cmd&) { return row.answer_to_ping; });
    LinkSettings s = settings(fake);
    s.ping_after_setup = true;
    auto c = run(RedisConnection::open(s));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), row.text);
    EXPECT_TRUE(connect::is_connection_error(c.error()));
  }
}

TEST_F(RedisLink, ASilentReplyTimesOutAndTheNextRequestDialsAgain) {
  std::atomic<int> gets{0};
  RedisFake fake([&](const Cmd& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "GET" && gets++ == 0) return RedisFake::silent();
    return RedisFake::bytes("$1\r\nv\r\n");
  });
  auto c = open(fake, settings(fake));
  ASSERT_TRUE(c);
  auto first = run(c->command({"GET", "k"}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kReplyTimedOut);
  EXPECT_TRUE(connect::is_connection_error(first.error()));
  auto second = run(c->command({"GET", "k"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->root().bytes(), "v");
  EXPECT_EQ(fake.accepted(), 2);
}

TEST_F(RedisLink, ARestoredLinkReplaysAuthAndTheLastSelect) {
  std::atomic<bool> dropped{false};
  RedisFake fake([&](const Cmd& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "DBSIZE" && !dropped.exchange(true)) return RedisFake::close();
    return RedisFake::bytes(":7\r\n");
  });
  LinkSettings s = settings(fake);
  s.password = "pw";
  auto c = open(fake, s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(c->command({"SELECT", "5"})));
  EXPECT_FALSE(run(c->command({"DBSIZE"})));
  auto n = run(c->command({"DBSIZE"}));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->root().integer(), 7);
  EXPECT_EQ(fake.commands(), (std::vector<Cmd>{{"AUTH", "pw"},
                                               {"SELECT", "5"},
                                               {"DBSIZE"},
                                               {"AUTH", "pw"},
                                               {"SELECT", "5"},
                                               {"DBSIZE"}}));
}

TEST_F(RedisLink, PipelinesKeepErrorRepliesInTheirPlace) {
  RedisFake fake([](const Cmd& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[1] == "bad") return RedisFake::bytes("-ERR no\r\n");
    return RedisFake::bytes("+string\r\n");
  });
  auto c = open(fake, settings(fake));
  auto replies = run(c->pipeline({{"TYPE", "a"}, {"TYPE", "bad"}, {"TYPE", "c"}}));
  ASSERT_TRUE(replies) << replies.error();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].root().bytes(), "string");
  EXPECT_TRUE((*replies)[1].root().is_error());
  EXPECT_EQ((*replies)[2].root().bytes(), "string");
}

// A server of 40 SCAN steps of 10 keys each ("k0" to "k399").
RedisFake::Answer forty_steps_of_ten(const Cmd& c) {
  if (auto a = RedisFake::setup_answer(c)) return *a;
  if (c[0] == "SCAN") {
    const int step = std::stoi(c[1]);
    const std::string next = std::to_string(step + 1 == 40 ? 0 : step + 1);
    std::string r = "*2\r\n$" + std::to_string(next.size()) + "\r\n" + next + "\r\n*10\r\n";
    for (int i = 0; i < 10; ++i) {
      const std::string k = "k" + std::to_string(step * 10 + i);
      r += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
    }
    return RedisFake::bytes(r);
  }
  if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
  return RedisFake::bytes(":-1\r\n");
}

// The key walk's writer commits whole groups of its rows a write (the last write what is left),
// and a walk ended early (a failed step, a stop) still ends its writer with every row read written.
TEST_F(RedisLink, AKeyWalkWritesWholeGroupsAndAnEndedWalkEndsItsWriter) {
  RedisFake fake(forty_steps_of_ten);
  RedisClient cl = client(fake);
  for (const int stop_at : {0, 26}) {
    SCOPED_TRACE(stop_at);
    auto sizes = std::make_shared<std::vector<std::size_t>>();
    KeyWalk walk;
    walk.scan_count = 10;
    walk.batch_rows = 10;
    walk.rows_per_write = 100;
    walk.rows_ahead = 200;
    walk.write = [sizes](std::vector<KeyBatch> batches) -> asio::awaitable<Result<void>> {
      std::size_t rows = 0;
      for (const KeyBatch& b : batches) rows += b->size();
      sizes->push_back(rows);
      co_return Result<void>{};
    };
    walk.before_step = [stop_at](std::uint64_t step) -> asio::awaitable<Result<void>> {
      if (static_cast<int>(step) == stop_at) co_return err("stopped");
      co_return Result<void>{};
    };
    const KeyWalkEnd end = run(walk_redis_db_keys(cl, 0, walk));
    const std::vector<std::size_t> groups =
        stop_at == 0 ? std::vector<std::size_t>{100, 100, 100, 100} : std::vector<std::size_t>{100, 100, 40};
    EXPECT_EQ(*sizes, groups);
    EXPECT_EQ(end.written, end.keys);
    EXPECT_EQ(end.failure, stop_at == 0 ? std::nullopt : std::optional<std::string>("stopped"));
  }
}

// Replies no server sends, through the steps the commands run.
TEST_F(RedisLink, RepliesOfAnotherShapeAreReadAsTheRulesSay) {
  RedisFake fake([](const Cmd& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "SCAN") return RedisFake::bytes("*2\r\n$1\r\nx\r\n*0\r\n");
    if (c[0] == "TYPE") return RedisFake::bytes("+Hash\r\n");
    if (c[0] == "ZRANGE") return RedisFake::bytes("*3\r\n$1\r\nm\r\n$3\r\nabc\r\n$4\r\nlone\r\n");
    if (c[0] == "HSCAN") return RedisFake::bytes("*2\r\n$1\r\n0\r\n*3\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\ng\r\n");
    return RedisFake::bytes(":1\r\n");
  });
  RedisClient cl = client(fake);
  auto scan = run(scan_keys(cl, std::nullopt, 0, "*", 10));
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "Failed to scan keys: protocol error: the cursor is not a number");
  // The link was dropped; the next step dials again.
  auto value = run(get_redis_value_by_type(cl, "k"));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->second, "Unsupported type: Hash");
  EXPECT_EQ(fake.accepted(), 2);
  auto zset = run(get_zset_range(cl, "z", 0, -1));
  ASSERT_TRUE(zset) << zset.error();
  auto members = records::redis_zset_members(*zset);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].score, 0.0);
  auto hash = run(scan_hash(cl, "h", 0, 10));
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(hash->cursor, 0u);
  EXPECT_EQ(hash->items.size(), 3u);
}

// A cluster node sends the client to the node that holds a key, or refuses a key no node serves:
// the answer says that cluster mode is not supported, also where a step wraps it.
TEST_F(RedisLink, AClusterNodesRedirectionsSayClusterModeIsNotSupported) {
  RedisFake fake([](const Cmd& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    if (c[0] == "EXISTS") return RedisFake::bytes("-CLUSTERDOWN Hash slot not served\r\n");
    if (c[0] == "TTL") return RedisFake::bytes("-ASK 3999 127.0.0.1:7002\r\n");
    return RedisFake::bytes("-MOVED 3999 127.0.0.1:7001\r\n");
  });
  RedisClient cl = client(fake);
  const std::string cluster = "Redis Cluster is not supported: the server runs in cluster mode and answered ";
  EXPECT_EQ(run(get_redis_value_by_type(cl, "k")).error(),
            "Failed to get string value: " + cluster + "MOVED 3999 127.0.0.1:7001");
  EXPECT_EQ(run(key_exists(cl, "k")).error(),
            "Failed to check key existence: " + cluster + "CLUSTERDOWN Hash slot not served");
  EXPECT_EQ(run(get_redis_key_ttl(cl, "k")).error(), "Failed to get TTL: " + cluster + "ASK 3999 127.0.0.1:7002");
  EXPECT_FALSE(connect::is_connection_error(cluster));
  // Another error reply is the server's text as it came.
  EXPECT_EQ(server_error_text("ERR MOVED is no word here"), "ERR MOVED is no word here");
}

TEST_F(RedisLink, StepsOnAClientThatIsNotOpenSendNothing) {
  RedisClient never_opened;
  EXPECT_EQ(run(get_db_size(never_opened, 3)).error(), "Not connected to Redis");
  EXPECT_EQ(run(key_exists(never_opened, "k")).error(), "Not connected to Redis");
  EXPECT_EQ(run(get_key_length(never_opened, "k", "LIST")).error(), "Not connected to Redis");
}

// Peers that keep a request from ever being answered, and a server name the name service is slow
// to give: each operation (a connect, a SCAN as the browsing runs it, a request) ends within its
// deadlines (plus a generous margin), the link is closed, the peak memory stays small, and no
// thread or socket is left behind.
TEST_F(RedisLink, RequestsToPeersThatNeverFinishTheirReplyEndAtTheirDeadline) {
  if (!vn::testing::with_slow_names()) return;
  using namespace std::chrono_literals;
  using vn::testing::flood;
  struct Limits {
    std::chrono::milliseconds reply;
    std::uint64_t max_reply;
    std::chrono::milliseconds connect = 500ms;
  };
  std::atomic<std::uint64_t> flooded{0};
  const std::uint64_t kUnreached = 1ull << 40;
  const std::string timed_out = std::string(kConnectTimedOut) + " | " + std::string(kReplyTimedOut);
  // The limits of each row's link, by row name; the texts of a row's operations that differ from
  // the row's, by row and operation name.
  std::map<std::string, Limits> limits;
  std::map<std::pair<std::string, std::string>, std::string> texts;
  std::vector<vn::testing::PeerRow> rows;
  rows.push_back({"silent after accept", vn::testing::stay_silent(), timed_out});
  limits[rows.back().name] = {300ms, kUnreached};
  rows.push_back({"stalls mid-reply", vn::testing::answer_then_stall("*3\r\n:1\r\n$5\r\nab"), timed_out});
  limits[rows.back().name] = {300ms, kUnreached};
  // A string that never ends, sent as fast as the link reads it: the read loop never waits, so
  // only a deadline checked inside the loop can end the request (the bound, 32 MiB, keeps the
  // memory of a slow run in check).
  rows.push_back({"floods a string", flood("$536870000\r\n", "x", &flooded),
                  timed_out + " | protocol error: reply larger than 32 MiB"});
  // The connect's PING can only have a small answer: its flood ends at its own bound (4 MiB), long
  // before the connect's deadline, whatever the link takes for a value. A SCAN step may hold names
  // as long as values, so its flood ends as a value's does.
  limits[rows.back().name] = {150ms, 32ull << 20, 10s};
  texts[{rows.back().name, "connect"}] = "protocol error: reply larger than 4 MiB";
  // An aggregate that announces four billion elements and sends them for as long as it is
  // read: the bound on a whole reply ends it long before the deadline. The connect's PING is
  // answered by the flood too, under the connect's deadline, which is long enough here for a slow
  // machine to read the 4 MiB.
  rows.push_back({"floods an aggregate", flood("*4294967295\r\n", ":1\r\n"), "protocol error: reply larger than 4 MiB"});
  limits[rows.back().name] = {60s, 4ull << 20, 10s};
  rows.push_back({"slow name", {}, std::string(kConnectTimedOut)});
  limits[rows.back().name] = {300ms, kUnreached};

  auto link_to = [&](const vn::testing::PeerRow& row, vn::testing::FakeServer* peer) {
    LinkSettings s;
    s.host = peer ? "127.0.0.1" : "slow.example";
    s.port = peer ? peer->port() : 6379;
    s.timeouts.connect = limits[row.name].connect;
    s.timeouts.reply = limits[row.name].reply;
    s.limits.max_reply = limits[row.name].max_reply;
    return s;
  };
  using Op = std::function<std::string(LinkSettings)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      // The connector's connect: the set-up ends with a PING.
      {"connect",
       [&](LinkSettings s) {
         s.ping_after_setup = true;
         auto c = run(RedisConnection::open(std::move(s)));
         return c ? std::string("<ok>") : c.error();
       }},
      {"scan",
       [&](LinkSettings s) {
         auto c = run(RedisConnection::open(std::move(s)));
         if (!c) return c.error();
         RedisClient client;
         client.connection = std::move(*c);
         auto step = run(scan_keys(client, std::nullopt, 0, "*", 10));
         EXPECT_FALSE(client.connection->is_open());
         return step ? std::string("<ok>") : step.error();
       }},
      {"request",
       [&](LinkSettings s) {
         auto c = run(RedisConnection::open(std::move(s)));
         if (!c) return c.error();
         auto r = run((*c)->command({"GET", "k"}, kValueReply));
         EXPECT_FALSE((*c)->is_open());
         return r ? std::string("<ok>") : r.error();
       }},
  };
  vn::testing::for_each_row(rows, ops, [&](const vn::testing::PeerRow& row, const std::string& op_name,
                                          const Op& op, vn::testing::FakeServer* peer) {
    const LinkSettings s = link_to(row, peer);
    std::string text;
    const auto took = vn::testing::timed([&] { text = op(s); });
    const auto own = texts.find({row.name, op_name});
    EXPECT_TRUE(vn::testing::answers_with(text, own != texts.end() ? own->second : row.text)) << text;
    EXPECT_LT(took, s.timeouts.connect + std::min<std::chrono::milliseconds>(s.timeouts.reply, 5s) + 1s);
  });
  EXPECT_GE(vn::testing::slow_lookups(), 1);
  vn::testing::release_slow_names();
  std::printf("flooded %llu\n", (unsigned long long)flooded.load());
}

// A Redis peer that answers the set-up as a healthy server does until the command of its phase
// (the connect's PING before any login, AUTH at the login, GET in a request), and there turns
// hostile.
asio::awaitable<void> hostile_at(vn::testing::FakeConnection& c, std::string at, vn::testing::Hostile how) {
  using vn::testing::Hostile;
  auto line = [&]() -> asio::awaitable<std::optional<std::string>> {
    std::string out;
    char ch = 0;
    while (co_await c.read_exact(&ch, 1)) {
      if (ch == '\n') co_return out;
      if (ch != '\r') out.push_back(ch);
    }
    co_return std::nullopt;
  };
  for (;;) {
    auto head = co_await line();
    if (!head || head->empty() || head->front() != '*') co_return;
    std::string name;
    for (int i = 0, n = std::stoi(head->substr(1)); i < n; ++i) {
      auto size = co_await line();
      if (!size || size->empty()) co_return;
      std::string arg(static_cast<std::size_t>(std::stoul(size->substr(1))) + 2, '\0');
      if (!co_await c.read_exact(arg.data(), arg.size())) co_return;
      if (i == 0) name = arg.substr(0, arg.size() - 2);
    }
    if (name != at) {
      if (!co_await c.write(name == "PING" ? "+PONG\r\n" : "+OK\r\n")) co_return;
      continue;
    }
    switch (how) {
      case Hostile::silent:
        co_await c.drain();
        co_return;
      case Hostile::stalls_mid_frame:
        if (co_await c.write("$100\r\nab")) co_await c.drain();
        co_return;
      case Hostile::floods: {
        if (!co_await c.write("$536870000\r\n")) co_return;
        const std::string unit(64 << 10, 'x');
        while (co_await c.write(unit)) {
        }
        co_return;
      }
      case Hostile::unrelated_frames: {
        // Out-of-band pushes (a tracking invalidation), which answer no command.
        std::string unit;
        for (int i = 0; i < 256; ++i) unit += ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";
        while (co_await c.write(unit)) {
        }
        co_return;
      }
    }
  }
}

// Each way of being hostile, before the login (the connect's first answer), at the login and in a
// request: the operation ends within its deadline, the link closed, nothing left behind.
TEST_F(RedisLink, APeerHostileAtAnyPhaseIsLeftWithinTheDeadline) {
  using namespace std::chrono_literals;
  using vn::testing::Hostile;
  using vn::testing::Phase;
  const std::string timed_out = std::string(kConnectTimedOut) + " | " + std::string(kReplyTimedOut);
  auto rows = vn::testing::phase_rows(300ms, [&](Phase p, Hostile h) -> std::string {
    if (p == Phase::commit) return "";  // Redis has none
    if (h == Hostile::floods) {
      return timed_out + " | protocol error: reply larger than " + (p == Phase::statement ? "32 MiB" : "4 MiB");
    }
    // Pushes are no answer: they are passed over until the deadline.
    return timed_out;
  });
  const std::map<Phase, std::string> command = {
      {Phase::greeting, "PING"}, {Phase::login, "AUTH"}, {Phase::statement, "GET"}};
  std::shared_ptr<vn::testing::FakeServer> peer;  // the row's, until its operation takes its port
  vn::testing::PhaseTable table;
  table.peer = [&](const vn::testing::PhaseRow& row) -> std::shared_ptr<void> {
    const std::string at = command.at(row.phase);
    const Hostile how = row.hostile;
    peer = std::make_shared<vn::testing::FakeServer>(
        [at, how](vn::testing::FakeConnection& c) { return hostile_at(c, at, how); });
    return peer;
  };
  table.operation = [&](const vn::testing::PhaseRow& row) -> std::string {
    LinkSettings s;
    s.host = "127.0.0.1";
    s.port = std::exchange(peer, nullptr)->port();
    s.timeouts.connect = row.deadline;
    s.timeouts.reply = row.deadline;
    s.limits.max_reply = 32ull << 20;
    if (row.phase == Phase::greeting) s.ping_after_setup = true;
    if (row.phase == Phase::login) s.password = "pw";
    auto c = run(RedisConnection::open(std::move(s)));
    if (!c) return c.error();
    if (row.phase != Phase::statement) return "<ok>";
    auto r = run((*c)->command({"GET", "k"}, kValueReply));
    EXPECT_FALSE((*c)->is_open());
    return r ? std::string("<ok>") : r.error();
  };
  vn::testing::for_each_phase_row(rows, table);
}

}  // namespace
}  // namespace vn::redis
