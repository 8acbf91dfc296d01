/*
 * Drives the sync commands through the bridge of a VARNITUDE_EXE process and checks both the
 * direct answers and the `sync-progress` events that come between them. One test uses an id that
 * no source has, and malformed settings; the other follows two failing runs of one source. Both
 * runs carry the same source id, so the order of waiting is what tells them apart: the first run's
 * end is consumed before the second is started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "socks5_fake.h"

namespace vn::testing {
namespace {

using nlohmann::json;

// The next `sync-progress` payload of `id` whose status is one of the ended ones.
std::optional<json> next_ended_sync(BridgeClient& bridge, const std::string& id) {
  auto ended = [&](const std::string& line) -> std::optional<json> {
    auto v = json::parse(line, nullptr, false);
    // Lines without an `event`, such as command answers, stop at the first test, so `payload` is
    // looked at only for progress events.
    if (v.value("event", "") != "sync-progress" || v["payload"].value("datasource_id", "") != id)
      return std::nullopt;
    const std::string status = v["payload"].value("status", "");
    if (status == "failed" || status == "completed" || status == "cancelled") return v["payload"];
    return std::nullopt;
  };
  while (!bridge.others.empty()) {
    std::string line = bridge.others.front();
    // Each line is taken out before it is examined, so a later call cannot find the same run's end
    // again. Lines that do not match are dropped as well.
    bridge.others.erase(bridge.others.begin());
    if (auto p = ended(line)) return p;
  }
  while (auto line = bridge.read_line()) {
    if (auto p = ended(*line)) return p;
  }
  return std::nullopt;
}

TEST(SyncBridge, CommandsOverAnEmptyRegistryAndBadArguments) {
  BridgeClient bridge(VARNITUDE_EXE);
  // For an unknown id only starting a sync is an error; reading its progress gives null, and
  // pause, resume and cancel give false.
  EXPECT_EQ(err(bridge.call("sync_metadata", {{"id", "nope"}})), "Data source not found");
  EXPECT_TRUE(ok(bridge.call("get_sync_progress", {{"id", "nope"}})).is_null());
  EXPECT_EQ(ok(bridge.call("get_all_sync_progress")), json::array());
  EXPECT_EQ(ok(bridge.call("get_active_syncs")), json::array());
  for (const char* cmd : {"pause_sync", "resume_sync", "cancel_sync"}) {
    EXPECT_EQ(ok(bridge.call(cmd, {{"id", "nope"}})), false) << cmd;
  }
  EXPECT_TRUE(ok(bridge.call("cancel_all_syncs")).is_null());
  const json config = {{"fullSyncEnabled", true}, {"fullSyncTime", "04:30"}, {"retryCount", 2}};
  // The settings are accepted even though no source has this id.
  EXPECT_EQ(ok(bridge.call("update_auto_sync_config", {{"id", "nope"}, {"config", config}})), true);
  // Each case differs from the accepted config only in `retryCount`: missing, negative,
  // fractional, and 4294967296, which is 2^32 and one more than 32 unsigned bits hold.
  for (const json& bad :
       {json{{"fullSyncEnabled", true}, {"fullSyncTime", "04:30"}},
        json{{"fullSyncEnabled", true}, {"fullSyncTime", "04:30"}, {"retryCount", -1}},
        json{{"fullSyncEnabled", true}, {"fullSyncTime", "04:30"}, {"retryCount", 1.5}},
        json{{"fullSyncEnabled", true}, {"fullSyncTime", "04:30"}, {"retryCount", 4294967296}}}) {
    EXPECT_NE(err(bridge.call("update_auto_sync_config", {{"id", "nope"}, {"config", bad}})), "")
        << bad.dump();
  }
  // A missing id is an argument error, unlike the unknown id above, which answers false.
  EXPECT_NE(err(bridge.call("pause_sync")), "");
}

TEST(SyncBridge, AManualSyncOfAnUnreachableSourceEndsFailedAndIsAnnounced) {
  BridgeClient bridge(VARNITUDE_EXE);
  json created = ok(bridge.call(
      "create_data_source",
      {{"config",
        {{"name", "es"}, {"type", "elasticsearch"}, {"host", "127.0.0.1"}, {"port", closed_port()}}}}));
  const std::string id = created["id"];
  // The entry of a run that has announced its failure goes as the run's last step.
  auto entry_gone = [&] {
    json progress;
    // Polls up to 200 times, 50 ms apart, so about 10 s besides the calls themselves.
    for (int i = 0; i < 200; ++i) {
      progress = ok(bridge.call("get_sync_progress", {{"id", id}}));
      if (progress.is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(progress.is_null()) << "a failed run's entry is removed: " << progress.dump();
  };
  // The creation check starts a sync of its own once it has stored its verdict; it ends first.
  ASSERT_TRUE(next_ended_sync(bridge, id));
  // The end is announced before the entry goes, so this wait keeps the manual sync from meeting
  // the first run's entry.
  entry_gone();
  json started = ok(bridge.call("sync_metadata", {{"id", id}}));
  EXPECT_EQ(started["message"], "同步已开始") << started.dump();
  auto ended = next_ended_sync(bridge, id);
  ASSERT_TRUE(ended);
  // The wait above also ends on completed or cancelled, so the outcome is checked here.
  EXPECT_EQ((*ended)["status"], "failed") << ended->dump();
  EXPECT_FALSE((*ended)["error_message"].get<std::string>().empty());
  entry_gone();
  // The failure stays readable on the source after the run's progress entry has gone.
  json source = ok(bridge.call("get_data_source", {{"id", id}}));
  EXPECT_EQ(source["lastSyncStatus"], "failed") << source.dump();
}

}  // namespace
}  // namespace vn::testing
