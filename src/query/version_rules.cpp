/*
 * Judges a server's version text by the rule of its kind, and turns SQL Server's own version text
 * into a display name. check_version_compatibility looks the kind up in a table and calls one
 * rule. Many rules pass the text before the first dot through judge_first_field to
 * read_version_number and test the number against a range. The MySQL, OceanBase and PostgreSQL
 * rules first split the text and answer unknown when there are fewer than two parts. Nothing is
 * kept between calls, so the functions can be called in any order.
 */
#include "query/version_rules.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "query/splits.h"
#include "records/version_prefix.h"

namespace vn::query {

namespace {

constexpr auto supported = VersionCompatibility::supported;
constexpr auto unsupported = VersionCompatibility::unsupported;
constexpr auto unknown = VersionCompatibility::unknown;

// Without a dot, find returns npos and substr keeps the whole text, so "7" and "7.0.5" both give
// "7".
std::string_view first_field(std::string_view text) {
  return text.substr(0, text.find('.'));
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Rules that read the first field alone: `judge` decides a number, a field that is not one is
// unknown, and `empty_supported` makes the empty text supported before anything is read.
template <class Judge>
VersionCompatibility judge_first_field(std::string_view version, bool empty_supported, Judge judge) {
  // This test has to come first: read_version_number gives none for an empty field, which would
  // turn the empty text into unknown.
  if (empty_supported && version.empty()) return supported;
  const auto number = read_version_number(first_field(version));
  if (!number) return unknown;
  return judge(*number);
}

}  // namespace

std::optional<std::uint32_t> read_version_number(std::string_view field) {
  // Only one "+" is dropped: "+8" reads as 8, "++8" fails at the second sign, and a lone "+" is
  // left empty and gives none.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication by 10
    // and the 64-bit arithmetic cannot wrap, however long the field is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

VersionCompatibility check_mysql_version(std::string_view version) {
  const auto parts = split_version_parts(version);
  if (parts.size() < 2) return unknown;
  // The first two parts are compared as text, not as numbers: "8" and "0" join to "8.0" and match,
  // while "8" and "1" match nothing and are unsupported.
  const std::string major_minor = fmt::format("{}.{}", parts[0], parts[1]);
  for (std::string_view known : {"5.6", "5.7", "8.0", "8.4"}) {
    if (major_minor == known) return supported;
  }
  return unsupported;
}

std::optional<std::string> extract_oceanbase_version(std::string_view version) {
  for (std::string_view marker : {"OceanBase ", "-v"}) {
    const std::size_t at = version.find(marker);
    if (at == std::string_view::npos) continue;
    std::string run = records::take_version_prefix(version.substr(at + marker.size()));
    if (!run.empty()) return run;
  }
  return std::nullopt;
}

VersionCompatibility check_oceanbase_version(std::string_view version) {
  // The name is required here because extract_oceanbase_version also accepts a bare "-v", which
  // the text of another server could contain. It is searched without the trailing space so that
  // "OceanBase-v4.2" passes too.
  if (version.find("OceanBase") == std::string_view::npos) return unknown;
  const auto number = extract_oceanbase_version(version);
  if (!number) return unknown;
  const auto parts = split_version_parts(*number);
  if (parts.size() < 2) return unknown;
  const auto major = read_version_number(parts[0]);
  // && binds tighter than ?:, so a first part that is not a readable number ends as unsupported
  // here, not as unknown as in judge_first_field.
  return major && (*major == 3 || *major == 4) ? supported : unsupported;
}

VersionCompatibility check_postgresql_version(std::string_view version) {
  const auto parts = split_version_parts(version);
  if (parts.size() < 2) return unknown;
  const auto major = read_version_number(parts[0]);
  // Only the first part is judged, both ends included: 12 and 17 are supported, 11 and 18 are not.
  // The second part merely has to exist.
  return major && *major >= 12 && *major <= 17 ? supported : unsupported;
}

// Takes the bare number as well as the form made by format_sqlserver_version: "SQL Server 2019
// (15.0.4322)" is cut to "15.0.4322" and judged by 15. Without a pair of parentheses the whole
// text stays, its first field is not a number, and the answer is unknown.
VersionCompatibility check_sqlserver_version(std::string_view version) {
  std::string_view inner = version;
  if (version.starts_with("SQL Server")) {
    // The ")" is looked for after the first "(", so a ")" standing before it is ignored.
    const std::size_t open = version.find('(');
    if (open != std::string_view::npos) {
      const std::size_t close = version.find(')', open + 1);
      if (close != std::string_view::npos) inner = version.substr(open + 1, close - open - 1);
    }
  }
  return judge_first_field(inner, false, [](std::uint32_t n) { return n >= 10 ? supported : unsupported; });
}

VersionCompatibility check_oracle_version(std::string_view version) {
  return judge_first_field(version, false, [](std::uint32_t n) { return n >= 12 ? supported : unsupported; });
}

VersionCompatibility check_redis_version(std::string_view version) {
  return judge_first_field(version, false,
                           [](std::uint32_t n) { return n >= 5 && n <= 7 ? supported : unsupported; });
}

VersionCompatibility check_kafka_version(std::string_view version) {
  return judge_first_field(version, true,
                           [](std::uint32_t n) { return n == 2 || n == 3 ? supported : unsupported; });
}

// The markers may stand anywhere in the text, so their order does not change the result. This rule
// never answers unsupported: a text without a marker is unknown.
VersionCompatibility check_dameng_version(std::string_view version) {
  for (std::string_view marker : {"V8", "8.", "V7", "7."}) {
    if (version.find(marker) != std::string_view::npos) return supported;
  }
  return unknown;
}

VersionCompatibility check_rocketmq_version(std::string_view version) {
  return judge_first_field(version, true,
                           [](std::uint32_t n) { return n == 4 || n == 5 ? supported : unsupported; });
}

VersionCompatibility check_elasticsearch_version(std::string_view version) {
  return judge_first_field(version, true,
                           [](std::uint32_t n) { return n >= 6 && n <= 9 ? supported : unsupported; });
}

VersionCompatibility check_rabbitmq_version(std::string_view version) {
  // The lambda captures the whole text because judge_first_field passes on only the major number,
  // and major 3 is decided by the minor: "3.7.28" is unsupported, "3.8.0" is supported. A missing
  // or unreadable minor counts as supported.
  return judge_first_field(version, true, [version](std::uint32_t major) {
    if (major < 3) return unsupported;
    if (major > 3) return supported;
    const auto parts = split_version_parts(version);
    if (parts.size() < 2) return supported;
    const auto minor = read_version_number(parts[1]);
    return minor && *minor < 8 ? unsupported : supported;
  });
}

VersionCompatibility check_version_compatibility(std::string_view kind, std::string_view version) {
  using Rule = VersionCompatibility (*)(std::string_view);
  // The size must equal the number of entries. With a larger one the spare elements would hold an
  // empty name and a null function pointer, and an empty kind would match and call it.
  static constexpr std::array<std::pair<std::string_view, Rule>, 11> kRules{{
      {"mysql", check_mysql_version},
      {"redis", check_redis_version},
      {"kafka", check_kafka_version},
      {"postgresql", check_postgresql_version},
      {"oceanbase", check_oceanbase_version},
      {"sqlserver", check_sqlserver_version},
      {"oracle", check_oracle_version},
      {"dameng", check_dameng_version},
      {"rocketmq", check_rocketmq_version},
      {"rabbitmq", check_rabbitmq_version},
      {"elasticsearch", check_elasticsearch_version},
  }};
  for (const auto& [name, rule] : kRules) {
    if (name == kind) return rule(version);
  }
  return unknown;
}

// Example: "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)" gives the run "15.0.2000.5",
// shortened to "15.0.2000"; major 15 selects index 4, "2019", and the result is "SQL Server 2019
// (15.0.2000)".
std::string format_sqlserver_version(std::string_view server_text) {
  std::string version;
  if (const std::size_t dash = server_text.find("- "); dash != std::string_view::npos) {
    const std::string run = records::take_version_prefix(server_text.substr(dash + 2));
    if (!run.empty()) {
      const auto parts = split_version_parts(run);
      // A run with fewer than three parts is kept as it stands, since parts[2] would not exist.
      version = parts.size() >= 3 ? fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]) : run;
    }
  }
  // When no run was found version is still empty, reads as no number, and control falls through to
  // the search by name below.
  if (const auto major = read_version_number(first_field(version))) {
    static constexpr std::array<std::string_view, 6> kYears{"2012", "2014", "2016", "2017", "2019", "2022"};
    // The bounds keep the index within the six names, 11 giving 0 and 16 giving 5. Extending the
    // range needs a new entry in kYears as well.
    if (*major >= 11 && *major <= 16) return fmt::format("SQL Server {} ({})", kYears[*major - 11], version);
    return version;
  }
  constexpr std::string_view kName = "SQL Server ";
  if (const std::size_t at = server_text.find(kName); at != std::string_view::npos) {
    std::string_view rest = server_text.substr(at + kName.size());
    std::size_t n = 0;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    // Used when no version number could be read: "SQL Server 2008 R2" becomes "SQL Server 2008".
    // If no digit follows the name, the input is returned unchanged.
    if (n > 0) return fmt::format("SQL Server {}", rest.substr(0, n));
  }
  return std::string(server_text);
}

}  // namespace vn::query
