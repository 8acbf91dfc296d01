// Every kind's commands load their saved row through one loader: through the headless bridge, a
// missing row, a stored port that is no port and a password that does not open answer the same
// texts for every kind (each kind's own not-found text), before anything connects.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bridge_answers.h"
#include "bridge_client.h"

namespace vn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SavedSourceBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-saved-source-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::map<std::string, std::string> env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_ / "data").string()}, {"XDG_DATA_HOME", (dir_ / "xdg").string()}};
  }
  void local_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  fs::path dir_;
};

// A failed browse command answers either as the command's error or in its reply envelope.
std::string failure_of(const json& answer) {
  if (answer.contains("err")) return err(answer);
  const json reply = ok(answer);
  EXPECT_EQ(reply.value("success", true), false) << answer.dump();
  return reply.value("error", std::string());
}

struct Kind {
  std::string type;
  std::string command;
  std::string id_key;
  std::string not_found;
};

TEST_F(SavedSourceBridge, EveryKindAnswersTheLoadingCausesAlike) {
  const std::vector<Kind> kinds = {
      {"mysql", "get_mysql_databases", "datasourceId", "Data source not found or not MySQL type"},
      {"oceanbase", "get_oceanbase_databases", "datasourceId", "Data source not found or not OceanBase type"},
      {"postgresql", "get_postgresql_databases", "datasourceId",
       "Data source not found or not PostgreSQL type"},
      {"sqlserver", "get_sqlserver_databases", "datasourceId",
       "Data source not found or not SQL Server type"},
      {"oracle", "get_oracle_schemas", "datasourceId", "Data source not found or not Oracle type"},
      {"dameng", "get_dameng_schemas", "datasourceId", "Data source not found or not Dameng type"},
      {"redis", "get_redis_db_size", "id", "Data source not found or not Redis type"},
      {"kafka", "get_kafka_topics", "id", "Data source not found or not Kafka type"},
      {"rabbitmq", "get_rabbitmq_queues", "id", "Data source not found or not RabbitMQ type"},
      {"rocketmq", "get_rocketmq_topics", "id", "Data source not found or not RocketMQ type"},
      {"elasticsearch", "get_elasticsearch_indices", "id", "Data source not found or not Elasticsearch type"},
  };
  BridgeClient bridge(VARNITUDE_EXE, env());
  int created = 0;
  auto create = [&](const std::string& type) {
    json config = {{"name", type + "-" + std::to_string(++created)},
                   {"type", type},
                   {"host", "127.0.0.1"},
                   {"port", 1},
                   {"username", "u"},
                   {"password", "pw"}};
    return ok(bridge.call("create_data_source", {{"config", config}}))["id"].get<std::string>();
  };
  auto call = [&](const Kind& k, const std::string& id) {
    return failure_of(bridge.call(k.command, {{k.id_key, id}}));
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    // A row of another kind is no row of this one.
    const std::string other = create(k.type == "mysql" ? "redis" : "mysql");
    EXPECT_EQ(call(k, "missing"), k.not_found);
    EXPECT_EQ(call(k, other), k.not_found);
    for (int port : {0, 70000}) {
      const std::string id = create(k.type);
      local_sql("UPDATE datasources SET port = " + std::to_string(port) + " WHERE id = '" + id + "'");
      EXPECT_EQ(call(k, id), "端口号无效") << port;
    }
    // A sealed password that this installation's key does not open.
    const std::string shut = create(k.type);
    local_sql(
        "UPDATE datasources SET password = 'vnsealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id = '" +
        shut + "'");
    const std::string text = call(k, shut);
    if (k.type == "rocketmq") {
      // Its requests carry no credentials: the password is never opened, the name server is tried.
      EXPECT_EQ(text.rfind("Failed to get datasource", 0), std::string::npos) << text;
    } else {
      EXPECT_EQ(text,
                "Failed to get datasource: the saved password cannot be opened with this installation's "
                "secret key (the key was lost or replaced); enter the password again");
    }
  }
  // The connection test of a saved source (any kind) reads the same row with its own texts.
  const std::string wide = create("redis");
  local_sql("UPDATE datasources SET port = 70000 WHERE id = '" + wide + "'");
  EXPECT_EQ(err(bridge.call("test_connection", {{"id", wide}})), "端口号无效");
  EXPECT_EQ(err(bridge.call("test_connection", {{"id", "missing"}})), "Data source not found");
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
