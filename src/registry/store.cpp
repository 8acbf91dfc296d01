#include "registry/store.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "database/database.h"
#include "log/log.h"
#include "progress/progress.h"
#include "records/kinds.h"
#include "registry/chunk_delete.h"
#include "registry/key_expiry.h"
#include "registry/local_call.h"
#include "runtime/spawn.h"
#include "text/time.h"
#include "text/utf8.h"

namespace vn::registry {
namespace {

// Seals the one row's password when it is still stored in clear.
Result<void> seal_row_if_clear(const Context& ctx, database::Connection& conn, const std::string& id) {
  auto row = VN_TRY(conn.fetch_optional("SELECT password FROM datasources WHERE id = ?", {id}));
  if (!row) return ok();
  auto stored = VN_TRY(row->optional_text("password"));
  if (!stored || database::is_sealed_secret(*stored)) return ok();
  auto sealed = VN_TRY(seal_password(ctx, stored));
  VN_TRY(conn.execute("UPDATE datasources SET password = ? WHERE id = ? AND password = ?",
                      {sealed, id, *stored}));
  return ok();
}

}  // namespace

asio::awaitable<Result<std::vector<records::DataSource>>> fetch_data_sources(Context ctx) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("Failed to fetch data sources: {}", e); };
  auto job = [fail](database::Connection& c) -> Result<std::vector<records::DataSource>> {
    auto rows = c.fetch_all(fmt::format("SELECT {} FROM datasources ORDER BY created_at DESC",
                                        records::data_source_columns(false)));
    if (!rows) return fail(rows.error());
    return records::data_sources_from_rows(*rows);
  };
  co_return co_await on_connection(ctx.database, std::move(job), fail);
}

asio::awaitable<Result<std::optional<records::DataSource>>> find_data_source(Context ctx, std::string id) {
  auto list = co_await fetch_data_sources(ctx);
  if (!list) co_return Err{std::move(list).error()};
  for (auto& source : *list) {
    if (source.id == id) co_return std::optional<records::DataSource>(std::move(source));
  }
  co_return std::optional<records::DataSource>{};
}

asio::awaitable<Result<std::optional<records::DataSourceWithPassword>>> fetch_data_source_with_password(
    Context ctx, std::string id) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("Failed to fetch data source: {}", e); };
  auto job = [ctx, id,
              fail](database::Connection& c) -> Result<std::optional<records::DataSourceWithPassword>> {
    auto row = c.fetch_optional(
        fmt::format("SELECT {} FROM datasources WHERE id = ?", records::data_source_columns(true)), {id});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<records::DataSourceWithPassword>{};
    auto decoded = records::data_source_with_password_from_row(**row);
    if (!decoded) return fail(decoded.error());
    auto opened = open_password(ctx, std::move(decoded->password));
    if (!opened) {
      log::warn(kLogTarget, "The saved password of data source {} cannot be opened: {}", id, opened.error());
      return fail(password_unreadable_text(ctx));
    }
    decoded->password = std::move(*opened);
    return std::optional<records::DataSourceWithPassword>(
        records::into_data_source_with_password(std::move(*decoded)));
  };
  co_return co_await on_connection(ctx.database, std::move(job), fail);
}

Result<void> validate_port(std::uint32_t port) {
  if (port < 1 || port > 65535) return err(std::string(kInvalidPortText));
  return ok();
}

namespace {

// C0 controls, DEL and the C1 controls (in UTF-8 the two bytes C2 80 to C2 9F).
bool has_control_char(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The first character that hides or bends a text without being a control: a format character
// (U+200B, U+FEFF, U+00AD, the bidirectional marks, embeddings, overrides and isolates, U+061C)
// or a line or paragraph separator. None when there is no such character.
std::optional<char32_t> hiding_char_in(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = text::next_char(value, pos);
    const auto u = static_cast<UChar32>(c);
    const auto type = u_charType(u);
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
        u_hasBinaryProperty(u, UCHAR_BIDI_CONTROL))
      return c;
  }
  return std::nullopt;
}

// A label of a host name: letters, digits, hyphens and underscores (which names of containers
// and of hosts on a local network hold), 1 to 63 of them.
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_host_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (!is_host_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An IPv4 address as four decimal numbers of 0 to 255 joined by dots, each without a leading
// zero: the one form that every resolver reads alike.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

// A label that the system resolver reads as a number rather than a name: decimal digits (an
// octal number when it starts with 0), or a hexadecimal number after "0x". A host whose last
// label is one is read as an IPv4 address in one of the old short forms ("0127.0.0.1" is
// 87.0.0.1, "127.0.0.0x0a" is 127.0.0.10), or, when no such form fits ("127.0.0.256",
// "127.0.0.1."), looked up as a name no name server can hold.
bool reads_as_number(std::string_view label) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex_digit = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), hex_digit);
  return !label.empty() && std::all_of(label.begin(), label.end(), digit);
}

std::string_view last_label(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

// An IPv4 address in dotted decimal, or an IPv6 address, bare or in brackets, with an optional
// zone (%eth0).
bool is_ip_address(std::string_view host) {
  if (is_dotted_quad(host)) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const std::size_t zone = host.find('%'); zone != std::string_view::npos) {
    if (!is_host_name(host.substr(zone + 1))) return false;
    host = host.substr(0, zone);
  }
  unsigned char out[16];
  return inet_pton(AF_INET6, std::string(host).c_str(), out) == 1;
}

// The rule of every text that says where a connection goes and as whom.
Result<void> check_text(std::string_view value, std::string_view label, std::string_view field) {
  if (has_control_char(value)) return errf("{}不能包含控制字符 ({})", label, field);
  if (const auto c = hiding_char_in(value))
    return errf("{}不能包含不可见或改变文字方向的字符 U+{:04X} ({})", label, static_cast<std::uint32_t>(*c), field);
  return ok();
}

// A host is an IP address or a host name in ASCII, nothing else: a host that only reads like an
// address (full-width digits, a no-break space) would be looked up as a name.
Result<void> check_host(std::string_view host) {
  VN_TRY(check_text(host, "主机地址", "host"));
  if (host.empty() || is_ip_address(host)) return ok();
  if (is_host_name(host)) {
    if (reads_as_number(last_label(host)))
      return err("主机地址以数字结尾时必须是 IPv4 地址的四段十进制写法，如 10.0.0.1 (host)");
    return ok();
  }
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return err("主机地址只能使用 ASCII 字符，国际化域名请填写其 xn-- 形式 (host)");
  return err("主机地址必须是 IP 地址或主机名 (host)");
}

}  // namespace

Result<void> validate_connection_texts(std::string_view name, std::string_view host,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& database,
                                       const std::optional<std::string>& password) {
  VN_TRY(check_text(name, "数据源名称", "name"));
  VN_TRY(check_host(host));
  if (username) VN_TRY(check_text(*username, "用户名", "username"));
  if (database) VN_TRY(check_text(*database, "数据库名", "database"));
  // A client library sends a password only up to its first NUL.
  if (password && password->find('\0') != std::string::npos) return err("密码不能包含 NUL 字符 (password)");
  return ok();
}

Result<void> validate_data_source_config(const records::ExportDataSource& entry) {
  if (text::is_blank(entry.name)) return err("数据源名称不能为空");
  if (text::is_blank(entry.type)) return err("数据源类型不能为空");
  if (text::is_blank(entry.host)) return err("主机地址不能为空");
  VN_TRY(validate_port(entry.port));
  return validate_connection_texts(entry.name, entry.host, entry.username, entry.database, entry.password);
}

namespace {

// The checks a created or changed data source passes before anything is stored.
Result<void> validate_config(const records::CreateDataSourceConfig& config) {
  VN_TRY(validate_port(config.port));
  return validate_connection_texts(config.name, config.host, config.username, config.database,
                                   config.password);
}

}  // namespace

asio::awaitable<Result<records::DataSource>> create_data_source(Context ctx,
                                                                records::CreateDataSourceConfig config) {
  if (auto valid = validate_config(config); !valid) co_return Err{std::move(valid).error()};
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  const std::string id = new_uuid();
  const std::string now = text::rfc3339_utc_now();
  log::info(kLogTarget, "Creating datasource: id={}, type={}, host={}", id, config.type, config.host);
  auto fail = [](const std::string& e) { return errf("Failed to create data source: {}", e); };
  auto job = [ctx, id, now, config, fail](database::Connection& c) -> Result<void> {
    auto sealed = seal_password(ctx, config.password);
    if (!sealed) return fail(sealed.error());
    auto inserted = c.execute(
        "INSERT INTO datasources (id, name, type, host, port, username, password, database, version, "
        "version_compatibility, status, environment_id, use_proxy, params, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        {id, config.name, config.type, config.host, config.port, config.username, *sealed, config.database,
         "", "unknown", "unknown", config.environment_id, config.params, now, now});
    if (!inserted) return fail(inserted.error());
    return ok();
  };
  auto inserted = co_await on_connection(ctx.database, std::move(job), fail);
  if (!inserted) co_return Err{std::move(inserted).error()};

  auto found = co_await find_data_source(ctx, id);
  // The check starts once the reply is read, so the reply always shows the row as created
  // (status "unknown") rather than whatever the check stored first.
  if (ctx.start_status_check) {
    ctx.start_status_check(StatusCheckRequest{id, std::move(config)});
  }
  if (!found) co_return Err{std::move(found).error()};
  if (!*found) co_return err("Failed to retrieve created data source");
  co_return std::move(**found);
}

asio::awaitable<Result<records::DataSource>> update_data_source(Context ctx, std::string id,
                                                                records::CreateDataSourceConfig config) {
  if (auto valid = validate_config(config); !valid) co_return Err{std::move(valid).error()};
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  const std::string now = text::rfc3339_utc_now();
  auto fail = [](const std::string& e) { return errf("Failed to update data source: {}", e); };
  // A `config` without `params` keeps the stored ones, as one without a password keeps it: a
  // form that does not show them must not drop a TLS mode the source was saved with.
  auto job = [ctx, id, now, config, fail](database::Connection& c) -> Result<void> {
    Result<std::int64_t> updated = std::int64_t{0};
    if (!config.password || config.password->empty()) {
      updated = c.execute(
          "UPDATE datasources SET name = ?, host = ?, port = ?, username = ?, database = ?, environment_id = "
          "?, params = COALESCE(?, params), updated_at = ? WHERE id = ?",
          {config.name, config.host, config.port, config.username, config.database, config.environment_id,
           config.params, now, id});
      if (!updated) return fail(updated.error());
      // The kept password is sealed now if an earlier version stored it in clear.
      if (auto sealed = seal_row_if_clear(ctx, c, id); !sealed) {
        log::warn(kLogTarget, "Failed to seal stored password of {}: {}", id, sealed.error());
      }
    } else {
      auto sealed = seal_password(ctx, config.password);
      if (!sealed) return fail(sealed.error());
      updated = c.execute(
          "UPDATE datasources SET name = ?, host = ?, port = ?, username = ?, password = ?, database = ?, "
          "environment_id = ?, params = COALESCE(?, params), updated_at = ? WHERE id = ?",
          {config.name, config.host, config.port, config.username, *sealed, config.database,
           config.environment_id, config.params, now, id});
      if (!updated) return fail(updated.error());
    }
    return ok();
  };
  auto updated = co_await on_connection(ctx.database, std::move(job), fail);
  if (!updated) co_return Err{std::move(updated).error()};
  auto found = co_await find_data_source(ctx, id);
  if (!found) co_return Err{std::move(found).error()};
  if (!*found) co_return err("Failed to retrieve updated data source");
  co_return std::move(**found);
}

asio::awaitable<Result<void>> delete_data_source(Context ctx, std::string id) {
  if (co_await sync::is_sync_in_progress(id)) co_return err("该数据源正在同步中，请先取消同步后再删除");
  if (co_await sync::is_sync_queued(id)) co_return err("该数据源正在排队等待同步，请先取消同步后再删除");
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("Failed to delete data source: {}", e); };
  auto job = [id, fail](database::Connection& c) -> Result<void> {
    auto deleted = c.execute("DELETE FROM datasources WHERE id = ?", {id});
    if (!deleted) return fail(deleted.error());
    return ok();
  };
  auto deleted = co_await on_connection(ctx.database, std::move(job), fail);
  if (!deleted) co_return deleted;
  log::info(kLogTarget, "Datasource {} deleted", id);
  // A sync of the source that was not refused (a paused one, or one started since the checks)
  // ends cancelled: a paused run would otherwise wait for a resume that no one can ask for any
  // more, keeping its worker permit.
  (void)co_await sync::cancel_sync_progress(id);
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn(executor, run_delete_cleanup(ctx, id));
  co_return ok();
}

asio::awaitable<void> run_delete_cleanup(Context ctx, std::string id) {
  if (ctx.database == nullptr) co_return;
  auto pool = co_await ctx.database->current();
  if (!pool) co_return;
  const auto started = std::chrono::steady_clock::now();
  static constexpr std::string_view kTables[] = {"metadata_objects", "redis_keys", "sync_logs"};
  for (std::string_view table : kTables) {
    std::vector<std::string> values(1, id);
    auto done = co_await chunk_delete(*pool, std::string(table), "datasource_id = ?", std::move(values));
    if (!done) log::error(kLogTarget, "[DeleteCleanup] {} failed for {}: {}", table, id, done.error());
  }
  co_await database::reclaim_free_pages(*pool);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  log::info(kLogTarget, "[DeleteCleanup] Done for {} in {}ms", id, ms);
}

asio::awaitable<Result<records::RedisCleanupResult>> cleanup_expired_redis_keys(
    Context ctx, std::string datasource_id, std::chrono::system_clock::time_point now) {
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("Failed to get datasource: {}", e); };
  auto job = [datasource_id, now](database::Connection& c) -> Result<records::RedisCleanupResult> {
    auto row = c.fetch_optional("SELECT type FROM datasources WHERE id = ?", {datasource_id});
    if (!row) return errf("Failed to get datasource: {}", row.error());
    if (!*row) return err("Data source not found");
    auto kind = (*row)->text("type");
    if (!kind) return errf("Failed to get datasource: {}", kind.error());
    const auto parsed = records::parse_kind(*kind);
    if (!parsed || !records::describe(*parsed).caches_key_names) {
      return errf("Data source type is '{}', expected '{}'", *kind,
                  records::describe(records::DataSourceKind::redis).name);
    }

    const text::EpochTime instant = text::to_epoch_time(now);
    std::uint32_t count = 0;
    // Every cached key is looked at once, in rowid order, so unexpired keys never hide
    // expired ones behind them.
    std::int64_t after = 0;
    for (;;) {
      auto batch = c.fetch_all(
          "SELECT rowid AS rid, id, ttl, synced_at FROM redis_keys WHERE datasource_id = ? AND rowid > ? "
          "ORDER BY rowid LIMIT ?",
          {datasource_id, after, 500});
      if (!batch) return errf("Failed to fetch keys: {}", batch.error());
      if (batch->empty()) break;
      std::vector<std::string> expired;
      for (const auto& r : *batch) {
        auto rid = r.int64("rid");
        auto key_id = r.text("id");
        auto ttl = r.int64("ttl");
        auto synced = r.text("synced_at");
        if (!rid || !key_id || !ttl || !synced) return err("Failed to fetch keys: unreadable row");
        after = *rid;
        if (redis_key_expired(*ttl, *synced, instant)) expired.push_back(std::move(*key_id));
      }
      if (expired.empty()) continue;
      std::string sql = "DELETE FROM redis_keys WHERE id IN (";
      for (std::size_t i = 0; i < expired.size(); ++i) sql += i == 0 ? "?" : ",?";
      sql += ")";
      auto stmt = c.prepare(sql);
      if (!stmt) return errf("Failed to delete expired keys: {}", stmt.error());
      for (std::size_t i = 0; i < expired.size(); ++i) {
        if (auto b = stmt->bind(static_cast<int>(i + 1), expired[i]); !b) {
          return errf("Failed to delete expired keys: {}", b.error());
        }
      }
      if (auto ran = stmt->run(); !ran) return errf("Failed to delete expired keys: {}", ran.error());
      count += static_cast<std::uint32_t>(expired.size());
    }
    log::info(kLogTarget, "[Cleanup] Cleaned up {} expired Redis keys for datasource {}", count,
              datasource_id);
    return records::RedisCleanupResult{count, datasource_id};
  };
  co_return co_await on_connection(ctx.database, std::move(job), fail);
}

}  // namespace vn::registry
