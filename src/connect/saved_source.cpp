/*
 * Loads one row of `datasources` and turns it into the settings a connection needs. A Reading
 * holds what differs between loads: the kind to match, the error texts and whether the password is
 * opened. Each public loader builds a Reading and hands read_row to on_connection as the job.
 * read_row works in a fixed order of query, port check, decoding, password and copying, and the
 * first step that fails decides the answer. load_connection_config then adds the proxy address,
 * which the other loaders leave out.
 */
#include "connect/saved_source.h"

#include <array>

#include "connect/proxy_mode.h"
#include "database/database.h"
#include "log/log.h"
#include "records/datasource.h"
#include "registry/local_call.h"

namespace vn::connect {
namespace {

using records::DataSourceKind;

// In the order of DataSourceKind.
constexpr std::array<SavedKind, records::kKindCount> kSavedKinds = {{
    {DataSourceKind::mysql, "MySQL", true},
    {DataSourceKind::postgresql, "PostgreSQL", true},
    {DataSourceKind::sqlserver, "SQL Server", true},
    {DataSourceKind::oracle, "Oracle", true},
    {DataSourceKind::dameng, "Dameng", true},
    {DataSourceKind::oceanbase, "OceanBase", true},
    {DataSourceKind::redis, "Redis", true},
    {DataSourceKind::kafka, "Kafka", true},
    {DataSourceKind::rabbitmq, "RabbitMQ", true},
    {DataSourceKind::rocketmq, "RocketMQ", false},  // the remoting requests carry no credentials
    {DataSourceKind::elasticsearch, "Elasticsearch", true},
}};

// saved_kind indexes the table directly with kind_index, so entry i must describe the kind of
// index i. Swapping the MySQL and PostgreSQL lines, for example, stops the build here.
static_assert([] {
  for (std::size_t i = 0; i < kSavedKinds.size(); ++i) {
    if (records::kind_index(kSavedKinds[i].kind) != i) return false;
  }
  return true;
}());

// Which row one reading takes, and what it answers when the row is not there or unreadable.
struct Reading {
  std::optional<DataSourceKind> kind;  // none: a row of any kind
  std::string_view failure_prefix;     // followed by the cause
  std::string not_found;
  bool opens_password = true;
};

Reading reading_of(DataSourceKind kind) {
  const SavedKind& k = saved_kind(kind);
  return {kind, "Failed to get datasource: ", not_found_text(kind), k.opens_password};
}

// The password is opened whatever the row's kind, also for one whose table entry has
// `opens_password` false.
Reading any_kind_reading(std::string_view failure_prefix, std::string not_found) {
  return {std::nullopt, failure_prefix, std::move(not_found), true};
}

// The text has one parameter without a kind and two with one. read_row picks its parameter list by
// the same test, and binding refuses a list of the wrong length.
std::string select_for(const Reading& r) {
  return fmt::format("SELECT {}, COALESCE(use_proxy, 0) AS use_proxy FROM datasources WHERE id = ?{}",
                     records::data_source_columns(true), r.kind ? " AND type = ?" : "");
}

Result<SavedSource> read_row(const registry::Context& ctx, database::Connection& c, const Reading& r,
                             std::string_view id) {
  auto fail = [&r](const std::string& cause) { return err(fmt::format("{}{}", r.failure_prefix, cause)); };
  const std::string sql = select_for(r);
  // A row whose type differs from the wanted kind is simply not matched, so it gets the same
  // not-found answer as a missing id.
  auto row = r.kind ? c.fetch_optional(sql, {std::string(id), std::string(records::describe(*r.kind).name)})
                    : c.fetch_optional(sql, {std::string(id)});
  if (!row) return fail(row.error());
  if (!*row) return err(r.not_found);
  // The stored number is looked at before the row is decoded, so that every stored value that
  // is no port (0, negative, past 65535) answers the same text; none is cut to 16 bits.
  if (auto port = (*row)->int64("port"); port && (*port < 1 || *port > 65535)) {
    // This text goes out without the failure prefix. A NULL port reads as 0 and ends here too,
    // while a port that does not read as an integer is left to the decoder.
    return err(std::string(registry::kInvalidPortText));
  }
  auto decoded = records::data_source_with_password_from_row(**row);
  if (!decoded) return fail(decoded.error());
  SavedSource s;
  // When the password is not opened, `s.password` keeps its initial value and a password that
  // cannot be opened does not fail the load.
  if (r.opens_password) {
    auto opened = registry::open_password(ctx, std::move(decoded->password));
    if (!opened) {
      // The cause stays in the log; the user is told what to do about it.
      log::warn(registry::kLogTarget, "The saved password of data source {} cannot be opened: {}", id,
                opened.error());
      return fail(registry::password_unreadable_text(ctx));
    }
    s.password = std::move(*opened);
  }
  records::DataSourceRow& d = decoded->row;
  s.id = std::move(d.id);
  s.name = std::move(d.name);
  s.type = std::move(d.type);
  s.host = std::move(d.host);
  // The cast relies on the range check above, which has already turned away stored numbers outside
  // 1..65535.
  s.port = static_cast<std::uint16_t>(d.port);
  s.username = std::move(d.username);
  s.database = std::move(d.database);
  s.params = std::move(d.params);
  // An unreadable mode counts as off and does not fail the load.
  s.use_proxy = use_proxy_on((*row)->int64("use_proxy"));
  return s;
}

asio::awaitable<Result<SavedSource>> load_on_state(registry::Context ctx, Reading r, std::string id) {
  if (ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  // `failure_prefix` is only a view, so the text it points to must stay alive until the load has
  // ended. The copy made here serves the failure callback.
  const std::string prefix(r.failure_prefix);
  auto read = [ctx, r = std::move(r), id](database::Connection& c) { return read_row(ctx, c, r, id); };
  auto fail = [prefix](const std::string& cause) { return Result<SavedSource>(err(prefix + cause)); };
  co_return co_await registry::on_connection(ctx.database, std::move(read), fail);
}

}  // namespace

const SavedKind& saved_kind(DataSourceKind kind) {
  return kSavedKinds[records::kind_index(kind)];
}

std::string not_found_text(DataSourceKind kind) {
  return fmt::format("Data source not found or not {} type", saved_kind(kind).label);
}

asio::awaitable<Result<SavedSource>> load_saved_source(registry::Context ctx, DataSourceKind kind,
                                                       std::string id) {
  co_return co_await load_on_state(std::move(ctx), reading_of(kind), std::move(id));
}

asio::awaitable<Result<SavedSource>> load_saved_source_of_any_kind(registry::Context ctx,
                                                                   std::string_view failure_prefix,
                                                                   std::string not_found, std::string id) {
  co_return co_await load_on_state(std::move(ctx), any_kind_reading(failure_prefix, std::move(not_found)),
                                   std::move(id));
}

asio::awaitable<Result<registry::ConnectionConfig>> load_connection_config(registry::Context ctx,
                                                                           database::Pool pool,
                                                                           std::string id) {
  Reading r = any_kind_reading("Failed to get datasource config: ", "Data source not found");
  const std::string prefix(r.failure_prefix);
  auto read = [ctx, r = std::move(r), id](database::Connection& c) { return read_row(ctx, c, r, id); };
  auto fail = [prefix](const std::string& cause) { return Result<SavedSource>(err(prefix + cause)); };
  auto loaded = co_await registry::on_connection(std::move(pool), std::move(read), fail);
  if (!loaded) co_return Err{std::move(loaded).error()};
  const bool use_proxy = loaded->use_proxy;
  // Only the base settings are moved out. The id, name, type and mode of the saved row are
  // dropped, which is why the mode is read first.
  registry::ConnectionConfig config = std::move(*loaded);
  config.socks5_proxy = co_await first_route(use_proxy);
  co_return config;
}

}  // namespace vn::connect
