#pragma once

// A statement cancelled while its answer is on the way: the bridge sends it through a relay that
// hands the server's bytes on late, and the cancel goes a set while after the relay saw the
// statement. A write so cancelled must either be absent from its table with the reply "cancelled",
// or present with a reply that says it ran.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "fake_server.h"

namespace vn::testing {

// Sends `cmd` with `args` (as call 9000), cancels the data source `id` `after` the relay first saw
// the statement's marker, and answers the call's reply (its "ok" member).
inline nlohmann::json cancel_after_mark(BridgeClient& b, const std::string& cmd, const nlohmann::json& args,
                                        const std::string& id, const DelayedRelayMark& mark,
                                        std::chrono::milliseconds after) {
  using nlohmann::json;
  b.send_line(json{{"id", 9000}, {"cmd", cmd}, {"args", args}}.dump());
  for (int i = 0; i < 4000 && !mark.seen.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!mark.seen.load()) return json("the statement never reached the relay");
  std::this_thread::sleep_until(mark.at() + after);
  (void)b.call("cancel_datasource_query", {{"datasourceId", id}});
  std::optional<json> answer;
  for (const auto& line : b.others) {
    json j = json::parse(line);
    if (j.value("id", 0) == 9000) answer = j;
  }
  while (!answer) {
    auto line = b.read_line(std::chrono::seconds(30));
    if (!line) return json("no answer");
    json j = json::parse(*line);
    if (j.value("id", 0) == 9000) answer = j;
  }
  b.others.clear();
  return (*answer)["ok"];
}

}  // namespace vn::testing
