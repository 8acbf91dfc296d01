#pragma once

// The shared state that commands reach through their invocation: what the window shell
// registers once at start-up and hands to every call.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "app/events.h"
#include "app/state.h"
#include "runtime/cancellation_token.h"

namespace vn::database {
class DatabaseState;
}
namespace vn::platform {
class Paths;
}
namespace vn::connect {
class ConnectorFactory;
}

namespace vn::app {

class WindowShell;

inline constexpr std::string_view kAppVersion = "1.3.3";

struct AppServices {
  asio::any_io_executor executor;  // where task commands run
  EventEmitter* events = nullptr;
  std::string app_version{kAppVersion};

  // Filled by the start-up; absent in bare test harnesses.
  AppState* state = nullptr;
  database::DatabaseState* database = nullptr;
  const platform::Paths* paths = nullptr;
  std::optional<LaunchContext> launch_context;
  WindowShell* window = nullptr;  // none in the headless bridge
  std::shared_ptr<const connect::ConnectorFactory> connectors;  // makes connectors by kind text
  // Ends the application with an exit code (the event loop stops, then the process ends).
  std::function<void(int)> exit_app;
  // Cancelled when the client of a headless face has gone (its input ended): work that is for
  // a client only, such as an update download and its installer, stops then.
  runtime::CancellationToken client_gone;
};

}  // namespace vn::app
