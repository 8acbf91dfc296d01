#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vn::app {

// Sends named events with a JSON payload to every listener of the front end
// (the web view in the window, the JSON-lines pipe in the headless bridge).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // payload_json is one compact JSON text. Callable from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // For events a slow listener may lose (log lines): never waits on the listener. Callable
  // from any thread, also under the log facade's lock.
  virtual void emit_droppable(std::string_view event, std::string payload_json) {
    emit(event, std::move(payload_json));
  }
};

// Drops every event: for runs with no front end attached yet.
class NullEventEmitter : public EventEmitter {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace vn::app
