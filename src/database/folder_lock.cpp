#include "database/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "database/database.h"
#include "log/log.h"
#include "platform/paths.h"

namespace vn::database {

DataFolderLock DataFolderLock::take(const std::filesystem::path& folder) {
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

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vn::database
