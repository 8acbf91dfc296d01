/*
 * Defines reply structs and how each becomes JSON. Most have a Record specialisation that lists
 * pairs of key and member; CountByName has a Codec instead, because its keys are data known only
 * at run time. The JSON keys are spelled by hand and mix snake_case with camelCase, so a key
 * cannot be derived from its member's name.
 */
#pragma once

// Small reply records of tests, syncs, clean-ups, bundle previews, statistics and Kafka
// messages. Every key is always written; an absent optional value is null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "records/datasource.h"
#include "records/export_file.h"

namespace vn::records {

// `success` starts false, so a result nobody has filled in reads as a failure. The optional
// members start empty, which keeps an unknown latency apart from 0 ms.
struct TestConnectionResult {
  bool success = false;
  std::optional<std::string> version;
  std::optional<VersionCompatibility> version_compatibility;
  std::optional<std::string> error;
  std::optional<std::uint64_t> latency_ms;

  bool operator==(const TestConnectionResult&) const = default;
};

// The counts are plain numbers, so a kind of object that does not apply shows as 0, not null.
// Nothing here makes `object_count` the sum of the others; whoever fills the record decides that.
struct SyncMetadataResult {
  bool success = false;
  std::uint32_t object_count = 0;
  std::uint32_t databases = 0;
  std::uint32_t tables = 0;
  std::uint32_t topics = 0;
  std::uint32_t redis_dbs = 0;
  std::string message;
};

struct RedisCleanupResult {
  std::uint32_t cleaned_count = 0;
  std::string datasource_id;
};

// Describes one data source of a bundle, not one template: only the number of templates is kept.
// team_bundle_preview fills it by position, so reordering the members changes what lands where,
// and the three strings would swap without a compile error.
struct TemplateSummary {
  std::string name;
  std::string source_type;
  std::string host;
  std::uint32_t port = 0;
  std::uint32_t template_count = 0;

  bool operator==(const TemplateSummary&) const = default;
};

// As built by team_bundle_preview, `total_datasources` equals the length of `datasources`, and
// `total_templates` the sum of their `template_count` values.
struct TeamBundlePreview {
  std::uint32_t total_datasources = 0;
  std::uint32_t total_templates = 0;
  std::vector<TemplateSummary> datasources;
};

// One entry per data source of the opened bundle, in its order.
TeamBundlePreview team_bundle_preview(const ExportFile& file);

// Counts per name; written as a JSON object (ascending key order), `{}` when empty.
struct CountByName : std::map<std::string, std::uint32_t> {
  using std::map<std::string, std::uint32_t>::map;
};

// The three maps are CountByName, not plain std::map, so that the Codec below applies to them.
struct SystemStats {
  CountByName datasource_count_by_type;
  std::uint32_t total_datasources = 0;
  CountByName metadata_count_by_type;
  CountByName metadata_count_by_datasource_type;
  std::uint32_t redis_key_count = 0;
};

// A Kafka offset is unique only within its partition, so both numbers are needed to place a
// message in its topic.
struct KafkaMessage {
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  std::string timestamp;
  std::optional<std::string> key;  // null without a key or when the key is not UTF-8
  std::string value;

  bool operator==(const KafkaMessage&) const = default;
};

}  // namespace vn::records

// Specialised for the derived type, so other maps from string to number are left alone.
template <>
struct vn::json::Codec<vn::records::CountByName> {
  // The map's own ordering makes the output stable: redis 1 added before kafka 2 still comes out
  // as {"kafka":2,"redis":1}.
  static void write(Writer& w, const vn::records::CountByName& v) {
    w.begin_object();
    for (const auto& [name, count] : v) {
      w.key(name);
      w.write_uint(count);
    }
    w.end_object();
  }
};

template <>
struct vn::json::Record<vn::records::TestConnectionResult> {
  using T = vn::records::TestConnectionResult;
  static constexpr std::string_view name = "TestConnectionResult";
  // `versionCompatibility` is camelCase while `latency_ms` is snake_case; these strings are what
  // readers of the JSON see, so making them alike would change the reply.
  static constexpr auto fields = std::tuple{field("success", &T::success), field("version", &T::version),
                                            field("versionCompatibility", &T::version_compatibility),
                                            field("error", &T::error), field("latency_ms", &T::latency_ms)};
};

template <>
struct vn::json::Record<vn::records::SyncMetadataResult> {
  using S = vn::records::SyncMetadataResult;
  static constexpr std::string_view name = "SyncMetadataResult";
  static constexpr auto fields =
      std::tuple{field("success", &S::success),     field("object_count", &S::object_count),
                 field("databases", &S::databases), field("tables", &S::tables),
                 field("topics", &S::topics),       field("redis_dbs", &S::redis_dbs),
                 field("message", &S::message)};
};

template <>
struct vn::json::Record<vn::records::RedisCleanupResult> {
  using R = vn::records::RedisCleanupResult;
  static constexpr std::string_view name = "RedisCleanupResult";
  static constexpr auto fields =
      std::tuple{field("cleaned_count", &R::cleaned_count), field("datasource_id", &R::datasource_id)};
};

template <>
struct vn::json::Record<vn::records::TemplateSummary> {
  using T = vn::records::TemplateSummary;
  static constexpr std::string_view name = "TemplateSummary";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("sourceType", &T::source_type), field("host", &T::host),
                 field("port", &T::port), field("templateCount", &T::template_count)};
};

template <>
struct vn::json::Record<vn::records::TeamBundlePreview> {
  using T = vn::records::TeamBundlePreview;
  static constexpr std::string_view name = "TeamBundlePreview";
  // `datasources` nests TemplateSummary objects, so a change to that record's keys shows up in
  // this reply as well.
  static constexpr auto fields =
      std::tuple{field("totalDatasources", &T::total_datasources),
                 field("totalTemplates", &T::total_templates), field("datasources", &T::datasources)};
};

template <>
struct vn::json::Record<vn::records::SystemStats> {
  using S = vn::records::SystemStats;
  static constexpr std::string_view name = "SystemStats";
  static constexpr auto fields = std::tuple{
      field("datasourceCountByType", &S::datasource_count_by_type),
      field("totalDatasources", &S::total_datasources),
      field("metadataCountByType", &S::metadata_count_by_type),
      field("metadataCountByDatasourceType", &S::metadata_count_by_datasource_type),
      field("redisKeyCount", &S::redis_key_count),
  };
};

template <>
struct vn::json::Record<vn::records::KafkaMessage> {
  using K = vn::records::KafkaMessage;
  static constexpr std::string_view name = "KafkaMessage";
  static constexpr auto fields =
      std::tuple{field("partition", &K::partition), field("offset", &K::offset),
                 field("timestamp", &K::timestamp), field("key", &K::key), field("value", &K::value)};
};
