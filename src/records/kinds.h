#pragma once

// The data-source kinds, each described once: the text stored in `datasources.type` and sent as
// `type`, the usual port of its server and the registry's rules for it. Code above this layer
// keys its own per-kind tables (connectors, commands) by DataSourceKind or kind_index().

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vn::records {

enum class DataSourceKind : std::uint8_t {
  mysql,
  postgresql,
  sqlserver,
  oracle,
  dameng,
  oceanbase,
  redis,
  kafka,
  rabbitmq,
  rocketmq,
  elasticsearch,
};

inline constexpr std::size_t kKindCount = 11;

struct KindDescriptor {
  DataSourceKind kind;
  std::string_view name;       // exact, lower-case
  std::uint16_t default_port;  // the port its server listens on unless told otherwise
  bool caches_key_names;       // its key names are mirrored into `redis_keys` (and expire there)
};

// In the order of DataSourceKind.
inline constexpr std::array<KindDescriptor, kKindCount> kKinds = {{
    {DataSourceKind::mysql, "mysql", 3306, false},
    {DataSourceKind::postgresql, "postgresql", 5432, false},
    {DataSourceKind::sqlserver, "sqlserver", 1433, false},
    {DataSourceKind::oracle, "oracle", 1521, false},
    {DataSourceKind::dameng, "dameng", 5236, false},
    {DataSourceKind::oceanbase, "oceanbase", 2881, false},
    {DataSourceKind::redis, "redis", 6379, true},
    {DataSourceKind::kafka, "kafka", 9092, false},
    {DataSourceKind::rabbitmq, "rabbitmq", 15672, false},  // the management HTTP API
    {DataSourceKind::rocketmq, "rocketmq", 9876, false},   // the name server
    {DataSourceKind::elasticsearch, "elasticsearch", 9200, false},
}};

constexpr std::size_t kind_index(DataSourceKind kind) noexcept {
  return static_cast<std::size_t>(kind);
}

constexpr const KindDescriptor& describe(DataSourceKind kind) noexcept {
  return kKinds[kind_index(kind)];
}

// The kind a stored or sent text names: exact bytes, no trimming or case folding.
constexpr std::optional<DataSourceKind> parse_kind(std::string_view text) noexcept {
  for (const auto& k : kKinds) {
    if (k.name == text) return k.kind;
  }
  return std::nullopt;
}

static_assert([] {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kind_index(kKinds[i].kind) != i) return false;
  }
  return true;
}());

}  // namespace vn::records
