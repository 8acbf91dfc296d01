/*
 * Lets one thread end the socket waits of another through state that all copies of a handle share.
 * Stopping happens once and is not undone: it marks the state, shuts down the attached sockets and
 * makes the wake descriptor readable.
 */
#include "wire/dameng/stop.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vn::wire::dameng {

struct DmStop::State {
  std::mutex mutex;
  std::atomic<bool> stopped{false};
  std::vector<int> fds;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~State() {
    if (wake >= 0) close(wake);
  }
};

DmStop::DmStop() : state_(std::make_shared<State>()) {}

void DmStop::stop() const {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped.exchange(true)) return;
  for (const int fd : state_->fds) shutdown(fd, SHUT_RDWR);
  if (state_->wake >= 0) {
    const std::uint64_t one = 1;
    (void)!write(state_->wake, &one, sizeof one);
  }
}

bool DmStop::stopped() const {
  return state_->stopped.load();
}

bool DmStop::attach(int fd) const {
  std::lock_guard lock(state_->mutex);
  // Checked under the mutex that stop() holds: either the socket is refused here, or stop() finds
  // it in the list and shuts it down.
  if (state_->stopped.load()) return false;
  state_->fds.push_back(fd);
  return true;
}

void DmStop::detach(int fd) const {
  // Has to come before close, or stop() could shut down a new descriptor that was given the same
  // number.
  std::lock_guard lock(state_->mutex);
  auto& fds = state_->fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

int DmStop::wake_fd() const {
  return state_->wake;
}

}  // namespace vn::wire::dameng
