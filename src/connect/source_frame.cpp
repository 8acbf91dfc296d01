/*
 * Reads the saved row of one source and answers its settings as a SourceRow. The lookup is a job
 * that on_connection runs on a connection of the context's database. It checks the query, the row,
 * the columns, the port and the password in that order, and the first failure decides the error
 * text.
 */
#include "connect/source_frame.h"

#include <fmt/format.h>

#include "registry/local_call.h"

namespace vn::connect {

asio::awaitable<Result<SourceRow>> load_source_row(registry::Context ctx, SourceKind kind, std::string id) {
  auto fail = [](const std::string& e) { return errf("Failed to get datasource: {}", e); };
  const std::string not_found = fmt::format("Data source not found or not {} type", kind.label);
  std::string type(kind.type);
  auto job = [ctx, id, type, fail, not_found](database::Connection& c) -> Result<SourceRow> {
    auto row = c.fetch_optional(
        "SELECT name, type, host, port, username, password, database, params FROM datasources WHERE id = ? "
        "AND type = ?",
        {id, type});
    if (!row) return fail(row.error());
    if (!*row) return err(not_found);
    const auto& r = **row;
    auto name = r.optional_text("name");
    auto host = r.optional_text("host");
    // A NULL port reads as 0, which the range check below refuses as "invalid port 0".
    auto port = r.int64("port");
    auto username = r.optional_text("username");
    auto password = r.optional_text("password");
    auto database = r.optional_text("database");
    auto params = r.optional_text("params");
    // A column that was read gives a null entry, so the first failing one in this order is
    // reported. Past the loop every result holds a value and may be dereferenced.
    for (const std::string* e :
         {name ? nullptr : &name.error(), host ? nullptr : &host.error(), port ? nullptr : &port.error(),
          username ? nullptr : &username.error(), password ? nullptr : &password.error(),
          database ? nullptr : &database.error(), params ? nullptr : &params.error()}) {
      if (e != nullptr) return fail(*e);
    }
    // A port that does not fit is refused instead of being cut to its low 16 bits.
    if (*port < 1 || *port > 65535) return fail(fmt::format("invalid port {}", *port));
    auto opened = registry::open_password(ctx, std::move(*password));
    if (!opened) return fail(opened.error());
    SourceRow out;
    // A NULL name or host becomes empty text, while username, database and params are passed on as
    // the optionals they were read as.
    out.name = name->value_or("");
    out.host = host->value_or("");
    out.port = static_cast<std::uint16_t>(*port);
    out.username = std::move(*username);
    out.password = std::move(*opened);
    out.database = std::move(*database);
    out.params = std::move(*params);
    return out;
  };
  co_return co_await registry::on_connection(ctx.database, std::move(job), fail);
}

}  // namespace vn::connect
