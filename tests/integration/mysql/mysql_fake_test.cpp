#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../unit/connect/connect_fixture.h"
#include "connect/client_limits.h"
#include "connect/connector.h"
#include "factory/connector_factory.h"
#include "fake_server.h"
#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/commands.h"
#include "kinds/mysql/connection.h"
#include "kinds/mysql/connector.h"
#include "kinds/mysql/executor.h"
#include "net/resolver.h"
#include "peer_table.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "slow_names.h"
#include "socks5_fake.h"
#include "temp_dir.h"

extern char** environ;

namespace vn::kinds::mysql {
namespace {

using namespace std::chrono_literals;

// The scripted MySQL-protocol peer of tests/fakes, started on a free loopback port.
class FakePeer {
 public:
  explicit FakePeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VN_PYTHON3, VN_MYSQL_PEER, "--dir", dir_.path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, VN_PYTHON3, nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    const auto port_file = dir_.path / "port";
    // Up to 30 s: with --tls the peer first makes its certificate.
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream(port_file) >> port_;
  }
  ~FakePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  // What the peer wrote down about each login it asked to switch plugins ("tls answered" ...).
  // The peer writes once the client answered or closed, so this waits (up to 5 s) for a whole
  // line.
  std::string switched() const { return whole_lines("switched"); }
  // What the peer wrote down about each connection's login reply ("tls", "clear", "none").
  std::string logins() const { return whole_lines("logins"); }
  // How many of the statements the peer was asked to prepare, or to run as a column-comment
  // lookup in text, begin with `prefix`.
  std::size_t prepared(std::string_view prefix) const {
    std::ifstream in(dir_.path / "prepared");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits up to `bound` for the peer to have written down `n` statements that begin with
  // `prefix`: it reads what a client sent at its own pace, after the client may have had its reply.
  bool prepared_shows(std::string_view prefix, std::size_t n, std::chrono::milliseconds bound) const {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      if (prepared(prefix) >= n) return prepared(prefix) == n;
    }
    return false;
  }
  // What the peer wrote down about statements it left unanswered (--hang).
  std::string hung() const {
    std::ifstream in(dir_.path / "hung");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Waits up to `bound` for `line` in hung().
  bool hung_shows(std::string_view line, std::chrono::milliseconds bound) const {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      if (hung().find(line) != std::string::npos) return true;
    }
    return false;
  }

 private:
  vn::testing::TempDir dir_{"mysql-peer"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;

  std::string whole_lines(const char* name) const {
    std::string all;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_.path / name);
      all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!all.empty() && all.back() == '\n') break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }
};

class FakeMySqlPeer : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op));
  }
  MySqlDataSource connected(const FakePeer& peer, Kind kind = Kind::oceanbase) {
    SourceRow row;
    row.host = "127.0.0.1";
    row.port = peer.port();
    row.username = "u";
    MySqlDataSource s = record_from(row, std::string("db"), std::nullopt);
    auto c = run(connect_data_source(s, kind));
    EXPECT_TRUE(c) << c.error();
    return s;
  }
  runtime::Runtime rt_{2, 4};
};

TEST_F(FakeMySqlPeer, NamesThatAreNotTextAreLeftOut) {
  FakePeer peer;
  auto s = connected(peer);
  EXPECT_EQ(*run(fetch_databases(s, Kind::oceanbase)), (std::vector<std::string>{"ok", "b`q"}));
  EXPECT_EQ(*run(fetch_tables(s, Kind::oceanbase, "ok")), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(*run(fetch_tables(s, Kind::oceanbase, "b`q")), (std::vector<std::string>{"only"}));
  EXPECT_EQ(run(fetch_table_ddl(s, Kind::oceanbase, "gone")).error(), "Table not found");
  EXPECT_EQ(run(fetch_table_ddl(s, Kind::oceanbase, "x")).error(),
            "Failed to get table DDL: Table 'db.SHOW CREATE TABLE `x`' doesn't exist");
  auto listed = run(list_mysql_databases(s.pool, sync::WakeSignal()));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<std::string>{"ok", "b`q"}));
}

TEST_F(FakeMySqlPeer, OddDescriptionCellsTakeTheirDefaults) {
  FakePeer peer;
  auto s = connected(peer, Kind::mysql);
  auto cols = run(fetch_table_columns(s, Kind::mysql, "t"));
  ASSERT_TRUE(cols) << cols.error();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0].name, "");
  EXPECT_TRUE((*cols)[0].nullable);
  EXPECT_EQ((*cols)[0].data_type, "int");  // Extra sent as a number is not read
  EXPECT_EQ((*cols)[0].default_value, std::nullopt);
  EXPECT_EQ((*cols)[1].default_value, "'x'");
  auto idx = run(fetch_table_indexes(s, Kind::mysql, "t"));
  ASSERT_TRUE(idx) << idx.error();
  ASSERT_EQ(idx->size(), 3u);
  // Non_unique is sent unsigned: no index counts as unique.
  EXPECT_EQ((*idx)[0].name, "PRIMARY");
  EXPECT_EQ((*idx)[1].name, "n1");
  EXPECT_EQ((*idx)[1].columns, (std::vector<std::string>{""}));
  EXPECT_EQ((*idx)[2].name, "u1");
  EXPECT_FALSE((*idx)[2].is_unique);
}

TEST_F(FakeMySqlPeer, JsonDocumentsAndUnknownTypeCodes) {
  FakePeer peer;
  auto s = connected(peer);
  auto out = run(run_query(s, Kind::oceanbase, "SELECT j"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->rows.column_types, (std::vector<std::string>{"JSON"}));
  EXPECT_EQ(out->rows.rows_json(), R"([{"j":{"a":[1,{"y":2,"z":0}],"b":1}},{"j":null},{"j":null}])");
  auto odd = run(run_query(s, Kind::oceanbase, "SELECT odd"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Query execution failed: column `odd` has the unsupported type code 17");
}

// A result that breaks off after its first rows keeps its cause: the server's error, or the
// lost connection.
TEST_F(FakeMySqlPeer, AResultThatBreaksOffKeepsItsCause) {
  FakePeer peer;
  for (const Kind kind : {Kind::mysql, Kind::oceanbase}) {
    auto s = connected(peer, kind);
    auto failed = run(run_query(s, kind, "SELECT fails"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Query execution failed: DOUBLE value is out of range in '1e308 * 10'");
    auto cut = run(run_query(s, kind, "SELECT cut"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Query execution failed: Lost connection to server during query"))
        << cut.error();
    EXPECT_NE(cut.error().find("(os error "), std::string::npos) << cut.error();
  }
}

TEST_F(FakeMySqlPeer, OceanBaseVersionBanners) {
  const struct {
    const char* banner;
    const char* version;
    records::VersionCompatibility verdict;
  } cases[] = {
      {"5.7.25-OceanBase_CE-v4.2.1.0", "OceanBase 4.2.1.0", records::VersionCompatibility::supported},
      {"5.7.25-OceanBase-v3.2.3.3", "OceanBase 3.2.3.3", records::VersionCompatibility::supported},
      {"5.7.25", "5.7.25", records::VersionCompatibility::unknown},
  };
  for (const auto& c : cases) {
    FakePeer peer({"--banner", c.banner});
    auto connector =
        run(factory::create_connector("oceanbase", connect::ConnectionConfig{"127.0.0.1", peer.port()}));
    ASSERT_TRUE(connector) << connector.error();
    EXPECT_EQ(*run((*connector)->get_version()), c.version);
    EXPECT_EQ((*connector)->check_version_compatibility(c.version), c.verdict) << c.banner;
  }
}

// The SHA-256 plugins put the password on the wire once the session counts as secure: they are
// taken up only on a session that really runs over TLS, whatever ssl-mode says.
TEST_F(FakeMySqlPeer, Sha256PluginsOnlyOverNegotiatedTls) {
  const struct {
    const char* plugin;
    bool tls;
    const char* params;
    const char* outcome;  // what the peer saw of the client's answer to the switch
  } cases[] = {
      {"caching_sha2_password", false, nullptr, "clear closed\n"},
      {"sha256_password", false, nullptr, "clear closed\n"},
      {"caching_sha2_password", true, nullptr, "tls answered\n"},
      {"sha256_password", true, nullptr, "tls answered\n"},
      {"caching_sha2_password", true, "ssl-mode=REQUIRED", "tls answered\n"},
      {"caching_sha2_password", true, "ssl-mode=DISABLED", "clear closed\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--banner", "8.0.36", "--switch-to", c.plugin};
    if (c.tls) args.push_back("--tls");
    FakePeer peer(args);
    connect::ConnectionConfig config{"127.0.0.1", peer.port(), "u", "pw"};
    if (c.params) config.params = c.params;
    auto connector = run(factory::create_connector("mysql", config));
    const std::string label =
        std::string(c.plugin) + (c.tls ? " tls " : " clear ") + (c.params ? c.params : "");
    EXPECT_EQ(peer.switched(), c.outcome) << label;
    if (std::string_view(c.outcome).starts_with("tls")) {
      EXPECT_TRUE(connector) << label << ": " << connector.error();
    } else {
      ASSERT_FALSE(connector) << label;
      EXPECT_NE(connector.error().find("restricted_auth plugin list"), std::string::npos)
          << label << ": " << connector.error();
    }
  }
}

// Through the proxy the greeting is read on the way that the login then takes: whether the
// server offers TLS still decides the session's TLS, and each login costs one way through the
// proxy.
TEST_F(FakeMySqlPeer, TheTlsRuleHoldsThroughTheProxyOnOneConnection) {
  const struct {
    bool tls;
    const char* params;
    const char* outcome;  // what the peer saw of the client's answer to the switch, or the error
  } cases[] = {
      {false, nullptr, "clear closed\n"},
      {true, nullptr, "tls answered\n"},
      {false, "ssl-mode=REQUIRED", "TLS is required (ssl-mode) but the server does not offer it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--banner", "8.0.36", "--switch-to", "caching_sha2_password"};
    if (c.tls) args.push_back("--tls");
    FakePeer peer(args);
    vn::testing::Socks5Fake vpn(vn::testing::Socks5Mode::relay, peer.port());
    connect::ConnectionConfig config{"db.vpn.internal", 3306, "u", "pw"};
    config.socks5_proxy = vpn.address();
    if (c.params) config.params = c.params;
    auto connector = run(factory::create_connector("mysql", config));
    const std::string label = std::string(c.tls ? "tls " : "clear ") + (c.params ? c.params : "");
    if (std::string_view(c.outcome).starts_with("TLS is required")) {
      ASSERT_FALSE(connector) << label;
      EXPECT_NE(connector.error().find(c.outcome), std::string::npos) << label << ": " << connector.error();
    } else {
      EXPECT_EQ(peer.switched(), c.outcome) << label;
      EXPECT_EQ(static_cast<bool>(connector), c.tls) << label;
    }
    EXPECT_EQ(vpn.requests().size(), 1u) << label;
  }
}

// TLS and the plugins that may see the password are decided from the greeting of the connection
// that logs in, never from another one: a peer (or a man in the middle clearing the bit) that
// offers TLS to one connection and not to the next cannot have the password in clear, and each
// login costs one connection.
TEST_F(FakeMySqlPeer, TheLoginsOwnGreetingDecidesItsTls) {
  const struct {
    const char* peer;  // how the peer offers TLS
    const char* plugin;
    const char* params;
    const char* logins;    // what the peer saw of each connection's login reply
    const char* switched;  // what it saw of the answer to the switch ("" when none was asked)
    const char* error;     // a text the connect fails with, or none
  } cases[] = {
      {"--tls-first", "caching_sha2_password", nullptr, "tls\n", "tls answered\n", nullptr},
      {"--tls-first", "sha256_password", nullptr, "tls\n", "tls answered\n", nullptr},
      {"--tls-first", "caching_sha2_password", "ssl-mode=REQUIRED", "tls\n", "tls answered\n", nullptr},
      {nullptr, "caching_sha2_password", nullptr, "clear\n", "clear closed\n", "restricted_auth plugin list"},
      {nullptr, "caching_sha2_password", "ssl-mode=REQUIRED", "none\n", "",
       "TLS is required (ssl-mode) but the server does not offer it"},
      {nullptr, "sha256_password", "ssl-mode=VERIFY_CA", "none\n", "",
       "TLS is required (ssl-mode) but the server does not offer it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--banner", "8.0.36", "--switch-to", c.plugin};
    if (c.peer) args.push_back(c.peer);
    FakePeer peer(args);
    connect::ConnectionConfig config{"127.0.0.1", peer.port(), "u", "pw"};
    if (c.params) config.params = c.params;
    auto connector = run(factory::create_connector("mysql", config));
    const std::string label =
        std::string(c.peer ? c.peer : "clear") + " " + c.plugin + " " + (c.params ? c.params : "");
    EXPECT_EQ(peer.logins(), c.logins) << label;
    if (*c.switched) {
      EXPECT_EQ(peer.switched(), c.switched) << label;
    }
    if (c.error) {
      ASSERT_FALSE(connector) << label;
      EXPECT_NE(connector.error().find(c.error), std::string::npos) << label << ": " << connector.error();
    } else {
      EXPECT_TRUE(connector) << label << ": " << connector.error();
    }
  }
}

// The greeting is whole at the length its header gives, however many reads it comes in: a long
// banner sent in two pieces, the first of more than 516 bytes and no NUL, still decides TLS, and
// a required TLS is never given up for it. A first packet longer than any greeting is none, so
// nothing offers TLS there.
TEST_F(FakeMySqlPeer, AGreetingInPiecesDecidesItsTls) {
  const std::string long_banner = "8.0.36-" + std::string(600, 'b');
  const struct {
    std::string banner;
    bool tls;
    const char* params;
    const char* logins;  // what the peer saw of the login reply
    const char* error;   // a text the connect fails with, or none
  } cases[] = {
      {long_banner, false, "ssl-mode=REQUIRED", "none\n",
       "TLS is required (ssl-mode) but the server does not offer it"},
      {long_banner, false, "ssl-mode=VERIFY_CA", "none\n",
       "TLS is required (ssl-mode) but the server does not offer it"},
      {long_banner, true, "ssl-mode=REQUIRED", "tls\n", nullptr},
      {long_banner, false, nullptr, "clear\n", nullptr},
      {"8.0.36-" + std::string(5000, 'b'), true, "ssl-mode=REQUIRED", "none\n",
       "TLS is required (ssl-mode) but the server does not offer it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--banner", c.banner, "--split-greeting", "520"};
    if (c.tls) args.push_back("--tls");
    FakePeer peer(args);
    connect::ConnectionConfig config{"127.0.0.1", peer.port(), "u", "pw"};
    if (c.params) config.params = c.params;
    auto connector = run(factory::create_connector("mysql", config));
    const std::string label =
        std::to_string(c.banner.size()) + (c.tls ? " tls " : " clear ") + (c.params ? c.params : "");
    EXPECT_EQ(peer.logins(), c.logins) << label;
    if (c.error) {
      ASSERT_FALSE(connector) << label;
      EXPECT_NE(connector.error().find(c.error), std::string::npos) << label << ": " << connector.error();
    } else {
      EXPECT_TRUE(connector) << label << ": " << connector.error();
    }
  }
}

TEST_F(FakeMySqlPeer, APeerThatNeverGreetsIsGivenUpOn) {
  FakePeer peer({"--silent"});
  SourceRow row;
  row.host = "127.0.0.1";
  row.port = peer.port();
  MySqlDataSource s = record_from(row, std::nullopt, std::nullopt);
  auto started = std::chrono::steady_clock::now();
  auto c = run(connect_data_source(s, Kind::mysql, 1s));
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(c.error().starts_with("Failed to connect to MySQL: ")) << c.error();
  EXPECT_NE(c.error().find("os error 110"), std::string::npos) << c.error();
}

// What the process holds: descriptors, threads, resident memory.
enum class Peer { silent_after_accept, hang, stall, flood };

struct FrozenCase {
  const char* name;
  Peer peer;
  const char* statement;  // what the peer leaves unanswered, stalls or floods
  // The operation, on a runtime of its own; answers its error text.
  std::function<std::string(runtime::Runtime&, std::uint16_t port)> operation;
  std::chrono::milliseconds deadline;
  const char* error;       // the whole text, or its start when it ends with "*"
  const char* peer_notes;  // what the peer must have seen (a KILL), or nullptr
  const char* extra_hang = nullptr;
};

constexpr auto kShort = 300ms;

MySqlDataSource fake_source(runtime::Runtime& rt, std::uint16_t port, Kind kind,
                            std::string host = "127.0.0.1") {
  SourceRow row;
  row.host = std::move(host);
  row.port = port;
  row.username = "u";
  MySqlDataSource s = record_from(row, std::string("db"), std::nullopt);
  s.statement_deadline = kShort;
  auto c = runtime::block_on(rt, connect_data_source(s, kind, 1s));
  EXPECT_TRUE(c) << c.error();
  return s;
}

// A source whose catalogue statements have the usual deadline and a reply cap of 1 MiB.
constexpr std::size_t kSmallReplyCap = std::size_t{1} << 20;
MySqlDataSource capped_source(runtime::Runtime& rt, std::uint16_t port) {
  MySqlDataSource s = fake_source(rt, port, Kind::mysql);
  s.statement_deadline = query::kCatalogueDeadline;
  s.reply_cap = kSmallReplyCap;
  return s;
}

ConnectorTimes short_times() {
  ConnectorTimes t;
  t.connect = 500ms;
  t.probe = kShort;
  t.listing = kShort;
  return t;
}

std::string connector_failure(runtime::Runtime& rt, Kind kind, std::string host, std::uint16_t port) {
  auto c = runtime::block_on(
      rt, new_connector(kind, connect::ConnectionConfig{std::move(host), port}, short_times()));
  return c ? std::string("connected") : c.error();
}

// A query of a user, cancelled once the peer has it (noted "hung"): the cancel's answer.
std::string cancelled_query(runtime::Runtime& rt, const FakePeer& peer, const std::string& statement,
                            std::chrono::steady_clock::duration& cancel_took) {
  const std::uint16_t port = peer.port();
  auto s = fake_source(rt, port, Kind::mysql);
  const std::string id = "frozen-" + std::to_string(port);
  std::thread canceller([&] {
    std::optional<runtime::CancellationToken> run;
    for (int i = 0; i < 500 && !run; ++i) {
      std::this_thread::sleep_for(10ms);
      run = query::query_cancellations().newest_run(id);
    }
    EXPECT_TRUE(peer.hung_shows("hung", 10s)) << "the statement did not reach the peer";
    cancel_took = std::chrono::steady_clock::now().time_since_epoch();
    if (run) run->cancel();
  });
  auto r = runtime::block_on(
      rt, query::run_cancellable<StatementOutcome>(id, run_query(s, Kind::mysql, statement)));
  cancel_took = std::chrono::steady_clock::now().time_since_epoch() - cancel_took;
  canceller.join();
  return r ? std::string("answered") : r.error();
}

// Each operation against a peer that accepts and then goes quiet, stalls in a reply or floods
// one: it answers within its deadline and a second, and what it used is given back (no thread,
// no descriptor left once its runtime is gone, memory within 64 MiB).
TEST(FrozenMySqlServer, EveryOperationAnswersWithinItsDeadline) {
  std::chrono::steady_clock::duration cancel_took{};
  const FakePeer* current = nullptr;  // the case's scripted peer
  const FrozenCase cases[] = {
      {"connect, silent after accept", Peer::silent_after_accept, nullptr,
       [](runtime::Runtime& rt, std::uint16_t port) {
         return connector_failure(rt, Kind::mysql, "127.0.0.1", port);
       },
       500ms, "MySQL connection timed out", nullptr},
      {"OceanBase connect, silent after accept", Peer::silent_after_accept, nullptr,
       [](runtime::Runtime& rt, std::uint16_t port) {
         return connector_failure(rt, Kind::oceanbase, "127.0.0.1", port);
       },
       500ms, "OceanBase connection timed out", nullptr},
      {"test_connection, frozen after the statement", Peer::hang, "SELECT 1",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto c = runtime::block_on(
             rt, new_connector(Kind::mysql, connect::ConnectionConfig{"127.0.0.1", port}, short_times()));
         if (!c) return c.error();
         auto t = runtime::block_on(rt, (*c)->test_connection());
         return t ? std::string("answered") : t.error();
       },
       kShort, "Connection test failed: no answer from the server within 300 ms", "KILL QUERY 7"},
      {"browse, frozen after the statement", Peer::hang, "SHOW TABLES",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r = runtime::block_on(rt, fetch_tables(fake_source(rt, port, Kind::mysql), Kind::mysql, "ok"));
         return r ? std::string("answered") : r.error();
       },
       kShort, "Failed to get tables: no answer from the server within 300 ms", "KILL QUERY 7"},
      {"OceanBase browse, stalled mid-reply", Peer::stall, "SHOW DATABASES",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r =
             runtime::block_on(rt, fetch_databases(fake_source(rt, port, Kind::oceanbase), Kind::oceanbase));
         return r ? std::string("answered") : r.error();
       },
       kShort, "Failed to get databases: no answer from the server within 300 ms", "KILL QUERY 7"},
      {"browse, a reply without end", Peer::flood, "SHOW CREATE TABLE",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r =
             runtime::block_on(rt, fetch_table_ddl(fake_source(rt, port, Kind::mysql), Kind::mysql, "t"));
         return r ? std::string("answered") : r.error();
       },
       kShort, "Failed to get table DDL: no answer from the server within 300 ms", nullptr},
      {"sync listing, a reply without end", Peer::flood, "SHOW DATABASES",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto s = fake_source(rt, port, Kind::mysql);
         auto r = runtime::block_on(rt, list_mysql_databases(s.pool, sync::WakeSignal(), kShort));
         if (!r) return std::string("cancelled");
         return *r ? std::string("answered") : r->error();
       },
       kShort, "Failed to get databases: no answer from the server within 300 ms", nullptr},
      {"browse, a reply without end past the reply cap", Peer::flood, "SHOW CREATE TABLE",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r = runtime::block_on(rt, fetch_table_ddl(capped_source(rt, port), Kind::mysql, "t"));
         return r ? std::string("answered") : r.error();
       },
       0ms, "Failed to get table DDL: reply larger than 1 MiB", nullptr},
      {"column comments of a read, a reply without end past the reply cap", Peer::flood,
       "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r = runtime::block_on(rt, run_query(capped_source(rt, port), Kind::mysql, "SELECT n FROM t"));
         return r ? std::string("answered") : r.error();
       },
       0ms, "Query execution failed: reply larger than 1 MiB", nullptr},
      {"sync listing, a reply without end past the reply cap", Peer::flood, "SHOW DATABASES",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto s = fake_source(rt, port, Kind::mysql);
         auto r = runtime::block_on(
             rt, list_mysql_databases(s.pool, sync::WakeSignal(), query::kCatalogueDeadline, kSmallReplyCap));
         if (!r) return std::string("cancelled");
         return *r ? std::string("answered") : r->error();
       },
       0ms, "Failed to get databases: reply larger than 1 MiB", nullptr},
      {"query cancelled, frozen after the statement", Peer::hang, "SELECT hang",
       [&cancel_took, &current](runtime::Runtime& rt, std::uint16_t) {
         return cancelled_query(rt, *current, "SELECT hang", cancel_took);
       },
       0ms, "查询已取消", "KILL QUERY 7"},
      {"query cancelled, frozen, and its KILL frozen too", Peer::hang, "SELECT hang",
       [&cancel_took, &current](runtime::Runtime& rt, std::uint16_t) {
         return cancelled_query(rt, *current, "SELECT hang", cancel_took);
       },
       0ms, "查询已取消", "closed", "KILL"},
      {"query, a reply without end (read-only: its first rows)", Peer::flood, "SELECT flood",
       [](runtime::Runtime& rt, std::uint16_t port) {
         auto r = runtime::block_on(
             rt, run_query(fake_source(rt, port, Kind::mysql), Kind::mysql, "SELECT flood"));
         if (!r) return r.error();
         return r->rows.truncated ? std::string("truncated") : std::string("whole");
       },
       1000ms, "truncated", "KILL QUERY 7"},
  };
  {
    // The client library's first use maps what it keeps for the whole run.
    FakePeer warm;
    runtime::Runtime rt{2, 4};
    (void)fake_source(rt, warm.port(), Kind::mysql);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = vn::testing::Holdings::now();
    std::unique_ptr<vn::testing::FakeServer> silent;
    std::unique_ptr<FakePeer> peer;
    std::uint16_t port = 0;
    if (c.peer == Peer::silent_after_accept) {
      silent = std::make_unique<vn::testing::FakeServer>(vn::testing::stay_silent());
      port = silent->port();
    } else {
      std::vector<std::string> args = {c.peer == Peer::hang    ? "--hang"
                                       : c.peer == Peer::stall ? "--stall"
                                                               : "--flood",
                                       c.statement};
      if (c.extra_hang) args.insert(args.end(), {"--hang", c.extra_hang});
      peer = std::make_unique<FakePeer>(args);
      port = peer->port();
    }
    current = peer.get();
    std::string error;
    std::chrono::steady_clock::duration took{};
    cancel_took = {};
    {
      runtime::Runtime rt{2, 4};
      const auto started = std::chrono::steady_clock::now();
      error = c.operation(rt, port);
      took = std::chrono::steady_clock::now() - started;
      if (cancel_took != std::chrono::steady_clock::duration{}) took = cancel_took;
      EXPECT_LE(vn::testing::Holdings::now().resident_bytes, before.resident_bytes + (64u << 20));
      if (c.peer_notes) {
        EXPECT_TRUE(peer->hung_shows(c.peer_notes, 5s)) << peer->hung();
      }
      EXPECT_TRUE(rt.join(5s)) << "a call was left running";
    }
    EXPECT_EQ(connect::kind_client_cap(records::DataSourceKind::mysql).places().available(),
              connect::kKindCalls);
    EXPECT_EQ(connect::kind_client_cap(records::DataSourceKind::oceanbase).places().available(),
              connect::kKindCalls);
    const std::string_view expected = c.error;
    if (expected.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
    EXPECT_LT(took, c.deadline + 1s);
    silent.reset();
    peer.reset();
    EXPECT_EQ(runtime::Runtime::live_threads(), 0u);
    vn::testing::Holdings::expect_back_to(before);
  }
}

// Every place of the client lane but the statement stops' taken by calls that hang (each kind's
// client calls, every name lookup) and the statement under test running: its cancel's KILL still
// finds a thread of the lane and reaches the server.
TEST(FrozenMySqlServer, AKillIsNotHeldBehindHungCallsInEveryOtherPlace) {
  ::setenv("VN_SLOW_DNS_MS", "600000", 1);  // the lookups wait until they are let go
  if (!vn::testing::with_slow_names()) return;
  FakePeer peer({"--hang", "SELECT hang"});
  {
    runtime::Runtime rt{2, 4};
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> hung{0};
    int held = 0;
    auto hang = [&](const runtime::ClientLimit& limit) {
      // The call captures nothing with a destructor: g++ 12 destroys a lambda created in a
      // statement with co_await twice (see runtime/blocking.h).
      runtime::spawn(rt.executor(),
                     [](const runtime::ClientLimit& l, const std::shared_future<void>* g,
                        std::atomic<int>& n) -> asio::awaitable<void> {
                       co_await runtime::run_blocking_client(l, [g, &n] {
                         ++n;
                         g->wait();
                       });
                     }(limit, &gate, hung));
      ++held;
    };
    using records::DataSourceKind;
    for (const auto kind : {DataSourceKind::mysql, DataSourceKind::oceanbase, DataSourceKind::oracle,
                            DataSourceKind::dameng, DataSourceKind::kafka}) {
      // Two servers fill the kind's places; the statement under test takes MySQL's last one.
      const std::size_t places = connect::kKindCalls - (kind == DataSourceKind::mysql ? 1 : 0);
      for (std::size_t i = 0; i < places; ++i)
        hang(connect::client_limit(kind, "held-" + std::to_string(i % 2) + ".invalid", 1));
    }
    auto look_up = []() -> asio::awaitable<void> { (void)co_await net::resolve("slow.loopback", 1); };
    for (std::size_t i = 0; i < net::kLookupsAtOnce; ++i) runtime::spawn(rt.executor(), look_up());
    auto waiting = vn::testing::slow_names_function<int (*)()>("vn_slow_dns_waiting");
    auto all_held = [&] { return hung.load() == held && waiting() == static_cast<int>(net::kLookupsAtOnce); };
    for (int i = 0; i < 1000 && !all_held(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_held()) << hung.load() << " " << waiting();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(cancelled_query(rt, peer, "SELECT hang", took), "查询已取消");
    EXPECT_TRUE(peer.hung_shows("KILL QUERY 7", 5s)) << peer.hung();
    release.set_value();
    vn::testing::release_slow_names();
    EXPECT_TRUE(rt.join(5s)) << "a call was left running";
  }
}

// A peer that turns hostile at the greeting or at its answer to the login: a MySQL or OceanBase
// connector ends within its deadline with the text of what went wrong, and leaves no thread,
// socket or memory behind. (Every packet of the protocol is read as an answer, so packets that
// answer nothing are only told apart before the greeting.)
TEST(FrozenMySqlServer, EveryPhaseOfTheLoginAnswersWithinItsDeadline) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  {
    FakePeer warm;  // the client library's first use maps what it keeps for the whole run
    runtime::Runtime rt{2, 4};
    (void)fake_source(rt, warm.port(), Kind::mysql);
  }
  for (const Kind kind : {Kind::mysql, Kind::oceanbase}) {
    const std::string name = kind == Kind::mysql ? "MySQL" : "OceanBase";
    SCOPED_TRACE(name);
    std::uint16_t port = 0;
    auto rows = vn::testing::phase_rows(kShort, [&](Phase p, Hostile h) -> std::string {
      if (p != Phase::greeting && p != Phase::login) return "";
      switch (h) {
        case Hostile::silent:
        case Hostile::stalls_mid_frame:
          return name + " connection timed out";
        case Hostile::floods:
          return p == Phase::greeting
                     ? "Lost connection to server at 'handshake: reading initial communication packet'"
                     : "Lost connection to server at 'reading authorization packet'";
        case Hostile::unrelated_frames:
          return p == Phase::greeting ? "Protocol mismatch" : "";
      }
      return "";
    });
    vn::testing::for_each_phase_row(
        rows,
        {.peer =
             [&](const PhaseRow& row) {
               static const char* const at[] = {"greeting", "login", "statement", "commit"};
               static const char* const what[] = {"silent", "stall", "flood", "unrelated"};
               auto peer = std::make_shared<FakePeer>(std::vector<std::string>{
                   "--hostile",
                   std::string(at[static_cast<int>(row.phase)]) + ":" + what[static_cast<int>(row.hostile)]});
               port = peer->port();
               return std::shared_ptr<void>(peer);
             },
         .operation = [&](const PhaseRow& row) -> std::string {
           runtime::Runtime rt{2, 4};
           ConnectorTimes times;
           times.connect = row.deadline;
           times.probe = row.deadline;
           times.listing = row.deadline;
           std::string text;
           auto c = runtime::block_on(
               rt, new_connector(kind, connect::ConnectionConfig{"127.0.0.1", port}, times));
           if (!c) {
             text = c.error();
           } else {
             auto t = runtime::block_on(rt, (*c)->test_connection());
             text = t ? std::string("answered") : t.error();
           }
           EXPECT_TRUE(rt.join(5s)) << "a call was left running";
           return text;
         },
         .settled =
             [] {
               return connect::kind_client_cap(records::DataSourceKind::mysql).places().available() ==
                          connect::kKindCalls &&
                      connect::kind_client_cap(records::DataSourceKind::oceanbase).places().available() ==
                          connect::kKindCalls;
             }});
  }
}

// A name that takes the name service 5 s: the connector's deadline answers for it, and so does
// the bound on a command's connect; the lookup keeps its thread until the name service answers
// (the client library looks names up itself and cannot be stopped there).
TEST(FrozenMySqlServer, ASlowNameIsGivenUpOn) {
  if (!vn::testing::with_slow_names()) return;
  const struct {
    const char* name;
    std::function<std::string(runtime::Runtime&)> operation;
    std::chrono::milliseconds deadline;
    const char* error;
  } cases[] = {
      {"connector",
       [](runtime::Runtime& rt) { return connector_failure(rt, Kind::mysql, "slow.loopback", 3306); }, 500ms,
       "MySQL connection timed out"},
      {"command connect",
       [](runtime::Runtime& rt) {
         SourceRow row;
         row.host = "slow.loopback";
         row.port = 3306;
         MySqlDataSource s = record_from(row, std::nullopt, std::nullopt);
         auto c = runtime::block_on(rt, connect_data_source(s, Kind::mysql, 1s));
         return c ? std::string("connected") : c.error();
       },
       3s, "Failed to connect to MySQL: connection timed out"},
  };
  // The name service lets the lookups go only at the end (then for good): each case's runtime
  // waits for it.
  const auto before = vn::testing::Holdings::now();
  std::vector<std::unique_ptr<runtime::Runtime>> runtimes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& rt = *runtimes.emplace_back(std::make_unique<runtime::Runtime>(2, 4));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.operation(rt), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline + 1s);
  }
  vn::testing::release_slow_names();
  for (auto& rt : runtimes) EXPECT_TRUE(rt->join(5s));
  runtimes.clear();
  EXPECT_EQ(runtime::Runtime::live_threads(), 0u);
  vn::testing::Holdings::expect_back_to(before);
}

class FakePeerSync : public connect::testing::ConnectFixture {};

// A sync cancelled while its lister waits on a server that stopped answering ends at once as
// cancelled: the lister's call returns (its client place is free), its connection is closed and
// the server is told to stop the statement.
TEST_F(FakePeerSync, ACancelledSyncStopsItsListerOnASilentServer) {
  for (const char* hang : {"SHOW DATABASES", "SHOW TABLES"}) {
    FakePeer peer({"--hang", hang});
    const std::string id = std::string("s-") + hang;
    connect::SyncRun r = sync_run(id, "mysql");
    auto connector =
        run(factory::create_connector("mysql", connect::ConnectionConfig{"127.0.0.1", peer.port()}));
    ASSERT_TRUE(connector) << connector.error();
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      EXPECT_TRUE(peer.hung_shows("hung", 10s)) << hang;
      cancelled_at = std::chrono::steady_clock::now();
      runtime::block_on(rt_, sync::cancel_sync_progress(id));
    });
    auto result = run((*connector)->sync_metadata(r));
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(result) << hang;
    EXPECT_EQ(result.error(), "SYNC_CANCELLED");
    EXPECT_LT(took, 1s) << hang;
    EXPECT_EQ(connect::kind_client_cap(records::DataSourceKind::mysql).places().available(),
              connect::kKindCalls);
    EXPECT_TRUE(peer.hung_shows("closed", 5s)) << hang;
    EXPECT_TRUE(peer.hung_shows("KILL QUERY 7", 5s)) << peer.hung();
  }
}

class FakePeerCommand : public connect::testing::ConnectFixture {};

// The column comments are looked up only for a result with columns of a table, in the flight of
// the read's execute: a result of values alone gets none, whatever table its statement names.
TEST_F(FakePeerCommand, ColumnCommentsAreLookedUpOnlyForColumnsOfATable) {
  FakePeer peer;
  add_source("m", "mysql", "127.0.0.1", peer.port());
  const struct {
    std::string statement;
    std::size_t lookups;
    std::string comments;
  } cases[] = {
      {"SELECT n FROM t", 1, R"("column_comments":["the n"])"},
      {"SELECT 1 FROM t", 0, R"("column_comments":[null])"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto reply = run(execute_query(ctx_, Kind::mysql, "m", c.statement, std::string("db")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->find(R"("success":true)"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(c.comments), std::string::npos) << *reply;
    const std::size_t lookups =
        peer.prepared("SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA");
    EXPECT_EQ(lookups - before, c.lookups);
    before = lookups;
  }
}

// The read-only switch goes in the flight of the read's prepare, and the read is executed only
// once the switch has answered: a server that refuses it never gets the execute, and the reply is
// the refusal.
TEST_F(FakePeerCommand, AReadOnlySwitchRefusedBesideItsReadFailsTheRead) {
  FakePeer peer({"--refuse", "SET SESSION TRANSACTION READ ONLY"});
  add_source("m", "mysql", "127.0.0.1", peer.port());
  auto reply = run(execute_query(ctx_, Kind::mysql, "m", "SELECT n FROM t", std::string("db")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"j({"success":false,"results":null,"error":"Query execution failed: Access denied; you need )j"
            R"j((at least one of) the SUPER privilege(s)"})j");
  EXPECT_TRUE(peer.prepared_shows("SELECT n FROM t", 1, 5s));
  EXPECT_EQ(peer.prepared("EXECUTE "), 0u);
}

}  // namespace
}  // namespace vn::kinds::mysql
