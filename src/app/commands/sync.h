#pragma once

// The metadata sync commands: the manual start, the progress reads, pause, resume and cancel of
// one sync, the automatic sync settings, and the commands over every sync at once.

#include <asio/awaitable.hpp>

#include "app/command.h"
#include "sync/synchronizer.h"

namespace vn::app::commands {

// The run's view of the application: the registry context and the event broadcast.
sync::SyncServices sync_services(const AppServices& services);

asio::awaitable<CommandResult> sync_metadata(Invocation call);
asio::awaitable<CommandResult> get_sync_progress(Invocation call);
asio::awaitable<CommandResult> get_all_sync_progress(Invocation call);
asio::awaitable<CommandResult> pause_sync(Invocation call);
asio::awaitable<CommandResult> resume_sync(Invocation call);
asio::awaitable<CommandResult> cancel_sync(Invocation call);
asio::awaitable<CommandResult> update_auto_sync_config(Invocation call);
asio::awaitable<CommandResult> get_active_syncs(Invocation call);
asio::awaitable<CommandResult> cancel_all_syncs(Invocation call);

}  // namespace vn::app::commands
