#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "fake_server.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::testing {
namespace {

using nlohmann::json;

json source(const std::string& type, unsigned port, const std::string& host = "127.0.0.1") {
  return {{"name", "S-" + type + std::to_string(port)}, {"type", type}, {"host", host}, {"port", port}};
}

// The next `datasource-health` event line, read while nothing else is asked.
// The first health event that names source `id`, among the lines read so far or those to come.
std::optional<json> health_event_of(BridgeClient& bridge, std::string_view id) {
  auto of = [id](const std::string& line) -> std::optional<json> {
    auto v = json::parse(line, nullptr, false);
    if (v.value("event", "") != "datasource-health") return std::nullopt;
    const json& payload = v["payload"];
    if (!payload.is_array() || payload.empty() || payload[0].value("id", "") != id) return std::nullopt;
    return payload;
  };
  for (const auto& line : bridge.others) {
    if (auto payload = of(line)) return payload;
  }
  while (auto line = bridge.read_line()) {
    if (auto payload = of(*line)) return payload;
  }
  return std::nullopt;
}

TEST(ConnectBridge, TestWithSettings) {
  BridgeClient bridge(VARNITUDE_EXE);
  json r = ok(bridge.call("test_connection_with_config", {{"config", source("MySQL", 3306)}}));
  EXPECT_EQ(r, json({{"success", false},
                     {"version", nullptr},
                     {"versionCompatibility", nullptr},
                     {"error", "Unsupported datasource type: MySQL"},
                     {"latency_ms", r["latency_ms"]}}));
  EXPECT_TRUE(r["latency_ms"].is_number_unsigned());
  r = ok(bridge.call("test_connection_with_config", {{"config", source("mysql", closed_port())}}));
  const std::string refused = r["error"];
  EXPECT_TRUE(refused.starts_with("Failed to connect to MySQL: ")) << refused;
  EXPECT_NE(refused.find("Connection refused (os error 111)"), std::string::npos) << refused;

  HttpFake es(200, R"({"version":{"number":"8.11.0"}})");
  r = ok(bridge.call("test_connection_with_config", {{"config", source("elasticsearch", es.port())}}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["version"], "8.11.0");
  EXPECT_EQ(r["versionCompatibility"], "supported");
  EXPECT_EQ(r["error"], nullptr);

  r = ok(bridge.call("test_connection_with_config", {{"config", source("elasticsearch", closed_port())}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], nullptr);  // a failed test's own text is not reported here
  EXPECT_EQ(r["versionCompatibility"], "supported");
  EXPECT_NE(err(bridge.call("test_connection_with_config", {{"config", 5}})).find("invalid args `config`"),
            std::string::npos);
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(ConnectBridge, SavedSourceDirectThenThroughTheProxy) {
  HttpFake es(200, R"({"version":{"number":"7.17.1"}})");
  // The proxy reaches a network this machine cannot: every target lands on the fake server.
  Socks5Fake vpn(Socks5Mode::relay, es.port());
  BridgeClient bridge(VARNITUDE_EXE);
  EXPECT_EQ(err(bridge.call("test_connection", {{"id", "nope"}})), "Data source not found");

  // Creating starts the first check: it reports through the event.
  json created = ok(bridge.call("create_data_source", {{"config", source("elasticsearch", es.port())}}));
  const std::string id = created["id"];
  auto health = health_event_of(bridge, id);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)[0]["status"], "connected");
  EXPECT_EQ(ok(bridge.call("get_data_source", {{"id", id}}))["version"], "7.17.1");

  // Unreachable directly, no proxy set: the VPN hint, and the row says "error".
  json hidden = ok(
      bridge.call("create_data_source", {{"config", source("elasticsearch", closed_port(), "127.0.0.1")}}));
  const std::string hidden_id = hidden["id"];
  // Its first check writes the row too: the test below comes after it, so its status is the last.
  health = health_event_of(bridge, hidden_id);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)[0]["status"], "disconnected");
  json r = ok(bridge.call("test_connection", {{"id", hidden_id}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"],
            "Connection failed. If this server requires VPN, configure SOCKS5 proxy in Settings.");
  EXPECT_EQ(ok(bridge.call("get_data_source", {{"id", hidden_id}}))["status"], "error");

  // With the proxy set the second attempt goes through it and passes.
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  r = ok(bridge.call("test_connection", {{"id", hidden_id}}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["version"], "7.17.1");
  EXPECT_EQ(r["versionCompatibility"], "supported");
  EXPECT_EQ(ok(bridge.call("get_data_source", {{"id", hidden_id}}))["status"], "connected");
  // The probe and the version read at least; the first sync of each new source may go through it too.
  EXPECT_GE(vpn.accepted(), 2);

  // A dead proxy too: both ways fail.
  ok(bridge.call("set_socks5_proxy", {{"addr", "127.0.0.1:" + std::to_string(closed_port())}}));
  r = ok(bridge.call("test_connection", {{"id", hidden_id}}));
  EXPECT_EQ(r["error"], "Connection failed (tried both direct and SOCKS5 proxy)");
  EXPECT_EQ(bridge.finish(), 0);
}

// A wrong password on the harness's own servers: the reply gives the server's refusal, and the
// login is not sent a second time through the proxy.
TEST(ConnectBridge, AWrongPasswordGetsTheServersRefusalAndNoProxyAttempt) {
  struct Case {
    const char* type;
    const char* port_var;
    const char* host_var;
    const char* user_var;  // none: no user name
    std::optional<std::string> password;
    const char* database_var;  // none: no database
    const char* words;         // of the server's refusal
  };
  const Case cases[] = {
      {"mysql", "VN_TEST_MYSQL_PORT", "VN_TEST_MYSQL_HOST", "VN_TEST_MYSQL_USER", "wrong", nullptr,
       "Access denied for user"},
      {"postgresql", "VN_TEST_PG_PORT", "VN_TEST_PG_HOST", "VN_TEST_PG_USER", "wrong", "VN_TEST_PG_DATABASE",
       "password authentication failed"},
      {"redis", "VN_TEST_REDIS_AUTH_PORT", "VN_TEST_REDIS_HOST", nullptr, "wrong", nullptr, "WRONGPASS"},
      {"redis", "VN_TEST_REDIS_AUTH_PORT", "VN_TEST_REDIS_HOST", nullptr, std::nullopt, nullptr, "NOAUTH"},
  };
  Socks5Fake proxy(Socks5Mode::relay);
  BridgeClient bridge(VARNITUDE_EXE);
  ok(bridge.call("set_socks5_proxy", {{"addr", proxy.address()}}));
  for (const auto& c : cases) {
    const auto port = env(c.port_var);
    if (!port) {
      if (in_ci()) ADD_FAILURE() << c.port_var << " is not set";
      continue;
    }
    json config = source(c.type, static_cast<unsigned>(std::stoul(*port)), env(c.host_var).value());
    if (c.user_var != nullptr) config["username"] = env(c.user_var).value();
    if (c.password) config["password"] = *c.password;
    if (c.database_var != nullptr) config["database"] = env(c.database_var).value();
    const std::string id = ok(bridge.call("create_data_source", {{"config", config}}))["id"];
    auto health = health_event_of(bridge, id);
    ASSERT_TRUE(health) << c.words;
    EXPECT_EQ((*health)[0]["status"], "disconnected") << c.words;
    const int before = proxy.accepted();
    json r = ok(bridge.call("test_connection", {{"id", id}}));
    EXPECT_EQ(r["success"], false) << r.dump();
    const std::string error = r.value("error", "");
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    EXPECT_EQ(proxy.accepted(), before) << "the login went again through the proxy: " << error;
  }
  EXPECT_EQ(bridge.finish(), 0);
}

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A peer that refuses TLS and then asks for the password in clear: a PostgreSQL server that
// answers "N" to the client's TLS (and GSS) request, then requests a cleartext password; or a
// MySQL-protocol server whose greeting does not offer TLS. It counts what came back that carries
// the password (a password message; any login reply).
class RoguePeer : public FakeServer {
 public:
  explicit RoguePeer(bool postgres)
      : FakeServer([this, postgres](FakeConnection& c) { return postgres ? postgres_side(c) : mysql_side(c); }) {}
  ~RoguePeer() override { stop(); }
  int replies() const { return replies_.load(); }

 private:
  asio::awaitable<void> postgres_side(FakeConnection& c) {
    unsigned char head[8];
    for (;;) {
      if (!co_await c.read_exact(head, sizeof head)) co_return;
      const std::uint32_t code = big_endian(head + 4);
      if (code != 80877103 && code != 80877104) break;  // the TLS and GSS requests
      if (!co_await c.write("N")) co_return;
    }
    std::string rest(big_endian(head) - 8, '\0');
    if (!co_await c.read_exact(rest.data(), rest.size())) co_return;
    if (!co_await c.write(std::string_view("R\0\0\0\x08\0\0\0\x03", 9))) co_return;
    char type = 0;
    if (co_await c.read_exact(&type, 1) && type == 'p') ++replies_;
  }
  asio::awaitable<void> mysql_side(FakeConnection& c) {
    std::string body = std::string("\x0a") + "8.0.36" + '\0' + std::string("\x07\0\0\0", 4) + "abcdefgh" + '\0';
    // Capabilities without CLIENT_SSL (0x0800): long password, connect with db, protocol 4.1,
    // secure connection, plugin auth.
    body += std::string("\x0d\xa2", 2) + "\x21" + std::string("\x02\0", 2) + std::string("\x0b\0", 2) +
            "\x15" + std::string(10, '\0') + "ijklmnopqrst" + '\0' + "mysql_native_password" + '\0';
    std::string packet{static_cast<char>(body.size()), 0, 0, 0};
    packet += body;
    if (!co_await c.write(packet)) co_return;
    unsigned char head[4];
    if (co_await c.read_exact(head, sizeof head)) ++replies_;
  }
  std::atomic<int> replies_{0};
};

// The first check of a new source connects with its TLS and sign-in settings, as every later
// connection does: a source that requires TLS, or a verified certificate, or channel binding,
// sends nothing of its password to a peer that refuses TLS.
TEST(ConnectBridge, TheFirstCheckOfANewSourceKeepsItsTlsSettings) {
  TempDir dir("tls-params");
  const std::string ca = (dir.path / "ca.pem").string();
  std::ofstream(ca) << "not used: the peer never gets as far as its certificate\n";
  const struct {
    const char* type;
    std::string params;
  } cases[] = {
      {"postgresql", "sslmode=require"},
      {"postgresql", "sslmode=verify-full&sslrootcert=" + ca},
      {"postgresql", "channel_binding=require"},
      {"mysql", "ssl-mode=REQUIRED"},
      {"mysql", "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca},
      {"oceanbase", "ssl-mode=VERIFY_CA&ssl-ca=" + ca},
  };
  BridgeClient bridge(VARNITUDE_EXE);
  for (const auto& c : cases) {
    RoguePeer peer(std::string_view(c.type) == "postgresql");
    json config = source(c.type, peer.port());
    config["username"] = "u";
    config["password"] = "secret";
    config["params"] = c.params;
    const std::string id = ok(bridge.call("create_data_source", {{"config", config}}))["id"];
    auto health = health_event_of(bridge, id);
    ASSERT_TRUE(health) << c.params;
    EXPECT_EQ((*health)[0]["status"], "disconnected") << c.params;
    EXPECT_GE(peer.accepted(), 1) << c.params;
    EXPECT_EQ(peer.replies(), 0) << c.type << " " << c.params;
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// A source saved without a password is tested without one, as it is browsed: no AUTH to a Redis
// without a password, no basic authentication to Elasticsearch for a user name alone.
TEST(ConnectBridge, ASourceWithoutAPasswordIsTestedWithoutOne) {
  HttpFake es(200, R"({"version":{"number":"8.11.0"}})");
  BridgeClient bridge(VARNITUDE_EXE);
  json config = source("elasticsearch", es.port());
  config["username"] = "elastic";
  const std::string es_id = ok(bridge.call("create_data_source", {{"config", config}}))["id"];
  ASSERT_TRUE(health_event_of(bridge, es_id));
  EXPECT_EQ(ok(bridge.call("test_connection", {{"id", es_id}}))["success"], true);
  for (const auto& head : es.heads()) EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;

  if (auto port = env("VN_TEST_REDIS_PORT")) {
    // Saved without a password, and with the empty text a form sends for an empty field.
    for (const json& password : {json(), json("")}) {
      json redis = source("redis", static_cast<unsigned>(std::stoul(*port)), env("VN_TEST_REDIS_HOST").value());
      if (!password.is_null()) redis["password"] = password;
      const std::string id = ok(bridge.call("create_data_source", {{"config", redis}}))["id"];
      ASSERT_TRUE(health_event_of(bridge, id));
      json r = ok(bridge.call("test_connection", {{"id", id}}));
      EXPECT_EQ(r["success"], true) << password.dump() << " " << r.dump();
      EXPECT_EQ(ok(bridge.call("get_data_source", {{"id", id}}))["status"], "connected") << password.dump();
    }
  } else if (in_ci()) {
    ADD_FAILURE() << "VN_TEST_REDIS_PORT is not set";
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// A host written as an IPv6 address, in brackets, bare or with a zone, is dialled as that address
// by every kind's client (a client library handed "[::1]" looks it up as a name): each kind's
// harness server is reached through a relay that listens on ::1 alone, by the connection test of
// the settings and by a browse command of the saved source.
TEST(ConnectBridge, AnIpv6HostIsDialledAsTheAddressItIs) {
  struct Kind {
    std::string type;
    std::string server;  // the harness server's variables: VN_TEST_{server}_HOST and the others
    std::string command, id_key;
  };
  const std::vector<Kind> kinds = {
      {"mysql", "MYSQL", "get_mysql_databases", "datasourceId"},
      {"postgresql", "PG", "get_postgresql_databases", "datasourceId"},
      {"redis", "REDIS", "get_redis_db_size", "id"},
      {"rabbitmq", "RABBITMQ", "get_rabbitmq_queues", "id"},
  };
  BridgeClient bridge(VARNITUDE_EXE);
  int made = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    const auto var = [&](const char* name) { return env(("VN_TEST_" + k.server + "_" + name).c_str()); };
    const auto host = var("HOST"), port = var("PORT");
    if (!host || !port) {
      if (in_ci()) ADD_FAILURE() << "VN_TEST_" << k.server << "_PORT is not set";
      continue;
    }
    WireRelay relay(*host, static_cast<std::uint16_t>(std::stoul(*port)), std::chrono::milliseconds(0),
                    WireRelay::Framing::mysql, WireRelay::Listen::ipv6_loopback);
    ASSERT_NE(relay.port(), 0) << "this machine has no ::1";
    for (const char* form : {"[::1]", "::1", "::1%lo"}) {
      SCOPED_TRACE(form);
      json config = source(k.type, relay.port(), form);
      config["name"] = "v6-" + std::to_string(++made);
      if (auto user = var("USER")) config["username"] = *user;
      if (auto password = var("PASSWORD")) config["password"] = *password;
      if (auto database = var("DATABASE")) config["database"] = *database;
      const std::size_t before = relay.tally().connections;
      json tested = ok(bridge.call("test_connection_with_config", {{"config", config}}));
      EXPECT_EQ(tested["success"], true) << tested.dump();
      const std::string id = ok(bridge.call("create_data_source", {{"config", config}}))["id"];
      json browsed = bridge.call(k.command, {{k.id_key, id}});
      ASSERT_TRUE(browsed.contains("ok")) << browsed.dump();
      if (browsed["ok"].is_object() && browsed["ok"].contains("success")) {
        EXPECT_EQ(browsed["ok"]["success"], true) << browsed.dump();
      }
      EXPECT_GE(relay.tally().connections, before + 2);
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
