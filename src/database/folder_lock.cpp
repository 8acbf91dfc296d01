#include "database/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "database/database.h"
#include "log/log.h"
#include "platform/paths.h"

namespace vn::database {

namespace {

struct flock share_lock(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

}  // namespace

DataFolderLock DataFolderLock::take(const std::filesystem::path& folder,
                                    std::chrono::milliseconds relocation_wait) {
  DataFolderLock lock;
  (void)platform::create_folders(folder);
  const std::filesystem::path file = folder / kFolderLockName;
  lock.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) {
    log::warn(kLogTarget, "Cannot open the data folder lock {}: {}", file.string(),
              os_error_text(errno));
    lock.owned_ = true;
    return lock;
  }
  (void)::fchmod(lock.fd_, 0600);
  // The shared lock is a record lock on the first byte, apart from the flock above. A start that
  // finds a relocation under way waits here until it is done, within its bound: a relocating
  // process that was stopped must not hold this one without an answer.
  struct flock shared = share_lock(F_RDLCK);
  const auto give_up = std::chrono::steady_clock::now() + relocation_wait;
  for (;;) {
    if (::fcntl(lock.fd_, F_SETLK, &shared) == 0) {
      lock.shared_ = true;
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EACCES && e != EAGAIN) break;  // cannot be locked at all: nobody to wait for
    if (std::chrono::steady_clock::now() >= give_up) {
      lock.relocating_ = true;
      log::warn(kLogTarget, "Another process is still moving the database of {} after {} ms",
                folder.string(), relocation_wait.count());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
    lock.owned_ = true;
  } else if (errno != EWOULDBLOCK) {
    lock.owned_ = true;
  } else {
    log::info(kLogTarget,
              "Another process owns the data folder; maintenance and log rotation are left to it");
  }
  return lock;
}

Result<DataFolderLock::Alone> DataFolderLock::hold_alone() const {
  if (fd_ < 0 || (!shared_ && !relocating_)) return Alone();
  // A record lock of this process never conflicts with its own, so the shared lock turns into
  // the sole one exactly when no other process holds it; on failure the shared lock stays.
  struct flock sole = share_lock(F_WRLCK);
  if (::fcntl(fd_, F_SETLK, &sole) == 0) return Alone(fd_);
  int e = errno;
  if (e == EACCES || e == EAGAIN) return err("another Varnitude process has the data folder open");
  return errf("the data folder lock cannot be taken: {}", os_error_text(e));
}

DataFolderLock::Alone::~Alone() {
  if (fd_ < 0) return;
  struct flock shared = share_lock(F_RDLCK);
  (void)::fcntl(fd_, F_SETLK, &shared);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      shared_(std::exchange(other.shared_, false)),
      relocating_(std::exchange(other.relocating_, false)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    shared_ = std::exchange(other.shared_, false);
    relocating_ = std::exchange(other.relocating_, false);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vn::database
