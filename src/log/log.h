#pragma once

// The logging facade. Every line has a target (the module path, such as
// "varnitude_lib::sync::scheduler") and a level; sinks decide what they keep.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vn::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level this sink keeps; records above it are not handed to it.
  virtual Level threshold() const = 0;
  // Called from any thread, never concurrently for one sink.
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void flush();

// True when some sink keeps records of this level (lets callers skip formatting).
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::vformat(f, fmt::make_format_args(args...)));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::debug, target, f, std::forward<Args>(args)...);
}

// A sink that keeps every record in memory, for tests.
class CaptureSink : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  explicit CaptureSink(Level threshold = Level::debug) : threshold_(threshold) {}
  Level threshold() const override { return threshold_; }
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;  // any message containing text
  void clear();

 private:
  Level threshold_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CaptureSink for the lifetime of the guard.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level threshold = Level::debug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vn::log
