/*
 * Pins the exact JSON text of the records that operations answer with. Each test fills records by
 * hand, or derives one with team_bundle_preview, passes them to vn::json::to_text and compares the
 * whole string, so key spelling, key order and the treatment of empty optionals all count. The
 * tests share no state and can run in any order.
 */
#include "records/results.h"

#include <gtest/gtest.h>

#include "records/import_result.h"

namespace vn::records {
namespace {

// Import records drop the key of an empty optional, where the records of the next test write null.
// The four details cover both optionals empty, both set, and a message without a new name.
TEST(ImportReplies, OptionalKeysAreLeftOut) {
  ImportResult result;
  result.success = true;
  result.imported_count = 2;
  result.skipped_count = 1;
  result.failed_count = 1;
  result.details = {{"id-1", "a", "imported", std::nullopt, std::nullopt},
                    {"id-2", "b", "renamed", "RENAMED_TO: b (1)", "b (1)"},
                    {std::nullopt, "c", "skipped", "NAME_CONFLICT_SKIPPED", std::nullopt},
                    {std::nullopt, "d", "failed", "IMPORT_FAILED: x", std::nullopt}};
  // One piece of the expected text uses the delimiter J because it contains b (1) followed by a
  // quote, and that pair would end a plain raw string early.
  EXPECT_EQ(
      vn::json::to_text(result),
      R"({"success":true,"importedCount":2,"skippedCount":1,"failedCount":1,"details":[)"
      R"({"id":"id-1","name":"a","status":"imported"},)"
      R"J({"id":"id-2","name":"b","status":"renamed","message":"RENAMED_TO: b (1)","newName":"b (1)"},)J"
      R"({"name":"c","status":"skipped","message":"NAME_CONFLICT_SKIPPED"},)"
      R"({"name":"d","status":"failed","message":"IMPORT_FAILED: x"}]})");
  // The counts are given by hand and written as they are. A conflict does not make an item
  // invalid: item 1 is valid and in conflict, so 1 valid + 1 invalid = 2 while the conflict count
  // overlaps.
  ImportPreview preview{2, 1, 1, 1, {}};
  preview.items = {{1, "a", "mysql", "h", 3306, true, std::nullopt, "name", "ds-9"},
                   {2, "b", "x", "h", 0, false, "bad port", std::nullopt, std::nullopt}};
  EXPECT_EQ(
      vn::json::to_text(preview),
      R"({"totalCount":2,"validCount":1,"invalidCount":1,"conflictCount":1,"items":[)"
      R"({"index":1,"name":"a","type":"mysql","host":"h","port":3306,"isValid":true,"conflictType":"name",)"
      R"("conflictDatasourceId":"ds-9"},)"
      R"({"index":2,"name":"b","type":"x","host":"h","port":0,"isValid":false,"errorMessage":"bad port"}]})");
  // An untouched result reports success, and its empty details are written as [] and not left out.
  EXPECT_EQ(vn::json::to_text(ImportResult{}),
            R"({"success":true,"importedCount":0,"skippedCount":0,"failedCount":0,"details":[]})");
}

TEST(ResultRecords, WriteEveryKeyInOrder) {
  EXPECT_EQ(
      vn::json::to_text(
          TestConnectionResult{true, "8.0.32", VersionCompatibility::supported, std::nullopt, 12}),
      R"({"success":true,"version":"8.0.32","versionCompatibility":"supported","error":null,"latency_ms":12})");
  EXPECT_EQ(
      vn::json::to_text(TestConnectionResult{false, std::nullopt, std::nullopt, "Unsupported type: x", 0}),
      R"({"success":false,"version":null,"versionCompatibility":null,"error":"Unsupported type: x","latency_ms":0})");
  EXPECT_EQ(
      vn::json::to_text(SyncMetadataResult{true, 10, 2, 8, 0, 0, "ok"}),
      R"({"success":true,"object_count":10,"databases":2,"tables":8,"topics":0,"redis_dbs":0,"message":"ok"})");
  EXPECT_EQ(vn::json::to_text(RedisCleanupResult{4, "ds"}), R"({"cleaned_count":4,"datasource_id":"ds"})");
  // Negative numbers pass through unchanged. A missing key becomes null, while an empty value
  // stays "".
  EXPECT_EQ(vn::json::to_text(KafkaMessage{-1, -5, "2024-05-01 13:45:07.005", std::nullopt, ""}),
            R"({"partition":-1,"offset":-5,"timestamp":"2024-05-01 13:45:07.005","key":null,"value":""})");
}

TEST(ResultRecords, SystemStatsObjects) {
  EXPECT_EQ(vn::json::to_text(SystemStats{}),
            R"({"datasourceCountByType":{},"totalDatasources":0,"metadataCountByType":{},)"
            R"("metadataCountByDatasourceType":{},"redisKeyCount":0})");
  SystemStats s;
  // Given as redis, mysql but expected as mysql, redis: the text follows key order, not the order
  // of insertion.
  s.datasource_count_by_type = {{"redis", 1}, {"mysql", 2}};
  s.total_datasources = 3;
  s.metadata_count_by_type = {{"table", 7}};
  s.redis_key_count = 9;
  EXPECT_EQ(
      vn::json::to_text(s),
      R"({"datasourceCountByType":{"mysql":2,"redis":1},"totalDatasources":3,"metadataCountByType":{"table":7},)"
      R"("metadataCountByDatasourceType":{},"redisKeyCount":9})");
}

TEST(ResultRecords, TeamBundlePreviewFromFile) {
  ExportFile file{"1.0", "t", {}};
  file.datasources.push_back({"a", "mysql", "h", 3306, std::nullopt, std::nullopt, std::nullopt, {}});
  file.datasources.push_back({"b", "redis", "r", 6379, std::nullopt, std::nullopt, std::nullopt, {}});
  // Templates are counted, not written out: 0 for the first datasource and 2 for the second give
  // totalTemplates 2.
  file.datasources[1].templates = {{"key", "k", "0/k", nullptr}, {"key", "j", "0/j", 1}};
  EXPECT_EQ(vn::json::to_text(team_bundle_preview(file)),
            R"({"totalDatasources":2,"totalTemplates":2,"datasources":[)"
            R"({"name":"a","sourceType":"mysql","host":"h","port":3306,"templateCount":0},)"
            R"({"name":"b","sourceType":"redis","host":"r","port":6379,"templateCount":2}]})");
}

}  // namespace
}  // namespace vn::records
