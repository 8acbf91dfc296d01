#pragma once

// Between a cancel and a run's commit. The cancel's stop hook and the run's commit take one
// lock: a run commits only when no stop came first, and a stop that comes after the commit
// was sent does not interrupt it (the commit's outcome then decides the reply).
//
// A statement that commits by itself (one that cannot run inside a transaction) passes the gate
// before it is sent, with a server stop: a later cancel only asks the server to stop it (a
// server-side cancel, KILL QUERY), and the server's answer decides the reply.

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace vn::query {

// The reply of a write whose COMMIT was sent (or of a statement that commits by itself, sent)
// and whose answer was lost or did not come within the kind's statement deadline: the server
// may have committed it or not. The same for every kind, with no kind's words before it.
inline constexpr std::string_view kCommitUnknownText =
    "The COMMIT was sent but its answer was lost: whether the write stands is unknown";
// The same for a read held in a transaction: its rows were read, but what its functions wrote
// may or may not stand.
inline constexpr std::string_view kReadCommitUnknownText =
    "The COMMIT was sent but its answer was lost: the rows were read, but whether what the statement's "
    "functions wrote stands is unknown";

class CommitGate {
 public:
  // The run's interrupt (closing its socket, breaking its call); run at once when the stop
  // came first.
  void set_interrupt(std::function<void()> interrupt) {
    std::unique_lock lock(mutex_);
    interrupt_ = std::move(interrupt);
    if (stopped_ && interrupt_) {
      auto run = interrupt_;
      lock.unlock();
      run();
    }
  }
  // The stop hook: false once the commit has been sent (the run is then let finish).
  bool request_stop() {
    std::unique_lock lock(mutex_);
    if (committing_) {
      auto server_stop = std::exchange(server_stop_, {});
      lock.unlock();
      if (server_stop) server_stop();
      return false;
    }
    const bool first = !stopped_;
    stopped_ = true;
    auto run = interrupt_;
    lock.unlock();
    if (first && run) run();
    return true;
  }
  // The run, just before it sends its commit (or a statement that commits by itself): false
  // when a stop came first. `server_stop` runs, once, for a stop that comes after.
  bool begin_commit(std::function<void()> server_stop = {}) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    committing_ = true;
    server_stop_ = std::move(server_stop);
    return true;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> interrupt_;
  std::function<void()> server_stop_;
  bool stopped_ = false;
  bool committing_ = false;
};

}  // namespace vn::query
