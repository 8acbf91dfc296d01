#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cancel_later.h"
#include "connect/client_limits.h"
#include "fixture.h"
#include "hostile_peer.h"
#include "kinds/dameng/commands.h"
#include "kinds/dameng/connection.h"
#include "kinds/dameng/connector.h"
#include "net/proxy_address.h"
#include "peer.h"
#include "peer_table.h"
#include "platform/executable.h"
#include "query/cancellation.h"
#include "query/statement_deadline.h"
#include "slow_names.h"
#include "socks5_fake.h"
#include "wire_relay.h"

namespace vn::kinds::dameng {
namespace {

using nlohmann::json;
using registry::testing::take;
using wire::dameng::testing::Peer;

// The catalogue the fake server answers, statement text -> answer.
json catalogue() {
  auto names = [](std::initializer_list<const char*> n) {
    json rows = json::array();
    for (const char* v : n) rows.push_back(json::array({v}));
    return json{{"columns", json::array({json::array({"NAME", "VARCHAR"})})}, {"rows", rows}};
  };
  json c;
  c["SELECT SCH.NAME FROM SYSOBJECTS SCH WHERE SCH.TYPE$='SCH' ORDER BY SCH.NAME"] =
      names({"APP", "SYS", "SYSDBA", "sys", "SYS_X"});
  c["SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = 'O''Brien' ORDER BY TABLE_NAME"] = names({"T1", "T2"});
  c["SELECT VIEW_NAME FROM ALL_VIEWS WHERE OWNER = 'APP' ORDER BY VIEW_NAME"] = names({});
  c["SELECT TEXT FROM ALL_VIEWS WHERE OWNER = 'APP' AND VIEW_NAME = 'V'"] = names({"select 1 from dual"});
  c["SELECT TEXT FROM ALL_VIEWS WHERE OWNER = 'APP' AND VIEW_NAME = 'NOPE'"] = names({});
  c["CALL SP_TABLEDEF('APP', 'T')"] = names({"CREATE TABLE \"APP\".\"T\" (A INT);"});
  const std::string f = " WHERE OWNER = 'APP' AND TABLE_NAME = 'T' ORDER BY COLUMN_ID";
  c["SELECT COLUMN_NAME FROM ALL_TAB_COLUMNS" + f] = names({"A", "B", "C"});
  c["SELECT DATA_TYPE FROM ALL_TAB_COLUMNS" + f] = names({"INT", "VARCHAR"});
  c["SELECT NULLABLE FROM ALL_TAB_COLUMNS" + f] = names({"N", "y"});
  c["SELECT DATA_LENGTH FROM ALL_TAB_COLUMNS" + f] = names({"4", " 20", "8"});
  const std::string g = " WHERE OWNER = 'APP' AND TABLE_NAME = 'T' ORDER BY INDEX_NAME";
  c["SELECT INDEX_NAME FROM ALL_INDEXES" + g] = names({"IX_A", "IX_B", "IX_C"});
  c["SELECT UNIQUENESS FROM ALL_INDEXES" + g] = names({"NONUNIQUE", "UNIQUE", "UNIQUE"});
  const std::string h =
      "SELECT COLUMN_NAME FROM ALL_IND_COLUMNS WHERE INDEX_OWNER = 'APP' AND INDEX_NAME = '";
  c[h + "IX_A' ORDER BY COLUMN_POSITION"] = names({"A"});
  c[h + "IX_B' ORDER BY COLUMN_POSITION"] = names({"B", "A"});
  c[h + "IX_C' ORDER BY COLUMN_POSITION"] = json{{"error", "no such index"}};
  c["SELECT BANNER FROM V$VERSION"] = names({"DM Database Server 64 V8"});
  c["UPDATE T SET A = 1"] = json{{"count", 3}};
  c["UPDATE T SET A = 2"] = json{{"stall", true}};
  c["DROP TABLE NOPE"] = json{{"error", "table NOPE not found"}};
  c["CREATE INDEX I ON T (A)"] = json{{"stall", true}};
  c["SELECT KINDS"] = json{{"columns", json::array({json::array({"I", "INT"}), json::array({"V", "VARCHAR"}),
                                                    json::array({"A", "INT"})})},
                           {"rows", json::array({json::array({7, "x", nullptr})})}};
  return c;
}

class DamengKind : public registry::testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    std::ofstream(dir_ / "catalog.json") << catalogue().dump();
    peer_.emplace("", std::vector<std::string>{"--catalog", (dir_ / "catalog.json").string()});
    add("d1", "dameng", peer_->port, "secret");
  }
  void TearDown() override {
    set_write_mode(false);
    peer_.reset();
    RegistryFixture::TearDown();
  }
  void add(const std::string& id, const std::string& type, unsigned port, const std::string& password) {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, use_proxy) "
                       "VALUES (?, ?, ?, "
                       "'127.0.0.1', ?, 'SYSDBA', ?, 0)",
                       {id, "n-" + id, type, port, password}));
  }
  // The switch file beside this test program.
  static void set_write_mode(bool on) {
    auto dir = take(platform::executable_dir()) / "conf";
    std::error_code ec;
    if (!on) {
      std::filesystem::remove_all(dir, ec);
      return;
    }
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "app.conf") << "readonly=false\n";
  }
  json reply(asio::awaitable<Result<std::string>> op) { return json::parse(take(run(std::move(op)))); }
  std::vector<int> types(int connection) const { return peer_->types(connection); }

  std::optional<Peer> peer_;
};

TEST_F(DamengKind, BrowseCommandsAnswerTheCatalogue) {
  EXPECT_EQ(reply(get_dameng_schemas(ctx_, "d1")).dump(),
            R"({"error":null,"schemas":["APP","sys","SYS_X"],"success":true})");
  EXPECT_EQ(reply(get_dameng_tables(ctx_, "d1", "O'Brien"))["tables"], json({"T1", "T2"}));
  EXPECT_EQ(reply(get_dameng_views(ctx_, "d1", "APP"))["views"], json::array());
  EXPECT_EQ(reply(get_dameng_view_ddl(ctx_, "d1", "APP", "V"))["ddl"], "select 1 from dual");
  EXPECT_EQ(reply(get_dameng_table_ddl(ctx_, "d1", "APP", "T"))["ddl"],
            "CREATE TABLE \"APP\".\"T\" (A INT);");
  EXPECT_EQ(
      take(run(get_dameng_table_structure(ctx_, "d1", "APP", "T"))),
      R"({"success":true,"columns":[{"name":"A","data_type":"INT","nullable":false,"data_length":4,"data_precision":null,"data_scale":null,"char_length":4},)"
      R"({"name":"B","data_type":"VARCHAR","nullable":false,"data_length":null,"data_precision":null,"data_scale":null,"char_length":null},)"
      R"({"name":"C","data_type":"","nullable":true,"data_length":8,"data_precision":null,"data_scale":null,"char_length":8}],"error":null})");
  // Unique first, then by name; an index whose columns cannot be read is still listed.
  EXPECT_EQ(
      take(run(get_dameng_table_indexes(ctx_, "d1", "APP", "T"))),
      R"({"success":true,"indexes":[{"name":"IX_B","columns":["B","A"],"is_unique":true,"index_type":"NORMAL"},)"
      R"({"name":"IX_C","columns":[],"is_unique":true,"index_type":"NORMAL"},)"
      R"({"name":"IX_A","columns":["A"],"is_unique":false,"index_type":"NORMAL"}],"error":null})");
}

TEST_F(DamengKind, LoadFailuresAreAnswered) {
  add("m1", "mysql", peer_->port, "secret");
  add("bad", "dameng", peer_->port, "wrong");
  add("port", "dameng", 70000, "secret");
  struct Case {
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {"none", "Data source not found or not Dameng type"},
      {"m1", "Data source not found or not Dameng type"},
      {"bad", "认证失败：用户名或密码错误"},
      {"port", "端口号无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply(get_dameng_schemas(ctx_, c.id)),
              json({{"success", false}, {"schemas", json::array()}, {"error", c.error}}))
        << c.id;
  }
  // A view that is not there.
  EXPECT_EQ(reply(get_dameng_view_ddl(ctx_, "d1", "APP", "NOPE"))["error"], "View not found");
}

TEST_F(DamengKind, ReadStatementRowsAndGuards) {
  auto rows = reply(execute_dameng_query(ctx_, "d1", "SELECT KINDS", std::nullopt));
  EXPECT_EQ(rows["results"]["columns"], json({"I", "V", "A"}));
  EXPECT_EQ(rows["results"]["column_types"], json({"4", "3", "4"}));
  EXPECT_EQ(rows["results"]["rows"], json::parse(R"([{"A":null,"I":7,"V":"x"}])"));
  auto many = reply(execute_dameng_query(ctx_, "d1", "SELECT ROWS 5001", std::string("APP")));
  EXPECT_EQ(many["results"]["rows"].size(), 5000u);
  EXPECT_TRUE(many["results"]["truncated"]);
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", "SELECT ROWS 5000", std::nullopt))["results"]["truncated"],
            false);
  // Read-only: the guards answer before any connection.
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", "UPDATE T SET A = 1", std::nullopt))["error"],
            "Only SELECT and WITH queries are allowed (read-only mode)");
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", " \u3000", std::nullopt))["error"], "Empty query");
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", "SELECT 1", std::string("a\"b")))["error"],
            "Failed to set schema: the schema name holds a double quote or a NUL character");
}

// Read-only mode: where the server will not open a read-only transaction, the statement is
// never sent and the reply says why.
TEST_F(DamengKind, ReadOnlySwitchRefusedSendsNoStatement) {
  json c = catalogue();
  c["SET TRANSACTION READ ONLY"] = json{{"error", "read-only transactions are off"}};
  std::ofstream(dir_ / "refusing.json") << c.dump();
  Peer refusing("", {"--catalog", (dir_ / "refusing.json").string()});
  add("d2", "dameng", refusing.port, "secret");
  auto r = reply(execute_dameng_query(ctx_, "d2", "SELECT KINDS", std::nullopt));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["results"], nullptr);
  const std::string error = r["error"].is_string() ? r["error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with("Query execution failed: ")) << error;
  EXPECT_NE(error.find("read-only transactions are off"), std::string::npos) << error;
  bool switched = false;
  for (int i = 0; i < 4; ++i) {
    for (const auto& f : refusing.frames(i)) {
      switched = switched || f.payload.find("SET TRANSACTION READ ONLY") != std::string::npos;
      EXPECT_EQ(f.payload.find("SELECT KINDS"), std::string::npos) << "connection " << i;
    }
  }
  EXPECT_TRUE(switched);
}

TEST_F(DamengKind, WriteCommitsOnceAndACancelledWriteNever) {
  set_write_mode(true);
  auto wrote = reply(execute_dameng_query(ctx_, "d1", "UPDATE T SET A = 1", std::nullopt));
  EXPECT_EQ(wrote["results"]["rows_affected"], 3);
  EXPECT_EQ(wrote["results"]["columns"], json::array());
  auto commits = [&](int conn) {
    auto t = types(conn);
    return std::count(t.begin(), t.end(), 8);
  };
  EXPECT_EQ(commits(1), 1);  // connection 0 is the probe

  std::optional<json> cancelled;
  std::thread runner(
      [&] { cancelled = reply(execute_dameng_query(ctx_, "d1", "UPDATE T SET A = 2", std::nullopt)); });
  // Wait until the statement has reached the server, then cancel.
  for (int i = 0; i < 500 && types(3).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto token = query::query_cancellations().newest_run("d1");
  if (token) token->cancel();
  runner.join();
  ASSERT_TRUE(token);
  EXPECT_EQ((*cancelled)["error"], "查询已取消");
  EXPECT_EQ(commits(3), 0);
  EXPECT_EQ(query::query_cancellations().size(), 0u);
}

// A DDL commits by itself (the server's DDL_AUTO_COMMIT is on): it is sent as it is and committed
// once it has run; the server's refusal is its answer. A cancel once it is sent can only cut the
// connection, which leaves whether it took effect unknown: never "查询已取消".
TEST_F(DamengKind, ADdlCommitsByItselfAndACancelAfterItWentLeavesItUnknown) {
  set_write_mode(true);
  auto commits = [&](int conn) {
    auto t = types(conn);
    return std::count(t.begin(), t.end(), 8);
  };
  // Connection 0 is the first probe; each statement then takes its own after its probe.
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", "CREATE TABLE T2 (A INT)", std::nullopt))["results"]
               ["rows_affected"],
            0);
  EXPECT_EQ(commits(1), 1);
  EXPECT_EQ(reply(execute_dameng_query(ctx_, "d1", "DROP TABLE NOPE", std::nullopt))["error"],
            "Query execution failed: query failed: -2: table NOPE not found");
  EXPECT_EQ(commits(3), 0);

  std::optional<json> answer;
  std::thread runner(
      [&] { answer = reply(execute_dameng_query(ctx_, "d1", "CREATE INDEX I ON T (A)", std::nullopt)); });
  auto sent = [&] {
    auto t = types(5);
    return std::count(t.begin(), t.end(), 91) > 0;
  };
  for (int i = 0; i < 500 && !sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sent());
  EXPECT_EQ(query::query_cancellations().cancel_newest("d1"), query::CancelAnswer::refused);
  runner.join();
  EXPECT_EQ((*answer)["error"], query::kCommitUnknownText);
  EXPECT_EQ(commits(5), 0);
  EXPECT_EQ(query::query_cancellations().size(), 0u);
}

TEST_F(DamengKind, RefusedDirectlyRetriesThroughTheProxyAndKeepsThatMode) {
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay, peer_->port);
  // A port nobody listens on: bound, never listening.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  add("far", "dameng", ntohs(a.sin_port), "secret");
  run(net::write_socks5_proxy_addr(proxy.address()));
  auto schemas = reply(get_dameng_schemas(ctx_, "far"));
  run(net::write_socks5_proxy_addr(std::nullopt));
  ::close(holder);
  EXPECT_EQ(schemas["schemas"], json({"APP", "sys", "SYS_X"}));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'far'"), "1");
  // The probe and the listing both went through the tunnel.
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(DamengKind, ConnectorProbesAndTimesOut) {
  connect::ConnectionConfig config{"127.0.0.1", peer_->port, "SYSDBA", "secret"};
  auto connector = take(run(new_dameng_connector(config)));
  EXPECT_TRUE(take(run(connector->test_connection())));
  EXPECT_EQ(take(run(connector->get_version())), "DM Database Server 64 V8");
  EXPECT_EQ(connector->check_version_compatibility("DM Database Server 64 V8"),
            records::VersionCompatibility::supported);
  config.password = "wrong";
  EXPECT_EQ(run(new_dameng_connector(config)).error(), "连接达梦失败: 认证失败：用户名或密码错误");
  Peer stalled("stall=startup");
  connect::ConnectionConfig slow{"127.0.0.1", stalled.port, "SYSDBA", "secret"};
  EXPECT_EQ(run(new_dameng_connector(slow, std::chrono::milliseconds(200))).error(), "达梦连接超时（15秒）");
}

// A source saved with an IPv6 host, however it is written, is dialled at that address and, over
// TLS, its certificate is checked against the address: the certificate names ::1 alone, as an IP
// entry.
TEST_F(DamengKind, AnIpv6HostIsVerifiedAsTheAddressItIs) {
  ASSERT_TRUE(wire::dameng::testing::make_test_certs(dir_.string(), {{"v6", "IP:::1"}}));
  Peer tls("", {"--catalog", (dir_ / "catalog.json").string(), "--cert", (dir_ / "v6.pem").string(), "--key",
                (dir_ / "v6.key").string()});
  vn::testing::WireRelay relay("127.0.0.1", tls.port, std::chrono::milliseconds(0),
                               vn::testing::WireRelay::Framing::mysql,
                               vn::testing::WireRelay::Listen::ipv6_loopback);
  ASSERT_NE(relay.port(), 0) << "this machine has no ::1";
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  for (const char* form : {"[::1]", "::1", "::1%lo"}) {
    SCOPED_TRACE(form);
    connect::ConnectionConfig config{form, relay.port(), "SYSDBA", "secret"};
    config.params = "ssl=true";
    auto connector = run(new_dameng_connector(config));
    ASSERT_TRUE(connector) << connector.error();
    EXPECT_TRUE(take(run((*connector)->test_connection())));
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_GE(relay.tally().connections, 3u);
}

// A peer that turns hostile at each phase of a session (its start-up reply, its login reply, a
// statement's, a commit's): the browse command, the connector's test and a user's write (ended by
// its cancel) each end within their bound with the text of what went wrong, and leave no thread,
// socket or memory behind.
TEST_F(DamengKind, EveryPhaseAnswersWithinItsBound) {
  using namespace std::chrono_literals;
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  constexpr auto kDeadline = vn::testing::kPhaseDeadline;
  const std::string probe_timed_out = "达梦连接超时（15秒）";
  const std::string read_timed_out = fmt::format(fmt::runtime(kReadTimedOut), bound_text(kDeadline, true));
  const std::string cancelled = "查询已取消";
  ASSERT_EQ(reply(get_dameng_schemas(ctx_, "d1"))["success"], true);  // warm: the lanes have their threads
  set_write_mode(true);
  std::uint16_t port = 0;
  // The probe (the login) is what a row before a statement bounds; past it, a generous bound, so
  // that a slow login on a loaded machine is not taken for the row's answer.
  auto probe_deadline = [](const PhaseRow& row) {
    return row.phase == Phase::greeting || row.phase == Phase::login ? row.deadline : 10 * row.deadline;
  };
  auto peer = [&](const PhaseRow& row) {
    auto p = std::make_shared<Peer>(wire::dameng::testing::hostile_scenario(row.phase, row.hostile));
    port = p->port;
    take(pool_->execute("DELETE FROM datasources WHERE id = 'row'", {}));
    add("row", "dameng", port, "secret");
    dameng_probe_bound().set(probe_deadline(row));
    dameng_read_bound().set(row.deadline);
    return std::shared_ptr<void>(p);
  };
  auto settled = [&] {
    const auto& places = connect::client_limit(records::DataSourceKind::dameng, "127.0.0.1", port);
    return places.places().available() == connect::kSourceCalls &&
           places.within()->places().available() == connect::kKindCalls;
  };
  auto error_of = [](const json& answer) {
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
  };

  // The probe's bound ends a peer that keeps quiet before a statement, the read bound one that
  // keeps quiet in it; a reply the client cannot take ends the exchange at once.
  const std::string refused = wire::dameng::testing::kFloodRefusedText;
  const auto unrelated = wire::dameng::testing::unrelated_frames_text;
  auto quiet = [&](Phase p) { return p == Phase::statement ? read_timed_out : probe_timed_out; };
  auto bounded = [&](Phase p, Hostile h) -> std::string {
    if (p == Phase::commit) return "";  // these operations commit nothing
    if (h == Hostile::floods) return refused;
    return h == Hostile::unrelated_frames ? unrelated(p) : quiet(p);
  };
  {
    SCOPED_TRACE("browse");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline, bounded),
        {.peer = peer,
         .operation = [&](const PhaseRow&) { return error_of(reply(get_dameng_schemas(ctx_, "row"))); },
         .settled = settled});
  }
  {
    SCOPED_TRACE("connector's test");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline, bounded),
        {.peer = peer,
         .operation = [&](const PhaseRow& row) -> std::string {
           connect::ConnectionConfig config{"127.0.0.1", port, "SYSDBA", "secret"};
           auto connector = run(new_dameng_connector(config, probe_deadline(row)));
           if (!connector) return connector.error();
           auto tested = run((*connector)->test_connection());
           return tested ? "passed" : tested.error();
         },
         .settled = settled});
  }
  // A user's statement has no bound of its own: the user's cancel, at the row's deadline, ends
  // it. A commit once sent is not interrupted (its outcome decides the reply): its answer, lost
  // or not come within the read bound, leaves the write's fate unknown, and the cancel sent
  // meanwhile changes nothing. A DDL commits by itself: sent, it is the commit, so a peer that
  // keeps quiet at it (the cancel cuts the connection) or answers what the client refuses leaves
  // whether it took effect unknown too.
  struct Statement {
    std::string name;
    std::string text;
    bool commits_by_itself;
  };
  for (const Statement& st : {Statement{"user's write", "UPDATE ACK 3", false},
                              Statement{"user's DDL", "CREATE TABLE T2 (A INT)", true}}) {
    SCOPED_TRACE(st.name);
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit || (p == Phase::statement && st.commits_by_itself))
                                    return std::string(query::kCommitUnknownText);
                                  if (h == Hostile::floods) return refused;
                                  if (h == Hostile::unrelated_frames) return unrelated(p);
                                  return p == Phase::statement ? cancelled : probe_timed_out;
                                }),
        {.peer = peer,
         .operation =
             [&](const PhaseRow& row) {
               std::optional<vn::testing::CancelLater> cancel;
               if (row.phase == Phase::statement || row.phase == Phase::commit)
                 cancel.emplace("row", row.deadline);
               return error_of(reply(execute_dameng_query(ctx_, "row", st.text, std::nullopt)));
             },
         .settled = settled});
  }
  set_write_mode(false);
  dameng_probe_bound().set(15s);
  dameng_read_bound().set(30s);
}

// A browse reply whose rows never end stops at the reply cap, well before the read bound, and the
// rows read up to there are all it held.
TEST_F(DamengKind, ABrowseReplyPastTheReplyCapEnds) {
  using namespace std::chrono_literals;
  json flooded;
  flooded["SELECT SCH.NAME FROM SYSOBJECTS SCH WHERE SCH.TYPE$='SCH' ORDER BY SCH.NAME"] = {{"flood", "rows"}};
  std::ofstream(dir_ / "flood.json") << flooded.dump();
  Peer peer("", {"--catalog", (dir_ / "flood.json").string()});
  add("row", "dameng", peer.port, "secret");
  ASSERT_EQ(reply(get_dameng_schemas(ctx_, "d1"))["success"], true);  // warm
  dameng_read_bound().set(5s);
  dameng_reply_cap().set(std::size_t{1} << 20);
  const vn::testing::Footprint before = vn::testing::start_row();
  const json answer = reply(get_dameng_schemas(ctx_, "row"));
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "Failed to query schemas: query failed: reply larger than 1 MiB");
  vn::testing::expect_footprint_back(before);
  dameng_reply_cap().set(query::kCatalogueReplyCap);
  dameng_read_bound().set(30s);
}

// A name that is slow to look up: the browse command, the connector's test and a user's statement
// (ended by its cancel) each answer within their bound, and the lookups given up end on their
// threads when the name service answers.
TEST_F(DamengKind, ASlowNameAnswersWithinItsBound) {
  if (!vn::testing::with_slow_names()) return;
  using namespace std::chrono_literals;
  using vn::testing::answered_within;
  constexpr auto kBound = 500ms;
  dameng_probe_bound().set(kBound);
  dameng_read_bound().set(kBound);
  const std::string probe_timed_out = "达梦连接超时（15秒）";
  ASSERT_EQ(reply(get_dameng_schemas(ctx_, "d1"))["success"], true);  // warm
  const std::string host = "slow.dameng.test";
  take(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, use_proxy) "
                     "VALUES ('row', 'row', 'dameng', ?, 5236, 'SYSDBA', 'secret', 0)",
                     {host}));
  const vn::testing::Footprint before = vn::testing::start_row();
  EXPECT_EQ(
      answered_within(kBound, "browse", [&] { return reply(get_dameng_schemas(ctx_, "row")); })["error"],
      probe_timed_out);
  connect::ConnectionConfig config{host, 5236, "SYSDBA", "secret"};
  const json tested = answered_within(kBound, "test", [&] {
    auto connector = run(new_dameng_connector(config, kBound));
    if (!connector) return json(connector.error());
    auto t = run((*connector)->test_connection());
    return t ? json(true) : json(t.error());
  });
  EXPECT_EQ(tested, json(probe_timed_out));
  {
    const auto cancel_at = kBound + 250ms;
    vn::testing::CancelLater cancel("row", cancel_at);
    const json ran = answered_within(cancel_at, "statement", [&] {
      return reply(execute_dameng_query(ctx_, "row", "SELECT STUCK", std::nullopt));
    });
    EXPECT_EQ(ran["error"], probe_timed_out);
  }
  vn::testing::end_given_up_lookups(3);
  vn::testing::expect_footprint_back(before);
  const auto& places = connect::client_limit(records::DataSourceKind::dameng, host, 5236);
  for (int i = 0; i < 300 && places.places().available() < connect::kSourceCalls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(places.places().available(), connect::kSourceCalls);
  EXPECT_EQ(places.within()->places().available(), connect::kKindCalls);
  dameng_probe_bound().set(15s);
  dameng_read_bound().set(30s);
}

}  // namespace
}  // namespace vn::kinds::dameng
