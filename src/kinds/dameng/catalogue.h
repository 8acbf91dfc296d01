#pragma once

// The blocking operations that read a Dameng server's catalogue and its version. Each opens its
// own session to the target it is given, runs its statements (every value written into the text
// as a quoted literal), closes the session and answers names, a text, records or an error text.
// They block: run them on the client lane only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/columns.h"
#include "runtime/blocking.h"
#include "wire/dameng/client.h"
#include "wire/dameng/stop.h"

namespace vn::kinds::dameng {

inline constexpr std::string_view kLogTarget = "varnitude_lib::commands::dameng";
inline constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::datasource::dameng";

// Where and as whom one session logs in.
struct DamengTarget {
  std::string host;  // where to dial: the server, or the local tunnel in front of it
  std::uint16_t port = 0;
  std::vector<wire::dameng::DmAddress> addresses;  // where `host` was found (see with_addresses)
  std::string server_name;  // the saved host as its certificate names it (an address bare)
  std::string username;
  std::string password;
  bool use_tls = false;  // the source's params ask for TLS (ssl=true)
  wire::dameng::DmStop stop;
  const runtime::ClientLimit* places = nullptr;  // the saved server's client calls
};

// True when the saved params text asks for TLS: `ssl=true` among `&`, `;` or `,` separated
// pairs, or a JSON object whose `ssl` is true or "true".
bool params_want_tls(const std::optional<std::string>& params);

// ' becomes ''.
std::string escape_sql_literal(std::string_view value);

Result<void> dameng_connect_probe(const DamengTarget& target);
Result<void> test_dameng_connection(const DamengTarget& target);
Result<std::string> get_dameng_version(const DamengTarget& target);

Result<std::vector<std::string>> query_dameng_schemas(const DamengTarget& target);
Result<std::vector<std::string>> query_dameng_tables(const DamengTarget& target, const std::string& schema);
Result<std::vector<std::string>> query_dameng_views(const DamengTarget& target, const std::string& schema);
Result<std::string> query_dameng_view_ddl(const DamengTarget& target, const std::string& schema,
                                          const std::string& view);
Result<std::string> query_dameng_table_ddl(const DamengTarget& target, const std::string& schema,
                                           const std::string& table);
Result<std::vector<records::OracleColumnInfo>> query_dameng_columns(const DamengTarget& target,
                                                                    const std::string& schema,
                                                                    const std::string& table);
Result<std::vector<records::OracleIndexInfo>> query_dameng_indexes(const DamengTarget& target,
                                                                   const std::string& schema,
                                                                   const std::string& table);

// A decimal 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace vn::kinds::dameng
