/*
 * Turns the application's services into the registry context that data-source commands run with,
 * and answers the two connection-test commands. The context carries three hooks through which work
 * can be started without this code awaiting it: a manual sync, a status check and a bundle
 * follow-up. They are attached in steps, each closing over a copy of the context taken earlier, so
 * background work sees fewer hooks than the caller does.
 */
#include "app/commands/connection.h"

#include "app/services.h"
#include "connect/connection_tests.h"
#include "json/record.h"
#include "records/arguments.h"
#include "records/results.h"
#include "runtime/spawn.h"
#include "sync/scheduler.h"
#include "sync/synchronizer.h"

namespace vn::app::commands {

// Built anew on each call from pointers held by the services. The event emitter is captured as a
// raw pointer, so it must outlive the hooks and the work they start.
registry::Context registry_context(const AppServices& services) {
  registry::Context ctx;
  ctx.database = services.database;
  if (services.paths != nullptr) {
    auto secrets = registry::SecretKeys::for_paths(*services.paths);
    // A failed key lookup is not reported here: the context is still returned, with secrets left
    // at its default.
    if (secrets) ctx.secrets = *secrets;
  }
  ctx.connectors = services.connectors;
  const auto executor = services.executor;
  EventEmitter* events = services.events;
  // The manual start of the sync layer; the run it starts uses this same context (without the hook).
  {
    sync::SyncServices s;
    // Copied before start_manual_sync is set, so the hook does not contain itself and a sync run
    // cannot start another through its context.
    s.ctx = ctx;
    // Without an emitter, emit stays empty.
    if (events != nullptr) {
      s.emit = [events](std::string_view event, std::string payload) {
        events->emit(event, std::move(payload));
      };
    }
    ctx.start_manual_sync = [s](registry::ManualSyncRequest request) {
      if (request.waits_for_permit)
        return sync::start_first_sync(s, std::move(request.id), std::move(request.name),
                                      std::move(request.kind), request.full_sync);
      return sync::start_manual_sync(s, std::move(request.id), std::move(request.name),
                                     std::move(request.kind), request.full_sync);
    };
  }
  // Taken after start_manual_sync is set but before the other two hooks: a status check or bundle
  // follow-up can start a sync, but not a further check or follow-up.
  const registry::Context base = ctx;
  ctx.start_status_check = [base, executor, events](registry::StatusCheckRequest request) {
    connect::EmitEvent emit;
    if (events != nullptr) {
      emit = [events](std::string_view event, std::string payload) {
        events->emit(event, std::move(payload));
      };
    }
    runtime::spawn(executor, connect::initial_status_check(base, std::move(request), std::move(emit)));
  };
  ctx.start_bundle_follow_up = [base, executor](std::vector<std::string> ids) {
    runtime::spawn(executor, connect::bundle_auto_test_and_sync(base, std::move(ids)));
  };
  return ctx;
}

asio::awaitable<CommandResult> test_connection(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto result = co_await connect::test_connection(registry_context(*call.services), std::move(id));
  if (!result) co_return Err{std::move(result).error()};
  co_return json::to_text(*result);
}

asio::awaitable<CommandResult> test_connection_with_config(Invocation call) {
  auto config = VN_CO_TRY(call.args.required<records::CreateDataSourceConfig>("config"));
  auto result =
      co_await connect::test_connection_with_config(registry_context(*call.services), std::move(config));
  // No error branch, unlike test_connection: the outcome arrives as a plain record and is
  // serialised as it is.
  co_return json::to_text(result);
}

}  // namespace vn::app::commands
