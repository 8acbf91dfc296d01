#pragma once

// Whether a server version is one the system supports, judged from the version text a
// connector read. Every rule is a pure function of the text: case-sensitive, nothing trimmed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/datasource.h"

namespace vn::query {

using records::VersionCompatibility;

// An optional "+", then one or more ASCII digits, at most 4294967295; anything else is none.
std::optional<std::uint32_t> read_version_number(std::string_view field);

VersionCompatibility check_mysql_version(std::string_view version);
VersionCompatibility check_oceanbase_version(std::string_view version);
VersionCompatibility check_postgresql_version(std::string_view version);
VersionCompatibility check_sqlserver_version(std::string_view version);
VersionCompatibility check_oracle_version(std::string_view version);
VersionCompatibility check_redis_version(std::string_view version);
VersionCompatibility check_kafka_version(std::string_view version);
VersionCompatibility check_dameng_version(std::string_view version);
VersionCompatibility check_rocketmq_version(std::string_view version);
VersionCompatibility check_rabbitmq_version(std::string_view version);
VersionCompatibility check_elasticsearch_version(std::string_view version);

// The rule of the kind text (exact, case-sensitive); a kind without a rule is unknown.
VersionCompatibility check_version_compatibility(std::string_view kind, std::string_view version);

// The version number in an OceanBase version text: the run of digits and "." after the first
// "OceanBase ", else after the first "-v"; none when neither gives a non-empty run.
std::optional<std::string> extract_oceanbase_version(std::string_view version);

// The SQL Server version text shown to the user, from the first column of SELECT @@VERSION:
// "SQL Server 2019 (15.0.4322)" for a known release, the bare version for another, and the
// input itself when it holds no version after "- ".
std::string format_sqlserver_version(std::string_view server_text);

}  // namespace vn::query
