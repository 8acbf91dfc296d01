#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connect/client_limits.h"
#include "connect/connector.h"
#include "factory/connector_factory.h"
#include "../../unit/connect/connect_fixture.h"
#include "kinds/mysql/data_source.h"
#include "kinds/mysql/statements.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "sync/progress.h"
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
    std::vector<std::string> argv = {"python3", VN_MYSQL_PEER, "--dir", dir_.path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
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
  std::string switched() const {
    std::string all;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_.path / "switched");
      all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!all.empty() && all.back() == '\n') break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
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
    MySqlDataSource s = build_mysql_config(row, std::string("db"), std::nullopt);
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
  auto listed = run(list_databases(s.pool, sync::WakeSignal()));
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
    const std::string label = std::string(c.plugin) + (c.tls ? " tls " : " clear ") + (c.params ? c.params : "");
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

TEST_F(FakeMySqlPeer, APeerThatNeverGreetsIsGivenUpOn) {
  FakePeer peer({"--silent"});
  SourceRow row;
  row.host = "127.0.0.1";
  row.port = peer.port();
  MySqlDataSource s = build_mysql_config(row, std::nullopt, std::nullopt);
  auto started = std::chrono::steady_clock::now();
  auto c = run(connect_data_source(s, Kind::mysql, 1s));
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(c.error().starts_with("Failed to connect to MySQL: ")) << c.error();
  EXPECT_NE(c.error().find("os error 110"), std::string::npos) << c.error();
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

}  // namespace
}  // namespace vn::kinds::mysql
