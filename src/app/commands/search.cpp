/*
 * Turns the arguments of a call into calls on the search layer, and its results into command
 * replies. A handler reads its arguments first and ends with an error at the first one that cannot
 * be read, so the search layer is not reached with half a request. It then awaits one search
 * function, passing the database pointer from the call's services, and wraps the outcome as JSON
 * text or as a yes-or-no reply. No state is kept here between calls.
 */
#include "app/commands/search.h"

#include <chrono>

#include "app/services.h"
#include "json/record.h"
#include "records/arguments.h"
#include "records/favorite.h"
#include "search/environments.h"
#include "search/favorites.h"
#include "search/metadata_search.h"
#include "search/statistics.h"

namespace vn::app::commands {
namespace {

// The pointer is passed on unchecked, null included, so a missing database is left to the search
// functions to deal with.
const database::DatabaseState* db_of(const Invocation& call) {
  return call.services->database;
}

// An error passes through unchanged. The test must come first, because a failed result has no
// value to turn into JSON.
template <class T>
CommandResult json_reply(const Result<T>& result) {
  if (!result) return Err{result.error()};
  return json::to_text(*result);
}

// For operations whose answer is a plain yes or no: false is a successful reply here, distinct
// from an error.
CommandResult bool_result(const Result<bool>& result) {
  if (!result) return Err{result.error()};
  return bool_reply(*result);
}

}  // namespace

asio::awaitable<CommandResult> search_suggestions(Invocation call) {
  auto query = VN_CO_TRY(call.args.required<std::string>("query"));
  // An absent limit stays empty and is passed on as such; what that means is decided in the search
  // layer.
  auto limit = VN_CO_TRY(call.args.optional<std::uint64_t>("limit"));
  co_return json_reply(co_await search::search_suggestions(db_of(call), std::move(query), limit));
}

asio::awaitable<CommandResult> search_metadata(Invocation call) {
  auto query = VN_CO_TRY(call.args.required<std::string>("query"));
  auto filters = VN_CO_TRY(call.args.optional<records::SearchFilters>("filters"));
  co_return json_reply(
      co_await search::run_metadata_search(db_of(call), std::move(query), std::move(filters)));
}

asio::awaitable<CommandResult> get_environments(Invocation call) {
  co_return json_reply(co_await search::get_environments(db_of(call)));
}

asio::awaitable<CommandResult> create_environment(Invocation call) {
  auto name = VN_CO_TRY(call.args.required<std::string>("name"));
  auto color = VN_CO_TRY(call.args.required<std::string>("color"));
  // The time is read here and passed in, so the search function is given its timestamp by the
  // caller.
  co_return json_reply(co_await search::create_environment(db_of(call), std::move(name), std::move(color),
                                                           std::chrono::system_clock::now()));
}

asio::awaitable<CommandResult> update_environment(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto name = VN_CO_TRY(call.args.required<std::string>("name"));
  auto color = VN_CO_TRY(call.args.required<std::string>("color"));
  co_return json_reply(co_await search::update_environment(
      db_of(call), std::move(id), std::move(name), std::move(color), std::chrono::system_clock::now()));
}

asio::awaitable<CommandResult> delete_environment(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  // Only success or failure is looked at, so the reply is true whenever no error came back.
  auto deleted = co_await search::delete_environment(db_of(call), std::move(id));
  if (!deleted) co_return Err{std::move(deleted).error()};
  co_return bool_reply(true);
}

asio::awaitable<CommandResult> get_favorites(Invocation call) {
  co_return json_reply(co_await search::get_favorites(db_of(call)));
}

asio::awaitable<CommandResult> add_favorite(Invocation call) {
  auto request = VN_CO_TRY(call.args.required<records::AddFavoriteRequest>("request"));
  co_return json_reply(co_await search::add_favorite(db_of(call), std::move(request)));
}

asio::awaitable<CommandResult> remove_favorite(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return bool_result(co_await search::remove_favorite(db_of(call), std::move(id)));
}

asio::awaitable<CommandResult> remove_favorite_by_path(Invocation call) {
  // These three strings together name the favourite when the caller has no id. Their order in the
  // call below matters: all have the same type, so a swap would compile.
  auto datasource = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto type = VN_CO_TRY(call.args.required<std::string>("objectType"));
  auto path = VN_CO_TRY(call.args.required<std::string>("objectPath"));
  co_return bool_result(co_await search::remove_favorite_by_path(db_of(call), std::move(datasource),
                                                                 std::move(type), std::move(path)));
}

asio::awaitable<CommandResult> is_favorited(Invocation call) {
  auto datasource = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto type = VN_CO_TRY(call.args.required<std::string>("objectType"));
  auto path = VN_CO_TRY(call.args.required<std::string>("objectPath"));
  co_return bool_result(
      co_await search::is_favorited(db_of(call), std::move(datasource), std::move(type), std::move(path)));
}

asio::awaitable<CommandResult> rename_favorite(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto name = VN_CO_TRY(call.args.required<std::string>("objectName"));
  co_return bool_result(co_await search::rename_favorite(db_of(call), std::move(id), std::move(name)));
}

asio::awaitable<CommandResult> update_favorite(Invocation call) {
  auto request = VN_CO_TRY(call.args.required<records::UpdateFavoriteRequest>("request"));
  co_return bool_result(co_await search::update_favorite(db_of(call), std::move(request)));
}

asio::awaitable<CommandResult> get_system_stats(Invocation call) {
  co_return json_reply(co_await search::get_system_stats(db_of(call)));
}

}  // namespace vn::app::commands
