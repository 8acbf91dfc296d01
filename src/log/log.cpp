/*
 * Routes log records to the registered sinks. The formatting helpers ask enabled() first, which
 * reads one cached atomic level; write() then stamps the time and hands the record to the sinks
 * whose threshold admits it. The sink list is guarded by a shared mutex and delivery by a second
 * one, taken in that order.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vn::log {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::mutex write_mutex;  // one record at a time, so a sink never sees two writers
  std::atomic<int> max_level{0};

  // Call with mutex held exclusively. The result is the highest threshold: sinks at warn (2) and
  // debug (4) give 4, and no sinks gives 0, which turns every level off.
  void recompute() {
    int level = 0;
    for (auto& s : sinks) level = std::max(level, static_cast<int>(s->threshold()));
    // Relaxed is enough, since this value only lets callers skip work; write() checks the
    // thresholds again under the lock.
    max_level.store(level, std::memory_order_relaxed);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during exit
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
  }
  return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.recompute();
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase(r.sinks, sink);
  r.recompute();
}

void flush() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  std::lock_guard w(r.write_mutex);
  for (auto& s : r.sinks) s->flush();
}

bool enabled(Level level) {
  return static_cast<int>(level) <= registry().max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  // The record holds views, not copies, so a sink that keeps text must copy it, as CaptureSink
  // does.
  Record record{level, target, message, std::chrono::system_clock::now()};
  std::shared_lock lock(r.mutex);
  std::lock_guard w(r.write_mutex);
  for (auto& s : r.sinks) {
    if (static_cast<int>(level) <= static_cast<int>(s->threshold())) s->write(record);
  }
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CaptureSink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.message.find(text) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

ScopedCapture::ScopedCapture(Level threshold) : sink_(std::make_shared<CaptureSink>(threshold)) {
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace vn::log
