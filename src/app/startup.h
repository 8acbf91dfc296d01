#pragma once

// The start-up shared by the desktop program and the headless bridge: the environment, the
// shared state, and the setup step (local database, launch context, tray, background sync,
// log output, in this order).

#include <chrono>
#include <functional>
#include <memory>

#include "app/services.h"
#include "app/state.h"
#include "base/result.h"
#include "platform/paths.h"
#include "runtime/cancellation_token.h"

namespace vn::database {
class DatabaseState;
class DataFolderLock;
}  // namespace vn::database
namespace vn::log {
class HeldRecords;
class FileSink;
class ForwardSink;
}  // namespace vn::log
namespace vn::runtime {
class Runtime;
}

namespace vn::app {

// Everything one run shares; built by the entry point and alive until it returns.
class Application {
 public:
  Application(runtime::Runtime& runtime, EventEmitter& events);
  // Flushes the log output. When the runtime's join left threads running (a blocking call
  // that never returned), the process ends at its exit without running static destructors
  // under those threads: the logs are flushed and the exit status is kept.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  runtime::Runtime& runtime;
  AppState state;
  std::unique_ptr<database::DatabaseState> database;
  platform::Paths paths;
  AppServices services;

  // Records of warning and error level kept from the first line on, until the log output is
  // attached (so start-up failures are not lost).
  // Whether this process owns the data folder (runs the maintenance, rotates the logs).
  std::unique_ptr<database::DataFolderLock> folder_lock;

  // Cancelled when the setup step ends: the start-up maintenance waits for it.
  runtime::CancellationToken setup_done;
  // How long the setup as a whole waits on another process's lock of the database file.
  std::chrono::milliseconds database_start_wait{10'000};

  std::shared_ptr<log::HeldRecords> held;
  std::shared_ptr<log::FileSink> file_sink;
  std::shared_ptr<log::ForwardSink> forward_sink;
};

// Step 1 of the run: the Oracle client folder in front of PATH when it exists.
void prepare_environment();

// The setup step. `create_tray` is empty where there is no tray (the headless bridge).
// Fails only when the log output cannot be attached, or the per-user folder cannot be resolved.
Result<void> setup_application(Application& app, const std::function<Result<void>()>& create_tray);

// "LaunchContext { is_first_run: true, is_update: false, previous_version: None }"
std::string launch_context_debug(const LaunchContext& context);

}  // namespace vn::app
