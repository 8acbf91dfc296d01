#pragma once

// The log output's front-end side: every record that passes the threshold is sent to the front
// end as a "log://log" event, {"level":"WARN","target":"...","message":"..."}.

#include <functional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace vn::log {

inline constexpr const char* kLogEventName = "log://log";

std::string log_event_payload(const Record& record);

class ForwardSink : public Sink {
 public:
  // `emit` sends one event; it must not log and must never wait on the front end (it runs
  // inside the facade's write, under its lock): a slow front end loses log events instead.
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  explicit ForwardSink(Emit emit, Level threshold = Level::warn)
      : emit_(std::move(emit)), threshold_(threshold) {}
  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;

 private:
  Emit emit_;
  Level threshold_;
};

}  // namespace vn::log
