/*
 * Decides whether the application exits now or asks first. The tray and, when there is no tray,
 * the window's close request both read the running sync ids and hand them to
 * quit_with_running_syncs, which exits on an empty list and otherwise asks through the confirm
 * event. force_quit_app skips the question: it cancels the syncs, waits, and exits.
 */
#include "app/commands/quit.h"

#include "app/services.h"
#include "app/window_shell.h"
#include "json/writer.h"
#include "log/log.h"
#include "progress/progress.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

namespace vn::app {
namespace {

constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::commands::datasource";

// Does nothing when no exit callback is set.
void exit_app(AppServices& services, int code) {
  if (services.exit_app) services.exit_app(code);
}

// Ids a and b give ["a","b"].
std::string ids_payload(const std::vector<std::string>& ids) {
  json::Writer w;
  w.begin_array();
  for (const auto& id : ids) w.write_string(id);
  w.end_array();
  return w.take();
}

}  // namespace

void quit_with_running_syncs(AppServices& services, const std::vector<std::string>& running_ids) {
  if (running_ids.empty()) {
    exit_app(services, 0);
    return;
  }
  WindowShell* window = services.window;
  if (window == nullptr || !window->has_main_window()) return;
  (void)window->show_main_window();
  (void)window->focus_main_window();
  if (services.events) services.events->emit(kConfirmQuitEvent, ids_payload(running_ids));
}

void quit_from_tray(AppServices& services) {
  auto* rt = runtime::Runtime::try_current();
  std::vector<std::string> running;
  // No runtime leaves the list empty, and the quit goes straight to exit code 0.
  if (rt != nullptr) {
    try {
      running = runtime::block_on(*rt, sync::list_running_sync_ids());
    } catch (const std::exception&) {
      // The runtime is going down: nothing can be running any more.
    }
  }
  quit_with_running_syncs(services, running);
}

bool on_close_request(AppServices& services) {
  WindowShell* window = services.window;
  if (window == nullptr) return false;
  if (window->has_tray()) {
    // The close is prevented only once the window is really hidden.
    return static_cast<bool>(window->hide_main_window());
  }
  quit_from_tray(services);
  // True even when the quit is held for confirmation, so the window stays open for the question.
  return true;
}

namespace commands {

asio::awaitable<CommandResult> force_quit_app(Invocation call) {
  log::info(kDatasourceLogTarget, "Force quitting application...");
  co_await sync::cancel_all_running_syncs();
  // The pause sits between cancel and exit, giving the syncs 500 ms to wind down.
  co_await runtime::sleep_for(kForceQuitDelay);
  exit_app(*call.services, 0);
  co_return null_reply();
}

}  // namespace commands
}  // namespace vn::app
