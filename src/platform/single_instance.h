#pragma once

// One desktop instance per user: an flock on a lock file in the per-user runtime folder, and
// beside it a Unix socket through which a later start hands over its argument list and working
// folder before it ends. Works with and without a session bus.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace vn::platform {

// $XDG_RUNTIME_DIR when it is set and absolute, else /tmp/com.varnitude.app-<uid> (created 0700
// and refused unless it is ours and private).
Result<std::filesystem::path> user_runtime_dir();

class SingleInstance {
 public:
  // Takes the lock in `folder`. primary() tells whether this process holds it; when it does,
  // the hand-over socket is listening.
  static Result<SingleInstance> acquire(const std::filesystem::path& folder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  bool primary() const { return lock_fd_ >= 0; }
  // The listening socket (non-blocking) for the event loop to watch; -1 in a later start.
  int listen_fd() const { return listen_fd_; }

  // In the first process, when listen_fd() is readable: takes one hand-over and acknowledges
  // it. Answers false when nothing was there.
  bool accept_handover();

  // In a later start: hands the argument list and working folder to the first process and
  // waits for its acknowledgement, at most `timeout`.
  Result<void> hand_over(const std::vector<std::string>& args, const std::string& cwd,
                         std::chrono::milliseconds timeout) const;

 private:
  SingleInstance(std::filesystem::path socket_path, int lock_fd, int listen_fd);
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace vn::platform
