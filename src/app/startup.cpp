#include "app/startup.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "app/commands/sync.h"
#include "app/commands/update.h"
#include "database/database.h"
#include "sync/scheduler.h"
#include "factory/connector_factory.h"
#include "database/folder_lock.h"
#include "log/file_sink.h"
#include "log/forward_sink.h"
#include "log/log.h"
#include "platform/environment.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "search/metadata_search.h"
#include "text/debug_form.h"

namespace vn::app {
namespace {

constexpr std::string_view kStartupLogTarget = "varnitude_lib";

bool owns_data_folder(const Application& app) {
  return app.folder_lock == nullptr || app.folder_lock->owned();
}

void init_database_on_startup(Application& app) {
  Result<void> result = err("Database not initialized");
  database::DatabaseOptions options;
  // The start-up maintenance takes the file's write lock: only the owner of the folder runs it.
  options.start_maintenance = owns_data_folder(app);
  options.maintenance_after = app.setup_done;
  options.folder_lock = app.folder_lock.get();
  options.start_wait = app.database_start_wait;
  // As for a database file locked past the start's wait: the start goes on without it.
  if (app.folder_lock != nullptr && app.folder_lock->relocation_under_way()) {
    log::error(kStartupLogTarget,
               "Failed to initialize database: another process is moving the database of the data folder, "
               "longer than the start waits ({} ms)",
               app.database_start_wait.count());
    return;
  }
  try {
    result = runtime::block_on(app.runtime, database::init_database(*app.database, app.paths, options));
  } catch (const std::exception& e) {
    result = err(e.what());
  }
  if (!result) log::error(kStartupLogTarget, "Failed to initialize database: {}", result.error());
}

// The background sync: the queue restore, then the scheduler, kept in the application state.
// Only the start that owns the data folder runs it: another start beside a running program
// would close that program's live runs as interrupted.
void start_background_sync(Application& app) {
  if (!owns_data_folder(app) || app.services.database == nullptr) return;
  // One wait on the runtime for the start and the keeping: each wait is a round trip between
  // this thread and a worker.
  auto start = [](sync::SyncServices services, AppState* state) -> asio::awaitable<void> {
    auto scheduler = co_await sync::start_auto_sync(std::move(services));
    if (state == nullptr) co_return;
    auto slot = co_await state->scheduler.write();
    *slot = std::move(scheduler);
  };
  try {
    runtime::block_on(app.runtime, start(commands::sync_services(app.services), app.services.state));
  } catch (const std::exception& e) {
    log::error(kStartupLogTarget, "Failed to start the sync scheduler: {}", e.what());
  }
}

// The search's copy of the cache, made in the background now so that the first search finds it
// made rather than making it inside its own call.
void start_search_copy(Application& app) {
  if (!owns_data_folder(app) || app.services.database == nullptr) return;
  auto make = [](const database::DatabaseState* db) -> asio::awaitable<void> {
    auto pool = co_await database::get_db_pool(*db);
    if (pool) co_await search::make_search_copy(*pool);
  };
  runtime::spawn(app.runtime.executor(), make(app.services.database));
}

Result<void> attach_log_output(Application& app) {
  auto data_dir = app.paths.app_data_dir_string();
  const std::filesystem::path logs = std::filesystem::path(data_dir ? *data_dir : std::string(".")) / "logs";
  (void)platform::create_folders(logs);
  auto sink =
      VN_TRY(log::FileSink::open(logs, log::Level::warn, log::kLogFileSizeLimit, owns_data_folder(app)));
  EventEmitter* events = app.services.events;
  auto forward = std::make_shared<log::ForwardSink>(
      [events](std::string_view event, std::string payload) {
        if (events) events->emit_droppable(event, std::move(payload));
      },
      log::Level::warn);
  // What was held goes to the files only: the front end was not listening then.
  if (app.held) {
    log::remove_sink(app.held);
    app.held->replay_into(*sink);
    app.held.reset();
  }
  log::add_sink(sink);
  log::add_sink(forward);
  app.file_sink = std::move(sink);
  app.forward_sink = std::move(forward);
  return ok();
}

}  // namespace

Application::Application(runtime::Runtime& rt, EventEmitter& events)
    : runtime(rt),
      database(std::make_unique<database::DatabaseState>()),
      paths(platform::Paths::from_environment()),
      held(std::make_shared<log::HeldRecords>(log::Level::warn)) {
  log::add_sink(held);
  services.executor = rt.executor();
  services.events = &events;
  services.state = &state;
  services.database = database.get();
  services.paths = &paths;
  services.connectors = factory::connector_factory();
  // Stopping the runtime interrupts the maintenance, so it never holds the exit.
  rt.on_stop([stop = database->maintenance_stop()] { stop->stop(); });
  rt.on_stop([] { search::stop_search_copies(); });
}

namespace {

// Registered when threads outlived the join: ends the process at exit, before static
// destructors run under those threads, with the status exit was given.
void end_without_destructors(int status, void*) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

Application::~Application() {
  // Through the facade, so no rotation can close the file under the flush.
  log::flush();
  if (held) log::remove_sink(held);
  if (forward_sink) log::remove_sink(forward_sink);
  if (file_sink) log::remove_sink(file_sink);
  if (runtime.join_timed_out()) {
    log::warn(kStartupLogTarget, "Blocking work still running at exit; ending without static destructors");
    ::on_exit(end_without_destructors, nullptr);
  }
}

void prepare_environment() {
  if (auto added = platform::prepend_to_path(platform::oracle_client_dir())) {
    log::info(kStartupLogTarget, "Added Oracle Instant Client to PATH: {}", *added);
  }
}

std::string launch_context_debug(const LaunchContext& c) {
  return fmt::format("LaunchContext {{ is_first_run: {}, is_update: {}, previous_version: {} }}",
                     c.is_first_run, c.is_update, text::debug_form(c.previous_version));
}

Result<void> setup_application(Application& app, const std::function<Result<void>()>& create_tray) {
  // However the step ends, the start-up maintenance may begin then.
  struct OnEnd {
    runtime::CancellationToken done;
    ~OnEnd() { done.cancel(); }
  } on_end{app.setup_done};
  if (auto data_dir = app.paths.app_data_dir()) {
    app.folder_lock = std::make_unique<database::DataFolderLock>(
        database::DataFolderLock::take(*data_dir, app.database_start_wait));
  }
  init_database_on_startup(app);
  update::remove_abandoned_downloads();

  auto user_dir = app.paths.user_data_dir();
  if (!user_dir) return err("failed to get app data dir");
  LaunchContext context = build_launch_context(*user_dir, app.services.app_version);
  log::info(kStartupLogTarget, "Launch context: {}", launch_context_debug(context));
  app.services.launch_context = context;

  if (create_tray) {
    if (auto tray = create_tray()) {
      log::info(kStartupLogTarget, "System tray initialized successfully");
    } else {
      log::error(kStartupLogTarget, "Failed to initialize system tray: {}", tray.error());
    }
  }

  start_background_sync(app);
  start_search_copy(app);

  return attach_log_output(app);
}

}  // namespace vn::app
