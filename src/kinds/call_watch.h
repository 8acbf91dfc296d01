#pragma once

// A bound on one blocking client call: when `bound` passes before the watch ends, `on_expiry`
// runs once on the watch's own thread (it shuts the call's socket, or interrupts the call), so
// the call returns with its connection lost. For a call whose answer must come within a bound
// although the library has none of its own (the COMMIT of a user's write, a statement that
// commits by itself once the user asked it to stop).
//
// A watch made with Start::on_start waits, unbounded, until start() is called (from any thread)
// and counts its bound from there.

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
  enum class Start { now, on_start };

  CallWatch(std::chrono::milliseconds bound, std::function<void()> on_expiry, Start start = Start::now)
      : started_(start == Start::now), thread_([this, bound, expire = std::move(on_expiry)] {
          name_this_thread("vn-call-watch");
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return done_ || started_; });
          if (done_) return;
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            fired_ = true;
            expiring_ = true;
            lock.unlock();
            if (expire) expire();
            lock.lock();
            expiring_ = false;
            cv_.notify_all();
          }
        }) {}
  ~CallWatch() {
    end();
    thread_.join();
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The bound runs from now (a watch made with Start::on_start); once, later calls change nothing.
  void start() {
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    cv_.notify_all();
  }
  // The call has ended: no expiry from here on, and one under way has finished when this returns,
  // so what `on_expiry` touches may go.
  void end() {
    std::unique_lock lock(mutex_);
    done_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !expiring_; });
  }
  // Whether the bound passed first (the call was cut short).
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_;
  bool done_ = false;
  bool fired_ = false;
  bool expiring_ = false;
  std::thread thread_;
};

}  // namespace vn::kinds
