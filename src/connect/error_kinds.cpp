#include "connect/error_kinds.h"

#include <array>
#include <optional>
#include <string>

#include "records/kinds.h"
#include "text/case.h"

namespace vn::connect {
namespace {

constexpr std::array<std::string_view, 20> kNetworkMarkers = {
    "connection refused", "timed out", "no such host", "unknown host", "network is unreachable",
    "connection reset", "broken pipe", "socks5", "os error 10061", "os error 10060", "os error 10051",
    "os error 11001", "dns", "proxy",
    // What the same failures read like on this system: refused, timed out, network and host
    // unreachable, and the resolver's two answers for a name it cannot give an address for.
    "os error 111", "os error 110", "os error 101", "os error 113", "name or service not known",
    "temporary failure in name resolution"};

constexpr std::array<std::string_view, 2> kAuthMarkers = {"authentication failed", "unauthorized"};

// How the servers of each kind word a refused login, lower-cased, as the kind's connect path
// passes the server's text on:
// - MySQL and OceanBase: 1045 (wrong password), 1044 (no right to the database named at login)
//   and 1698 all begin "Access denied for user".
// - PostgreSQL: 28P01 ("password authentication failed", among the common markers) and 28000: no
//   pg_hba.conf line lets the login in, a role that may not log in, a role that does not exist
//   (role_missing below).
// - SQL Server: 18456 "Login failed for user". Oracle: ORA-01017 (wrong password), ORA-28000
//   (account locked), ORA-01045 (no CREATE SESSION). Dameng: its connect path's own text for a
//   refused login ("认证失败：用户名或密码错误").
// - Redis: WRONGPASS (6.0 and later), NOAUTH (a password is required and none was sent) and
//   "invalid password" (before 6.0).
// - RabbitMQ: "Access refused: ..." (the management API refuses the user: no management tag,
//   no rights on the virtual host).
struct KindRefusals {
  records::DataSourceKind kind;
  std::array<std::string_view, 3> markers;  // empty ones unused
};

constexpr std::array<KindRefusals, 8> kKindRefusals = {{
    {records::DataSourceKind::mysql, {"access denied for user"}},
    {records::DataSourceKind::oceanbase, {"access denied for user"}},
    {records::DataSourceKind::postgresql,
     {"no pg_hba.conf entry", "pg_hba.conf rejects connection", "is not permitted to log in"}},
    {records::DataSourceKind::sqlserver, {"login failed for user"}},
    {records::DataSourceKind::oracle, {"ora-01017", "ora-28000", "ora-01045"}},
    {records::DataSourceKind::dameng, {"认证失败"}},
    {records::DataSourceKind::redis, {"wrongpass", "noauth", "invalid password"}},
    {records::DataSourceKind::rabbitmq, {"access refused"}},
}};

template <std::size_t N>
bool holds_any(const std::string& lower, const std::array<std::string_view, N>& markers) {
  for (auto marker : markers) {
    if (!marker.empty() && lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view error, const std::array<std::string_view, N>& markers) {
  return holds_any(text::to_lower(error), markers);
}

// PostgreSQL's 28000 for a login role the server does not know: `role "name" does not exist`.
bool role_missing(const std::string& lower) {
  const std::size_t role = lower.find("role \"");
  return role != std::string::npos && lower.find("\" does not exist", role) != std::string::npos;
}

}  // namespace

bool is_connection_error(std::string_view error) {
  return contains_any(error, kNetworkMarkers);
}

bool is_auth_error(std::string_view error) {
  return contains_any(error, kAuthMarkers);
}

bool is_login_refusal(std::string_view kind, std::string_view error) {
  const std::string lower = text::to_lower(error);
  if (holds_any(lower, kAuthMarkers)) return true;
  const std::optional<records::DataSourceKind> known = records::parse_kind(kind);
  if (!known) return false;
  if (*known == records::DataSourceKind::postgresql && role_missing(lower)) return true;
  for (const KindRefusals& k : kKindRefusals) {
    if (k.kind == *known) return holds_any(lower, k.markers);
  }
  return false;
}

}  // namespace vn::connect
