#pragma once

// Quitting: the tray's quit step, a close request of the window, and force_quit_app. A sync
// in progress holds the quit: the window comes forward and the front end is asked through
// `confirm-quit` (payload: the JSON array of the data-source ids in progress).

#include <chrono>
#include <string>
#include <vector>

#include "app/command.h"

namespace vn::app {

inline constexpr const char* kConfirmQuitEvent = "confirm-quit";
inline constexpr auto kForceQuitDelay = std::chrono::milliseconds(500);

// The tray's quit item, given the running sync ids (read from the progress registry by the
// caller): exits with 0 when there are none; otherwise shows and focuses "main" and emits
// `confirm-quit`. Errors of show, focus and emit are ignored.
void quit_with_running_syncs(AppServices& services, const std::vector<std::string>& running_ids);

// The same, reading the registry first. Runs to completion on the calling thread, which
// must not be a runtime worker (the window shell's event-loop thread).
void quit_from_tray(AppServices& services);

// A close request of the window "main". With a tray the window is hidden (answers true: the
// close is prevented). Without one the window could not come back, so the request quits as
// the tray's quit item does (and the close is prevented either way).
bool on_close_request(AppServices& services);

namespace commands {
asio::awaitable<CommandResult> force_quit_app(Invocation call);
}

}  // namespace vn::app
