#pragma once

// The bound of a kind's reads that no user stops by hand: the browse listings, a connector's
// test and version, the metadata sync's listings, and the probe that proves a saved source
// first. Each kind keeps its bounds for the whole process; tests shorten them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/step_deadline.h"

namespace vn::kinds {

class ReadBound {
 public:
  explicit ReadBound(std::chrono::milliseconds initial) : ms_(initial.count()) {}
  ReadBound(const ReadBound&) = delete;
  ReadBound& operator=(const ReadBound&) = delete;

  std::chrono::milliseconds get() const {
    return std::chrono::milliseconds(ms_.load(std::memory_order_relaxed));
  }
  void set(std::chrono::milliseconds bound) { ms_.store(bound.count(), std::memory_order_relaxed); }

 private:
  std::atomic<std::chrono::milliseconds::rep> ms_;
};

// What the reply of one of those reads may hold in memory (query::kCatalogueReplyCap where the
// kind does not say), counted with query::ReplyBudget; tests lower it.
class ReplyCap {
 public:
  explicit ReplyCap(std::size_t initial) : bytes_(initial) {}
  ReplyCap(const ReplyCap&) = delete;
  ReplyCap& operator=(const ReplyCap&) = delete;

  std::size_t get() const { return bytes_.load(std::memory_order_relaxed); }
  void set(std::size_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> bytes_;
};

// How long a bound is, in whole seconds where it is a whole number of them: "30 seconds",
// "1 second", "300 ms"; with `chinese`, "30秒", "300毫秒".
inline std::string bound_text(std::chrono::milliseconds bound, bool chinese = false) {
  const auto ms = bound.count();
  if (ms % 1000 != 0) return chinese ? fmt::format("{}毫秒", ms) : fmt::format("{} ms", ms);
  const auto s = ms / 1000;
  if (chinese) return fmt::format("{}秒", s);
  return s == 1 ? std::string("1 second") : fmt::format("{} seconds", s);
}

// Runs `read` (answering a Result) within `bound`; past it, `read` is given up (its stop, if it
// has one, ends its call) and the answer is `timed_out`.
template <class R>
asio::awaitable<R> read_within(std::chrono::milliseconds bound, asio::awaitable<R> read,
                               std::string timed_out) {
  auto in_time = co_await net::within(bound, std::move(read));
  if (!in_time) co_return R(Err{std::move(timed_out)});
  co_return std::move(*in_time);
}

}  // namespace vn::kinds
