/*
 * Answers the data-source registry commands: arguments are decoded, the registry function is
 * awaited, and its result becomes a reply. Where the registry is given a context, it comes from
 * registry_context, so the work it does can use the background hooks set there. Replies take
 * several routes: records with their own writers, plain strings, or json_reply for the remaining
 * records. An error from the registry is returned as the command's error with nothing added.
 */
#include "app/commands/datasource.h"

#include <chrono>

#include "app/commands/connection.h"
#include "app/services.h"
#include "json/record.h"
#include "log/log.h"
#include "records/arguments.h"
#include "records/datasource.h"
#include "records/export_file.h"
#include "records/import_result.h"
#include "records/results.h"
#include "registry/bundle.h"
#include "registry/context.h"
#include "registry/export.h"
#include "registry/list_files.h"
#include "registry/store.h"
#include "text/time.h"

namespace vn::app::commands {
namespace {

registry::Context context_of(const Invocation& call) { return registry_context(*call.services); }

// Shared ending for commands whose record json::to_text can write directly. The result is only
// borrowed, so the error is copied, where the handlers that test their own result move it out.
template <class T>
CommandResult json_reply(const Result<T>& result) {
  if (!result) return Err{result.error()};
  return json::to_text(*result);
}

}  // namespace

asio::awaitable<CommandResult> get_data_sources(Invocation call) {
  auto list = co_await registry::fetch_data_sources(context_of(call));
  if (!list) co_return Err{std::move(list).error()};
  co_return records::data_source_list_json(*list);
}

asio::awaitable<CommandResult> get_data_source(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto found = co_await registry::find_data_source(context_of(call), std::move(id));
  if (!found) co_return Err{std::move(found).error()};
  // An unknown id is not an error here: the possibly empty value goes to the writer as it is.
  // get_data_source_password treats the same case as a failure.
  co_return records::optional_data_source_json(*found);
}

asio::awaitable<CommandResult> get_data_source_password(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  // The id is passed without std::move because the log line below still needs it.
  auto found = co_await registry::fetch_data_source_with_password(context_of(call), id);
  if (!found) co_return Err{std::move(found).error()};
  // Two layers are checked in turn: the outer result says whether the lookup worked, the inner
  // optional whether the source exists. Dereferencing the inner one before this test would be
  // undefined behaviour.
  if (!*found) co_return err("Data source not found");
  const auto& password = (*found)->password;
  // Records only whether a password is present, never its value. Keep it so when changing the
  // message.
  log::info(registry::kLogTarget, "Retrieved password for datasource: {}, has_password: {}", id,
            password.has_value());
  // A source saved without a password answers null, which the caller can tell apart from a missing
  // source, reported as an error above.
  co_return password ? string_reply(*password) : null_reply();
}

asio::awaitable<CommandResult> create_data_source(Invocation call) {
  auto config = VN_CO_TRY(call.args.required<records::CreateDataSourceConfig>("config"));
  auto created = co_await registry::create_data_source(context_of(call), std::move(config));
  if (!created) co_return Err{std::move(created).error()};
  co_return records::data_source_json(*created);
}

asio::awaitable<CommandResult> update_data_source(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  // Updating takes the same config type as creating, so the caller sends a full
  // CreateDataSourceConfig rather than a separate type for changes.
  auto config = VN_CO_TRY(call.args.required<records::CreateDataSourceConfig>("config"));
  auto updated = co_await registry::update_data_source(context_of(call), std::move(id), std::move(config));
  if (!updated) co_return Err{std::move(updated).error()};
  co_return records::data_source_json(*updated);
}

asio::awaitable<CommandResult> delete_data_source(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto deleted = co_await registry::delete_data_source(context_of(call), std::move(id));
  if (!deleted) co_return Err{std::move(deleted).error()};
  // The reply is true whenever the registry reports no error; what the deletion returned is not
  // looked at.
  co_return bool_reply(true);
}

asio::awaitable<CommandResult> cleanup_expired_redis_keys(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  // The clock is read once here and handed over, so the registry gets a single instant to judge
  // expiry against.
  auto now = std::chrono::system_clock::now();
  auto cleaned = co_await registry::cleanup_expired_redis_keys(context_of(call), std::move(id), now);
  co_return json_reply(cleaned);
}

// Awaits nothing and needs no context: the template is built from the format and the current UTC
// time alone.
asio::awaitable<CommandResult> generate_import_template(Invocation call) {
  auto format = VN_CO_TRY(call.args.required<records::ExportFormat>("format"));
  co_return string_reply(registry::import_template(format, text::rfc3339_utc_now()));
}

asio::awaitable<CommandResult> preview_import_file(Invocation call) {
  auto path = VN_CO_TRY(call.args.required<std::string>("filePath"));
  auto preview = co_await registry::preview_import_file(context_of(call), std::move(path));
  co_return json_reply(preview);
}

asio::awaitable<CommandResult> import_data_sources(Invocation call) {
  auto path = VN_CO_TRY(call.args.required<std::string>("filePath"));
  auto options = VN_CO_TRY(call.args.required<records::ImportOptions>("options"));
  auto result = co_await registry::import_data_source_list(context_of(call), std::move(path), options);
  co_return json_reply(result);
}

asio::awaitable<CommandResult> export_data_sources(Invocation call) {
  // Leaving out "ids" is accepted, and the registry receives the empty optional. That differs from
  // sending an empty list, which arrives as a present value with no elements.
  auto ids = VN_CO_TRY(call.args.optional<std::vector<std::string>>("ids"));
  auto format = VN_CO_TRY(call.args.required<records::ExportFormat>("format"));
  auto text = co_await registry::export_data_sources(context_of(call), std::move(ids), format);
  if (!text) co_return Err{std::move(text).error()};
  // The export is already text in the chosen format, so it is sent as a string instead of being
  // serialised as a record.
  co_return string_reply(*text);
}

asio::awaitable<CommandResult> preview_team_bundle(Invocation call) {
  auto path = VN_CO_TRY(call.args.required<std::string>("filePath"));
  auto password = VN_CO_TRY(call.args.required<std::string>("password"));
  // Takes no context, unlike the preview of a list file: a bundle is previewed from its path and
  // password alone.
  auto preview = co_await registry::preview_team_bundle(std::move(path), std::move(password));
  co_return json_reply(preview);
}

asio::awaitable<CommandResult> import_team_bundle(Invocation call) {
  auto path = VN_CO_TRY(call.args.required<std::string>("filePath"));
  auto password = VN_CO_TRY(call.args.required<std::string>("password"));
  auto options = VN_CO_TRY(call.args.required<records::ImportOptions>("options"));
  // The context matters here beyond the database: it carries start_bundle_follow_up, the hook that
  // tests and syncs a list of source ids in the background.
  auto result =
      co_await registry::import_team_bundle(context_of(call), std::move(path), std::move(password), options);
  co_return json_reply(result);
}

asio::awaitable<CommandResult> export_team_bundle(Invocation call) {
  auto ids = VN_CO_TRY(call.args.optional<std::vector<std::string>>("ids"));
  auto password = VN_CO_TRY(call.args.required<std::string>("password"));
  auto bundle = co_await registry::export_team_bundle(context_of(call), std::move(ids), std::move(password));
  if (!bundle) co_return Err{std::move(bundle).error()};
  // A bundle is bytes rather than text, so it has its own writer and does not go through
  // string_reply as export_data_sources does.
  co_return registry::bundle_bytes_json(*bundle);
}

}  // namespace vn::app::commands
