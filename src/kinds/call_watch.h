#pragma once

// A bound on one blocking client call: when `bound` passes before the watch ends, `on_expiry`
// runs once on the watch's own thread (it shuts the call's socket, or interrupts the call), so
// the call returns with its connection lost. For a call whose answer must come within a bound
// although the library has none of its own (the COMMIT of a user's write).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace vn::kinds {

class CallWatch {
 public:
  CallWatch(std::chrono::milliseconds bound, std::function<void()> on_expiry)
      : thread_([this, bound, expire = std::move(on_expiry)] {
          name_this_thread("vn-call-watch");
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            fired_ = true;
            lock.unlock();
            if (expire) expire();
          }
        }) {}
  ~CallWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  // Whether the bound passed first (the call was cut short).
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace vn::kinds
