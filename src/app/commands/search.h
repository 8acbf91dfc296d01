/*
 * Declares coroutine handlers that take their Invocation by value, so that its arguments stay
 * alive in the coroutine frame across suspension, and answer with either a reply or an error.
 */
#pragma once

// Search, favourites, environments and statistics over the local database.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> search_suggestions(Invocation call);
asio::awaitable<CommandResult> search_metadata(Invocation call);
asio::awaitable<CommandResult> get_environments(Invocation call);
asio::awaitable<CommandResult> create_environment(Invocation call);
asio::awaitable<CommandResult> update_environment(Invocation call);
// A delete without an error answers true; a failure comes back as an error and not as false.
asio::awaitable<CommandResult> delete_environment(Invocation call);
asio::awaitable<CommandResult> get_favorites(Invocation call);
asio::awaitable<CommandResult> add_favorite(Invocation call);
// False is a normal reply here, not an error.
asio::awaitable<CommandResult> remove_favorite(Invocation call);
asio::awaitable<CommandResult> remove_favorite_by_path(Invocation call);
asio::awaitable<CommandResult> is_favorited(Invocation call);
asio::awaitable<CommandResult> rename_favorite(Invocation call);
asio::awaitable<CommandResult> update_favorite(Invocation call);
asio::awaitable<CommandResult> get_system_stats(Invocation call);

}  // namespace vn::app::commands
