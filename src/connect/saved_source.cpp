#include "connect/saved_source.h"

#include "registry/local_call.h"

namespace vn::connect {

asio::awaitable<Result<SavedSource>> load_saved_source(registry::Context ctx, std::string id,
                                                       std::string kind, std::string not_found_text) {
  auto fail = [](std::string_view e) { return Result<SavedSource>(errf("Failed to get datasource: {}", e)); };
  auto read = [ctx, id, kind, not_found_text, fail](database::Connection& c) -> Result<SavedSource> {
    auto row = c.fetch_optional(
        "SELECT name, type, host, port, username, password, database, params FROM datasources WHERE id = ? "
        "AND "
        "type = ?",
        {id, kind});
    if (!row) return fail(row.error());
    if (!*row) return err(not_found_text);
    const auto& r = **row;
    auto name = r.text("name");
    auto host = r.text("host");
    auto port = r.int64("port");
    auto username = r.optional_text("username");
    auto password = r.optional_text("password");
    auto database = r.optional_text("database");
    auto params = r.optional_text("params");
    for (const std::string* e :
         {name ? nullptr : &name.error(), host ? nullptr : &host.error(), port ? nullptr : &port.error(),
          username ? nullptr : &username.error(), password ? nullptr : &password.error(),
          database ? nullptr : &database.error(), params ? nullptr : &params.error()}) {
      if (e != nullptr) return fail(*e);
    }
    if (*port < 1 || *port > 65535) return err(std::string(kInvalidPortText));
    auto opened = registry::open_password(ctx, std::move(*password));
    if (!opened) return fail(opened.error());
    SavedSource s;
    s.name = std::move(*name);
    s.host = std::move(*host);
    s.port = static_cast<std::uint16_t>(*port);
    s.username = username->value_or("");
    s.password = opened->value_or("");
    s.database = std::move(*database);
    s.params = std::move(*params);
    return s;
  };
  if (ctx.database == nullptr) co_return fail("Database not initialized");
  co_return co_await registry::on_connection(ctx.database, std::move(read), fail);
}

}  // namespace vn::connect
