#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../connect/connect_fixture.h"
#include "cancel_later.h"
#include "connect/client_limits.h"
#include "fake_server.h"
#include "kinds/oracle/client/number.h"
#include "kinds/oracle/commands.h"
#include "kinds/oracle/connection.h"
#include "kinds/oracle/connector.h"
#include "peer_table.h"
#include "platform/executable.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "query/statement_deadline.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "slow_names.h"
#include "sync/run_services.h"

namespace vn::kinds::oracle {
namespace {

using nlohmann::json;
using registry::testing::take;

// A listener at the connect string's address: every connection gets `line` and is closed.
class Listener {
 public:
  explicit Listener(std::string line) : line_(std::move(line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        std::string out = line_ + "\n";
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;

 private:
  std::string line_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string k125 = "1" + std::string(125, '0');
const std::string k129 = std::string(129, '0');
const std::string k40 = "1234567890123456789012345678901234567890";

// NUMBER values at the edges of what the type holds, as the script writes them and as a cell
// must read: every digit, in plain decimal.
struct NumberEdge {
  std::string scripted;
  std::string text;
};
const NumberEdge kNumberEdges[] = {
    {k40, k40},              // 40 significant digits, integral
    {"-" + k40, "-" + k40},  // and negative: 20 digit bytes, no end byte
    {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
    {"-1234567890123456789012345678901234567.89", "-1234567890123456789012345678901234567.89"},
    {"0.1234567890123456789012345678901234567891", "0.1234567890123456789012345678901234567891"},
    {"1E+125", k125},
    {"9.999999999999999999999999999999999999999E+125",
     "9999999999999999999999999999999999999999" + std::string(86, '0')},
    {"-1E+125", "-" + k125},
    {"1E-130", "0." + k129 + "1"},
    {"-1.5E-129", "-0." + std::string(128, '0') + "15"},
    {"1.2345678901234567890123456789012345678E-100",
     "0." + std::string(99, '0') + "12345678901234567890123456789012345678"},
    {"100", "100"},
    {"-1000000", "-1000000"},
    {"0", "0"},
    {"-.05", "-0.05"},
};

json col(const char* name, int type, int size = 0, int precision = 0, int scale = 0) {
  return {{"name", name}, {"type", type}, {"size", size}, {"precision", precision}, {"scale", scale}};
}

json script() {
  json s;
  s["banner"] = "Oracle Database 19c Enterprise Edition";
  s["version"] = {19, 3, 0};
  auto& st = s["statements"];
  st["SELECT USERNAME FROM ALL_USERS ORDER BY USERNAME"] = {
      {"columns", {col("USERNAME", 1, 128)}},
      {"rows", {{"APEX"}, {"APEX_2"}, {"HR"}, {"SYS"}, {"SYS_OWNER"}}}};
  st["SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = :sch ORDER BY TABLE_NAME"] = {
      {"columns", {col("TABLE_NAME", 1, 128)}}, {"binds", {"hr \"x\""}}, {"rows", {{"T1"}}}};
  st["SELECT TEXT FROM ALL_VIEWS WHERE OWNER = :sch AND VIEW_NAME = :vw"] = {
      {"columns", {col("TEXT", 8)}}, {"binds", {"HR", "NOPE"}}, {"rows", json::array()}};
  st["SELECT COLUMN_NAME, DATA_TYPE, NULLABLE, DATA_LENGTH, DATA_PRECISION, DATA_SCALE, CHAR_LENGTH FROM "
     "ALL_TAB_COLUMNS WHERE OWNER = :sch AND TABLE_NAME = :tbl ORDER BY COLUMN_ID"] = {
      {"columns",
       {col("A", 1), col("B", 1), col("C", 1), col("D", 2), col("E", 2), col("F", 2), col("G", 2)}},
      {"binds", {"HR", "T"}},
      {"rows",
       {{"ID", "NUMBER", "N", "22", "10", "0", "0"},
        {"NAME", "VARCHAR2", nullptr, "50", nullptr, nullptr, "50"}}}};
  st["SELECT i.INDEX_NAME, i.UNIQUENESS, i.INDEX_TYPE, ic.COLUMN_NAME FROM ALL_INDEXES i JOIN "
     "ALL_IND_COLUMNS ic ON "
     "i.INDEX_NAME = ic.INDEX_NAME AND i.OWNER = ic.INDEX_OWNER WHERE i.OWNER = :sch AND i.TABLE_NAME = :tbl "
     "ORDER BY "
     "i.INDEX_NAME, ic.COLUMN_POSITION"] = {{"columns", {col("A", 1), col("B", 1), col("C", 1), col("D", 1)}},
                                            {"rows",
                                             {{"A", "NONUNIQUE", "NORMAL", "X"},
                                              {"B", "UNIQUE", nullptr, "X"},
                                              {"B", "UNIQUE", "NORMAL", "Y"},
                                              {"C", nullptr, "BITMAP", "Z"},
                                              {"D", "UNIQUE", "NORMAL", "Z"}}}};
  const std::string nls =
      "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD "
      "HH24:MI:SS.FF' "
      "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM'";
  st[nls] = {{"type", 52}};
  st["SET TRANSACTION READ ONLY"] = {{"type", 2}};
  st["ALTER SESSION SET CURRENT_SCHEMA = \"hr\""] = {{"type", 52}};
  st["SELECT * FROM T"] = {{"columns", {col("N", 2, 22, 25, 0), col("A", 1, 10), col("A", 12, 7)}},
                           {"rows", {{"1234567890123456789012345", nullptr, "2024-01-02 03:04:05"}}},
                           {"repeat", 5001}};
  st["SELECT BAD"] = {
      {"columns", {col("N", 2, 22, 1, 0)}}, {"rows", {{"1"}}}, {"fetch_error", "ORA-01722: invalid number"}};
  st["SELECT DBMS_METADATA.GET_DDL('TABLE', :tbl, :sch) FROM DUAL"] = {
      {"columns", {col("DDL", 112, 4000)}},
      {"binds", {"T", "HR"}},
      {"rows", {{{{"repeat", "CREATE TABLE T (A NUMBER);\n"}, {"times", 45000}}}}}};
  st["SELECT LONGS"] = {{"columns",
                         {col("C", 112, 4000), col("B", 113, 4000), col("L", 8), col("V", 1, 1),
                          col("T0", 180, 11, 0, 0), col("T3", 180, 11, 0, 3), col("N", 2, 22, 10, 2)}},
                        {"rows",
                         {{{{"repeat", "\u00e9"}, {"times", 530000}},
                           {{"repeat", "00FF"}, {"times", 300000}},
                           "short",
                           std::string(300, 'x'),
                           "2024-01-02 03:04:05.",
                           "2024-01-02 03:04:05.120",
                           "-.5"},
                          {"", nullptr, nullptr, "y", nullptr, nullptr, ".25"}}}};
  json numbers = json::array();
  for (const auto& n : kNumberEdges) numbers.push_back({n.scripted});
  st["SELECT NUMBERS"] = {{"columns", {col("N", 2, 22, 0, -127)}}, {"rows", numbers}};
  st["UPDATE T SET A = 1"] = {{"type", 2}, {"count", 3}};
  st["UPDATE T SET A = 2"] = {{"type", 2}, {"stall", true}};
  st["CREATE TABLE T2 (A NUMBER)"] = {{"type", 5}, {"count", 0}};
  st["CREATE INDEX I ON T (A)"] = {{"type", 5}, {"stall", true}};
  st["DROP TABLE NOPE"] = {{"type", 6}, {"error", "ORA-00942: table or view does not exist"}};
  st["DROP TABLE GONE"] = {{"type", 6}, {"error", "ORA-03113: end-of-file on communication channel"}};
  st["MERGE INTO T USING U ON (1 = 1) WHEN MATCHED THEN UPDATE SET A = 1"] = {{"type", 16}};
  return s;
}

class OracleFake : public connect::testing::ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    std::ofstream(dir_ / "script.json") << script().dump();
    ::setenv("VARNITUDE_ORACLE_CLIENT_DIR", VN_FAKE_ORACLE_DIR, 1);
    ::setenv("VN_FAKE_ORACLE_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("VN_FAKE_ORACLE_LOG", (dir_ / "calls.log").c_str(), 1);
    add("o1", ok_.port);
  }
  void TearDown() override {
    set_write_mode(false);
    ConnectFixture::TearDown();
  }
  void add(const std::string& id, unsigned port) {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, database, "
                       "use_proxy) VALUES (?, "
                       "'o', 'oracle', '127.0.0.1', ?, 'scott', 'tiger', 'XE', 0)",
                       {id, port}));
  }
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
  std::string calls() {
    std::ifstream in(dir_ / "calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json reply(asio::awaitable<Result<std::string>> op) { return json::parse(take(run(std::move(op)))); }
  // Waits up to `bound` for `line` in the calls' log.
  bool called(std::string_view line, std::chrono::milliseconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (calls().find(line) != std::string::npos) return true;
    }
    return false;
  }
  // The call was broken and its session closed, and the client thread's place is free again (a
  // moment after its caller answered: a call given up is not waited for).
  void expect_stopped_and_closed(const std::string& what) {
    EXPECT_TRUE(called("break", std::chrono::seconds(5))) << what << "\n" << calls();
    EXPECT_TRUE(called("rollback\nlogoff", std::chrono::seconds(5))) << what << "\n" << calls();
    const auto& cap = connect::kind_client_cap(records::DataSourceKind::oracle);
    for (int i = 0; i < 200 && cap.places().available() < connect::kKindCalls; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connect::kind_client_cap(records::DataSourceKind::oracle).places().available(),
              connect::kKindCalls)
        << what;
  }

  Listener ok_{"OK"};
};

TEST_F(OracleFake, BrowseCommands) {
  EXPECT_EQ(reply(get_oracle_schemas(ctx_, "o1"))["schemas"], json({"APEX", "HR", "SYS_OWNER"}));
  EXPECT_EQ(reply(get_oracle_tables(ctx_, "o1", "hr \"x\""))["tables"], json({"T1"}));
  EXPECT_EQ(reply(get_oracle_view_ddl(ctx_, "o1", "HR", "NOPE")),
            json::parse(R"({"success":false,"ddl":null,"error":"View not found"})"));
  EXPECT_EQ(
      take(run(get_oracle_table_structure(ctx_, "o1", "HR", "T"))),
      R"({"success":true,"columns":[{"name":"ID","data_type":"NUMBER","nullable":false,"data_length":22,"data_precision":10,"data_scale":0,"char_length":0},)"
      R"({"name":"NAME","data_type":"VARCHAR2","nullable":true,"data_length":50,"data_precision":null,"data_scale":null,"char_length":50}],"error":null})");
  auto indexes = reply(get_oracle_table_indexes(ctx_, "o1", "HR", "T"))["indexes"];
  EXPECT_EQ(indexes, json::parse(R"([{"name":"B","columns":["X","Y"],"is_unique":true,"index_type":"NORMAL"},
      {"name":"D","columns":["Z"],"is_unique":true,"index_type":"NORMAL"},
      {"name":"A","columns":["X"],"is_unique":false,"index_type":"NORMAL"},
      {"name":"C","columns":["Z"],"is_unique":false,"index_type":"BITMAP"}])"));
  // Every session ends with a rollback before its logoff: nothing a close does commits.
  const std::string log = calls();
  EXPECT_EQ(log.find("commit"), std::string::npos);
  EXPECT_NE(log.find("rollback\nlogoff"), std::string::npos);
}

TEST_F(OracleFake, ConnectFailuresAndTheirTexts) {
  Listener denied("ORA-01017: invalid username/password; logon denied");
  add("auth", denied.port);
  EXPECT_EQ(reply(get_oracle_schemas(ctx_, "auth"))["error"],
            "Authentication failed: invalid username/password.");
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);  // a port with no listener
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  add("refused", ntohs(a.sin_port));
  const std::string refused = reply(get_oracle_schemas(ctx_, "refused"))["error"];
  ::close(closed);
  EXPECT_EQ(refused.rfind(
                "No listener. Please check if Oracle is running on the specified host and port.\n\nOriginal "
                "error: ORA-12541: TNS:no listener (connection refused",
                0),
            0u)
      << refused;
}

TEST_F(OracleFake, StatementsRowsWritesAndCancel) {
  auto rows = reply(execute_oracle_query(ctx_, "o1", "SELECT * FROM T", std::nullopt));
  EXPECT_EQ(rows["results"]["columns"], json({"N", "A", "A_2"}));
  EXPECT_EQ(rows["results"]["column_types"], json({"Number(25, 0)", "Varchar2(10)", "Date"}));
  EXPECT_EQ(rows["results"]["rows"].size(), 5000u);
  EXPECT_TRUE(rows["results"]["truncated"]);
  EXPECT_EQ(rows["results"]["rows"][0],
            json::parse(R"({"A":null,"A_2":"2024-01-02 03:04:05","N":"1234567890123456789012345"})"));
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "SELECT BAD", std::nullopt))["error"],
            "Row error: ORA-01722: invalid number");
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "SELECT * FROM T", std::string("a\"b")))["error"],
            "Failed to set schema: the schema name holds a double quote or a NUL character");

  set_write_mode(true);
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "UPDATE T SET A = 1",
                                       std::string("hr")))["results"]["rows_affected"],
            3);
  EXPECT_NE(calls().find("commit"), std::string::npos);
  // Not typed a query by the library: refused unexecuted.
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1",
                                       "MERGE INTO T USING U ON (1 = 1) WHEN MATCHED THEN UPDATE SET A = 1",
                                       std::nullopt))["error"],
            "Query execution failed: DPI-1013: not supported: the statement is not a query");
  EXPECT_EQ(calls().find("execute MERGE"), std::string::npos);

  std::filesystem::remove(dir_ / "calls.log");
  std::optional<json> cancelled;
  std::thread runner(
      [&] { cancelled = reply(execute_oracle_query(ctx_, "o1", "UPDATE T SET A = 2", std::nullopt)); });
  for (int i = 0; i < 500 && calls().find("execute UPDATE T SET A = 2") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  query::query_cancellations().newest_run("o1")->cancel();
  runner.join();
  EXPECT_EQ((*cancelled)["error"], "查询已取消");
  const std::string log = calls();
  EXPECT_NE(log.find("break"), std::string::npos);
  EXPECT_EQ(log.find("commit"), std::string::npos);
}

// A DDL commits by itself: it is sent as it is, outside any transaction of the frame's. A cancel
// once it is sent asks the server to stop it (the library's break) and is answered as refused:
// the server's answer, here that it stopped the DDL, is the reply, never "查询已取消".
TEST_F(OracleFake, ADdlCommitsByItselfAndACancelAnswersWhatTheServerSaid) {
  set_write_mode(true);
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "CREATE TABLE T2 (A NUMBER)", std::nullopt))["results"]
               ["rows_affected"],
            0);
  EXPECT_NE(calls().find("execute CREATE TABLE T2 (A NUMBER)"), std::string::npos);
  // The server's refusal is its answer; a connection lost on the way leaves it unknown.
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "DROP TABLE NOPE", std::nullopt))["error"],
            "Query execution failed: ORA-00942: table or view does not exist");
  EXPECT_EQ(reply(execute_oracle_query(ctx_, "o1", "DROP TABLE GONE", std::nullopt))["error"],
            query::kCommitUnknownText);

  std::filesystem::remove(dir_ / "calls.log");
  std::optional<json> answer;
  std::thread runner(
      [&] { answer = reply(execute_oracle_query(ctx_, "o1", "CREATE INDEX I ON T (A)", std::nullopt)); });
  ASSERT_TRUE(called("stalled CREATE INDEX I ON T (A)", std::chrono::seconds(5))) << calls();
  EXPECT_EQ(query::query_cancellations().cancel_newest("o1"), query::CancelAnswer::refused);
  runner.join();
  EXPECT_EQ((*answer)["error"],
            "Query execution failed: ORA-01013: user requested cancel of current operation");
  const std::string log = calls();
  EXPECT_NE(log.find("break"), std::string::npos);
  EXPECT_EQ(log.find("commit"), std::string::npos);
}

// LONG, LOB and LONG RAW values arrive whole, in pieces; a value its buffer cannot hold says so
// in its cell instead of arriving cut.
TEST_F(OracleFake, CellTextsLongValuesWholeAndNothingCut) {
  const std::string ddl = reply(get_oracle_table_ddl(ctx_, "o1", "HR", "T"))["ddl"];
  EXPECT_EQ(ddl.size(), 45000 * std::string("CREATE TABLE T (A NUMBER);\n").size());
  auto r = reply(execute_oracle_query(ctx_, "o1", "SELECT LONGS", std::nullopt))["results"];
  EXPECT_EQ(r["column_types"],
            json({"CLOB", "BLOB", "Long", "Varchar2(1)", "Timestamp(0)", "Timestamp(3)", "Number(10, 2)"}));
  const json& row = r["rows"][0];
  std::string e;
  for (int i = 0; i < 530000; ++i) e += "\u00e9";
  EXPECT_EQ(row["C"], e);
  std::string hex;
  for (int i = 0; i < 300000; ++i) hex += "00FF";
  EXPECT_EQ(row["B"], hex);
  EXPECT_EQ(row["L"], "short");
  EXPECT_TRUE(row["V"].get<std::string>().starts_with("DPI-1081: ")) << row["V"];
  EXPECT_EQ(row["T0"], "2024-01-02 03:04:05");
  EXPECT_EQ(row["T3"], "2024-01-02 03:04:05.120");
  EXPECT_EQ(row["N"], "-0.5");
  EXPECT_EQ(r["rows"][1],
            json::parse(R"({"B":null,"C":"","L":null,"N":"0.25","T0":null,"T3":null,"V":"y"})"));
  EXPECT_NE(calls().find("room 8192"), std::string::npos);
}

// The value bytes as the library hands them over, read without the library.
TEST(OracleNumber, ValueBytesToDecimalText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  std::vector<std::uint8_t> nines{21, 0x3E};  // -99.99... with 20 digit bytes
  nines.insert(nines.end(), 20, 2);
  const Case cases[] = {
      {{0x01, 0x80, 0xEE, 0xEE}, "0"},  // what follows the value in the define's room is not read
      {{0x02, 0xC1, 0x02}, "1"},
      {{0x03, 0x3E, 0x64, 0x66}, "-1"},
      {{0x02, 0xC2, 0x02}, "100"},
      {{0x02, 0xC0, 0x33}, "0.5"},
      {{0x04, 0xC2, 0x02, 0x18, 0x2E}, "123.45"},
      {{0x05, 0x3D, 0x64, 0x4E, 0x38, 0x66}, "-123.45"},
      {{0x02, 0xFF, 0x0B}, k125},
      {{0x02, 0x80, 0x02}, "0." + k129 + "1"},
      {nines, "-99." + std::string(38, '9')},
      {{}, std::nullopt},
      {{0x05, 0xC1, 0x02}, std::nullopt},  // a length past the bytes
      {{0x01, 0x00}, std::nullopt},        // negative infinity
      {{0x02, 0xFF, 0x65}, std::nullopt},  // positive infinity
      {{0x02, 0xC1, 0x00}, std::nullopt},  // a digit byte out of range
      {{0x02, 0x3E, 0x66}, std::nullopt},  // a negative value of no digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::varnum_to_decimal(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

TEST_F(OracleFake, NumbersKeepEveryDigit) {
  auto r = reply(execute_oracle_query(ctx_, "o1", "SELECT NUMBERS", std::nullopt))["results"];
  ASSERT_EQ(r["rows"].size(), std::size(kNumberEdges)) << r.dump();
  for (std::size_t i = 0; i < std::size(kNumberEdges); ++i) {
    EXPECT_EQ(r["rows"][i]["N"], kNumberEdges[i].text) << kNumberEdges[i].scripted;
  }
}

// A sync cancelled while a lister's statement waits on the server, and a health check whose
// deadline passes while the version call waits, end at once: the session's call is broken and
// the session closed, and no client thread stays behind.
TEST_F(OracleFake, AbandonedListersAndHealthChecksStopTheirCall) {
  using namespace std::chrono_literals;
  auto connector =
      take(run(new_oracle_connector(connect::ConnectionConfig{"127.0.0.1", ok_.port, "scott", "tiger"})));
  const std::string tables = "SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = :sch ORDER BY TABLE_NAME";
  for (const std::string& stalled :
       {std::string("SELECT USERNAME FROM ALL_USERS ORDER BY USERNAME"), tables}) {
    json s = script();
    s["statements"][tables].erase("binds");
    s["statements"][stalled]["stall"] = true;
    std::ofstream(dir_ / "script.json", std::ios::trunc) << s.dump();
    std::filesystem::remove(dir_ / "calls.log");
    const std::string id = "sync " + stalled;
    connect::SyncRun r = sync_run(id, "oracle");
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      EXPECT_TRUE(called("stalled " + stalled, 10s)) << stalled;
      cancelled_at = std::chrono::steady_clock::now();
      runtime::block_on(rt_, sync::cancel_sync_progress(id));
    });
    auto result = run(connector->sync_metadata(r));
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(result) << stalled;
    EXPECT_EQ(result.error(), sync::kSyncCancelled);
    EXPECT_LT(took, 1s) << stalled;
    expect_stopped_and_closed(stalled);
  }

  json s = script();
  s["version_stall"] = true;
  std::ofstream(dir_ / "script.json", std::ios::trunc) << s.dump();
  std::filesystem::remove(dir_ / "calls.log");
  const auto started = std::chrono::steady_clock::now();
  auto checked = run(runtime::with_deadline(connector->test_connection(), 200ms));
  EXPECT_FALSE(checked);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_NE(calls().find("version stalled"), std::string::npos);
  expect_stopped_and_closed("health check");
}

TEST_F(OracleFake, Connector) {
  auto connector =
      take(run(new_oracle_connector(connect::ConnectionConfig{"127.0.0.1", ok_.port, "scott", "tiger"})));
  EXPECT_TRUE(take(run(connector->test_connection())));
  EXPECT_EQ(take(run(connector->get_version())), "19.3.0");
  EXPECT_EQ(connector->check_version_compatibility("19.3.0"), records::VersionCompatibility::supported);
  EXPECT_NE(calls().find("/ORCL OK"), std::string::npos);  // no database: the service name ORCL
}

// A listener that turns hostile at the logon (keeps quiet, or sends part of its line), and calls
// that never end in a statement (an execute that never answers, rows without end): the browse
// command, the connector's test and a user's statement (ended by its cancel) each answer within
// their bound, and leave no thread, socket or memory behind. A logon the peer never answers
// cannot be interrupted: it is given up at once and ends when the peer goes.
TEST_F(OracleFake, EveryPhaseAnswersWithinItsBound) {
  using namespace std::chrono_literals;
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  constexpr auto kDeadline = vn::testing::kPhaseDeadline;
  const std::string probe_timed_out = "Oracle connection timed out after 15 seconds";
  const std::string read_timed_out = "Oracle query timed out after " + bound_text(kDeadline);
  const std::string cancelled = "查询已取消";
  const std::string schemas = "SELECT USERNAME FROM ALL_USERS ORDER BY USERNAME";
  ASSERT_EQ(reply(get_oracle_schemas(ctx_, "o1"))["success"], true);  // warm
  std::uint16_t port = 0;
  // The probe (the login) is what a row before a statement bounds; past it, a generous bound, so
  // that a slow login on a loaded machine is not taken for the row's answer.
  auto probe_deadline = [](const PhaseRow& row) {
    return row.phase == Phase::greeting || row.phase == Phase::login ? row.deadline : 10 * row.deadline;
  };
  auto peer = [&](const PhaseRow& row) {
    json s = script();
    s["version_stall"] = true;
    s["statements"]["SELECT STUCK"] = {{"columns", {col("A", 1, 10)}}, {"rows", {{"x"}}}, {"stall", true}};
    if (row.hostile == Hostile::silent) s["statements"][schemas]["stall"] = true;
    if (row.hostile == Hostile::floods) s["statements"][schemas]["repeat"] = std::uint64_t{1} << 50;
    std::ofstream(dir_ / "script.json", std::ios::trunc) << s.dump();
    std::shared_ptr<vn::testing::FakeServer> listener;
    if (row.phase == Phase::greeting) {
      listener = std::make_shared<vn::testing::FakeServer>(
          row.hostile == Hostile::silent ? vn::testing::stay_silent()
                                         : [](vn::testing::FakeConnection& c) -> asio::awaitable<void> {
            if (co_await c.write("O")) co_await c.drain();
          });
    }
    port = listener ? listener->port() : ok_.port;
    take(pool_->execute("DELETE FROM datasources WHERE id = 'row'", {}));
    add("row", port);
    oracle_probe_bound().set(probe_deadline(row));
    oracle_read_bound().set(row.deadline);
    return std::shared_ptr<void>(listener);
  };
  auto settled = [&] {
    const auto& places = connect::client_limit(records::DataSourceKind::oracle, "127.0.0.1", port);
    return places.places().available() == connect::kSourceCalls &&
           places.within()->places().available() == connect::kKindCalls;
  };
  // The logon's line is the library's to read: only a quiet or a half-sent one is ours to bound.
  auto rows = [&](const std::string& in_statement, const std::string& flooded) {
    return vn::testing::phase_rows(kDeadline, [&](Phase p, Hostile h) -> std::string {
      if (p == Phase::greeting && (h == Hostile::silent || h == Hostile::stalls_mid_frame))
        return probe_timed_out;
      if (p == Phase::statement && h == Hostile::silent) return in_statement;
      if (p == Phase::statement && h == Hostile::floods) return flooded;
      return "";
    });
  };
  {
    // The fake library hands out rows as fast as they are asked for: the listing's reply cap, set
    // small here, ends the flood, or on a slow machine the read bound does.
    SCOPED_TRACE("browse");
    oracle_reply_cap().set(std::size_t{1} << 20);
    vn::testing::for_each_phase_row(
        rows(read_timed_out, "reply larger than 1 MiB | " + read_timed_out),
        {.peer = peer,
         .operation = [&](const PhaseRow&) { return reply(get_oracle_schemas(ctx_, "row"))["error"].dump(); },
         .settled = settled});
    oracle_reply_cap().set(query::kCatalogueReplyCap);
  }
  {
    SCOPED_TRACE("connector's test");
    vn::testing::for_each_phase_row(
        rows(read_timed_out, ""),
        {.peer = peer,
         .operation = [&](const PhaseRow& row) -> std::string {
           auto connector = run(new_oracle_connector(
               connect::ConnectionConfig{"127.0.0.1", port, "scott", "tiger"}, probe_deadline(row)));
           if (!connector) return connector.error();
           auto t = run((*connector)->test_connection());
           return t ? "passed" : t.error();
         },
         .settled = settled});
  }
  {
    // Past the probe's bound: a row whose probe hangs has answered by then.
    SCOPED_TRACE("user's statement");
    vn::testing::for_each_phase_row(
        rows(cancelled, ""),
        {.peer = peer,
         .operation =
             [&](const PhaseRow& row) {
               vn::testing::CancelLater cancel("row", row.deadline + 250ms);
               return reply(execute_oracle_query(ctx_, "row", "SELECT STUCK", std::nullopt))["error"].dump();
             },
         .settled = settled,
         .margin = 1250ms});
  }
  {
    // A DDL commits by itself: the cancel at the row's deadline asks the server to stop it, and
    // the server's answer is the reply.
    SCOPED_TRACE("user's DDL");
    set_write_mode(true);
    vn::testing::for_each_phase_row(
        rows("Query execution failed: ORA-01013: user requested cancel of current operation", ""),
        {.peer = peer,
         .operation =
             [&](const PhaseRow& row) {
               vn::testing::CancelLater cancel("row", row.deadline + 250ms);
               const std::string ddl = "CREATE INDEX I ON T (A)";
               return reply(execute_oracle_query(ctx_, "row", ddl, std::nullopt))["error"].dump();
             },
         .settled = settled,
         .margin = 1250ms});
    set_write_mode(false);
  }
  oracle_probe_bound().set(15s);
  oracle_read_bound().set(30s);
}

// A name that is slow to look up: the browse command, the connector's test and a user's statement
// (ended by its cancel) each answer within their bound, and the lookups given up end on their
// threads when the name service answers.
TEST_F(OracleFake, ASlowNameAnswersWithinItsBound) {
  if (!vn::testing::with_slow_names()) return;
  using namespace std::chrono_literals;
  using vn::testing::answered_within;
  constexpr auto kBound = 500ms;
  oracle_probe_bound().set(kBound);
  oracle_read_bound().set(kBound);
  const std::string probe_timed_out = "Oracle connection timed out after 15 seconds";
  ASSERT_EQ(reply(get_oracle_schemas(ctx_, "o1"))["success"], true);  // warm
  const std::string host = "slow.oracle.test";
  take(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, database, "
                     "use_proxy) VALUES ('row', 'o', 'oracle', ?, 1521, 'scott', 'tiger', 'XE', 0)",
                     {host}));
  const vn::testing::Footprint before = vn::testing::start_row();
  EXPECT_EQ(
      answered_within(kBound, "browse", [&] { return reply(get_oracle_schemas(ctx_, "row")); })["error"],
      probe_timed_out);
  const json tested = answered_within(kBound, "test", [&] {
    auto connector =
        run(new_oracle_connector(connect::ConnectionConfig{host, 1521, "scott", "tiger"}, kBound));
    if (!connector) return json(connector.error());
    auto t = run((*connector)->test_connection());
    return t ? json(true) : json(t.error());
  });
  EXPECT_EQ(tested, json(probe_timed_out));
  {
    const auto cancel_at = kBound + 250ms;
    vn::testing::CancelLater cancel("row", cancel_at);
    const json ran = answered_within(cancel_at, "statement", [&] {
      return reply(execute_oracle_query(ctx_, "row", "SELECT STUCK", std::nullopt));
    });
    EXPECT_EQ(ran["error"], probe_timed_out);
  }
  vn::testing::end_given_up_lookups(3);
  vn::testing::expect_footprint_back(before);
  const auto& places = connect::client_limit(records::DataSourceKind::oracle, host, 1521);
  for (int i = 0; i < 300 && places.places().available() < connect::kSourceCalls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(places.places().available(), connect::kSourceCalls);
  EXPECT_EQ(places.within()->places().available(), connect::kKindCalls);
  oracle_probe_bound().set(15s);
  oracle_read_bound().set(30s);
}

}  // namespace
}  // namespace vn::kinds::oracle
