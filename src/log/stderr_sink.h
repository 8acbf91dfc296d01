#pragma once

#include <memory>

#include "log/log.h"

namespace vn::log {

// Writes records as "LEVEL target: message" lines to standard error.
class StderrSink : public Sink {
 public:
  explicit StderrSink(Level threshold) : threshold_(threshold) {}
  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;

 private:
  Level threshold_;
};

// VARNITUDE_LOG=error|warn|info|debug|off picks the stderr threshold (default warn).
void install_stderr_sink_from_env();

}  // namespace vn::log
