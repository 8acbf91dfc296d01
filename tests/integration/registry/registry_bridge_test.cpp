/*
 * Starts the program behind VARNITUDE_EXE and drives it through BridgeClient, checking what it
 * answers for data source records, file import and export, and password-protected bundles. The
 * fixture makes a new temporary directory for each test, and env() points the program's data
 * folders into it, so the list of sources starts empty. Within a test the order of calls matters,
 * because later expectations count or read what earlier calls stored.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bridge_answers.h"
#include "bridge_client.h"

namespace vn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RegistryBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-registry-bridge-XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, so the template has to be a writable
    // array, and dir_ may be taken from it only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::map<std::string, std::string> env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_ / "data").string()}, {"XDG_DATA_HOME", (dir_ / "xdg").string()}};
  }
  fs::path dir_;
};

json mysql(const std::string& name, unsigned port = 3306) {
  return {{"name", name}, {"type", "mysql"}, {"host", "db"}, {"port", port}, {"password", "pw"}};
}

TEST_F(RegistryBridge, CreateReadUpdateDelete) {
  BridgeClient bridge(VARNITUDE_EXE, env());
  EXPECT_EQ(ok(bridge.call("get_data_sources")), json::array());
  // 70000 lies above 65535, the highest TCP port, so the config is refused.
  EXPECT_EQ(err(bridge.call("create_data_source", {{"config", mysql("A", 70000)}})), "端口号无效");
  // rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with"; the rest
  // of the message stays open.
  EXPECT_EQ(err(bridge.call("get_data_source", {{"id", 5}}))
                .rfind("invalid args `id` for command `get_data_source`: ", 0),
            0u);
  json created = ok(bridge.call("create_data_source", {{"config", mysql("A")}}));
  const std::string id = created.value("id", "");
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. The check is fatal
  // because the calls below need the id.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(created["version"], "");
  EXPECT_EQ(created["versionCompatibility"], "unknown");
  EXPECT_FALSE(created.contains("password"));
  // An unknown id is a successful null here, but an error when its password is asked for.
  EXPECT_EQ(ok(bridge.call("get_data_source", {{"id", "nope"}})), nullptr);
  EXPECT_EQ(err(bridge.call("get_data_source_password", {{"id", "nope"}})), "Data source not found");
  EXPECT_EQ(ok(bridge.call("get_data_source_password", {{"id", id}})), "pw");
  json changed = mysql("A2");
  // An update without a password must leave the stored one alone, which the read after it
  // confirms.
  changed.erase("password");
  EXPECT_EQ(ok(bridge.call("update_data_source", {{"id", id}, {"config", changed}}))["name"], "A2");
  EXPECT_EQ(ok(bridge.call("get_data_source_password", {{"id", id}})), "pw");
  // The first sync that follows the creation check refuses the delete while it runs.
  json deleted;
  // Allows 200 tries with 25 ms between them, about 5 seconds of waiting. A refusal with another
  // text fails at once.
  for (int i = 0; i < 200; ++i) {
    deleted = bridge.call("delete_data_source", {{"id", id}});
    if (deleted.contains("ok")) break;
    EXPECT_EQ(err(deleted), "该数据源正在同步中，请先取消同步后再删除");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(ok(deleted), true);
  EXPECT_EQ(ok(bridge.call("get_data_sources")), json::array());
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(RegistryBridge, ListFilesTemplatesAndBundles) {
  BridgeClient bridge(VARNITUDE_EXE, env());
  const std::string tmpl = ok(bridge.call("generate_import_template", {{"format", "csv"}}));
  fs::path csv = dir_ / "list.csv";
  std::ofstream(csv) << tmpl;
  json preview = ok(bridge.call("preview_import_file", {{"filePath", csv.string()}}));
  // The template's own sample rows are the data here, and the later counts of 3 build on them.
  EXPECT_EQ(preview["totalCount"], 3);
  EXPECT_EQ(preview["validCount"], 3);
  json imported = ok(bridge.call("import_data_sources",
                                 {{"filePath", csv.string()}, {"options", {{"conflictStrategy", "skip"}}}}));
  EXPECT_EQ(imported["importedCount"], 3);
  // An empty id list is an error, whereas leaving `ids` out, or passing null as below, is
  // accepted.
  EXPECT_EQ(err(bridge.call("export_data_sources", {{"ids", json::array()}, {"format", "csv"}})),
            "NO_DATASOURCES_SELECTED");
  const std::string exported = ok(bridge.call("export_data_sources", {{"format", "json"}}));
  EXPECT_NE(exported.find("\"exportedAt\": "), std::string::npos);

  EXPECT_EQ(err(bridge.call("export_team_bundle", {{"password", "abc"}})), "PASSWORD_TOO_SHORT");
  json bytes = ok(bridge.call("export_team_bundle", {{"ids", nullptr}, {"password", "team"}}));
  ASSERT_TRUE(bytes.is_array());
  std::string raw;
  // The bundle arrives as a JSON array of numbers, one per byte, and the cast turns each back into
  // a raw byte.
  for (const auto& b : bytes) raw += static_cast<char>(b.get<int>());
  EXPECT_EQ(raw.substr(0, 4), "VNB2");
  fs::path bundle = dir_ / "team.vnb";
  std::ofstream(bundle, std::ios::binary) << raw;
  json summary =
      ok(bridge.call("preview_team_bundle", {{"filePath", bundle.string()}, {"password", "team"}}));
  EXPECT_EQ(summary["totalDatasources"], 3);
  // "mate" is as long as the right password, so it is the decryption that refuses it and not the
  // length check.
  EXPECT_EQ(err(bridge.call("preview_team_bundle", {{"filePath", bundle.string()}, {"password", "mate"}})),
            "BUNDLE_DECRYPT_FAILED");
  json result = ok(bridge.call(
      "import_team_bundle",
      {{"filePath", bundle.string()}, {"password", "team"}, {"options", {{"conflictStrategy", "rename"}}}}));
  EXPECT_EQ(result["importedCount"], 3);
  // With "rename" the three clashing entries are added beside the three existing ones, 3 + 3 = 6.
  EXPECT_EQ(ok(bridge.call("get_data_sources")).size(), 6u);

  json cleaned =
      ok(bridge.call("cleanup_expired_redis_keys", {{"datasourceId", result["details"][1]["id"]}}));
  EXPECT_EQ(cleaned, json({{"cleaned_count", 0}, {"datasource_id", result["details"][1]["id"]}}));
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
