#include <gtest/gtest.h>

#include <string>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "socks5_fake.h"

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

}  // namespace
}  // namespace vn::testing
