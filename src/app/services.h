#pragma once

// The shared state that commands reach through their invocation: what the window shell
// registers once at start-up and hands to every call.

#include <string>

#include <asio/any_io_executor.hpp>

#include "app/events.h"

namespace vn::app {

inline constexpr std::string_view kAppVersion = "1.3.3";

struct AppServices {
  asio::any_io_executor executor;  // where task commands run
  EventEmitter* events = nullptr;
  std::string app_version{kAppVersion};
};

}  // namespace vn::app
