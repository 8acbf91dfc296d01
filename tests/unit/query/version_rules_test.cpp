#include "query/version_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vn::query {
namespace {

constexpr auto S = VersionCompatibility::supported;
constexpr auto U = VersionCompatibility::unsupported;
constexpr auto K = VersionCompatibility::unknown;

struct Case {
  std::string_view kind;
  std::string version;
  VersionCompatibility expected;
};

// One table for every kind, judged through the dispatch by kind text: the rule a connection
// test uses and the one each connector answers with are the same function.
const Case kCases[] = {
    // MySQL: the first two fields compared as text.
    {"mysql", "8.0.36", S},
    {"mysql", "8.4.0", S},
    {"mysql", "5.7.44-log", S},
    {"mysql", "5.6", S},
    {"mysql", "5.5.62", U},
    {"mysql", "10.11.6-MariaDB", U},
    {"mysql", "8.1.0", U},
    {"mysql", "8.", U},
    {"mysql", "8", K},
    {"mysql", "", K},
    {"mysql", " 8.0.36", U},
    {"mysql", "08.0", U},
    // PostgreSQL: two fields needed, the first a number from 12 to 17.
    {"postgresql", "12.0", S},
    {"postgresql", "17.4", S},
    {"postgresql", "16.2", S},
    {"postgresql", "+16.2", S},
    {"postgresql", "11.22", U},
    {"postgresql", "11.9", U},
    {"postgresql", "18.1", U},
    {"postgresql", "16beta1.0", U},
    {"postgresql", "x.1", U},
    {"postgresql", "16", K},
    {"postgresql", "16beta1", K},
    // OceanBase.
    {"oceanbase", "OceanBase 4.2.1.2", S},
    {"oceanbase", "5.7.25-OceanBase_CE-v4.2.1.2", S},
    {"oceanbase", "OceanBase 3.2.4.1", S},
    {"oceanbase", "OceanBase 4.2-v3.1", S},
    {"oceanbase", "OceanBase 2.2.77", U},
    {"oceanbase", "OceanBase .5", U},
    {"oceanbase", "OceanBase 4", K},
    {"oceanbase", "5.7.25", K},
    {"oceanbase", "OceanBase x.y", K},
    {"oceanbase", "oceanbase 4.2", K},
    {"oceanbase", "OceanBase", K},
    // SQL Server: the text inside the parentheses of "SQL Server ...", else the whole text.
    {"sqlserver", "SQL Server 2022 (16.0.1000)", S},
    {"sqlserver", "SQL Server 2019 (15.0.2000)", S},
    {"sqlserver", "10.50.6000", S},
    {"sqlserver", "9.00.5000", U},
    {"sqlserver", "SQL Server(9.0)", U},
    {"sqlserver", "SQL Server 2019", K},
    {"sqlserver", "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5", K},
    {"sqlserver", "SQL Server 2019 (15.0", K},
    {"sqlserver", "SQL Server ) 8 (15.0)", S},  // the ")" is looked for after the "("
    {"sqlserver", "SQL Server ) 8 (15.0", K},
    {"sqlserver", "", K},
    // Oracle: the first field alone.
    {"oracle", "19.3.0.0.0", S},
    {"oracle", "12", S},
    {"oracle", "23.4", S},
    {"oracle", "11.2.0.4", U},
    {"oracle", "Oracle Database 19c", K},
    {"oracle", "+", K},
    {"oracle", "4294967296.1", K},
    {"oracle", "4294967295.1", S},
    // Redis.
    {"redis", "5.0.14", S},
    {"redis", "7", S},
    {"redis", "+6.2", S},
    {"redis", "4.0.9", U},
    {"redis", "8.0.1", U},
    {"redis", "v7.2", K},
    {"redis", "-7.2", K},
    {"redis", "", K},
    {"redis", " 7.2", K},
    {"redis", "++7", K},
    {"redis", "7-rc1", K},
    // Kafka, RocketMQ, Elasticsearch: the empty text is supported.
    {"kafka", "", S},
    {"kafka", "3.7.0", S},
    {"kafka", "3.6.1", S},
    {"kafka", "2", S},
    {"kafka", "1.1.0", U},
    {"kafka", "4.0.0", U},
    {"kafka", "3a", K},
    {"rocketmq", "", S},
    {"rocketmq", "4.9.7", S},
    {"rocketmq", "5.1.0", S},
    {"rocketmq", "3.2", U},
    {"rocketmq", "V4_9_7", K},
    {"elasticsearch", "", S},
    {"elasticsearch", "6.8.23", S},
    {"elasticsearch", "9.0.0", S},
    {"elasticsearch", "5.6.16", U},
    {"elasticsearch", "10.0", U},
    {"elasticsearch", "unknown", K},
    // RabbitMQ: 3.8 onwards.
    {"rabbitmq", "", S},
    {"rabbitmq", "3.8.0", S},
    {"rabbitmq", "3.12.4", S},
    {"rabbitmq", "3", S},
    {"rabbitmq", "3.", S},
    {"rabbitmq", "3.x", S},
    {"rabbitmq", "4.0.1", S},
    {"rabbitmq", "3.7.28", U},
    {"rabbitmq", "2.8", U},
    {"rabbitmq", "v3.8", K},
    // Dameng: markers only, never unsupported.
    {"dameng", "DM Database Server 64 V8", S},
    {"dameng", "7.6.0", S},
    {"dameng", "V7", S},
    {"dameng", "v8", K},
    {"dameng", "6.1", K},
    {"dameng", "", K},
    // Kinds without a rule, and kind texts that are not exact.
    {"MySQL", "8.0.36", K},
    {"mysql ", "8.0.36", K},
    {"other", "", K},
    // Bytes that are not UTF-8 are just bytes.
    {"redis", "7\xff.0", K},
    {"mysql", "8\xff.0", U},
    {"oceanbase",
     "OceanBase \xff"
     "4.2",
     K},
};

TEST(VersionRules, TableOfCases) {
  for (const auto& c : kCases) {
    EXPECT_EQ(check_version_compatibility(c.kind, c.version), c.expected)
        << c.kind << " \"" << c.version << '"';
  }
}

TEST(VersionRules, VersionNumbers) {
  EXPECT_EQ(read_version_number("0"), 0u);
  EXPECT_EQ(read_version_number("+12"), 12u);
  EXPECT_EQ(read_version_number("4294967295"), 4294967295u);
  EXPECT_EQ(read_version_number("00000000004294967295"), 4294967295u);
  for (std::string_view bad :
       {"", "+", "-1", " 1", "1 ", "4294967296", "99999999999999999999999", "1e3", "++1"}) {
    EXPECT_FALSE(read_version_number(bad)) << bad;
  }
}

TEST(VersionRules, OceanBaseVersionNumber) {
  EXPECT_EQ(extract_oceanbase_version("OceanBase 4.2.1.2"), "4.2.1.2");
  EXPECT_EQ(extract_oceanbase_version("5.7.25-OceanBase_CE-v4.2.1.2"), "4.2.1.2");
  EXPECT_EQ(extract_oceanbase_version("OceanBase 4.2-v3.1"), "4.2");
  EXPECT_EQ(extract_oceanbase_version("OceanBase x-v3.1"), "3.1");
  EXPECT_EQ(extract_oceanbase_version("OceanBase x.y"), std::nullopt);
  EXPECT_EQ(extract_oceanbase_version(""), std::nullopt);
}

TEST(VersionRules, SqlServerVersionText) {
  struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"Microsoft SQL Server 2019 (RTM-CU18) (KB5017593) - 15.0.4322.2 (X64)", "SQL Server 2019 (15.0.4322)"},
      {"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)", "SQL Server 2022 (16.0.1000)"},
      {"Microsoft SQL Server 2012 - 11.0.2100.60 (X64)", "SQL Server 2012 (11.0.2100)"},
      {"Microsoft SQL Server 2008 R2 (RTM) - 10.50.1600.1 (X64)", "10.50.1600"},
      {"Something - 17.0 (X64)", "17.0"},
      {"Something - 15", "SQL Server 2019 (15)"},
      {"Microsoft SQL Server 2019 (RTM)", "SQL Server 2019"},
      {"Microsoft SQL Server vNext - abc", "Microsoft SQL Server vNext - abc"},
      {"", ""},
      {"- .5.6", "- .5.6"},  // no number before the first "."
  };
  for (const auto& c : cases) EXPECT_EQ(format_sqlserver_version(c.input), c.expected) << c.input;
  // The shown text is judged by the rule that reads it.
  EXPECT_EQ(check_sqlserver_version(format_sqlserver_version(cases[0].input)), S);
  EXPECT_EQ(check_sqlserver_version(format_sqlserver_version(cases[3].input)), S);
}

}  // namespace
}  // namespace vn::query
